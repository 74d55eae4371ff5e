#ifndef DAX_STREAM_TRANSPORT_H
#define DAX_STREAM_TRANSPORT_H

#include <atomic>
#include <memory>
#include <string>

#include "DaxDataPorts.h"
#include "DaxTransport.h"

/// A transport over one non-blocking file descriptor (pseudo-terminal or
/// socket). Send, Recv and Abort may run on three threads at once: Abort
/// sets a flag and wakes every poll through an eventfd, so that a blocked
/// Recv returns 14 at once. The end of the connection (EOF, hang-up, reset)
/// reads as 30. Parameters are the subclasses'.
class DaxStreamTransport : public DaxTransport {
 public:
  /// Ends waiting calls (Abort) and closes the descriptors.
  ~DaxStreamTransport() override;

  VelmoraError Send(const uint8_t* data, size_t size, size_t* sent) override;
  VelmoraError Recv(DaxArray<uint8_t>& chunk) override;
  VelmoraError Abort() override;
  /// Connects to the device side's audio socket (the "audio_socket"
  /// option): 0; 16 when the port has none; 30 when nobody listens.
  VelmoraError OpenAudio(int* fd) override;

  /// Where the device side's audio channel listens (an AF_UNIX path).
  void SetAudioSocket(const char* path) { m_audio_socket = path ? path : ""; }
  /// Listens for the data ports of list (the creation parameters' text)
  /// below directory (DaxDataPorts): 0 or its error.
  VelmoraError OpenDataPorts(const char* directory, const char* list);

  /// The data ports; 16 when the port has none (no "dataport_dir" option
  /// or no list). Abort ends every waiting data-port call with 14, also a
  /// DataPort_Select, so that the watcher of a connection being torn down
  /// returns.
  VelmoraError DataPort_Select(ctli_dataport_transit* entries, uint32_t count) override;
  VelmoraError DataPort_Send(uint16_t port, const void* data, size_t size, size_t* sent) override;
  VelmoraError DataPort_Recv(uint16_t port, void* buffer, size_t size, size_t* received) override;
  VelmoraError DataPort_Cancel(uint16_t port) override;
  VelmoraError DataPort_Enable(uint16_t port) override;

 protected:
  DaxStreamTransport();
  /// Takes fd over (made non-blocking) and makes the abort event: 0 or 12
  /// (fd is closed then).
  VelmoraError Attach(int fd);
  /// Copies text into the record, cut to 255 bytes with its terminator.
  static void PutText(ctli_params* value, const char* text);

 private:
  DaxStreamTransport(const DaxStreamTransport&) = delete;
  DaxStreamTransport& operator=(const DaxStreamTransport&) = delete;
  /// Waits until fd is ready for events or Abort: 0, 14 or 30.
  VelmoraError Wait(short events);

  int m_fd;
  int m_abort_event;
  std::atomic<bool> m_aborted;
  std::string m_audio_socket;
  std::unique_ptr<DaxDataPorts> m_dataports;
};

#endif  // DAX_STREAM_TRANSPORT_H
