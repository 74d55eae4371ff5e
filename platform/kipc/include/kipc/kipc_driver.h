// The kernel IPC driver's interface: the packet record handed to the driver
// by address with request number 0, on "/dev/csr" (receive) and "/dev/css"
// (send), and the three device calls through which the kernel IPC library
// reaches the driver.
#ifndef KIPC_KIPC_DRIVER_H
#define KIPC_KIPC_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One packet (64-bit process, natural alignment).
typedef struct kipc_msg_pkt {
  uint64_t src;     // send: own id; receive: channel number in, sender's id out
  uint64_t dst;     // send: destination ids (one bit each, several allowed)
  uint64_t reserved;
  uint32_t len;     // payload bytes
  uint32_t buf_size;  // size of the buffer at data
  char* data;
} kipc_msg_pkt_t;

#define KIPC_IOCTL_PACKET 0UL
#define KIPC_MAX_PAYLOAD 26624U
#define KIPC_MAX_BUFFER 27136U
#define KIPC_RECV_DEVICE "/dev/csr"
#define KIPC_SEND_DEVICE "/dev/css"

// open(2), ioctl(2) and close(2) of a device. On the target these are the
// system calls. Built with KIPC_DEVICES_ON_BROKER (the default here) the two
// devices above are connections to kipc_broker (socket KIPC_BROKER_SOCKET,
// default "/tmp/kipc/broker.sock"); every other path and descriptor goes to
// the system call. Results and errno as the system calls give them; a
// receive blocks until a packet for the reader's id is there.
int kipc_dev_open(const char* path, int flags, int mode);
int kipc_dev_ioctl(int fd, unsigned long request, void* arg);
int kipc_dev_close(int fd);

#ifdef __cplusplus
}

static_assert(sizeof(kipc_msg_pkt_t) == 40, "the driver's packet record is 40 bytes");
static_assert(offsetof(kipc_msg_pkt_t, len) == 24, "length word at 24");
static_assert(offsetof(kipc_msg_pkt_t, data) == 32, "data pointer at 32");
#endif

#endif
