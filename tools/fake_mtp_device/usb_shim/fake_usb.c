/*
 * libfake_usb.so: the functions of libusb-1.0 that libmtp calls, over the
 * engine's simulated USB wire (docs/media-engine.md, "USB library"), so
 * that libmtp's unchanged tools reach the fake MTP device:
 *
 *   FAKE_USB_DIR=usb-sim LD_PRELOAD=build/tools/fake_mtp_device/libfake_usb.so mtp-files
 *
 * Every socket in FAKE_USB_DIR is a device on bus 1. Bulk and interrupt
 * transfers follow USB's packet rules as the engine's library does;
 * asynchronous transfers are carried out by libusb_handle_events_*.
 * Single-threaded use, as libmtp's tools make.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <libusb-1.0/libusb.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* Marks the entry points that must stay visible to the dynamic linker, so that a preloaded library
   can stand in front of libusb even when symbols are hidden by default. The helpers are static. */
#define SHIM_API __attribute__((visibility("default")))

/* Kinds of frame on the wire. HELLO opens a pipe; SETUP and OP go out on the control pipe and are
   answered by REPLY; PACKET, STALL and FAULT are what a data read looks at. */
enum {
  FRAME_HELLO = 1,
  FRAME_SETUP = 2,
  FRAME_REPLY = 3,
  FRAME_PACKET = 4,
  FRAME_STALL = 5,
  FRAME_FAULT = 6,
  FRAME_OP = 7
};
/* Operations outside USB's control requests. The code travels in the value field of a FRAME_OP,
   with two argument bytes as payload. */
enum {
  OP_CLAIM = 1,
  OP_RELEASE = 2,
  OP_SET_ALT = 3,
  OP_KERNEL_ACTIVE = 4,
  OP_DETACH = 5,
  OP_RESET_EP = 6,
  OP_RESET = 7
};
enum { MAX_DEVICES = 32, MAX_PENDING = 16 };

struct libusb_context {
  int unused;
};

/* One socket found by the last listing. The path has 108 bytes, as sun_path has on Linux, so a
   path that fits here also fits the socket address. */
struct libusb_device {
  char path[108];
  uint8_t address;
};

/* One socket connection. fd is -1 while it is closed; rx holds rx_len bytes received but not yet
   consumed, in a buffer of rx_cap bytes. */
struct shim_pipe {
  int fd;
  unsigned char* rx;
  size_t rx_len;
  size_t rx_cap;
};

/* seq numbers the control requests so that replies can be matched. mps holds maximum packet sizes
   by shim_endpoint_slot, where 0 means not known. The handle owns its three pipes. */
struct libusb_device_handle {
  struct libusb_device* dev;
  struct shim_pipe ctl, bulk, intr;
  uint8_t seq;
  uint16_t mps[32];
};

/* A received frame. On the control pipe the endpoint field carries the sequence number instead of
   an endpoint. The payload is borrowed and must not be freed by the reader. */
struct shim_frame {
  uint8_t kind;
  uint8_t endpoint;
  int16_t value;
  unsigned char* payload;
  uint32_t length;
};

static struct libusb_context shim_context;
static struct libusb_device shim_devices[MAX_DEVICES];
static int shim_device_count;
/* Submitted transfers awaiting libusb_handle_events_timeout_completed; a NULL slot is free. */
static struct libusb_transfer* shim_pending[MAX_PENDING];

/* The monotonic clock keeps deadlines right when the wall clock is set. */
static int64_t shim_now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Opens a pipe of the given kind (0 control, 1 bulk, 2 interrupt) and requires the device to echo
   the hello frame byte for byte. On failure fd is -1, which lets shim_data_pipe try again later
   and shim_close_pipe skip it. */
static int shim_connect(const char* path, int pipe_kind, struct shim_pipe* p) {
  memset(p, 0, sizeof *p);
  p->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p->fd < 0) return LIBUSB_ERROR_IO;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  unsigned char hello[8] = {0, 0, 0, 0, FRAME_HELLO, 0, (unsigned char)pipe_kind, 0};
  unsigned char answer[8];
  size_t got = 0;
  if (connect(p->fd, (struct sockaddr*)&addr, sizeof addr) != 0 || send(p->fd, hello, 8, MSG_NOSIGNAL) != 8) goto fail;
  /* A stream socket may deliver the eight bytes in pieces, so they are collected; each wait is
     limited to two seconds. */
  while (got < 8) {
    struct pollfd w = {p->fd, POLLIN, 0};
    if (poll(&w, 1, 2000) <= 0) goto fail;
    ssize_t r = recv(p->fd, answer + got, 8 - got, 0);
    if (r <= 0) goto fail;
    got += (size_t)r;
  }
  if (memcmp(answer, hello, 8) == 0) return 0;
fail:
  close(p->fd);
  p->fd = -1;
  return LIBUSB_ERROR_NO_DEVICE;
}

static void shim_close_pipe(struct shim_pipe* p) {
  if (p->fd >= 0) close(p->fd);
  free(p->rx);
  memset(p, 0, sizeof *p);
  /* After the memset fd would be 0, a valid descriptor, so a second close would shut standard
     input. With -1 closing twice does no harm. */
  p->fd = -1;
}

/* Sends an eight-byte header and then the payload. The header holds the length in four bytes,
   kind, endpoint or sequence number, and a signed 16-bit value, low bytes first: length 513 goes
   out as 1, 2, 0, 0. */
static int shim_send_frame(struct shim_pipe* p, uint8_t kind, uint8_t ep, int16_t value, const unsigned char* data,
                           uint32_t length) {
  unsigned char header[8] = {(unsigned char)length,
                             (unsigned char)(length >> 8),
                             (unsigned char)(length >> 16),
                             (unsigned char)(length >> 24),
                             kind,
                             ep,
                             (unsigned char)value,
                             (unsigned char)((uint16_t)value >> 8)};
  if (send(p->fd, header, 8, MSG_NOSIGNAL) != 8) return LIBUSB_ERROR_NO_DEVICE;
  size_t sent = 0;
  /* send may accept only part of the payload, so the rest is offered again until all of it is out. */
  while (sent < length) {
    ssize_t r = send(p->fd, data + sent, length - sent, MSG_NOSIGNAL);
    if (r <= 0) return LIBUSB_ERROR_NO_DEVICE;
    sent += (size_t)r;
  }
  return 0;
}

/* The next whole frame within deadline (-1: none); its payload stays valid
 * until the next read of the pipe. */
static int shim_read_frame(struct shim_pipe* p, struct shim_frame* f, int64_t deadline) {
  for (;;) {
    /* Buffered bytes are tried before the socket is polled: one recv can bring several frames, and
       waiting for new input would hold back a frame that is already here. */
    if (p->rx_len >= 8) {
      uint32_t n = p->rx[0] | (p->rx[1] << 8) | (p->rx[2] << 16) | ((uint32_t)p->rx[3] << 24);
      /* A length above 1 MiB is treated as a broken stream, which also bounds how far the receive
         buffer can grow. */
      if (n > (1u << 20)) return LIBUSB_ERROR_IO;
      if (p->rx_len >= 8 + n) {
        /* One payload buffer serves all pipes, so reading a frame from any pipe frees the payload
           of the frame before it. Callers copy what they need first. */
        static unsigned char* last;
        free(last);
        /* An empty payload still gets one byte, so that NULL can only mean that memory ran out. */
        last = malloc(n ? n : 1);
        if (!last) return LIBUSB_ERROR_NO_MEM;
        memcpy(last, p->rx + 8, n);
        f->kind = p->rx[4];
        f->endpoint = p->rx[5];
        f->value = (int16_t)(p->rx[6] | (p->rx[7] << 8));
        f->payload = last;
        f->length = n;
        /* Bytes behind this frame belong to the next one and move to the front of the buffer. */
        memmove(p->rx, p->rx + 8 + n, p->rx_len - 8 - n);
        p->rx_len -= 8 + n;
        return 0;
      }
    }
    int wait = -1;
    if (deadline >= 0) {
      /* The time left is worked out anew in each round, so frames arriving in pieces do not extend
         the deadline. */
      int64_t left = deadline - shim_now_ms();
      if (left <= 0) return LIBUSB_ERROR_TIMEOUT;
      wait = (int)left;
    }
    struct pollfd w = {p->fd, POLLIN, 0};
    int r = poll(&w, 1, wait);
    if (r < 0 && errno != EINTR) return LIBUSB_ERROR_IO;
    /* A time-out or an interrupted poll goes round again; the deadline check above then decides
       whether to give up. */
    if (r <= 0) continue;
    /* At least 64 KiB must be free before receiving. The buffer starts at 128 KiB and doubles,
       which frees enough each time. */
    if (p->rx_cap - p->rx_len < 65536) {
      size_t cap = p->rx_cap ? p->rx_cap * 2 : 131072;
      unsigned char* grown = realloc(p->rx, cap);
      if (!grown) return LIBUSB_ERROR_NO_MEM;
      p->rx = grown;
      p->rx_cap = cap;
    }
    ssize_t got = recv(p->fd, p->rx + p->rx_len, p->rx_cap - p->rx_len, 0);
    if (got <= 0) return LIBUSB_ERROR_NO_DEVICE;
    p->rx_len += (size_t)got;
  }
}

/* In libusb a time-out of 0 means no limit, which shim_read_frame expects as -1. */
static int64_t shim_deadline(unsigned int timeout) { return timeout ? shim_now_ms() + timeout : -1; }

/* Sends one request on the control pipe and waits for the reply with the same sequence number. A
   late reply to an earlier request that timed out has another number and is dropped. Unlike in
   data reads, a time-out of 0 becomes five seconds here. The reply's payload lasts until the next
   frame is read. */
static int shim_exchange(libusb_device_handle* h, uint8_t kind, int16_t value, const unsigned char* data,
                         uint32_t length, unsigned int timeout, struct shim_frame* reply) {
  uint8_t seq = ++h->seq;
  int r = shim_send_frame(&h->ctl, kind, seq, value, data, length);
  if (r) return r;
  int64_t deadline = shim_deadline(timeout ? timeout : 5000);
  for (;;) {
    r = shim_read_frame(&h->ctl, reply, deadline);
    if (r) return r;
    if (reply->kind == FRAME_REPLY && reply->endpoint == seq) return 0;
  }
}

/* Returns the transport error if the exchange failed, otherwise the value the device put in its
   reply. */
static int shim_op(libusb_device_handle* h, int op, int a, int b) {
  unsigned char args[2] = {(unsigned char)a, (unsigned char)b};
  struct shim_frame reply;
  int r = shim_exchange(h, FRAME_OP, (int16_t)op, args, 2, 2000, &reply);
  return r ? r : reply.value;
}

/* Maps an endpoint address to 0..31, OUT endpoints first: 0x02 gives 2 and 0x81 gives 17. */
static int shim_endpoint_slot(unsigned char ep) { return (ep & 0x0F) + ((ep & 0x80) ? 16 : 0); }

/* Bulk or interrupt read by USB's packet rules. */
static int shim_read(libusb_device_handle* h, struct shim_pipe* p, unsigned char ep, unsigned char* data, int length,
                     int* transferred, unsigned int timeout) {
  int got = 0;
  /* The deadline covers the whole transfer, not each packet. */
  int64_t deadline = shim_deadline(timeout);
  uint16_t mps = h->mps[shim_endpoint_slot(ep)];
  *transferred = 0;
  for (;;) {
    struct shim_frame f;
    int r = shim_read_frame(p, &f, deadline);
    if (r) {
      *transferred = got;
      return r;
    }
    /* The pipe is shared by endpoints; frames for another one are passed over. */
    if (f.endpoint != ep) continue;
    if (f.kind == FRAME_STALL) return LIBUSB_ERROR_PIPE;
    if (f.kind == FRAME_FAULT) return f.value < 0 ? f.value : LIBUSB_ERROR_IO;
    if (f.kind != FRAME_PACKET) continue;
    /* A packet that does not fit ends the transfer without being copied; transferred counts only
       the packets before it. */
    if ((int)f.length > length - got) {
      *transferred = got;
      return LIBUSB_ERROR_OVERFLOW;
    }
    memcpy(data + got, f.payload, f.length);
    got += (int)f.length;
    /* The transfer ends when the buffer is full or a packet is shorter than the maximum. With a
       size of 512 and a buffer of 2048, packets of 512 and 100 bytes end it at 612. An empty
       packet ends it too, and with an unknown size the first packet does. */
    if (got == length || mps == 0 || f.length < mps) {
      *transferred = got;
      return 0;
    }
  }
}

static struct shim_pipe* shim_data_pipe(libusb_device_handle* h, int kind);

/* Cuts the data into packets of the endpoint's maximum size, 512 if unknown: 1100 bytes go out as
   512, 512 and 76. The loop runs at least once, so a length of 0 sends one empty packet. No empty
   packet is added after an exact multiple; a caller that needs one sends it itself. */
static int shim_write(libusb_device_handle* h, unsigned char ep, const unsigned char* data, int length,
                      int* transferred) {
  struct shim_pipe* pipe = shim_data_pipe(h, 1);
  if (!pipe) return LIBUSB_ERROR_NO_DEVICE;
  uint16_t mps = h->mps[shim_endpoint_slot(ep)];
  int sent = 0;
  if (!mps) mps = 512;
  do {
    int n = length - sent > mps ? mps : length - sent;
    int r = shim_send_frame(pipe, FRAME_PACKET, ep, 0, data + sent, (uint32_t)n);
    if (r) {
      *transferred = sent;
      return r;
    }
    sent += n;
  } while (sent < length);
  *transferred = sent;
  return 0;
}

/* ---- descriptors --------------------------------------------------------- */

static int shim_get_descriptor(libusb_device_handle* h, uint16_t value, uint16_t index, unsigned char* data,
                               uint16_t length) {
  /* This is USB's standard GET_DESCRIPTOR request. The high byte of value is the descriptor type
     and the low byte its index, so 0x0302 asks for string 2. */
  return libusb_control_transfer(h, 0x80, 6, value, index, data, length, 2000);
}

/* Builds libusb's tree of interfaces, alternate settings and endpoints from the raw bytes. d must
   hold at least nine bytes, which the caller checks. Each array is allocated separately and is
   released by libusb_free_config_descriptor. */
static void shim_parse_config(const unsigned char* d, int n, struct libusb_config_descriptor* c) {
  memset(c, 0, sizeof *c);
  c->bLength = d[0];
  c->bDescriptorType = d[1];
  c->wTotalLength = (uint16_t)(d[2] | (d[3] << 8));
  c->bNumInterfaces = d[4];
  c->bConfigurationValue = d[5];
  c->iConfiguration = d[6];
  c->bmAttributes = d[7];
  c->MaxPower = d[8];
  struct libusb_interface* ifaces = calloc(c->bNumInterfaces ? c->bNumInterfaces : 1, sizeof *ifaces);
  c->interface = ifaces;
  int count = 0;
  struct libusb_interface_descriptor* cur = NULL;
  /* Each descriptor starts with its own length, which leads to the next: a 9-byte configuration
     and a 9-byte interface put the first endpoint at 18. A length below 2 would stall the walk,
     and one reaching past n would read outside the data, so both stop it. */
  for (int pos = d[0]; pos + 2 <= n && d[pos] >= 2 && pos + d[pos] <= n; pos += d[pos]) {
    const unsigned char* x = d + pos;
    if (x[1] == LIBUSB_DT_INTERFACE && x[0] >= 9) {
      int slot = -1;
      /* Alternate settings repeat their interface's number, so they are gathered in the slot that
         already has it. */
      for (int i = 0; i < count; ++i)
        if (ifaces[i].num_altsetting && ifaces[i].altsetting[0].bInterfaceNumber == x[2]) slot = i;
      if (slot < 0) {
        /* ifaces was sized by the count in the header, so an interface beyond it ends the walk
           instead of overrunning the array. */
        if (count >= c->bNumInterfaces) break;
        slot = count++;
      }
      struct libusb_interface* in = &ifaces[slot];
      struct libusb_interface_descriptor* alts =
          realloc((void*)in->altsetting, (in->num_altsetting + 1) * sizeof *alts);
      if (!alts) break;
      in->altsetting = alts;
      /* Endpoints that follow belong to this setting until the next interface descriptor appears. */
      cur = &alts[in->num_altsetting++];
      memset(cur, 0, sizeof *cur);
      cur->bLength = x[0];
      cur->bDescriptorType = x[1];
      cur->bInterfaceNumber = x[2];
      cur->bAlternateSetting = x[3];
      cur->bInterfaceClass = x[5];
      cur->bInterfaceSubClass = x[6];
      cur->bInterfaceProtocol = x[7];
      cur->iInterface = x[8];
    } else if (x[1] == LIBUSB_DT_ENDPOINT && x[0] >= 7 && cur) {
      /* bNumEndpoints counts the endpoints actually stored, not the number the interface
         descriptor states, so it matches the array's size. */
      struct libusb_endpoint_descriptor* eps = realloc((void*)cur->endpoint, (cur->bNumEndpoints + 1) * sizeof *eps);
      if (!eps) break;
      cur->endpoint = eps;
      struct libusb_endpoint_descriptor* e = &eps[cur->bNumEndpoints++];
      memset(e, 0, sizeof *e);
      e->bLength = x[0];
      e->bDescriptorType = x[1];
      e->bEndpointAddress = x[2];
      e->bmAttributes = x[3];
      e->wMaxPacketSize = (uint16_t)(x[4] | (x[5] << 8));
      e->bInterval = x[6];
    }
  }
  /* The count becomes the number of slots filled, so that readers and the free function do not
     visit empty ones. */
  c->bNumInterfaces = (uint8_t)count;
}

/* Opens a control-only handle for reading descriptors of dev. */
static int shim_open_pipes(libusb_device* dev, libusb_device_handle** out, int all) {
  libusb_device_handle* h = calloc(1, sizeof *h);
  if (!h) return LIBUSB_ERROR_NO_MEM;
  h->dev = dev;
  /* calloc leaves 0, which is a valid descriptor; -1 lets the cleanup below close only the pipes
     that were opened. */
  h->ctl.fd = h->bulk.fd = h->intr.fd = -1;
  int r = shim_connect(dev->path, 0, &h->ctl);
  if (!r && all) r = shim_connect(dev->path, 1, &h->bulk);
  if (!r && all) r = shim_connect(dev->path, 2, &h->intr);
  if (r) {
    shim_close_pipe(&h->ctl);
    shim_close_pipe(&h->bulk);
    shim_close_pipe(&h->intr);
    free(h);
    return r;
  }
  *out = h;
  return 0;
}

/* Fills mps from the active configuration, read over separate short-lived connections rather than
   through h's own pipes. If two alternate settings share an endpoint, the later one's size stays.
   When the descriptors cannot be read, the sizes are left as they were. */
static void shim_learn_packet_sizes(libusb_device_handle* h) {
  struct libusb_config_descriptor* c = NULL;
  if (libusb_get_active_config_descriptor(h->dev, &c) != 0) return;
  for (int i = 0; i < c->bNumInterfaces; ++i)
    for (int a = 0; a < c->interface[i].num_altsetting; ++a)
      for (int e = 0; e < c->interface[i].altsetting[a].bNumEndpoints; ++e) {
        const struct libusb_endpoint_descriptor* ep = &c->interface[i].altsetting[a].endpoint[e];
        h->mps[shim_endpoint_slot(ep->bEndpointAddress)] = ep->wMaxPacketSize;
      }
  libusb_free_config_descriptor(c);
}

/* ---- the libusb functions ------------------------------------------------ */

SHIM_API int libusb_init(libusb_context** ctx) {
  /* No function here reads the context, so a caller that passes NULL for the default one gets the
     same behaviour. */
  if (ctx) *ctx = &shim_context;
  return 0;
}

SHIM_API int libusb_set_option(libusb_context* ctx, enum libusb_option option, ...) {
  (void)ctx;
  (void)option;
  return 0;
}

/* Rebuilds the static device table from the sockets in FAKE_USB_DIR. Device pointers from an
   earlier call stay valid memory but may then describe another socket. An unset or unreadable
   directory gives an empty list, not an error. */
SHIM_API ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
  (void)ctx;
  const char* dir = getenv("FAKE_USB_DIR");
  shim_device_count = 0;
  DIR* d = dir ? opendir(dir) : NULL;
  struct dirent* e;
  while (d && (e = readdir(d)) && shim_device_count < MAX_DEVICES) {
    char path[108];
    struct stat st;
    /* A path that was cut short could name a different file, so the entry is skipped. */
    if (snprintf(path, sizeof path, "%s/%s", dir, e->d_name) >= (int)sizeof path) continue;
    if (stat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    struct libusb_device* dev = &shim_devices[shim_device_count];
    memcpy(dev->path, path, sizeof path);
    dev->address = (uint8_t)(shim_device_count + 1);
    ++shim_device_count;
  }
  if (d) closedir(d);
  /* The extra zeroed element is the NULL that ends the list for callers who do not use the count. */
  libusb_device** out = calloc((size_t)shim_device_count + 1, sizeof *out);
  if (!out) return LIBUSB_ERROR_NO_MEM;
  for (int i = 0; i < shim_device_count; ++i) out[i] = &shim_devices[i];
  *list = out;
  return shim_device_count;
}

SHIM_API void libusb_free_device_list(libusb_device** list, int unref_devices) {
  (void)unref_devices;
  /* Only the array was allocated; the devices are static and carry no reference count. */
  free(list);
}

SHIM_API uint8_t libusb_get_bus_number(libusb_device* dev) {
  (void)dev;
  return 1;
}

SHIM_API uint8_t libusb_get_device_address(libusb_device* dev) { return dev->address; }

SHIM_API libusb_device* libusb_get_device(libusb_device_handle* h) { return h->dev; }

/* Opens a control pipe just for this request, so it works on a device nobody has opened. The
   16-bit fields come low byte first: 0x34, 0x12 is 0x1234. An answer shorter than the full 18
   bytes is an error. */
SHIM_API int libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
  libusb_device_handle* h;
  int r = shim_open_pipes(dev, &h, 0);
  if (r) return r;
  unsigned char d[18];
  r = shim_get_descriptor(h, 0x0100, 0, d, sizeof d);
  libusb_close(h);
  if (r < 0) return r;
  if (r < 18) return LIBUSB_ERROR_IO;
  desc->bLength = d[0];
  desc->bDescriptorType = d[1];
  desc->bcdUSB = (uint16_t)(d[2] | (d[3] << 8));
  desc->bDeviceClass = d[4];
  desc->bDeviceSubClass = d[5];
  desc->bDeviceProtocol = d[6];
  desc->bMaxPacketSize0 = d[7];
  desc->idVendor = (uint16_t)(d[8] | (d[9] << 8));
  desc->idProduct = (uint16_t)(d[10] | (d[11] << 8));
  desc->bcdDevice = (uint16_t)(d[12] | (d[13] << 8));
  desc->iManufacturer = d[14];
  desc->iProduct = d[15];
  desc->iSerialNumber = d[16];
  desc->bNumConfigurations = d[17];
  return 0;
}

/* Asks twice: the first nine bytes give the total length, and the second request fetches that
   many, with the interfaces and endpoints included. On success the caller owns the result and
   frees it with libusb_free_config_descriptor. */
SHIM_API int libusb_get_config_descriptor(libusb_device* dev, uint8_t index, struct libusb_config_descriptor** config) {
  libusb_device_handle* h;
  int r = shim_open_pipes(dev, &h, 0);
  if (r) return r;
  unsigned char head[9];
  r = shim_get_descriptor(h, (uint16_t)(0x0200 | index), 0, head, sizeof head);
  if (r >= 9) {
    uint16_t total = (uint16_t)(head[2] | (head[3] << 8));
    /* A stated total below 9 is raised to 9, because shim_parse_config reads the nine header bytes
       unconditionally. */
    unsigned char* all = malloc(total < 9 ? 9 : total);
    r = all ? shim_get_descriptor(h, (uint16_t)(0x0200 | index), 0, all, total < 9 ? 9 : total) : LIBUSB_ERROR_NO_MEM;
    if (r >= 9) {
      struct libusb_config_descriptor* c = malloc(sizeof *c);
      if (c) {
        shim_parse_config(all, r, c);
        *config = c;
        r = 0;
      } else {
        r = LIBUSB_ERROR_NO_MEM;
      }
    } else if (r >= 0) {
      r = LIBUSB_ERROR_IO;
    }
    free(all);
  } else if (r >= 0) {
    r = LIBUSB_ERROR_NOT_FOUND;
  }
  libusb_close(h);
  return r;
}

/* The device reports the active configuration by its value, while descriptors are fetched by
   index, so each one is fetched until the value matches. */
SHIM_API int libusb_get_active_config_descriptor(libusb_device* dev, struct libusb_config_descriptor** config) {
  libusb_device_handle* h;
  int r = shim_open_pipes(dev, &h, 0);
  if (r) return r;
  unsigned char active = 0;
  r = libusb_control_transfer(h, 0x80, 8, 0, 0, &active, 1, 2000);
  libusb_close(h);
  if (r < 0) return r;
  struct libusb_device_descriptor d;
  r = libusb_get_device_descriptor(dev, &d);
  if (r) return r;
  for (uint8_t i = 0; i < d.bNumConfigurations; ++i) {
    struct libusb_config_descriptor* c;
    if (libusb_get_config_descriptor(dev, i, &c) != 0) continue;
    /* A sole configuration is accepted even when none is active and the device answers 0. */
    if (c->bConfigurationValue == active || d.bNumConfigurations == 1) {
      *config = c;
      return 0;
    }
    libusb_free_config_descriptor(c);
  }
  return LIBUSB_ERROR_NOT_FOUND;
}

SHIM_API void libusb_free_config_descriptor(struct libusb_config_descriptor* c) {
  if (!c) return;
  for (int i = 0; i < c->bNumInterfaces; ++i) {
    /* The endpoint arrays hang from the alternate settings, so they must go first. The casts only
       remove the const of libusb's declarations. */
    for (int a = 0; a < c->interface[i].num_altsetting; ++a) free((void*)c->interface[i].altsetting[a].endpoint);
    free((void*)c->interface[i].altsetting);
  }
  free((void*)c->interface);
  free(c);
}

SHIM_API int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  /* The bulk and interrupt pipes open at their first use: a handle opened
   * only to read descriptors takes no pipe the device would answer on. */
  int r = shim_open_pipes(dev, handle, 0);
  /* Reads and writes need the packet sizes to split and end transfers. Failing to learn them does
     not fail the open. */
  if (!r) shim_learn_packet_sizes(*handle);
  return r;
}

/* Returns the bulk pipe for kind 1 and the interrupt pipe otherwise, connecting it on first use.
   The handle keeps the pipe, so callers must not close it. After a failed connection the next call
   tries again. */
static struct shim_pipe* shim_data_pipe(libusb_device_handle* h, int kind) {
  struct shim_pipe* p = kind == 1 ? &h->bulk : &h->intr;
  if (p->fd < 0 && shim_connect(h->dev->path, kind, p) != 0) return NULL;
  return p;
}

/* A pending transfer still points at its handle, so it has to finish before the handle is closed. */
SHIM_API void libusb_close(libusb_device_handle* h) {
  if (!h) return;
  shim_close_pipe(&h->ctl);
  shim_close_pipe(&h->bulk);
  shim_close_pipe(&h->intr);
  free(h);
}

/* Sends the eight setup bytes, followed by the data for an OUT request, as one frame. An IN
   request returns the number of bytes copied, an OUT request the device's reply value; negative
   results are errors. */
SHIM_API int libusb_control_transfer(libusb_device_handle* h, uint8_t type, uint8_t request, uint16_t value,
                                     uint16_t index, unsigned char* data, uint16_t length, unsigned int timeout) {
  unsigned char* setup = malloc(8u + length);
  if (!setup) return LIBUSB_ERROR_NO_MEM;
  setup[0] = type;
  setup[1] = request;
  setup[2] = (unsigned char)value;
  setup[3] = (unsigned char)(value >> 8);
  setup[4] = (unsigned char)index;
  setup[5] = (unsigned char)(index >> 8);
  setup[6] = (unsigned char)length;
  setup[7] = (unsigned char)(length >> 8);
  int in = (type & 0x80) != 0;
  if (!in && length) memcpy(setup + 8, data, length);
  struct shim_frame reply;
  int r = shim_exchange(h, FRAME_SETUP, 0, setup, 8u + (in ? 0 : length), timeout, &reply);
  free(setup);
  if (r) return r;
  if (reply.value < 0) return reply.value;
  if (!in) return reply.value;
  /* A device may answer with less than was asked for; a longer answer is cut to the caller's
     buffer. */
  uint32_t n = reply.length < length ? reply.length : length;
  memcpy(data, reply.payload, n);
  return (int)n;
}

SHIM_API int libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t index, unsigned char* data,
                                                int length) {
  unsigned char buffer[255];
  if (index == 0 || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  /* String 0 lists the languages the device supports; the first one is used to ask for the string
     itself. */
  int r = shim_get_descriptor(h, 0x0300, 0, buffer, sizeof buffer);
  if (r < 0) return r;
  if (r < 4) return LIBUSB_ERROR_IO;
  uint16_t language = (uint16_t)(buffer[2] | (buffer[3] << 8));
  r = shim_get_descriptor(h, (uint16_t)(0x0300 | index), language, buffer, sizeof buffer);
  if (r < 0) return r;
  if (r < 2 || buffer[1] != LIBUSB_DT_STRING || buffer[0] > r) return LIBUSB_ERROR_IO;
  int n = 0;
  /* The text is UTF-16, low byte first, after a two-byte header. A character whose high byte is
     set becomes '?'. For "Hi" buffer[0] is 6 and the loop takes the bytes at 2 and 4. One byte of
     data is kept for the terminator. */
  for (int i = 2; i + 1 < buffer[0] && n < length - 1; i += 2) data[n++] = buffer[i + 1] ? '?' : buffer[i];
  data[n] = 0;
  return n;
}

/* Bit 0x80 of the endpoint marks a read. The time-out applies only to reads; a write returns once
   its packets are handed to the socket. */
SHIM_API int libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length,
                                  int* transferred, unsigned int timeout) {
  int dummy;
  if (!transferred) transferred = &dummy;
  if (endpoint & 0x80) {
    struct shim_pipe* p = shim_data_pipe(h, 1);
    return p ? shim_read(h, p, endpoint, data, length, transferred, timeout) : LIBUSB_ERROR_NO_DEVICE;
  }
  return shim_write(h, endpoint, data, length, transferred);
}

SHIM_API int libusb_claim_interface(libusb_device_handle* h, int iface) { return shim_op(h, OP_CLAIM, iface, 0); }
SHIM_API int libusb_release_interface(libusb_device_handle* h, int iface) { return shim_op(h, OP_RELEASE, iface, 0); }
SHIM_API int libusb_kernel_driver_active(libusb_device_handle* h, int iface) {
  return shim_op(h, OP_KERNEL_ACTIVE, iface, 0);
}
SHIM_API int libusb_detach_kernel_driver(libusb_device_handle* h, int iface) { return shim_op(h, OP_DETACH, iface, 0); }
SHIM_API int libusb_reset_device(libusb_device_handle* h) { return shim_op(h, OP_RESET, 0, 0); }

SHIM_API int libusb_set_configuration(libusb_device_handle* h, int value) {
  int r = libusb_control_transfer(h, 0x00, 9, (uint16_t)value, 0, NULL, 0, 2000);
  /* Another configuration can give the endpoints other packet sizes, so they are read again. */
  if (r >= 0) shim_learn_packet_sizes(h);
  return r < 0 ? r : 0;
}

SHIM_API int libusb_clear_halt(libusb_device_handle* h, unsigned char endpoint) {
  /* This is CLEAR_FEATURE with ENDPOINT_HALT, addressed to the endpoint given in index. */
  int r = libusb_control_transfer(h, 0x02, 1, 0, endpoint, NULL, 0, 2000);
  return r < 0 ? r : 0;
}

SHIM_API struct libusb_transfer* libusb_alloc_transfer(int iso_packets) {
  return calloc(1, sizeof(struct libusb_transfer) + (size_t)iso_packets * sizeof(struct libusb_iso_packet_descriptor));
}

/* Only stores the pointer; no data moves until events are handled. The transfer and its buffer
   must therefore stay valid until the callback runs. With all 16 slots taken it reports busy. */
SHIM_API int libusb_submit_transfer(struct libusb_transfer* t) {
  for (int i = 0; i < MAX_PENDING; ++i) {
    if (!shim_pending[i]) {
      shim_pending[i] = t;
      /* The time it was submitted rides in user-invisible space: none;
       * a transfer's own time-out counts from each handling instead. */
      return 0;
    }
  }
  return LIBUSB_ERROR_BUSY;
}

/* Carries out the pending transfers, waiting at most tv for one to finish. */
SHIM_API int libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int* completed) {
  (void)ctx;
  unsigned int wait = tv ? (unsigned int)(tv->tv_sec * 1000 + tv->tv_usec / 1000) : 0;
  /* At least 1 ms is needed, because shim_deadline takes 0 as no limit. A tv of 1 s and 500000 us
     gives 1500 ms; a NULL tv gives 1 ms. */
  if (wait == 0) wait = 1;
  for (int i = 0; i < MAX_PENDING; ++i) {
    struct libusb_transfer* t = shim_pending[i];
    if (!t) continue;
    libusb_device_handle* h = t->dev_handle;
    int got = 0, r;
    if (t->endpoint & 0x80) {
      struct shim_pipe* p = shim_data_pipe(h, t->type == LIBUSB_TRANSFER_TYPE_INTERRUPT ? 2 : 1);
      r = p ? shim_read(h, p, t->endpoint, t->buffer, t->length, &got, wait) : LIBUSB_ERROR_NO_DEVICE;
      /* Nothing arrived, so the transfer stays pending for a later call. Returning here keeps the
         wait from being spent again on each further slot. */
      if (r == LIBUSB_ERROR_TIMEOUT && got == 0) return 0;
    } else {
      r = shim_write(h, t->endpoint, t->buffer, t->length, &got);
    }
    /* The slot is freed before the callback runs, so the callback can submit the same transfer
       again. Nothing touches t afterwards, so it may also free it. */
    shim_pending[i] = NULL;
    t->actual_length = got;
    t->status = r == 0                        ? LIBUSB_TRANSFER_COMPLETED
                : r == LIBUSB_ERROR_NO_DEVICE ? LIBUSB_TRANSFER_NO_DEVICE
                : r == LIBUSB_ERROR_PIPE      ? LIBUSB_TRANSFER_STALL
                : r == LIBUSB_ERROR_OVERFLOW  ? LIBUSB_TRANSFER_OVERFLOW
                                              : LIBUSB_TRANSFER_ERROR;
    if (t->callback) t->callback(t);
    /* A callback usually sets the caller's flag; once it is set, the remaining transfers wait for
       the next call. */
    if (completed && *completed) return 0;
  }
  return 0;
}
