/*
 * Carries PTP containers over the bulk, interrupt and control pipes of a USB device. A transaction
 * runs as SendRequest, an optional SendData or GetData, then GetResponse; writes go down through
 * NativeWrite, and reads start with ReadFirstContainerPacket and continue in NativeRead. Failed
 * bulk transfers leave bits in m_stalled, which Resynchronise uses and resets to bring host and
 * device back in step. The mutex guards only the transaction counter, so the buffers and m_stalled
 * rely on one transaction running at a time. Create must succeed before the counter is used,
 * because it makes that mutex.
 */
#include "DaxMTPUsbTransport.h"

#include <string.h>
#include <time.h>

#include <new>

#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kMtpUsbTransportLogDescription = {"Velmora/mtp/DaxMTPUSBTransport", "DaxMTPUsbTransport",
                                                              0};
const DaxLogEx::Logger s_mtpUsbTransportLog(kMtpUsbTransportLogDescription);

// The level is tested first, so the message arguments are not evaluated when the level is off;
// they must not have side effects the code depends on.
#define MTPT_LOG(level, ...)                                                                                    \
  do {                                                                                                          \
    if (s_mtpUsbTransportLog.Admits(level))                                                                     \
      DaxLogEx::Message(s_mtpUsbTransportLog, (level), __LINE__, "src/DaxMTP/src/DaxMTPUsbTransport", __func__, \
                        __VA_ARGS__);                                                                           \
  } while (0)

constexpr uint32_t kMtpTransportDefaultTimeoutMs = 20000;
constexpr unsigned kMtpZlpTimeoutMs = 1000;
constexpr unsigned kMtpInterfaceStatusTimeoutMs = 1000;
// Length (4 bytes), type (2), code (2) and transaction id (4), in that order; the parameters or
// the payload follow at offset 12.
constexpr uint16_t kMtpContainerHeader = 12;
constexpr uint16_t kMtpTypeCommand = 1;
constexpr uint16_t kMtpTypeData = 2;
constexpr uint16_t kMtpTypeResponse = 3;
// A container header and three 32-bit parameters: 12 + 3 * 4.
constexpr uint32_t kMtpEventSize = 24;
constexpr uint16_t kMtpCancelCode = 0x4001;
// The class requests of the recovery: each answered at once by a device.
constexpr unsigned kMtpRecoveryRequestMs = 1000;
constexpr uint16_t kMtpDeviceStatusLength = 20;  // header and four endpoints
// How often a busy device is asked for its status again.
constexpr unsigned kMtpStatusPollMs = 20;
// A bulk-IN pipe that stays silent this long holds nothing more.
constexpr unsigned kMtpDrainQuietMs = 100;
// Neither the wait for a busy device nor the drain of one that keeps
// sending takes longer than this, whatever the transaction's time-out.
constexpr uint32_t kMtpRecoveryMaxMs = 10000;
constexpr uint32_t kMtpDrainChunk = 4096;  // a whole number of packets of any size

// Stores v byte by byte, so neither the host's own byte order nor the alignment of p matters:
// 0x1234 becomes 34 12 in little-endian order and 12 34 otherwise.
void MtpPut16(uint8_t order, uint8_t* p, uint16_t v) {
  if (order == DaxMTPUsbTransport::kLittleEndian) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  } else {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  }
}

void MtpPut32(uint8_t order, uint8_t* p, uint32_t v) {
  if (order == DaxMTPUsbTransport::kLittleEndian) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  } else {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
}

uint16_t MtpGet16(uint8_t order, const uint8_t* p) {
  return order == DaxMTPUsbTransport::kLittleEndian ? static_cast<uint16_t>(p[0] | (p[1] << 8))
                                                    : static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Uses the monotonic clock, so that setting the system time cannot stretch or cut short a recovery
// deadline.
int64_t MtpNowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void MtpSleepMs(unsigned ms) {
  timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep writes the time left back into ts, so the loop sleeps only the
  // remainder and not the full time again.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// The top byte is widened to unsigned before its shift: as a promoted int, a value of 0x80 or more
// shifted by 24 would not fit.
uint32_t MtpGet32(uint8_t order, const uint8_t* p) {
  return order == DaxMTPUsbTransport::kLittleEndian
             ? (p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24))
             : ((static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
}

}  // namespace

// Turns a USB library result into a PTP code. Zero and positive results are byte counts, so 512
// maps to OK just as 0 does; a caller for whom zero bytes is a failure has to test for that before
// mapping.
uint16_t DaxMTPMapUsbResult(int result) {
  if (result >= 0) return DAX_PTP_RC_OK;
  switch (result) {
    case -9:
      return DAX_PTP_RC_PIPE;
    case -7:
      return DAX_PTP_RC_TIMEOUT;
    case -4:
      return DAX_PTP_RC_DEVICE_GONE;
    case -2:
      return DAX_PTP_RC_INVALID_ARG;
    default:
      return DAX_PTP_RC_IO;  // -8, -6, -5, -3, -1 and everything outside -9 .. 0
  }
}

// A mutex status of -1 means that no mutex exists yet; the destructor destroys it only when the
// status is 0.
DaxMTPUsbTransport::DaxMTPUsbTransport()
    : m_transactionId(0),
      m_mutexStatus(-1),
      m_usbDevice(nullptr),
      m_usbLib(nullptr),
      m_flags(0),
      m_defaultTimeoutMs(kMtpTransportDefaultTimeoutMs),
      m_config(nullptr),
      m_byteOrder(kLittleEndian),
      m_packetBuffer(1),
      m_writeBuffer(nullptr),
      m_writeBufferSize(0),
      m_writeBufferCapacity(0),
      m_stalled(0) {}

// The transport owns the device handle from Create on and closes it here. The configuration and
// the library are only borrowed, and the library must still be alive at this point.
DaxMTPUsbTransport::~DaxMTPUsbTransport() {
  if (m_usbDevice && m_usbLib) m_usbLib->CloseDevice(m_usbDevice);
  m_usbDevice = nullptr;
  if (m_mutexStatus == 0) pthread_mutex_destroy(&m_mutex);
  delete[] m_writeBuffer;
}

// The pointers are stored before the mutex is made, so even after a failed Create the destructor
// closes usbDevice and the caller must not close it too. The config is kept by pointer and must
// outlive the transport.
bool DaxMTPUsbTransport::Create(IDaxUSBLib* usbLib, DaxUSBDevice* usbDevice, const char* deviceName,
                                const DaxPTPConfig* config, uint32_t flags) {
  m_usbLib = usbLib;
  m_usbDevice = usbDevice;
  m_config = config;
  m_flags = flags;
  m_deviceName.assign(deviceName ? deviceName : "");
  m_mutexStatus = pthread_mutex_init(&m_mutex, nullptr);
  if (m_mutexStatus != 0) {
    m_mutexStatus = -1;
    MTPT_LOG(DaxLogEx::LEVEL_ERROR, "Create(%s): failed to create mutex", m_deviceName.c_str());
    return false;
  }
  return true;
}

// Outside a session, or with bit 0 of flags clear, the id is 0 and the counter stays as it is.
// Otherwise the counter advances and skips 0 when it wraps: 0xFFFFFFFF is followed by 1.
uint32_t DaxMTPUsbTransport::NextTransactionID(uint32_t sessionId, uint32_t flags) {
  if (sessionId == 0 || !(flags & 1)) return 0;
  pthread_mutex_lock(&m_mutex);
  m_transactionId = (m_transactionId == 0xFFFFFFFFu) ? 1 : m_transactionId + 1;
  uint32_t id = m_transactionId;
  pthread_mutex_unlock(&m_mutex);
  return id;
}

// This is the id that GetResponse and ReceiveData expect in a response, so the counter must not
// advance between sending a request and reading its answer.
uint32_t DaxMTPUsbTransport::GetTransactionID() {
  pthread_mutex_lock(&m_mutex);
  uint32_t id = m_transactionId;
  pthread_mutex_unlock(&m_mutex);
  return id;
}

// After this a response carrying id 0 is accepted, and the next id handed out within a session is
// 1.
void DaxMTPUsbTransport::ResetTransactionID() {
  pthread_mutex_lock(&m_mutex);
  m_transactionId = 0;
  pthread_mutex_unlock(&m_mutex);
}

// The result is always positive, which NativeRead needs because it converts the limit to unsigned.
// With no stated limit, packets of 512 bytes give 2048, and an unknown packet size gives 256.
int DaxMTPUsbTransport::ChunkLimit(uint16_t maxPacket) {
  int limit = m_usbLib->GetMaxTransferSize(m_usbDevice);
  // A library that states no limit moves four packets per call.
  if (limit <= 0) limit = 4 * (maxPacket ? maxPacket : 64);
  return limit;
}

// Sends the whole source in chunks through a buffer that is kept between calls and only ever
// grows. The chunk is the smaller of the source's size and the library's limit; should that be 0,
// it is four packets. It is also capped at what the int length of BulkWrite can hold.
uint16_t DaxMTPUsbTransport::NativeWrite(IDaxMTPDataInput* source, uint32_t timeoutMs) {
  uint64_t chunk = source->Size();
  uint64_t limit = static_cast<uint64_t>(m_usbLib->GetMaxTransferSize(m_usbDevice));
  if (limit < chunk) chunk = limit;
  if (chunk == 0) chunk = 4u * m_config->bulkOutMaxPacket;
  if (chunk > 0x7FFFFFFFu) chunk = 0x7FFFFFFFu;
  if (m_writeBufferCapacity < chunk) {
    uint8_t* grown = new (std::nothrow) uint8_t[chunk];
    if (!grown) {
      MTPT_LOG(DaxLogEx::LEVEL_ERROR, "Failed to allocate the memory for the native write");
      return DAX_PTP_RC_IO;
    }
    // The old buffer is released only once the new one exists, so a failed allocation leaves the
    // members valid for the next call. Its contents need not be copied, as each chunk is read
    // afresh.
    delete[] m_writeBuffer;
    m_writeBuffer = grown;
    m_writeBufferCapacity = chunk;
  }
  m_writeBufferSize = chunk;
  for (;;) {
    // Only a read shorter than the chunk marks the end of the source. A 12-byte request is read as
    // 12 bytes, which is a full chunk, and the next read of 0 bytes ends the loop.
    int64_t n = source->Read(m_writeBuffer, chunk);
    if (n < 0) {
      MTPT_LOG(DaxLogEx::LEVEL_ERROR, "Failed to read from theIDaxMTPDataInput, error: %d", static_cast<int>(n));
      return DAX_PTP_RC_IO;
    }
    uint64_t m = static_cast<uint64_t>(n) < chunk ? static_cast<uint64_t>(n) : chunk;
    bool shortChunk = static_cast<uint64_t>(n) < chunk;
    uint64_t sent = 0;
    // BulkWrite may take less than it was offered, so the rest is offered again from the offset
    // reached.
    while (sent < m) {
      int r = m_usbLib->BulkWrite(m_usbDevice, m_config->bulkOut, m_writeBuffer + sent, static_cast<int>(m - sent),
                                  timeoutMs);
      // A protocol error is retried once with the same bytes; a second one is handled as a failure
      // below.
      if (r == DAX_USB_ERROR_PROTOCOL) {
        MTPT_LOG(DaxLogEx::LEVEL_DEBUG, "Retry upon EPROTO");
        r = m_usbLib->BulkWrite(m_usbDevice, m_config->bulkOut, m_writeBuffer + sent, static_cast<int>(m - sent),
                                timeoutMs);
      }
      // Remembered for Resynchronise, which clears the halt of the OUT pipe or, after a host-side
      // cancellation, skips that work.
      if (r == DAX_USB_ERROR_PIPE) m_stalled |= kStalledOut;
      if (r == DAX_USB_ERROR_CANCELLED) m_stalled |= kCancelledByHost;
      if (r < 0) {
        MTPT_LOG(DaxLogEx::LEVEL_ERROR, "usb_bulk_write returns with the error-code: %d", r);
        return DaxMTPMapUsbResult(r);
      }
      // Without this exit a pipe that accepts nothing would keep the loop running for ever.
      if (r == 0) {
        MTPT_LOG(DaxLogEx::LEVEL_ERROR, "written length is zero => IO error");
        return DAX_PTP_RC_IO;
      }
      sent += static_cast<uint64_t>(r);
    }
    if (!shortChunk) continue;
    if (m == 0) return DAX_PTP_RC_OK;
    // A short last chunk that fills whole packets does not end with a short packet, so an empty
    // one marks the end. With 512-byte packets and a limit of 16384, a source of 20480 leaves 4096
    // for the second chunk, and the empty packet follows. Its result does not affect the return
    // value.
    if (m % m_config->bulkOutMaxPacket == 0) {
      MTPT_LOG(DaxLogEx::LEVEL_DEBUG, "Sending ZLP ...");
      m_usbLib->BulkWrite(m_usbDevice, m_config->bulkOut, m_writeBuffer, 0, timeoutMs);
    }
    return DAX_PTP_RC_OK;
  }
}

// Builds the command container on the stack. The length field covers header and parameters, so two
// parameters give 12 + 2 * 4 = 20; parameters beyond the fifth are dropped, which keeps the writes
// within the array.
uint16_t DaxMTPUsbTransport::SendRequest(const DaxPTPContainer& request, uint32_t timeoutMs) {
  uint8_t container[kMtpContainerHeader + 4 * 5];
  uint8_t count = request.paramCount > 5 ? 5 : request.paramCount;
  uint32_t length = kMtpContainerHeader + 4u * count;
  MtpPut32(m_byteOrder, container, length);
  MtpPut16(m_byteOrder, container + 4, kMtpTypeCommand);
  MtpPut16(m_byteOrder, container + 6, request.code);
  MtpPut32(m_byteOrder, container + 8, request.transactionId);
  for (uint8_t i = 0; i < count; ++i) MtpPut32(m_byteOrder, container + 12 + 4 * i, request.params[i]);
  DaxMTPMemoryInput source(container, length);
  uint16_t rc = NativeWrite(&source, TimeoutOf(timeoutMs));
  // A command counts as sent only if every byte of it was taken from the source.
  if (rc == DAX_PTP_RC_OK && source.Remaining() != 0) return DAX_PTP_RC_IO;
  return rc;
}

uint16_t DaxMTPUsbTransport::SendData(const DaxPTPContainer& request, IDaxMTPDataInput* source, uint32_t timeoutMs) {
  MTPT_LOG(DaxLogEx::LEVEL_DEBUG, "SendData()");
  // The length field has 32 bits and includes the header, so the payload can be at most 0xFFFFFFFF
  // - 12 bytes. The sum is formed in 64 bits, so the test also sees sizes beyond 4 GB.
  if (source->Size() + kMtpContainerHeader > 0xFFFFFFFFull) return DAX_PTP_RC_INVALID_PARAMETER;
  uint8_t header[kMtpContainerHeader];
  MtpPut32(m_byteOrder, header, static_cast<uint32_t>(kMtpContainerHeader + source->Size()));
  MtpPut16(m_byteOrder, header + 4, kMtpTypeData);
  MtpPut16(m_byteOrder, header + 6, request.code);
  MtpPut32(m_byteOrder, header + 8, request.transactionId);
  DaxMTPMemoryInput head(header, sizeof header);
  // Header and payload go out as one stream, so that the first packet can hold the header and the
  // start of the payload. A payload of 1000 bytes is announced as 1012.
  DaxMTPChainedInput chained(&head, source);
  return NativeWrite(&chained, TimeoutOf(timeoutMs));
}

// The common path of the bulk-IN reads: one retry on a protocol error, then the stall and cancel
// bits for Resynchronise. It returns the library's raw result, so callers map negative values
// themselves.
int DaxMTPUsbTransport::BulkReadRetrying(uint8_t* data, int length, uint32_t timeoutMs) {
  int r = m_usbLib->BulkRead(m_usbDevice, m_config->bulkIn, data, length, timeoutMs);
  if (r == DAX_USB_ERROR_PROTOCOL) {
    MTPT_LOG(DaxLogEx::LEVEL_DEBUG, "Retry upon EPROTO");
    r = m_usbLib->BulkRead(m_usbDevice, m_config->bulkIn, data, length, timeoutMs);
  }
  if (r == DAX_USB_ERROR_PIPE) m_stalled |= kStalledIn;
  if (r == DAX_USB_ERROR_CANCELLED) m_stalled |= kCancelledByHost;
  return r;
}

// A failure is only logged, because the data before the empty packet has already arrived. The wait
// has its own limit and does not use the transaction's time-out.
void DaxMTPUsbTransport::ReadZLP() {
  uint8_t none = 0;
  int r = BulkReadRetrying(&none, 0, kMtpZlpTimeoutMs);
  if (r < 0) MTPT_LOG(DaxLogEx::LEVEL_WARNING, "Failed to read ZLP: %d", r);
}

// Appends up to count bytes to the sink, at most one library transfer at a time. OK means that no
// transfer failed, not that count bytes came, since a short or empty read also ends the loop;
// *bytesRead tells how many arrived and is set on failure too.
uint16_t DaxMTPUsbTransport::NativeRead(uint64_t count, IDaxMTPDataOutput* sink, uint64_t* bytesRead,
                                        uint32_t timeoutMs) {
  uint64_t read = 0;
  const uint64_t limit = static_cast<uint64_t>(ChunkLimit(m_config->bulkInMaxPacket));
  while (read < count) {
    uint64_t chunk = count - read < limit ? count - read : limit;
    // The sink grows by what this chunk may bring, never by what a device
    // only announced.
    if (sink->Room() < chunk && sink->Resize(sink->Size() + (chunk - sink->Room())) < 0) {
      MTPT_LOG(DaxLogEx::LEVEL_ERROR, "Failed to allocate the buffer for USBNativeRead");
      *bytesRead = read;
      return DAX_PTP_RC_IO;
    }
    int got = BulkReadRetrying(sink->WritePointer(), static_cast<int>(chunk), timeoutMs);
    if (got < 0) {
      MTPT_LOG(DaxLogEx::LEVEL_ERROR, "usb_bulk_read failed with %d", got);
      *bytesRead = read;
      return DaxMTPMapUsbResult(got);
    }
    if (got == 0) break;
    // Advanced by what really came, so that the written part of the sink never includes room the
    // device did not fill.
    sink->Advance(static_cast<uint64_t>(got));
    read += static_cast<uint64_t>(got);
    if (static_cast<uint64_t>(got) < chunk) {
      // A short read that is still a whole number of packets, such as 1024 of 4096 bytes at 512
      // per packet, can have an empty packet behind it. It is taken here so that the next phase
      // does not meet it first.
      if (got % m_config->bulkInMaxPacket == 0) ReadZLP();
      break;
    }
  }
  *bytesRead = read;
  return DAX_PTP_RC_OK;
}

// Asks for just one packet, because the length of the container is unknown until its header has
// been read. The room is added behind what the target already holds.
uint16_t DaxMTPUsbTransport::ReadFirstPacket(IDaxMTPDataOutput* target, uint32_t timeoutMs, uint64_t* bytesRead) {
  if (target->Resize(target->Written() + m_config->bulkInMaxPacket) < 0) return DAX_PTP_RC_IO;
  return NativeRead(m_config->bulkInMaxPacket, target, bytesRead, timeoutMs);
}

// Repeats the first read until something like a container arrives. It does not promise a full
// header: 8 bytes whose length field says 16 are returned with OK, so both callers check *got
// against the header size.
uint16_t DaxMTPUsbTransport::ReadFirstContainerPacket(IDaxMTPDataOutput* target, uint32_t timeoutMs,
                                                      uint64_t* got, const char* what) {
  uint64_t before = target->Written();
  for (int empty = 0;; ++empty) {
    uint16_t rc = ReadFirstPacket(target, timeoutMs, got);
    if (rc != DAX_PTP_RC_OK) return rc;
    // Fetched anew in each round, since resizing the target may move its memory.
    const uint8_t* p = target->Data() + before;
    // A zero-length packet, or a runt whose length field is 0, is USB
    // noise before a container, not a container.
    bool invalid = *got < kMtpContainerHeader && (*got < 4 || MtpGet32(m_byteOrder, p) == 0);
    if (!invalid) return DAX_PTP_RC_OK;
    // Drops the noise, so that the next attempt starts at the same offset and the caller finds the
    // header at the position it noted.
    target->Resize(before);
    // A device that keeps sending empty packets would hold the command
    // path for ever: after a run of them the phase counts as failed.
    if (empty >= kMaxEmptyResponsePackets) {
      MTPT_LOG(DaxLogEx::LEVEL_WARNING, "%d invalid packets in a row where a %s was expected", empty + 1, what);
      return DAX_PTP_RC_IO;
    }
    MTPT_LOG(DaxLogEx::LEVEL_WARNING, "detected invalid packets => ingore it and the read the first packet again");
  }
}

// Reads one packet and checks it as a response. On entry response->code names a second code,
// besides OK, that the caller accepts; any other code is returned as the result, and *response is
// then left unchanged.
uint16_t DaxMTPUsbTransport::GetResponse(DaxPTPContainer* response, uint32_t timeoutMs) {
  timeoutMs = TimeoutOf(timeoutMs);
  if (!m_packetBuffer.MayGrow()) return DAX_PTP_RC_IO;
  uint64_t got = 0;
  m_packetBuffer.Reset();
  uint16_t rc = ReadFirstContainerPacket(&m_packetBuffer, timeoutMs, &got, "response");
  if (rc != DAX_PTP_RC_OK) {
    MTPT_LOG(DaxLogEx::LEVEL_ERROR, "Failed to read the first packet: %u", rc);
    // Whatever made the read fail, the caller sees an I/O error; the precise code appears only in
    // the log.
    return DAX_PTP_RC_IO;
  }
  const uint8_t* p = m_packetBuffer.Data();
  if (got < kMtpContainerHeader) {
    MTPT_LOG(DaxLogEx::LEVEL_ERROR, "a response of %u bytes is shorter than a container header",
             static_cast<unsigned>(got));
    return DAX_PTP_RC_IO;
  }
  uint32_t length = MtpGet32(m_byteOrder, p);
  uint16_t type = MtpGet16(m_byteOrder, p + 4);
  uint16_t code = MtpGet16(m_byteOrder, p + 6);
  uint32_t tid = MtpGet32(m_byteOrder, p + 8);
  // Checked before the subtraction further down, which would wrap around for a length below 12.
  if (length < kMtpContainerHeader) {
    MTPT_LOG(DaxLogEx::LEVEL_ERROR, "a response whose length field says %u bytes is shorter than a container header",
             length);
    return DAX_PTP_RC_IO;
  }
  if (type != kMtpTypeResponse) {
    MTPT_LOG(DaxLogEx::LEVEL_DEBUG, "Received type: %u, while RESPONSE expected", type);
    return DAX_PTP_RC_UNEXPECTED_TYPE;
  }
  // The id first: a stale answer of an earlier transaction, error or not,
  // is never taken for this one's.
  uint32_t expected = GetTransactionID();
  if (tid != expected) {
    MTPT_LOG(DaxLogEx::LEVEL_ERROR, "detected wrong transaction-id in response: %u, expected:%u, code: %u", tid,
             expected, code);
    return DAX_PTP_RC_INVALID_TRANSACTION_ID;
  }
  if (code != DAX_PTP_RC_OK && code != response->code) return code;
  response->code = code;
  response->transactionId = tid;
  // Parameters are taken only from bytes that were received, the others become 0. With 20 bytes,
  // those at offsets 12 and 16 are read, while the one at 20 would need 24 bytes and is set to 0.
  for (int i = 0; i < 5; ++i) {
    uint64_t at = kMtpContainerHeader + 4u * i;
    response->params[i] = at + 4 <= got ? MtpGet32(m_byteOrder, p + at) : 0;
  }
  // The count follows the length field, not the bytes received: a length of 20 means two
  // parameters, and anything above five is cut to the size of the array.
  uint32_t count = (length - kMtpContainerHeader) / 4;
  response->paramCount = static_cast<uint8_t>(count > 5 ? 5 : count);
  return DAX_PTP_RC_OK;
}

uint16_t DaxMTPUsbTransport::GetData(const DaxPTPContainer& request, IDaxMTPDataOutput* sink, uint32_t timeoutMs) {
  uint16_t rc = ReceiveData(request, sink, TimeoutOf(timeoutMs));
  // A failed data phase leaves no room it made for bytes that never came
  // counted as data.
  if (rc != DAX_PTP_RC_OK && sink->Size() > sink->Written()) sink->Resize(sink->Written());
  return rc;
}

// Reads the first packet, checks its header, then fetches the rest of the payload straight into
// the sink. A sink with a direct buffer receives the first packet itself; for others it goes
// through m_packetBuffer and only its payload part is written on.
uint16_t DaxMTPUsbTransport::ReceiveData(const DaxPTPContainer& request, IDaxMTPDataOutput* sink, uint32_t timeoutMs) {
  bool direct = sink->HasDirectBuffer();
  IDaxMTPDataOutput* target = sink;
  if (!direct) {
    m_packetBuffer.Reset();
    target = &m_packetBuffer;
  }
  // The caller hands an empty sink: the data phase is all it will hold.
  uint64_t got = 0;
  // Offset of the container within the target, needed to find the header and to take a foreign
  // packet out again.
  uint64_t before = target->Written();
  uint16_t rc = ReadFirstContainerPacket(target, timeoutMs, &got, "data container");
  if (rc != DAX_PTP_RC_OK) {
    MTPT_LOG(DaxLogEx::LEVEL_ERROR, "Failed to read the first packet: %u", rc);
    return rc;
  }
  const uint8_t* p = target->Data() + before;
  if (got < kMtpContainerHeader) {
    MTPT_LOG(DaxLogEx::LEVEL_ERROR, "a container of %u bytes is shorter than its header", static_cast<unsigned>(got));
    return DAX_PTP_RC_IO;
  }
  uint32_t length = MtpGet32(m_byteOrder, p);
  uint16_t type = MtpGet16(m_byteOrder, p + 4);
  uint16_t code = MtpGet16(m_byteOrder, p + 6);
  uint32_t tid = MtpGet32(m_byteOrder, p + 8);
  if (type != kMtpTypeData) {
    MTPT_LOG(DaxLogEx::LEVEL_ERROR, "We expect data, but received type: %u, code:%u", type, code);
    // The packet is not payload, so it is removed from the caller's own buffer; in the other case
    // the sink has not been touched yet.
    if (direct) target->Resize(before);
    if (type != kMtpTypeResponse) return DAX_PTP_RC_IO;
    // A response in place of the data is this transaction's end only when
    // it names this transaction.
    uint32_t expected = GetTransactionID();
    if (tid != expected) {
      MTPT_LOG(DaxLogEx::LEVEL_ERROR, "detected wrong transaction-id in response: %u, expected:%u, code: %u", tid,
               expected, code);
      return DAX_PTP_RC_INVALID_TRANSACTION_ID;
    }
    // The response has now been read, so a caller must not wait for another one. An OK response
    // becomes NO_DATA, to keep it apart from a data phase that did deliver.
    return code == DAX_PTP_RC_OK ? static_cast<uint16_t>(DAX_PTP_RC_NO_DATA) : code;
  }
  if (code != request.code) {
    MTPT_LOG(DaxLogEx::LEVEL_WARNING, "the requested Code of the DATA doesnot match, code: %x, expected %x", code,
             request.code);
    return DAX_PTP_RC_IO;
  }
  // A length below the header size gives a payload of 0 instead of wrapping around; the next test
  // then refuses it.
  uint64_t payload = length >= kMtpContainerHeader ? length - kMtpContainerHeader : 0;
  uint64_t inFirst = got - kMtpContainerHeader;
  // The first packet may not hold more than the container announces. With a length of 20 the
  // payload is 8, so a packet of 32 bytes, 20 of them behind the header, is refused.
  if (length < kMtpContainerHeader || payload < inFirst) {
    MTPT_LOG(DaxLogEx::LEVEL_ERROR, "%u bytes left in the first packet (requested: %u,read:%u, payload:%u)",
             static_cast<unsigned>(inFirst - payload), static_cast<unsigned>(m_config->bulkInMaxPacket),
             static_cast<unsigned>(got), static_cast<unsigned>(payload));
    return DAX_PTP_RC_IO;
  }
  if (direct) {
    // The header is dropped in place; the payload stays where it was read.
    sink->Consume(kMtpContainerHeader);
  } else if (sink->Write(m_packetBuffer.Data() + kMtpContainerHeader, inFirst) < 0) {
    return DAX_PTP_RC_IO;
  }
  // Gives back the room that the first packet did not fill, so that the sink's size equals the
  // bytes written.
  if (sink->Resize(sink->Written()) < 0) return DAX_PTP_RC_IO;
  if (payload <= inFirst) return DAX_PTP_RC_OK;
  uint64_t more = 0;
  // Only the remainder is requested: a length of 1012 means 1000 bytes of payload, and a first
  // packet of 512 brought 500 of them, so 500 are still to come.
  rc = NativeRead(payload - inFirst, sink, &more, timeoutMs);
  if (rc != DAX_PTP_RC_OK) return rc;
  if (sink->Resize(sink->Written()) < 0) return DAX_PTP_RC_IO;
  return DAX_PTP_RC_OK;
}

// Names the transaction to give up in six bytes: the cancel code and the 32-bit id. It travels
// over the control pipe and therefore does not depend on the bulk pipes, which may be halted.
// Anything but all six bytes accepted is an I/O error.
uint16_t DaxMTPUsbTransport::CancelRequest(uint32_t transactionId, uint32_t timeoutMs) {
  uint8_t data[6];
  MtpPut16(m_byteOrder, data, kMtpCancelCode);
  MtpPut32(m_byteOrder, data + 2, transactionId);
  // Addressed to the claimed interface: a device whose MTP interface is
  // not the first one would not see a request for interface 0.
  int r = m_usbLib->ControlTransfer(m_usbDevice, 0x21, 0x64, 0, m_config ? m_config->interfaceNumber : 0, data,
                                    sizeof data, TimeoutOf(timeoutMs));
  if (r == static_cast<int>(sizeof data)) return DAX_PTP_RC_OK;
  MTPT_LOG(DaxLogEx::LEVEL_DEBUG, "DAX_PTP_CANCEL_REQ returned %d", r);
  return DAX_PTP_RC_IO;
}

// Returns the bytes received, or a negative library error; an answer too short for length and code
// becomes an I/O error. On failure *code is not set and *count is 0.
int DaxMTPUsbTransport::GetDeviceStatus(uint16_t* code, uint8_t endpoints[4], uint32_t* count) {
  uint8_t data[kMtpDeviceStatusLength];
  memset(data, 0, sizeof data);
  *count = 0;
  int r = m_usbLib->ControlTransfer(m_usbDevice, 0xA1, 0x67, 0, m_config ? m_config->interfaceNumber : 0, data,
                                    sizeof data, kMtpRecoveryRequestMs);
  if (r < 4) return r < 0 ? r : static_cast<int>(DAX_USB_ERROR_IO);
  // wLength, the code, then one 32-bit parameter per halted endpoint.
  uint32_t stated = MtpGet16(m_byteOrder, data);
  // Neither the stated nor the received length is enough alone: the smaller one bounds the loop.
  // With 12 valid bytes, the entries at 4 and 8 give two endpoints, and the test on *count keeps
  // to the caller's four.
  uint32_t valid = stated < static_cast<uint32_t>(r) ? stated : static_cast<uint32_t>(r);
  *code = MtpGet16(m_byteOrder, data + 2);
  for (uint32_t at = 4; at + 4 <= valid && *count < 4; at += 4) endpoints[(*count)++] = data[at];
  return r;
}

// Brings both sides back in step after a failed transaction: cancel if asked, clear the halts
// recorded, poll until the device reports OK, then drop what is left in the IN pipe. The budget
// applies to the polling and to the draining separately, so together they can take about twice as
// long.
uint16_t DaxMTPUsbTransport::Resynchronise(uint32_t transactionId, bool cancel, uint32_t budgetMs) {
  uint32_t budget = TimeoutOf(budgetMs) < kMtpRecoveryMaxMs ? TimeoutOf(budgetMs) : kMtpRecoveryMaxMs;
  MTPT_LOG(DaxLogEx::LEVEL_WARNING, "Resynchronise(%s, %u): cancel %d, stalled 0x%X", m_deviceName.c_str(),
           transactionId, cancel ? 1 : 0, m_stalled);
  if (cancel) CancelRequest(transactionId, kMtpRecoveryRequestMs);
  // When the host itself stopped the transfer, no halt is cleared and the device is neither polled
  // nor drained. A requested cancel has already gone out by then.
  if (m_stalled & kCancelledByHost) {
    m_stalled = 0;
    return DAX_PTP_RC_OK;
  }
  if (m_stalled & kStalledIn) ClearHaltIn();
  if (m_stalled & kStalledOut) ClearHaltOut();
  // Reset before the polling, so that the bits describe only what happens from here on.
  m_stalled = 0;
  uint16_t result = DAX_PTP_RC_OK;
  const int64_t deadline = MtpNowMs() + budget;
  for (;;) {
    uint16_t code = 0;
    uint8_t halted[4];
    uint32_t count = 0;
    int r = GetDeviceStatus(&code, halted, &count);
    if (r == DAX_USB_ERROR_NO_DEVICE) return DAX_PTP_RC_DEVICE_GONE;
    if (r < 0) {
      // A device without the status request has nothing to wait for.
      MTPT_LOG(DaxLogEx::LEVEL_DEBUG, "Get Device Status returned %d", r);
      break;
    }
    // The device may report halted endpoints that no transfer of ours ran into; they are cleared
    // in each round, before the code is judged.
    for (uint32_t i = 0; i < count; ++i) ClearHaltImpl(halted[i], "named");
    if (code == DAX_PTP_RC_OK) break;
    // Tested after the status request, so the device is asked at least once even with a very small
    // budget.
    if (MtpNowMs() >= deadline) {
      MTPT_LOG(DaxLogEx::LEVEL_WARNING, "the device still reports 0x%04X after %u ms", code, budget);
      result = code;
      break;
    }
    MtpSleepMs(kMtpStatusPollMs);
  }
  // Drained even if the device stayed busy, since leftover bytes would be read as the start of the
  // next container. Only a departed device replaces the result of the polling.
  uint16_t drained = DrainBulkIn(budget);
  return drained == DAX_PTP_RC_DEVICE_GONE ? drained : result;
}

// Reads and discards until the pipe is quiet, halted or out of time. Each of these counts as
// success; only a departed device is reported.
uint16_t DaxMTPUsbTransport::DrainBulkIn(uint32_t budgetMs) {
  uint8_t scratch[kMtpDrainChunk];
  const int64_t deadline = MtpNowMs() + budgetMs;
  uint64_t dropped = 0;
  for (;;) {
    int r = BulkReadRetrying(scratch, sizeof scratch, kMtpDrainQuietMs);
    if (r == DAX_USB_ERROR_NO_DEVICE) return DAX_PTP_RC_DEVICE_GONE;
    if (r == DAX_USB_ERROR_PIPE) {
      // The read has just recorded this halt. It is cleared on the spot, so the bit must go as
      // well, or the next recovery would act on a halt that is over.
      m_stalled &= ~kStalledIn;
      ClearHaltIn();
      break;
    }
    if (r < 0) break;  // quiet (or stopped): nothing more is coming
    dropped += static_cast<uint64_t>(r);
    if (MtpNowMs() >= deadline) {
      MTPT_LOG(DaxLogEx::LEVEL_WARNING, "the device kept sending for %u ms", budgetMs);
      break;
    }
  }
  if (dropped) MTPT_LOG(DaxLogEx::LEVEL_WARNING, "dropped %llu stale bytes", static_cast<unsigned long long>(dropped));
  return DAX_PTP_RC_OK;
}

// Sets no bit in m_stalled itself: a bulk transfer that comes back as cancelled records that on
// its own path.
uint16_t DaxMTPUsbTransport::CancelUSB() {
  MTPT_LOG(DaxLogEx::LEVEL_TRACE, "CancelUSB()");
  return DaxMTPMapUsbResult(m_usbLib->CancelTransfers(m_usbDevice));
}

// Reads one event from the interrupt pipe, retrying once after a protocol error and once more
// after an empty read, so a call can wait up to three time-outs. *event is written only on
// success.
uint16_t DaxMTPUsbTransport::ReadEvent(DaxPTPContainer* event, uint32_t timeoutMs) {
  uint8_t buffer[kMtpEventSize];
  memset(buffer, 0, sizeof buffer);
  unsigned timeout = TimeoutOf(timeoutMs);
  int r = m_usbLib->InterruptRead(m_usbDevice, m_config->interrupt, buffer, sizeof buffer, timeout);
  if (r == DAX_USB_ERROR_PROTOCOL) {
    MTPT_LOG(DaxLogEx::LEVEL_DEBUG, "Retry upon EPROTO");
    r = m_usbLib->InterruptRead(m_usbDevice, m_config->interrupt, buffer, sizeof buffer, timeout);
  }
  if (r == 0) r = m_usbLib->InterruptRead(m_usbDevice, m_config->interrupt, buffer, sizeof buffer, timeout);
  if (r < 0) return DaxMTPMapUsbResult(r);
  // Eight bytes are enough to hold the code at offset 6. Because the buffer was zeroed, the id and
  // parameters missing from a shorter event read as 0, though paramCount is still 3.
  if (r < 8) {
    MTPT_LOG(DaxLogEx::LEVEL_DEBUG, "The size of PTP event must be >= 8 bytes. The received event is too small: %zu",
             static_cast<size_t>(r));
    return DAX_PTP_RC_IO;
  }
  event->code = MtpGet16(m_byteOrder, buffer + 6);
  event->transactionId = MtpGet32(m_byteOrder, buffer + 8);
  for (int i = 0; i < 3; ++i) event->params[i] = MtpGet32(m_byteOrder, buffer + 12 + 4 * i);
  event->params[3] = event->params[4] = 0;
  event->paramCount = 3;
  return DAX_PTP_RC_OK;
}

// Asks for the endpoint's status first and clears the halt only if one of the two status bytes is
// set. If the status cannot be read, the endpoint is left as it is.
void DaxMTPUsbTransport::ClearStallImpl(uint8_t endpoint, uint32_t timeoutMs, const char* name) {
  uint8_t status[2] = {0, 0};
  int r = m_usbLib->ControlTransfer(m_usbDevice, 0x82, 0, 0, endpoint, status, sizeof status, TimeoutOf(timeoutMs));
  if (r < 0) {
    MTPT_LOG(DaxLogEx::LEVEL_ERROR, "Failed to reset the %s endpoint: %d", name, r);
    return;
  }
  if (status[0] == 0 && status[1] == 0) return;
  MTPT_LOG(DaxLogEx::LEVEL_DEBUG, "Clearing stall on %s endpoint", name);
  MTPT_LOG(DaxLogEx::LEVEL_DEBUG, "ClearUsbStallFeature(%s, %u)", name, endpoint);
  r = m_usbLib->ClearHalt(m_usbDevice, endpoint);
  if (r < 0) MTPT_LOG(DaxLogEx::LEVEL_ERROR, "Failed to call  the stall_feature on %s endpoint, error: %d", name, r);
}

// Clears without asking for the status first, unlike ClearStallImpl; a failure is logged and does
// not stop the caller's sequence.
void DaxMTPUsbTransport::ClearHaltImpl(uint8_t endpoint, const char* name) {
  int r = m_usbLib->ClearHalt(m_usbDevice, endpoint);
  if (r < 0) MTPT_LOG(DaxLogEx::LEVEL_ERROR, "Failed to clear HALT of the %s endpoint: %d", name, r);
}

void DaxMTPUsbTransport::ResetDevice() {
  if (!m_usbDevice) return;
  MTPT_LOG(DaxLogEx::LEVEL_INFO, "ResetDevice(%s)", m_deviceName.c_str());
  m_usbLib->ResetDevice(m_usbDevice);
}

// Hands back the library's raw result, so the caller must see 2 before relying on both status
// bytes.
int DaxMTPUsbTransport::GetInterfaceStatus(uint8_t status[2]) {
  return m_usbLib->ControlTransfer(m_usbDevice, 0x81, 0, 0, m_config->interfaceNumber, status, 2,
                                   kMtpInterfaceStatusTimeoutMs);
}

// Stops the library's work on the device before touching its endpoints, and releases the interface
// last, since the steps before still address it. Failures are logged and the sequence goes on. The
// handle stays open until the destructor closes it.
void DaxMTPUsbTransport::Shutdown() {
  if (!m_usbDevice) return;
  MTPT_LOG(DaxLogEx::LEVEL_INFO, "Shutdown(%s)", m_deviceName.c_str());
  m_usbLib->Stop(m_usbDevice);
  int r = m_usbLib->ResetEndpoint(m_usbDevice, m_config->bulkOut);
  if (r < 0)
    MTPT_LOG(DaxLogEx::LEVEL_ERROR, "usb_resetep OUT endpoint (%u) failed with error-code: %d", m_config->bulkOut, r);
  r = m_usbLib->ResetEndpoint(m_usbDevice, m_config->interrupt);
  if (r < 0)
    MTPT_LOG(DaxLogEx::LEVEL_ERROR, "usb_resetep INT endpoint (%u) failed with error-code: %d", m_config->interrupt, r);
  r = m_usbLib->ResetEndpoint(m_usbDevice, m_config->bulkIn);
  if (r < 0)
    MTPT_LOG(DaxLogEx::LEVEL_ERROR, "usb_resetep IN endpoint (%u) failed with error-code: %d", m_config->bulkIn, r);
  // With this flag neither the halts are cleared nor the interface released here; the endpoint
  // resets above have still been done.
  if (m_flags & 0x20) return;
  MTPT_LOG(DaxLogEx::LEVEL_DEBUG, "ClearStall(%s)", m_deviceName.c_str());
  ClearStallIn();
  ClearStallOut();
  MTPT_LOG(DaxLogEx::LEVEL_DEBUG, "ClearHalt(%s)", m_deviceName.c_str());
  ClearHaltIn();
  ClearHaltOut();
  ClearHaltInterrupt();
  r = m_usbLib->ReleaseInterface(m_usbDevice, m_config->interfaceNumber);
  if (r < 0) MTPT_LOG(DaxLogEx::LEVEL_ERROR, "usb_release_interface failed with error-code: %d", r);
}

namespace {

// Reads string descriptor index into out; logs by the field's name.
void MtpReadUsbString(IDaxUSBLib* lib, DaxUSBDevice* device, uint8_t index, const char* field, const char* emptyText,
                      const char* deviceName, DaxString* out) {
  char text[256];
  int r = lib->GetStringDescriptorAscii(device, index, text, sizeof text);
  if (r < 0) {
    MTPT_LOG(DaxLogEx::LEVEL_WARNING, "Failed to get the %s(%u) of %s: %d", field, index, deviceName, r);
    return;
  }
  if (r == 0 || text[0] == '\0') {
    // emptyText is itself the format string, so it must contain exactly one %s, for the device
    // name.
    MTPT_LOG(DaxLogEx::LEVEL_WARNING, emptyText, deviceName);
    return;
  }
  out->assign(text);
}

}  // namespace

// Fills the strings the device offers. One that is undefined, unreadable or empty leaves its
// argument untouched and the result still OK, so callers should pass strings with a sensible
// initial value.
uint16_t DaxMTPUsbTransport::GetUSBAttrs(DaxString* product, DaxString* manufacturer, DaxString* serial) {
  if (!m_usbLib) {
    MTPT_LOG(DaxLogEx::LEVEL_ERROR, "GetUSBAttrs: pusblib is NULL");
    return DAX_PTP_RC_INVALID_PARAMETER;
  }
  if (!m_usbDevice) {
    MTPT_LOG(DaxLogEx::LEVEL_ERROR, "GetUSBAttrs: pRawDeviceHandle is NULL");
    return DAX_PTP_RC_INVALID_PARAMETER;
  }
  DaxUSBDeviceDescriptor* d = nullptr;
  int r = m_usbLib->GetDeviceDescriptor(m_usbDevice, &d);
  if (r < 0 || !d) {
    MTPT_LOG(DaxLogEx::LEVEL_ERROR, "GetDeviceDescriptor() failed: %d", r);
    // A call that succeeds without giving a descriptor is turned into an I/O error, because
    // mapping its non-negative result would report OK.
    return DaxMTPMapUsbResult(r < 0 ? r : static_cast<int>(DAX_USB_ERROR_IO));
  }
  const char* name = m_deviceName.c_str();
  // In a USB descriptor, index 0 means that the device has no such string, so there is nothing to
  // request.
  if (d->iProduct == 0)
    MTPT_LOG(DaxLogEx::LEVEL_WARNING, "iProduct of %s is undefined", name);
  else
    MtpReadUsbString(m_usbLib, m_usbDevice, d->iProduct, "iProduct", "The Product of %s is empty", name, product);
  if (d->iManufacturer != 0)
    MtpReadUsbString(m_usbLib, m_usbDevice, d->iManufacturer, "iManufacturer", "iManufacturer of %s is empty", name,
                     manufacturer);
  if (d->iSerialNumber == 0)
    MTPT_LOG(DaxLogEx::LEVEL_WARNING, "iSerialNumber of %s is undefined", name);
  else
    MtpReadUsbString(m_usbLib, m_usbDevice, d->iSerialNumber, "iSerialNumber", "iSerialNumber of %s is empty", name,
                     serial);
  // The descriptor came from the library and goes back to it, after the last of its string indexes
  // has been used.
  m_usbLib->FreeDeviceDescriptor(d);
  return DAX_PTP_RC_OK;
}
