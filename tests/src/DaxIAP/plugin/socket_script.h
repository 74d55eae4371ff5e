#ifndef DAX_IAP_TEST_PLUGIN_SOCKET_SCRIPT_H
#define DAX_IAP_TEST_PLUGIN_SOCKET_SCRIPT_H

// The script of the test plug-in's recording protocol devices, held by a
// driver process behind a local socket (docs/iap-test-plugin.md): the
// plug-in connects to the AF_UNIX stream socket named by the engine option
// "iap.test.script_socket" when it first makes a protocol device, sends
// "hello" and waits (up to 10 s) for the driver's "ready"; from then on a
// reader thread carries out the driver's commands in order, acknowledging
// each with "ok ..." or "fail ...", and every call a recording device
// receives is reported as "call <stack> <call>". Without the option the
// devices answer 0 and report nowhere.
//
// Plug-in code: POSIX threads, the engine's arrays and strings, no C++
// library at run time.

#include <pthread.h>

#include "DaxArray.h"
#include "DaxIAPOpenParameters.h"
#include "recording_script.h"

namespace dax_iap_test {

/// The engine option naming the driver's socket.
constexpr const char* kScriptSocketOption = "iap.test.script_socket";

class SocketScript final : public RecordingScript {
 public:
  SocketScript();
  /// Ends the connection and joins the reader thread.
  ~SocketScript();
  SocketScript(const SocketScript&) = delete;
  SocketScript& operator=(const SocketScript&) = delete;

  void Record(const char* stack, const char* call) override;
  VelmoraError Answer(const char* stack, const char* name, const char* call) override;
  VelmoraError NextCreate(const void* device, const char* stack, DaxIAPOpenParameters& params,
                          const DaxIAPSinks& sinks, const DaxIAPComponents& components) override;
  VelmoraError Allocation() override;
  void DeviceMade(const void* device) override;
  void DeviceGone(const void* device) override;
  void TrackInfo(DaxIAPTrackInfo* info, IDaxPool* metapool) override;
  void Listing(IDaxPool* listing) override;
  void Container(int32_t* word) override;
  void Mode(bool repeat, int32_t* mode) override;
  void EventTarget(IDaxEventSink* target, bool attached) override;
  bool Hold(const char* name, const DaxIAPResponseRef& response) override;
  void MediaLibraryClient(IDaxIAPMediaLibraryAccess* client) override;

 private:
  struct NamedAnswer {
    char name[64];
    VelmoraError result;
  };

  // Connects once (later calls return at once); m_mutex not held.
  void ConnectOnce();
  static void* ReaderThread(void* self);
  void ReadCommands();
  void Execute(char* line);
  // The stack-like commands (trackinfo, listing, container, modes, status,
  // pool, event): true when command was one of them.
  bool ExecuteStackCommand(const char* command, char* cursor);
  // "callback" and "reject" (script_callbacks.h) on the present device.
  void ExecuteFeatureCommand(const char* command, char* cursor);
  // The present device's sinks or components in use by a command: taken
  // under m_mutex, given back with EndUse (DeviceGone waits for it).
  bool BeginUse(DaxIAPSinks* sinks, DaxIAPComponents* components);
  void EndUse();
  // One whole line to the driver (m_write_mutex keeps lines whole).
  void SendLine(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void SendHex(const char* prefix, const uint8_t* data, size_t size);

  pthread_mutex_t m_mutex;
  pthread_cond_t m_changed;
  pthread_mutex_t m_write_mutex;
  pthread_mutex_t m_connect_mutex;  // held over the connection and the handshake
  // Guarded by m_connect_mutex (written once, then read-only).
  int m_fd;
  bool m_connect_tried;
  pthread_t m_reader;
  bool m_reader_started;
  // Guarded by m_mutex: the script.
  bool m_ready;
  DaxArray<VelmoraError> m_create_results;
  bool m_create_reads;
  VelmoraError m_allocation;
  DaxArray<NamedAnswer> m_answers;
  bool m_track_info_set;             // the next GetTrackInfo writes m_track_info
  DaxIAPTrackInfo m_track_info;
  DaxArray<char> m_track_texts;      // "KEY=value" words, NUL-separated
  DaxArray<char> m_listing;          // the JSON text of the next Browse, NUL-terminated; empty: none
  bool m_container_set;
  int32_t m_container;
  int32_t m_modes[2];                // repeat, shuffle
  DaxArray<IDaxEventSink*> m_event_targets;  // borrowed: registered until DetachEvents
  // "hold": the operations whose responses are kept, and the kept ones
  // (completed by "release" on the reader thread).
  static constexpr uint32_t kHeldSlots = 16;
  struct HeldResponse {
    char name[64];
    DaxIAPResponseRef response;  // empty: a free slot
  };
  DaxArray<NamedAnswer> m_holds;
  HeldResponse m_held[kHeldSlots];
  // Guarded by m_mutex: the device that ran Create last, while it lives.
  const void* m_present;  // null when none
  DaxIAPSinks m_sinks;
  DaxIAPComponents m_components;
  DaxIAPOpenParameters m_params;  // a copy of what the device's Create got
  IDaxIAPMediaLibraryAccess* m_media_library;  // the registered holder, or null
  int m_in_use;
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_PLUGIN_SOCKET_SCRIPT_H
