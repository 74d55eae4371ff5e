// The stand-in's audio channel of an accessory port: a stream socket from
// the device side carrying audio records (DaxAudioRecord.h), the audio
// processor that moves its bytes on, and the library's texts.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "DaxAudioRecord.h"
#include "DaxMedia.h"
#include "DaxTransport.h"

namespace {

// Builds the value from its bytes, lowest first, so neither host byte order nor alignment matters:
// 80 BB 00 00 gives 0xBB80, which is 48000. Each byte is widened before the shift, because as a
// plain int it could reach the sign bit at 24.
uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void WriteLe32(uint32_t value, uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// Needs eight readable bytes: the type, three zero bytes and a little-endian length. The length is
// checked per type, so Recv can read a params payload into a fixed array and treat the marker
// records as having no payload.
VelmoraError DaxAudioDecodeHeader(const uint8_t* bytes, DaxAudioRecordHeader* header) {
  if (bytes[1] || bytes[2] || bytes[3]) return DAXERR_CORRUPT;
  header->type = bytes[0];
  header->length = ReadLe32(bytes + 4);
  switch (header->type) {
    case kDaxAudioRecordParams:
      return header->length == kDaxAudioParamsBytes ? DAX_OK : DAXERR_CORRUPT;
    case kDaxAudioRecordSamples:
      return header->length >= 1 && header->length <= kDaxAudioMaxSamples ? DAX_OK : DAXERR_CORRUPT;
    case kDaxAudioRecordDiscontinuity:
    case kDaxAudioRecordShutdown:
      return header->length == 0 ? DAX_OK : DAXERR_CORRUPT;
    default:
      return DAXERR_CORRUPT;
  }
}

void DaxAudioDecodeParams(const uint8_t* bytes, ctli_audio_params* params) {
  params->container = ReadLe32(bytes);
  params->codec = ReadLe32(bytes + 4);
  params->sample_layout = ReadLe32(bytes + 8);
  params->sample_rate = ReadLe32(bytes + 12);
  params->channels = ReadLe32(bytes + 16);
  params->bits_per_sample = ReadLe32(bytes + 20);
}

// Writes header and payload in one run, so bytes needs room for kDaxAudioHeaderBytes +
// kDaxAudioParamsBytes. The payload offsets must match those in DaxAudioDecodeParams.
void DaxAudioEncodeParams(const ctli_audio_params& params, uint8_t* bytes) {
  bytes[0] = kDaxAudioRecordParams;
  bytes[1] = bytes[2] = bytes[3] = 0;
  WriteLe32(kDaxAudioParamsBytes, bytes + 4);
  uint8_t* p = bytes + kDaxAudioHeaderBytes;
  WriteLe32(params.container, p);
  WriteLe32(params.codec, p + 4);
  WriteLe32(params.sample_layout, p + 8);
  WriteLe32(params.sample_rate, p + 12);
  WriteLe32(params.channels, p + 16);
  WriteLe32(params.bits_per_sample, p + 20);
}

/// The open channel. One thread reads (Recv, GetAudioParams, SetAudioParams);
/// Abort may come from any thread.
struct DaxTransportAudio::Channel {
  int fd = -1;
  // Written by Abort and never read, so it stays readable and ends later waits as well.
  int abort_event = -1;
  std::atomic<bool> aborted{false};
  /// Bytes of the current samples record not yet handed out.
  uint32_t remaining = 0;
  /// A result that every later Recv repeats (166 shut down, 38 corrupt, 30 ended).
  VelmoraError final_result = DAX_OK;
  std::mutex params_mutex;
  bool have_params = false;
  ctli_audio_params params{};

  // The channel owns both descriptors. The checks cover a channel that Create gives up on when the
  // eventfd fails.
  ~Channel() {
    if (fd >= 0) ::close(fd);
    if (abort_event >= 0) ::close(abort_event);
  }

  /// Waits until fd is readable: 0, 14 after Abort, 30 when it failed.
  VelmoraError WaitReadable() {
    for (;;) {
      if (aborted.load()) return DAXERR_CANCELLED;
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {abort_event, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return DAXERR_NOT_CONNECTED;
      }
      // Tested before the socket, so an abort wins over data that arrived with it.
      if (aborted.load() || (fds[1].revents & POLLIN)) return DAXERR_CANCELLED;
      if (fds[0].revents & POLLNVAL) return DAXERR_NOT_CONNECTED;
      // A hangup or error also counts as readable: recv then delivers what is still queued and
      // after that reports the end.
      if (fds[0].revents) return DAX_OK;
    }
  }

  /// Reads up to size bytes (at least one): 0, 14, or 30 at the end.
  VelmoraError ReadSome(void* buffer, size_t size, size_t* got) {
    for (;;) {
      VelmoraError err = WaitReadable();
      if (err) return err;
      // Does not block even if the readiness is gone by now; EAGAIN leads back to the poll, which
      // Abort can interrupt.
      ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
      if (n > 0) {
        *got = static_cast<size_t>(n);
        return DAX_OK;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return DAXERR_NOT_CONNECTED;
    }
  }

  /// Reads exactly size bytes: 0, 14, or 30 when the stream ends first.
  VelmoraError ReadExact(uint8_t* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
      size_t got = 0;
      VelmoraError err = ReadSome(buffer + done, size - done, &got);
      // An abort midway drops the bytes read so far. Record alignment no longer matters then,
      // since aborted is never cleared and Recv returns no more data on this channel.
      if (err) return err;
      done += got;
    }
    return DAX_OK;
  }
};

DaxTransportAudio::DaxTransportAudio() : m_channel(nullptr) {}

DaxTransportAudio::~DaxTransportAudio() { Delete(); }

VelmoraError DaxTransportAudio::Create(ctli_context* context) {
  if (!context) return DAXERR_INVALID_ARG;
  if (m_channel) return DAXERR_NOT_AVAILABLE;
  int fd = -1;
  VelmoraError err = context->OpenAudio(&fd);
  if (err) return err;
  Channel* channel = new (std::nothrow) Channel;
  if (!channel) {
    ::close(fd);
    return DAXERR_OUT_OF_MEMORY;
  }
  channel->fd = fd;
  channel->abort_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (channel->abort_event < 0) {
    delete channel;
    return DAXERR_OUT_OF_MEMORY;
  }
  m_channel = channel;
  return DAX_OK;
}

// Frees the channel without waiting for its users, so Recv must have returned and no other call
// may be running. Create can then open a new channel.
VelmoraError DaxTransportAudio::Delete() {
  delete m_channel;
  m_channel = nullptr;
  return DAX_OK;
}

VelmoraError DaxTransportAudio::Abort() {
  if (!m_channel) return DAX_OK;
  // The flag goes first so that a reader woken by the event finds it set. The write result can be
  // ignored because a full eventfd counter is already readable.
  m_channel->aborted.store(true);
  uint64_t one = 1;
  ssize_t ignored = ::write(m_channel->abort_event, &one, sizeof one);
  (void)ignored;
  return DAX_OK;
}

// Hands out sample bytes from at most one record per call and reports the other records as result
// codes with nothing received. With size 512 and the data already queued, a samples record of 1000
// bytes comes as 512 and then 488, and the next call reads a new header.
VelmoraError DaxTransportAudio::Recv(void* buffer, size_t size, size_t* received) {
  if (!buffer || !size || !received) return DAXERR_INVALID_ARG;
  *received = 0;
  Channel* c = m_channel;
  if (!c) return DAXERR_NOT_AVAILABLE;
  if (c->aborted.load()) return DAXERR_CANCELLED;
  if (c->final_result) return c->final_result;
  for (;;) {
    if (c->remaining) {
      size_t want = size < c->remaining ? size : c->remaining;
      size_t got = 0;
      VelmoraError err = c->ReadSome(buffer, want, &got);
      if (err) {
        if (err == DAXERR_NOT_CONNECTED) c->final_result = err;
        return err;
      }
      c->remaining -= static_cast<uint32_t>(got);
      *received = got;
      return DAX_OK;
    }
    uint8_t header_bytes[kDaxAudioHeaderBytes];
    VelmoraError err = c->ReadExact(header_bytes, sizeof header_bytes);
    DaxAudioRecordHeader header;
    if (err == DAX_OK) err = DaxAudioDecodeHeader(header_bytes, &header);
    if (err) {
      // Cancellation is not stored, as the aborted flag already repeats it.
      if (err != DAXERR_CANCELLED) c->final_result = err;
      return err;
    }
    switch (header.type) {
      case kDaxAudioRecordParams: {
        uint8_t payload[kDaxAudioParamsBytes];
        err = c->ReadExact(payload, sizeof payload);
        if (err) {
          if (err != DAXERR_CANCELLED) c->final_result = err;
          return err;
        }
        // Locked only once the payload is complete, so GetAudioParams does not wait on the socket.
        std::lock_guard<std::mutex> lock(c->params_mutex);
        DaxAudioDecodeParams(payload, &c->params);
        c->have_params = true;
        return DAXERR_AUDIO_PARAMS_CHANGED;
      }
      case kDaxAudioRecordSamples:
        c->remaining = header.length;
        continue;
      case kDaxAudioRecordDiscontinuity:
        return DAXERR_DISCONTINUITY;
      // Only a shutdown record gets here, as DaxAudioDecodeHeader rejects unknown types.
      default:
        c->final_result = DAXERR_AUDIO_SHUTDOWN;
        return DAXERR_AUDIO_SHUTDOWN;
    }
  }
}

// Reports the last params record received; SetAudioParams sends a record but leaves this copy
// alone.
VelmoraError DaxTransportAudio::GetAudioParams(ctli_audio_params* params) {
  if (!params) return DAXERR_INVALID_ARG;
  Channel* c = m_channel;
  if (!c) return DAXERR_NOT_AVAILABLE;
  std::lock_guard<std::mutex> lock(c->params_mutex);
  if (!c->have_params) return DAXERR_NOT_AVAILABLE;
  *params = c->params;
  return DAX_OK;
}

VelmoraError DaxTransportAudio::SetAudioParams(DaxMedia* media) {
  if (!media) return DAXERR_INVALID_ARG;
  Channel* c = m_channel;
  if (!c) return DAXERR_NOT_AVAILABLE;
  const VelmoraMediaType* type = media->GetMediaType();
  ctli_audio_params wanted = {CTLI_AUDIO_CONTAINER_RAW, CTLI_AUDIO_CODEC_PCM, 1, type->sample_rate, type->channels,
                              type->bits_per_sample};
  uint8_t record[kDaxAudioHeaderBytes + kDaxAudioParamsBytes];
  DaxAudioEncodeParams(wanted, record);
  size_t done = 0;
  // A partial send must be completed, or the other side would take the next bytes for the rest of
  // this record.
  while (done < sizeof record) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which by default
    // ends the process.
    ssize_t n = ::send(c->fd, record + done, sizeof record - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      struct pollfd out = {c->fd, POLLOUT, 0};
      ::poll(&out, 1, 1000);
      continue;
    }
    return DAXERR_NOT_CONNECTED;
  }
  return DAX_OK;
}

// The buffer holds m_filled bytes of whole frames followed by m_held bytes of an unfinished one. A
// frame size of 1 makes each byte whole until SetParams is called.
DaxTransportAudioProcessor::DaxTransportAudioProcessor()
    : m_buffer(nullptr),
      m_buffer_bytes(0),
      m_filled(0),
      m_held(0),
      m_frame_bytes(1),
      m_read(nullptr),
      m_read_context(nullptr),
      m_write(nullptr),
      m_write_context(nullptr) {}

DaxTransportAudioProcessor::~DaxTransportAudioProcessor() { delete[] m_buffer; }

VelmoraError DaxTransportAudioProcessor::Create(uint32_t buffers, uint32_t buffer_bytes) {
  if (buffers == 0 || buffer_bytes == 0) return DAXERR_INVALID_ARG;
  if (m_buffer) return DAXERR_NOT_AVAILABLE;
  m_buffer = new (std::nothrow) uint8_t[buffer_bytes];
  if (!m_buffer) return DAXERR_OUT_OF_MEMORY;
  m_buffer_bytes = buffer_bytes;
  return DAX_OK;
}

// Call it after Create: while m_buffer_bytes is zero no frame fits and the size falls back to 1.
// The moment to change it is after Read has returned an error such as new parameters, because no
// bytes cut to the old frame size are held then.
VelmoraError DaxTransportAudioProcessor::SetParams(const ctli_audio_params* params) {
  if (!params) return DAXERR_INVALID_ARG;
  uint32_t frame = 1;
  if (params->container == CTLI_AUDIO_CONTAINER_RAW && params->channels && params->bits_per_sample &&
      params->bits_per_sample % 8 == 0) {
    // 16-bit stereo gives 2 * (16 / 8) = 4 bytes.
    frame = params->channels * (params->bits_per_sample / 8);
  }
  // A frame that does not fit the buffer twice cannot be kept whole.
  m_frame_bytes = frame && frame * 2 <= m_buffer_bytes ? frame : 1;
  return DAX_OK;
}

void DaxTransportAudioProcessor::SetReadFunction(ReadFunction function, void* context) {
  m_read = function;
  m_read_context = context;
}

void DaxTransportAudioProcessor::SetWriteFunction(WriteFunction function, void* context) {
  m_write = function;
  m_write_context = context;
}

VelmoraError DaxTransportAudioProcessor::Read() {
  if (!m_buffer || !m_read) return DAXERR_NOT_AVAILABLE;
  // The partial frame of the last read moves to the front.
  if (m_held && m_filled) memmove(m_buffer, m_buffer + m_filled, m_held);
  // Cleared before the read, so that a Write after a failed Read sends nothing old.
  m_filled = 0;
  size_t got = 0;
  VelmoraError err = m_read(m_read_context, m_buffer + m_held, m_buffer_bytes - m_held, &got);
  if (err) {
    // Whatever came before a discontinuity or a new format belongs to
    // neither side of it.
    m_held = 0;
    return err;
  }
  uint32_t total = m_held + static_cast<uint32_t>(got);
  // With 4-byte frames, 2 bytes held and 9 read, total is 11: 8 bytes are ready for Write and 3
  // wait for the next Read.
  m_filled = total - total % m_frame_bytes;
  m_held = total - m_filled;
  return DAX_OK;
}

// Returns the write function's result, or 0 when there is nothing to write. m_filled stays as it
// is, so a second Write without a Read passes the same bytes again.
int32_t DaxTransportAudioProcessor::Write() {
  if (!m_write || m_filled == 0) return 0;
  return m_write(m_write_context, m_buffer, m_filled);
}

// Returns string literals, which the caller must not free; a value outside the list gives a text
// too, not null.
const char* DaxTransportHelper::ContainerToString(uint32_t container) {
  switch (container) {
    case CTLI_AUDIO_CONTAINER_NONE:
      return "none";
    case CTLI_AUDIO_CONTAINER_RAW:
      return "raw";
    case CTLI_AUDIO_CONTAINER_ADTS:
      return "ADTS";
    case CTLI_AUDIO_CONTAINER_LOAS:
      return "LOAS";
    case CTLI_AUDIO_CONTAINER_MP4:
      return "MP4";
    default:
      return "unknown";
  }
}
