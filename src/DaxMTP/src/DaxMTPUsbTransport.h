#ifndef DAX_MTP_USB_TRANSPORT_H
#define DAX_MTP_USB_TRANSPORT_H

// PTP containers over USB (the still-image class transport) between the
// head unit and one device: transaction numbering, command, data, response
// and event containers, the class cancel request, stall clearing and
// shutdown. Driven by the transaction engine one transaction at a time;
// ReadEvent runs on the link's event thread beside it, CancelUSB and
// CancelRequest may come from a third thread. Only the transaction counter
// is locked (m_mutex).

#include <pthread.h>
#include <stdint.h>

#include "DaxMTPBase.h"
#include "DaxMTPDataIO.h"
#include "DaxString.h"
#include "IDaxUSBLib.h"

/// A PTP request, response or event record.
struct DaxPTPContainer {
  uint16_t code;
  uint32_t transactionId;
  uint32_t params[5];
  uint8_t paramCount;
};

/// Response codes of the stack besides the device's own.
enum : uint16_t {
  DAX_PTP_RC_OK = 0x2001,
  DAX_PTP_RC_GENERAL_ERROR = 0x2002,
  DAX_PTP_RC_SESSION_NOT_OPEN = 0x2003,
  DAX_PTP_RC_INVALID_TRANSACTION_ID = 0x2004,
  DAX_PTP_RC_INVALID_STORAGE_ID = 0x2008,
  DAX_PTP_RC_INVALID_OBJECT_HANDLE = 0x2009,
  DAX_PTP_RC_DEVICE_BUSY = 0x2019,
  DAX_PTP_RC_INVALID_PARAMETER = 0x201D,
  DAX_PTP_RC_SESSION_ALREADY_OPEN = 0x201E,
  DAX_PTP_RC_DEVICE_GONE = 0x02F8,
  DAX_PTP_RC_PIPE = 0x02F9,
  DAX_PTP_RC_TIMEOUT = 0x02FA,
  DAX_PTP_RC_CANCELLED = 0x02FB,
  DAX_PTP_RC_INVALID_ARG = 0x02FC,
  DAX_PTP_RC_UNEXPECTED_TYPE = 0x02FD,
  DAX_PTP_RC_NO_DATA = 0x02FE,
  DAX_PTP_RC_IO = 0x02FF,
};

/// The response code of a USB library result (count or error).
uint16_t DaxMTPMapUsbResult(int result);

class DaxMTPUsbTransport {
 public:
  /// Byte-order value of little endian, the only one USB uses.
  static constexpr uint8_t kLittleEndian = 15;
  /// Zero-length packets read past in a row where a container is due;
  /// one more fails the phase.
  static constexpr int kMaxEmptyResponsePackets = 16;
  /// Bits of StalledEndpoints.
  static constexpr uint32_t kStalledIn = 1;
  static constexpr uint32_t kStalledOut = 2;
  /// A transfer ended by CancelUSB or the library's stop (not a stall).
  static constexpr uint32_t kCancelledByHost = 4;

  DaxMTPUsbTransport();
  /// Closes the device through the library.
  virtual ~DaxMTPUsbTransport();
  DaxMTPUsbTransport(const DaxMTPUsbTransport&) = delete;
  DaxMTPUsbTransport& operator=(const DaxMTPUsbTransport&) = delete;

  /// Takes the opened device (owned from now on), borrows the library and
  /// the configuration. False when the mutex cannot be made.
  bool Create(IDaxUSBLib* usbLib, DaxUSBDevice* usbDevice, const char* deviceName, const DaxPTPConfig* config,
              uint32_t flags);

  /// Product, manufacturer and serial number of the device.
  virtual uint16_t GetUSBAttrs(DaxString* product, DaxString* manufacturer, DaxString* serial);
  virtual uint16_t SendRequest(const DaxPTPContainer& request, uint32_t timeoutMs);
  virtual uint16_t SendData(const DaxPTPContainer& request, IDaxMTPDataInput* source, uint32_t timeoutMs);
  virtual uint16_t GetResponse(DaxPTPContainer* response, uint32_t timeoutMs);
  virtual uint16_t GetData(const DaxPTPContainer& request, IDaxMTPDataOutput* sink, uint32_t timeoutMs);
  virtual uint16_t CancelRequest(uint32_t transactionId, uint32_t timeoutMs);
  virtual uint16_t CancelUSB();
  /// The class request Get Device Status: the device's response code into
  /// *code and the endpoints it names as halted into endpoints (up to
  /// four, their number into *count). The library result (bytes or error).
  virtual int GetDeviceStatus(uint16_t* code, uint8_t endpoints[4], uint32_t* count);
  /// Brings device and pipe back to the start of a transaction after a
  /// failed phase, as PTP over USB recovers: with cancel, the class Cancel
  /// request naming transactionId; Get Device Status until the device
  /// answers OK, at most budgetMs, clearing the halts it names and those of
  /// the endpoints that stalled; then the bulk-IN pipe read until it stays
  /// quiet (at most budgetMs as well). After a transfer that the host
  /// itself cancelled (a close abandoning the transaction) only the cancel
  /// request goes out: nobody waits for the device then. 0x2001 when the
  /// device said OK (or knows no status request), 0x02F8 when it is gone,
  /// 0x2019 when it stayed busy. Called by the transaction's own thread.
  virtual uint16_t Resynchronise(uint32_t transactionId, bool cancel, uint32_t budgetMs);
  /// The endpoints whose transfers stalled since the last Resynchronise
  /// (kStalledIn, kStalledOut), and kCancelledByHost.
  uint32_t StalledEndpoints() const { return m_stalled; }
  virtual uint16_t ReadEvent(DaxPTPContainer* event, uint32_t timeoutMs);
  /// 0 outside a session (session 0 or flags bit 0 clear), else the next id (wrapping to 1).
  virtual uint32_t NextTransactionID(uint32_t sessionId, uint32_t flags);
  virtual uint32_t GetTransactionID();
  virtual void ResetTransactionID();
  virtual uint8_t GetByteOrder() { return m_byteOrder; }
  virtual void ClearHaltIn() { ClearHaltImpl(m_config ? m_config->bulkIn : 0, "IN"); }
  virtual void ClearHaltOut() { ClearHaltImpl(m_config ? m_config->bulkOut : 0, "OUT"); }
  virtual void ClearHaltInterrupt() { ClearHaltImpl(m_config ? m_config->interrupt : 0, "INTERRUPT"); }
  virtual void ClearStallIn() { ClearStallImpl(m_config ? m_config->bulkIn : 0, 0, "IN"); }
  virtual void ClearStallOut() { ClearStallImpl(m_config ? m_config->bulkOut : 0, 0, "OUT"); }
  virtual void ClearStallInterrupt() { ClearStallImpl(m_config ? m_config->interrupt : 0, 0, "INTERRUPT"); }
  virtual void ResetDevice();
  virtual void Shutdown();
  virtual int GetInterfaceStatus(uint8_t status[2]);

  /// The opened device (for the engine's configuration calls).
  DaxUSBDevice* Device() const { return m_usbDevice; }

 protected:
  void ClearHaltImpl(uint8_t endpoint, const char* name);
  void ClearStallImpl(uint8_t endpoint, uint32_t timeoutMs, const char* name);

  uint32_t m_transactionId;  ///< guarded by m_mutex

 private:
  uint32_t TimeoutOf(uint32_t timeoutMs) const { return timeoutMs ? timeoutMs : m_defaultTimeoutMs; }
  int ChunkLimit(uint16_t maxPacket);
  int BulkReadRetrying(uint8_t* data, int length, uint32_t timeoutMs);
  uint16_t NativeWrite(IDaxMTPDataInput* source, uint32_t timeoutMs);
  uint16_t NativeRead(uint64_t count, IDaxMTPDataOutput* sink, uint64_t* bytesRead, uint32_t timeoutMs);
  void ReadZLP();
  uint16_t ReceiveData(const DaxPTPContainer& request, IDaxMTPDataOutput* sink, uint32_t timeoutMs);
  uint16_t ReadFirstPacket(IDaxMTPDataOutput* target, uint32_t timeoutMs, uint64_t* bytesRead);
  /// Reads one container's first packet, reading past up to
  /// kMaxEmptyResponsePackets zero-length packets; what names the phase in logs.
  uint16_t ReadFirstContainerPacket(IDaxMTPDataOutput* target, uint32_t timeoutMs, uint64_t* bytesRead,
                                    const char* what);
  uint16_t DrainBulkIn(uint32_t budgetMs);

  pthread_mutex_t m_mutex;
  int m_mutexStatus;  ///< -1 until created
  DaxUSBDevice* m_usbDevice;
  IDaxUSBLib* m_usbLib;
  uint32_t m_flags;
  uint32_t m_defaultTimeoutMs;
  const DaxPTPConfig* m_config;
  uint8_t m_byteOrder;
  DaxString m_deviceName;
  DaxMTPMemoryBuffer m_packetBuffer;
  uint8_t* m_writeBuffer;
  uint64_t m_writeBufferSize;
  uint64_t m_writeBufferCapacity;
  uint32_t m_stalled;  ///< StalledEndpoints; the transaction's thread only
};

#endif  // DAX_MTP_USB_TRANSPORT_H
