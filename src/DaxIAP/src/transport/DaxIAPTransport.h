#ifndef DAX_IAP_TRANSPORT_H
#define DAX_IAP_TRANSPORT_H

#include <pthread.h>

#include "DaxArray.h"
#include "DaxString.h"
#include "DaxTransport.h"
#include "IDaxOptions.h"

/// The plug-in's layer over the engine's transport: one per connection,
/// owned by the device, lent to the links and stacks as a plain pointer.
/// It answers 13 for every operation while no transport is active, turns
/// partial sends into one complete send, caches the identity parameters of
/// the connection and owns the transport and its one audio channel.
///
/// Threads: the links' send threads call Send, their receive threads Recv,
/// the device calls Abort from whatever thread disconnects, and the getters
/// run anywhere. m_param_mutex guards the caches (and is held over the
/// transport query of a cached getter); Send, Recv, Abort, GetState, the
/// Bluetooth address, the audio-channel and the data-port operations take
/// no lock and rely on the transport being safe for that. Create, Delete and
/// the destructor are not guarded: the device runs them while nobody else
/// uses the wrapper.
class DaxIAPTransport {
 public:
  DaxIAPTransport();
  /// Runs Delete and frees what is left.
  virtual ~DaxIAPTransport();
  DaxIAPTransport(const DaxIAPTransport&) = delete;
  DaxIAPTransport& operator=(const DaxIAPTransport&) = delete;

  /// Opens the transport of params (the device's creation parameters) with
  /// the two transport texts of options: 0; 11 without params; 13 when
  /// created twice without Delete; 12; or the factory's error.
  VelmoraError Create(const ctli_create_params* params, IDaxOptions* options);
  /// Tears down once per Create (later calls log "redundant"); always 0.
  VelmoraError Delete();

  /// Sends all size bytes: 0; 13 without transport; the transport's error
  /// (bytes already sent stay sent); 10 when the transport reports success
  /// without moving a byte.
  VelmoraError Send(const uint8_t* data, size_t size);
  /// Appends what arrives to chunk; blocks until data arrive, Abort (14) or
  /// the end of the connection (30). 13 without transport.
  VelmoraError Recv(DaxArray<uint8_t>& chunk);
  /// Releases a blocked Recv; 13 without transport.
  VelmoraError Abort();

  /// The physical link: 1 USB, 2 Bluetooth, 3 Wi-Fi (0 none known; cached
  /// once known). 11 for a value above 3.
  VelmoraError GetParam_Protocol(uint32_t* protocol);
  /// Bit 0 and 1 of the USB connection state (see the device core); 0 when
  /// unknown or not USB.
  uint32_t GetStateMask();
  /// The raw connection state; 0 without transport or on error.
  int32_t GetState();
  VelmoraError GetParam_USB_VID(uint16_t* vid);
  VelmoraError GetParam_USB_PID(uint16_t* pid);
  VelmoraError GetParam_USB_Manufacturer(DaxString* text);
  VelmoraError GetParam_USB_Product(DaxString* text);
  VelmoraError GetParam_USB_SerialNumber(DaxString* text);
  VelmoraError GetParam_BT_Adapter_Name(DaxString* text);
  /// The NCM interface number; 16 (silent) when the device has none.
  VelmoraError GetParam_NCM_InterfaceNumber(uint8_t* number);
  /// The 6-byte Bluetooth device address (not cached).
  VelmoraError GetParam_BT_Mac_Address(uint8_t* address);

  /// Opens the transport's audio channel, keeps it (releasing another one
  /// kept before) and hands it out; the caller does not own it: 0; 13
  /// without transport; 12; or the channel's error (16: the port has none).
  VelmoraError CreateAudio(DaxTransportAudio** audio);
  /// Closes and drops the kept channel: 0; 13 without transport; 11 when
  /// audio is not the kept channel.
  VelmoraError DeleteAudio(DaxTransportAudio* audio);

  /// Data-port operations, passed through.
  VelmoraError DataPort_Select(ctli_dataport_transit* entries, uint32_t count);
  VelmoraError DataPort_Send(uint16_t port, const void* data, size_t size, size_t* sent);
  VelmoraError DataPort_Recv(uint16_t port, void* buffer, size_t size, size_t* received);
  VelmoraError DataPort_Cancel(uint16_t port);
  VelmoraError DataPort_Enable(uint16_t port);

 private:
  enum TextParam { kManufacturer, kProduct, kSerial, kAdapterName, kTextParams };

  VelmoraError ProtocolLocked(uint32_t* protocol, const char* function);
  VelmoraError CachedId(CTLI_PARAM id, uint16_t* cache, uint16_t* out, const char* function, const char* name);
  VelmoraError CachedText(CTLI_PARAM id, TextParam which, DaxString* out, const char* function, const char* name);
  VelmoraError Query(CTLI_PARAM id, ctli_params* value);
  void ResetCaches();

  volatile int32_t m_delete_count;
  DaxTransportAudio* m_audio;
  DaxTransport* m_transport;
  pthread_mutex_t m_param_mutex;
  int32_t m_param_mutex_status;  ///< 0 created, -1 not created
  uint32_t m_protocol;
  uint16_t m_vid;
  uint16_t m_pid;
  DaxString m_texts[kTextParams];
  uint8_t m_ncm_interface;
};

/// Copies source into buffer of length bytes, always terminated: the
/// number of characters copied; 0 for length 0 (nothing written); -14
/// without buffer or source (an empty text written when there is a
/// buffer); -7 when the source was cut (length - 1 characters kept).
int32_t DaxSafeStrCopy(char* buffer, const char* source, size_t length);

#endif  // DAX_IAP_TRANSPORT_H
