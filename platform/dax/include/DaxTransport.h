#ifndef DAX_TRANSPORT_H
#define DAX_TRANSPORT_H

// The engine's transport library: one byte stream per accessory port (the
// iAP interface of an Apple device on USB, its Bluetooth channel, or its
// Wi-Fi connection), created by DaxTransportFactory from the port's URL.
// Plug-ins use it without the C++ runtime: the classes below are interfaces
// and plain records.

#include <stddef.h>
#include <stdint.h>

#include "DaxArray.h"
#include "DaxTypes.h"

/// Parameter ids of DaxTransport::GetParam.
enum CTLI_PARAM : uint32_t {
  CTLI_PARAM_PROTOCOL = 0,                 ///< u32: CTLI_PROTOCOL_*
  CTLI_PARAM_STATE = 1,                    ///< u32: connection state (USB only)
  CTLI_PARAM_DEVICE_VID = 2,               ///< u16: USB vendor id
  CTLI_PARAM_DEVICE_PID = 3,               ///< u16: USB product id
  CTLI_PARAM_DEVICE_MANUFACTURER = 4,      ///< text: USB manufacturer
  CTLI_PARAM_DEVICE_PRODUCT = 5,           ///< text: USB product
  CTLI_PARAM_DEVICE_SERIALNO = 6,          ///< text: USB serial number
  CTLI_PARAM_NCM_IF_NUM = 7,               ///< u8: USB NCM interface number
  CTLI_PARAM_BLUETOOTH_BT_ADDRESS = 8,     ///< 6 bytes: Bluetooth device address
  CTLI_PARAM_BLUETOOTH_ADAPTER_NAME = 9,   ///< text: local Bluetooth adapter name
};

/// Values of CTLI_PARAM_PROTOCOL.
enum : uint32_t {
  CTLI_PROTOCOL_NONE = 0,
  CTLI_PROTOCOL_USB = 1,
  CTLI_PROTOCOL_BLUETOOTH = 2,
  CTLI_PROTOCOL_WIFI = 3,
};

/// Values of CTLI_PARAM_STATE on USB: 1 and 2 are the two roles of a
/// connected device (the stand-in reads them from the port's "iap_state"
/// attribute, 2 when it has none), 3 a device that has left.
enum : uint32_t {
  CTLI_STATE_UNKNOWN = 0,
  CTLI_STATE_DISCONNECTED = 3,
};

/// Size of the parameter record.
constexpr size_t kCtliParamsSize = 256;

/// The 256-byte parameter record GetParam fills; the value starts at byte 0.
/// Texts are NUL-terminated within the record (cut to 255 bytes).
union ctli_params {
  uint32_t u32;
  uint16_t u16;
  uint8_t u8;
  uint8_t bytes[kCtliParamsSize];
  char text[kCtliParamsSize];
};

/// One HID report descriptor handed to the transport with a native HID data port.
struct ctli_hid_descriptor {
  uint64_t length;
  const uint8_t* bytes;
};

/// What a transport is created from.
struct ctli_create_params {
  /// The port's URL, without "?" parameters: "usb://<sysfs name>",
  /// "bluetooth://<address>" or "wifi://<name>".
  const char* url;
  /// Options in URL-parameter form ("enable_carplay=1&bt_socket=..."); see
  /// docs/guides/iap-fake-apple-device.md for the keys the stand-in reads. May be null.
  const char* options;
  /// Comma-separated native data ports ("nhid:2,neap:com.x"); may be null.
  const char* dataports;
  /// One descriptor per "nhid" data port, in order; null when none.
  const ctli_hid_descriptor* hid_descriptors;
  uint32_t hid_descriptor_count;
};

/// State change of a data port, the element of DataPort_Select.
struct ctli_dataport_transit {
  uint16_t port;        ///< data-port id
  uint8_t changed;      ///< set by the transport when the port changed
  uint8_t reserved;
  uint32_t transition;  ///< CTLI_DATAPORT_ONLINE or CTLI_DATAPORT_OFFLINE
};

enum : uint32_t {
  CTLI_DATAPORT_ONLINE = 1,
  CTLI_DATAPORT_OFFLINE = 2,
};

/// One open accessory stream. Send, Recv, Abort and GetParam may be called
/// from different threads at the same time; Abort releases a blocked Recv.
/// Destroyed by whoever the factory handed it to.
class DaxTransport {
 public:
  virtual ~DaxTransport() {}
  /// Sends up to size bytes: 0 with *sent the count moved (at least one,
  /// never more than size); 30 when the connection has ended; 14 after
  /// Abort; 11 for a null argument.
  virtual VelmoraError Send(const uint8_t* data, size_t size, size_t* sent) = 0;
  /// Waits until bytes arrive and stores them in chunk (its old contents
  /// replaced): 0; 14 once Abort was called (also from another thread,
  /// within 50 ms); 30 at the end of the connection (peer closed, hang-up).
  virtual VelmoraError Recv(DaxArray<uint8_t>& chunk) = 0;
  /// Ends every waiting and later Recv and Send with 14. 0.
  virtual VelmoraError Abort() = 0;
  /// Fills the zeroed record *value with parameter id: 0; 16 when this
  /// transport has no such parameter; 11 for a null record.
  virtual VelmoraError GetParam(CTLI_PARAM id, ctli_params* value) = 0;
  /// Waits until a listed data port changes state. 16: this transport has
  /// no data ports.
  virtual VelmoraError DataPort_Select(ctli_dataport_transit* entries, uint32_t count) {
    (void)entries;
    (void)count;
    return DAXERR_NOT_IMPLEMENTED;
  }
  /// Sends on a data port. 16: no data ports.
  virtual VelmoraError DataPort_Send(uint16_t port, const void* data, size_t size, size_t* sent) {
    (void)port;
    (void)data;
    (void)size;
    (void)sent;
    return DAXERR_NOT_IMPLEMENTED;
  }
  /// Receives from a data port. 16: no data ports.
  virtual VelmoraError DataPort_Recv(uint16_t port, void* buffer, size_t size, size_t* received) {
    (void)port;
    (void)buffer;
    (void)size;
    (void)received;
    return DAXERR_NOT_IMPLEMENTED;
  }
  /// Ends a blocked data-port call. 16: no data ports.
  virtual VelmoraError DataPort_Cancel(uint16_t port) {
    (void)port;
    return DAXERR_NOT_IMPLEMENTED;
  }
  /// Accepts data-port calls again after DataPort_Cancel. 16: no data ports.
  virtual VelmoraError DataPort_Enable(uint16_t port) {
    (void)port;
    return DAXERR_NOT_IMPLEMENTED;
  }
  /// The audio channel's stream of this port (DaxTransportAudio::Create
  /// calls it): 0 with *fd, a connected stream socket the caller owns; 16
  /// when the port has no audio channel; 30 when the device side does not
  /// answer.
  virtual VelmoraError OpenAudio(int* fd) {
    (void)fd;
    return DAXERR_NOT_IMPLEMENTED;
  }
};

/// What an audio channel is opened on: the transport itself.
typedef DaxTransport ctli_context;

/// Containers of ctli_audio_params.
enum CTLI_AUDIO_CONTAINER : uint32_t {
  CTLI_AUDIO_CONTAINER_NONE = 0,  ///< nothing known yet
  CTLI_AUDIO_CONTAINER_RAW = 1,   ///< bare samples
  CTLI_AUDIO_CONTAINER_ADTS = 2,  ///< AAC in ADTS frames
  CTLI_AUDIO_CONTAINER_LOAS = 3,  ///< AAC in LOAS/LATM frames
  CTLI_AUDIO_CONTAINER_MP4 = 4,   ///< AAC in MP4 samples
};

/// Codecs of ctli_audio_params (1 and 3 are named; the raw container also
/// carries 2 and 4 to 7).
enum : uint32_t {
  CTLI_AUDIO_CODEC_PCM = 1,  ///< linear PCM, signed, little-endian
  CTLI_AUDIO_CODEC_AAC = 3,
};

/// The audio parameters of a channel, as the device side announces them.
struct ctli_audio_params {
  uint32_t container;        ///< CTLI_AUDIO_CONTAINER
  uint32_t codec;            ///< CTLI_AUDIO_CODEC_*
  uint32_t sample_layout;    ///< 0, 1 (interleaved) or 2 (planar)
  uint32_t sample_rate;      ///< Hz; 0 = unchanged
  uint32_t channels;         ///< 0 = unchanged
  uint32_t bits_per_sample;  ///< 0 = unchanged
};

class DaxMedia;

/// The audio channel of a transport: the device's audio as one stream with
/// its parameters in band (docs/guides/iap-fake-apple-device.md,
/// "The audio channel of an accessory port"). One thread reads; Abort may come from any other.
///
/// A plug-in allocates the channel object with its own allocator and
/// deletes it again, so the destructor is not virtual (and the class final):
/// a virtual one would free the memory with the engine's allocator instead.
class DAX_API DaxTransportAudio final {
 public:
  DaxTransportAudio();
  /// Closes the channel when still open.
  ~DaxTransportAudio();
  DaxTransportAudio(const DaxTransportAudio&) = delete;
  DaxTransportAudio& operator=(const DaxTransportAudio&) = delete;

  /// Opens the audio channel of context: 0; 16 when the port has none; 30
  /// when the device side does not answer; 13 when already open; 12.
  virtual VelmoraError Create(ctli_context* context);
  /// Closes the channel (a read under way ends with 14). 0.
  virtual VelmoraError Delete();
  /// Ends the waiting and every later Recv with 14. 0.
  virtual VelmoraError Abort();
  /// Waits for audio: 0 with *received bytes (at least one) of the current
  /// parameters; 31 at a discontinuity; 122 when new parameters arrived
  /// (GetAudioParams has them); 166 when the device shut its audio down;
  /// 14 after Abort; 30 at the end of the stream; 38 for bytes that are not
  /// the channel's format (the channel is unusable then); 11 for null
  /// arguments or size 0; 13 when not open.
  virtual VelmoraError Recv(void* buffer, size_t size, size_t* received);
  /// The last parameters announced: 0; 11 for null; 13 when none came yet.
  virtual VelmoraError GetAudioParams(ctli_audio_params* params);
  /// Tells the device side the format wanted (its sample rate; 0 stops the
  /// current one): 0; 11 for null; 13 when not open; 30 when gone.
  virtual VelmoraError SetAudioParams(DaxMedia* media);

 private:
  struct Channel;
  Channel* m_channel;
};

/// Moves audio from a read function to a write function through one buffer.
/// The owner binds both, then alternates Read and Write on one thread.
class DAX_API DaxTransportAudioProcessor {
 public:
  /// Fills buffer with up to size bytes: 0 with *received, or an error that
  /// Read passes on.
  typedef VelmoraError (*ReadFunction)(void* context, void* buffer, size_t size, size_t* received);
  /// Takes size bytes; its result is passed on by Write.
  typedef int32_t (*WriteFunction)(void* context, const uint8_t* data, size_t size);

  DaxTransportAudioProcessor();
  ~DaxTransportAudioProcessor();
  DaxTransportAudioProcessor(const DaxTransportAudioProcessor&) = delete;
  DaxTransportAudioProcessor& operator=(const DaxTransportAudioProcessor&) = delete;

  /// Makes buffers buffers of buffer_bytes each (only one is used): 0; 11
  /// for 0 values; 13 when created; 12.
  VelmoraError Create(uint32_t buffers, uint32_t buffer_bytes);
  /// The parameters of the audio that follows (reads then keep to whole
  /// sample frames of raw PCM): 0; 11 for null.
  VelmoraError SetParams(const ctli_audio_params* params);
  void SetReadFunction(ReadFunction function, void* context);
  void SetWriteFunction(WriteFunction function, void* context);
  /// One read into the buffer through the read function: its result (13
  /// when not created or unbound). Bytes of a partial frame are kept for
  /// the next read; a result other than 0 drops them.
  VelmoraError Read();
  /// Hands the bytes of the last read to the write function and returns
  /// its result (0 without bytes, without calling it).
  int32_t Write();

 private:
  uint8_t* m_buffer;
  uint32_t m_buffer_bytes;
  uint32_t m_filled;     ///< bytes of whole frames ready for Write
  uint32_t m_held;       ///< bytes of a partial frame after them
  uint32_t m_frame_bytes;
  ReadFunction m_read;
  void* m_read_context;
  WriteFunction m_write;
  void* m_write_context;
};

/// Texts of the transport library's values for logs.
class DAX_API DaxTransportHelper {
 public:
  /// "none", "raw", "ADTS", "LOAS", "MP4", or "unknown".
  static const char* ContainerToString(uint32_t container);
};

/// Makes the transport of a port. Stateless: plug-ins make one on the stack.
class DaxTransportFactory {
 public:
  /// Creates the transport of params->url: 0 with *out (the caller owns and
  /// deletes it); 11 for missing arguments or a malformed URL or options;
  /// 23 for a URL of no known form; 30 when the port has no device (any
  /// more) or its endpoint cannot be reached; 12 no memory. first_text and
  /// second_text are the engine options' two transport texts, handed to
  /// the create hook (the stand-in's own transports do not use them).
  DAX_API VelmoraError CreateTransport(const ctli_create_params* params, const char* first_text,
                                       const char* second_text, DaxTransport** out);

  /// A test's own transport maker, asked first for every port: it answers
  /// 23 to leave a port to the stand-in's transports.
  typedef VelmoraError (*CreateHook)(void* context, const ctli_create_params* params, const char* first_text,
                                     const char* second_text, DaxTransport** out);
  /// Installs hook (null: none) for every later CreateTransport of the
  /// process. Meant for tests.
  DAX_API static void SetCreateHook(CreateHook hook, void* context);
};

#endif  // DAX_TRANSPORT_H
