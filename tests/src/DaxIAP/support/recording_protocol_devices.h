/*
 * Stands in for the iAP1 and iAP2 protocol stacks beneath the device core. RecordingStacks
 * publishes a table of two factories, and the devices they make keep a pointer to one
 * RecordingScript. Most operations pass through the device's Rec, which formats name and arguments
 * and takes the return value from the script's Answer, while Create goes through NextCreate.
 * Operations that carry a response go through Respond, which completes it unless the script holds
 * it. ProtocolScript guards its call log, answers and captured pointers with one mutex, and must
 * outlive both the RecordingStacks object and every device made from it.
 */
#ifndef DAX_IAP_TEST_RECORDING_PROTOCOL_DEVICES_H
#define DAX_IAP_TEST_RECORDING_PROTOCOL_DEVICES_H

// Protocol devices for the device core's tests and the test plug-in: they
// record every call the core makes with its arguments ("iAP1 Create",
// "iAP2 StopPowerUpdates(0)", "iAP2 Seek(5000)", ...) and answer from a
// script (Create's results in turn, any other operation by its name), so
// that the connection, open and close and every device operation of the
// core run to the end without a protocol stack. Installed through the same
// seam the stacks use (DaxIAPInstallProtocolStacks). Operations with a
// response complete it at once with their answer.
//
// The device classes are plug-in code (no C++ library at run time): the
// test plug-in drives them from a socket (SocketScript). The in-process
// script of the tests, ProtocolScript, is test code the plug-in never
// instantiates.
//
// The iAP2 device makes its native External Accessory sessions in Create,
// as the iAP2 stack does (DaxIAP2NEAP on the connection's transport and the
// identification pool). While they watch data ports, the native-session
// operations reach them (after being recorded), and the browse of the
// device root lists them with the three count entries; otherwise those
// answer from the script as every other operation does.

#include <string.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <new>
#include <mutex>
#include <string>
#include <vector>

#include "DaxIAP2NEAP.h"
#include "DaxIAPProtocolDevices.h"
#include "recording_script.h"
#include "DaxMetaNames.h"
#include "DaxString.h"
#include "transport/DaxIAPTransport.h"

namespace dax_iap_test {

/// Completes response (when there is one) as a recording device does.
inline void Complete(const DaxIAPResponseRef& response, VelmoraError result) {
  if (response) response->OperationResult(result);
}

/// What the recording devices share with a test in the same process.
struct ProtocolScript final : RecordingScript {
  // Not recursive, so a method that holds it must not call another method that locks it. That is
  // why Answer and NextCreate append to calls themselves instead of going through Record.
  std::mutex mutex;
  // Notified after each new entry in calls, with mutex held. A test waits on it with the same
  // mutex and rechecks calls after waking, since a wake-up says only that something was recorded,
  // not what.
  std::condition_variable changed;
  std::vector<std::string> calls;           ///< "iAP1 Create", "iAP2 Release", ...
  std::deque<VelmoraError> create_results;  ///< Create's answers in turn; then 0
  /// Create reads the transport until it fails (a stack starting its link)
  /// and returns that error.
  bool create_reads_transport = false;
  /// Result of the protocol-device allocation (12 to fail it).
  VelmoraError allocation = DAX_OK;
  // Counts devices from their constructor to their Release, whether or not Create was called or
  // succeeded. Reset leaves it alone because it follows the lifetime of real objects: with one
  // device still open it stays 1 across a Reset.
  int alive = 0;
  // Overwritten by each Create of either stack, so with two devices open it shows the later one.
  // No reference is taken, so the pointer is usable only as long as the owner of the open
  // parameters keeps the pool.
  IDaxPool* last_pool = nullptr;                   ///< identification pool of the last Create (borrowed)
  // Obtained with get() from the open parameters, so it takes no share in the ownership. A test
  // that calls through it must do so while the core still holds the object.
  IDaxIAPLocationInfo* location_holder = nullptr;  ///< the device's holder the stack would call
  // Taken from the sinks given to the last Create, as is eap_sink. Through them a test can play
  // the part of the stack and report to the core, which is possible as soon as the Create call
  // shows in calls.
  IDaxIAPDeviceErrorSink* error_sink = nullptr;
  IDaxIAPEAPActivitySink* eap_sink = nullptr;
  /// Runs inside every protocol device's Create, with no lock held (the
  /// device is opening and its protocol device installed meanwhile).
  std::function<void()> during_create;
  /// While set, the operations other than Create and Release record
  /// nothing and answer 0, only counting themselves (for benchmarks).
  std::atomic<bool> quiet{false};
  // Relaxed ordering is enough here because the counter protects no other data. A benchmark should
  // read it after the threads driving the device have finished.
  std::atomic<uint64_t> quiet_calls{0};
  /// The iAP2 device made last, while it lives.
  DaxIAP2ProtocolDevice* iap2_device = nullptr;
  /// Answers of the operations by name (any other answers 0).
  std::map<std::string, VelmoraError> answers;

  /// Back to a fresh script (between the cases of a table).
  void Reset() {
    // Clears the log, both kinds of scripted answers, the Create hook and the transport-reading
    // switch, in one locked step, so a device recording at the same time lands wholly before or
    // wholly after it. What follows living devices, alive and iap2_device, is kept.
    std::lock_guard<std::mutex> lock(mutex);
    calls.clear();
    create_results.clear();
    create_reads_transport = false;
    allocation = DAX_OK;
    last_pool = nullptr;
    location_holder = nullptr;
    answers.clear();
    during_create = nullptr;
  }
  // Appends one finished line and wakes the waiters. Tests may also call it directly to put their
  // own marks in the same sequence as the device calls, for instance to check what happened before
  // a Release.
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
    changed.notify_all();
  }
  // Joins the stack name and the call with one space, so "iAP1" and "Release" become "iAP1
  // Release". The lock is taken in the one-argument overload, not here.
  void Record(const char* stack, const char* call) override { Record(std::string(stack) + " " + call); }
  // True means the call has been counted and the caller must neither format nor record it. The
  // check takes no lock and builds no string, so that the cost measured in a benchmark is that of
  // the core and not of the recording.
  bool CountQuietly() override {
    if (!quiet.load(std::memory_order_relaxed)) return false;
    quiet_calls.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // A leaving device clears the pointer only when it is still the registered one. If device A is
  // replaced by device B and A is released afterwards, the pointer keeps naming B.
  void IAP2Device(DaxIAP2ProtocolDevice* device, bool present) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (present)
      iap2_device = device;
    else if (iap2_device == device)
      iap2_device = nullptr;
  }
  /// Records "<stack> <call>" and returns the scripted answer of name.
  VelmoraError Answer(const char* stack, const char* name, const char* call) override {
    // Recording and looking up the answer happen under one lock, so a change made by SetAnswer
    // applies either before the call appears in the log or not to that call at all.
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::string(stack) + " " + call);
    changed.notify_all();
    // The key is the bare operation name, without stack or arguments. An answer set for "Seek"
    // therefore applies to "iAP1 Seek(5000)" and "iAP2 Seek(0)" alike. It is not used up, unlike
    // the entries of create_results, and stays until it is overwritten or Reset clears it.
    auto it = answers.find(name);
    return it == answers.end() ? DAX_OK : it->second;
  }
  void SetAnswer(const char* name, VelmoraError result) {
    // Setting the same name again replaces the earlier answer. To take a failure back, set DAX_OK,
    // which has the same effect as having no entry.
    std::lock_guard<std::mutex> lock(mutex);
    answers[name] = result;
  }
  std::vector<std::string> Calls() {
    // Returns a copy made under the lock, so the test can walk through it while devices go on
    // recording. Later calls do not show in it.
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  bool Has(const std::string& call) {
    // Compares the whole line, arguments included: "iAP2 Seek" does not match a recorded "iAP2
    // Seek(5000)".
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& c : calls)
      if (c == call) return true;
    return false;
  }
  // Asked by the factories before they construct anything. With allocation set to 12 the factory
  // returns 12, no device exists, alive stays as it was and no Create is recorded.
  VelmoraError Allocation() override { return allocation; }
  void DeviceMade(const void*) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++alive;
  }
  void DeviceGone(const void*) override {
    std::lock_guard<std::mutex> lock(mutex);
    --alive;
  }
  // Works in two stages. Under the lock it records the call, captures the pointers and copies what
  // it needs from the script; after the lock is gone it runs the hook and the transport loop, both
  // of which may take long or call back into the script.
  VelmoraError NextCreate(const void*, const char* stack, DaxIAPOpenParameters& params, const DaxIAPSinks& sinks,
                          const DaxIAPComponents& components) override {
    VelmoraError result = DAX_OK;
    bool read = false;
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(std::string(stack) + " Create");
      last_pool = params.identification_pool;
      location_holder = params.location_info.get();
      error_sink = sinks.error;
      eap_sink = sinks.eap;
      // Each Create uses up one entry, whichever stack it comes from. With 12 and 0 queued, the
      // first Create fails with 12, the second succeeds, and so does every later one because an
      // empty queue means DAX_OK.
      if (!create_results.empty()) {
        result = create_results.front();
        create_results.pop_front();
      }
      read = create_reads_transport;
      // The hook is copied so that it can run unlocked, and so that a Reset from another thread,
      // or from the hook itself, does not destroy the function while it is running.
      hook = during_create;
      // Wakes the waiters before the hook and the reading start. A test thread can thus wait for
      // "iAP2 Create" and act while the core is still inside the open.
      changed.notify_all();
    }
    // Must stay outside the locked block: a hook that calls SetAnswer, Has or Record would
    // otherwise lock the mutex a second time on the same thread and hang.
    if (hook) hook();
    // The received data is dropped; the loop exists to keep Create blocked in the transport until
    // Recv reports an error. That error is then the result of Create, and an answer already taken
    // from create_results is not used. A transport that neither fails nor is aborted keeps this
    // call from returning.
    if (read) {
      for (;;) {
        DaxArray<uint8_t> chunk;
        VelmoraError err = components.transport->Recv(chunk);
        if (err) return err;
      }
    }
    return result;
  }
};

/// A UID list as the recording devices write it, "[11 12 13]" (the
/// identifiers are stored big-endian), so that what a selection asked the
/// device to play shows; "null" for none.
inline RecordedCall UidListText(const VelmoraIAPUIDList* list) {
  RecordedCall out;
  // A missing list and an empty one stay distinguishable in the log: no list gives "null", a list
  // with count 0 gives "[]".
  if (!list) {
    out.Append("null");
    return out;
  }
  out.Append("[");
  // The test of uids covers a list that claims entries but has no array; it is written as "[]"
  // instead of being read through a null pointer.
  for (uint64_t i = 0; i < list->count && list->uids; ++i) {
    // Reading byte by byte, most significant first, gives the same number on any host byte order.
    // The bytes 00 00 00 00 00 00 01 02 become 1 * 256 + 2 = 258.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&list->uids[i]);
    uint64_t value = 0;
    for (int k = 0; k < 8; ++k) value = (value << 8) | b[k];
    out.Append("%s%llu", i ? " " : "", static_cast<unsigned long long>(value));
  }
  out.Append("]");
  return out;
}

// The iAP1 side, where playback commands receive a response object to complete and therefore go
// through Respond. The remaining operations return their answer directly; a response factory
// passed to them is only recorded. The device has no state of its own besides the script pointer.
class RecordingIAP1Device final : public DaxIAP1ProtocolDevice {
 public:
  // Reports itself at construction and not in Create, so a device whose Create fails, or is not
  // reached, still counts in alive until it is released.
  explicit RecordingIAP1Device(RecordingScript* script) : m_script(script) { script->DeviceMade(this); }
  // Ends the device's own life, so it must have been allocated with new and must not be touched
  // afterwards. The script is told first, while m_script can still be read.
  void Release() override {
    m_script->Record("iAP1", "Release");
    m_script->DeviceGone(this);
    delete this;
  }
  VelmoraError Create(const char*, DaxIAPOpenParameters& params, const DaxIAPSinks& sinks,
                      const DaxIAPComponents& components, IDaxOptions*) override {
    return m_script->NextCreate(this, "iAP1", params, sinks, components);
  }
  // Does not go through NextCreate: it takes nothing from create_results, leaves the captured
  // pointers as they are and succeeds whatever the script says.
  VelmoraError ReCreate(const char*, DaxIAPOpenParameters&) override {
    m_script->Record("iAP1", "ReCreate");
    return DAX_OK;
  }
  VelmoraError StopBluetoothConnectionUpdates() override { return Rec("StopBluetoothConnectionUpdates"); }
  VelmoraError Browse(const char* url, IDaxPool** listing, DaxIAPResponseFactory* factory) override {
    VelmoraError err = Rec("Browse", url, listing, factory);
    // The listing goes to the script only if the scripted answer is 0 and the caller already
    // supplied a pool. This device creates none, so a null *listing stays null.
    if (!err && listing && *listing) m_script->Listing(*listing);
    return err;
  }
  VelmoraError GetTrackInfo(const char* url, DaxIAPTrackInfo* info, IDaxPool* metapool,
                            DaxIAPResponseFactory* factory) override {
    VelmoraError err = Rec("GetTrackInfo", url, info, metapool, factory);
    // The script fills in the track data only after a 0 answer; on a scripted error the caller's
    // structure is left alone. Both pointers are passed on unchecked, so the script has to cope
    // with a null one.
    if (!err) m_script->TrackInfo(info, metapool);
    return err;
  }
  VelmoraError GetContainerInfo(const char* url, int32_t* container) override {
    VelmoraError err = Rec("GetContainerInfo", url, container);
    if (!err && container) m_script->Container(container);
    return err;
  }
  VelmoraError StartUSBDeviceModeAudio() override { return Rec("StartUSBDeviceModeAudio"); }
  VelmoraError AttachEvents(const char* url, IDaxEventSink* target) override {
    VelmoraError err = Rec("AttachEvents", url, target);
    // The target is handed over only when attaching was answered with 0, so a scripted failure
    // leaves the script without a target that the core believes is not attached.
    if (!err) m_script->EventTarget(target, true);
    return err;
  }
  VelmoraError DetachEvents(IDaxEventSink* target) override {
    // Withdrawn before the call is recorded and whatever the answer is. Whoever sees DetachEvents
    // in the log can rely on the script having been told already.
    m_script->EventTarget(target, false);
    return Rec("DetachEvents", target);
  }
  VelmoraError HasChapters() override { return Rec("HasChapters"); }
  VelmoraError Play(const char* url, DaxIAPResponseFactory* factory) override { return Rec("Play", url, factory); }
  VelmoraError Stop(DaxIAPResponseFactory* factory) override { return Rec("Stop", factory); }
  void Seek(uint32_t position_ms, const DaxIAPResponseRef& response) override {
    // The lambda may capture by reference because Respond runs it before returning. With 12 set as
    // the answer for "Seek", Seek(5000) is logged as "iAP1 Seek(5000)" and the response completes
    // with 12.
    Respond("Seek", response, [&] { return Rec("Seek", position_ms); });
  }
  void SeekChapter(uint32_t chapter, const DaxIAPResponseRef& response) override {
    Respond("SeekChapter", response, [&] { return Rec("SeekChapter", chapter); });
  }
  void SetSpeed(int32_t speed, const DaxIAPResponseRef& response) override {
    Respond("SetSpeed", response, [&] { return Rec("SetSpeed", speed); });
  }
  void NextTrack(const DaxIAPResponseRef& response) override { Respond("NextTrack", response, [&] { return Rec("NextTrack"); }); }
  void PreviousTrack(const DaxIAPResponseRef& response) override { Respond("PreviousTrack", response, [&] { return Rec("PreviousTrack"); }); }
  void PlayNowPlayingIndex(uint32_t index, const DaxIAPResponseRef& response) override {
    Respond("PlayNowPlayingIndex", response, [&] { return Rec("PlayNowPlayingIndex", index); });
  }
  void KeyUserEvent(uint32_t state, uint32_t key, uint32_t value, const DaxIAPResponseRef& response) override {
    Respond("KeyUserEvent", response, [&] { return Rec("KeyUserEvent", state, key, value); });
  }
  void RefreshKeyUserEvents(const DaxIAPResponseRef& response) override {
    Respond("RefreshKeyUserEvents", response, [&] { return Rec("RefreshKeyUserEvents"); });
  }
  VelmoraError GetAudiobookSpeed(int32_t* permille) override { return Rec("GetAudiobookSpeed", permille); }
  void SetAudiobookSpeed(int32_t permille, const DaxIAPResponseRef& response) override {
    Respond("SetAudiobookSpeed", response, [&] { return Rec("SetAudiobookSpeed", permille); });
  }
  void ScanForward(const DaxIAPResponseRef& response) override { Respond("ScanForward", response, [&] { return Rec("ScanForward"); }); }
  void ScanBackwards(const DaxIAPResponseRef& response) override { Respond("ScanBackwards", response, [&] { return Rec("ScanBackwards"); }); }
  VelmoraError Select(const char* url, const VelmoraTrackSelection* selection, DaxIAPResponseFactory* factory) override {
    return Rec("Select", url, selection, factory);
  }
  VelmoraError ResumeDefaultPlayback() override { return Rec("ResumeDefaultPlayback"); }
  VelmoraError RequestAppLaunch(const char* bundle_id, uint32_t option) override {
    return Rec("RequestAppLaunch", bundle_id, option);
  }
  void SetRepeat(int32_t mode, const DaxIAPResponseRef& response) override {
    Respond("SetRepeat", response, [&] { return Rec("SetRepeat", mode); });
  }
  void SetShuffle(int32_t mode, const DaxIAPResponseRef& response) override {
    Respond("SetShuffle", response, [&] { return Rec("SetShuffle", mode); });
  }
  VelmoraError GetRepeat(int32_t* mode) override {
    VelmoraError err = Rec("GetRepeat", mode);
    // The first argument tells the script which mode is asked for: true for repeat, false for
    // shuffle.
    if (!err && mode) m_script->Mode(true, mode);
    return err;
  }
  VelmoraError GetShuffle(int32_t* mode) override {
    VelmoraError err = Rec("GetShuffle", mode);
    if (!err && mode) m_script->Mode(false, mode);
    return err;
  }
  VelmoraError SendEAPData(uint16_t session, const uint8_t* bytes, size_t size) override {
    return Rec("SendEAPData", session, bytes, size);
  }
  VelmoraError AcceptEAPSession(uint16_t session, uint16_t transaction_id) override {
    return Rec("AcceptEAPSession", session, transaction_id);
  }
  VelmoraError RemoveEAPSession(uint16_t session, uint16_t transaction_id) override {
    return Rec("RemoveEAPSession", session, transaction_id);
  }
  VelmoraError PlayUIDSelection(const VelmoraIAPUIDList* uids, uint32_t index,
                                DaxIAPResponseFactory* factory) override {
    // The temporary text lives until the end of the full expression, so the pointer taken from it
    // stays valid while Rec formats and records the call.
    return Rec("PlayUIDSelection", UidListText(uids).c_str(), index, factory);
  }
  VelmoraError SendLocationInformation(const VelmoraIAPLocationInformation* record) override {
    return Rec("SendLocationInformation", record);
  }
  VelmoraError SendPowerSourceUpdate(const VelmoraIAPPowerSourceUpdate* record) override {
    return Rec("SendPowerSourceUpdate", record);
  }
  VelmoraError BluetoothComponentInformation(uint32_t count,
                                             const VelmoraIAPBluetoothComponentInformation* records) override {
    return Rec("BluetoothComponentInformation", count, records);
  }
  VelmoraError StartBluetoothConnectionUpdates() override { return Rec("StartBluetoothConnectionUpdates"); }
  VelmoraError TriggerLocCallback() override { return Rec("TriggerLocCallback"); }

 private:
  // The name is passed twice on purpose: alone it is the key for the scripted answer, and inside
  // the formatted text it becomes the log line with its arguments.
  template <class... A>
  VelmoraError Rec(const char* name, const A&... args) {
    return m_script->Answer("iAP1", name, FormatCall(name, args...).c_str());
  }
  /// The hold is taken before the call is recorded: a script that sees
  /// the call and releases it at once finds the response already kept.
  template <class Call>
  void Respond(const char* name, const DaxIAPResponseRef& response, Call record) {
    // A null response is not offered to the script, so held stays false and Complete does nothing.
    // When the script does take the response, the scripted result is still recorded and looked up
    // but not delivered; completing the response is then up to the script.
    bool held = response && m_script->Hold(name, response);
    VelmoraError result = record();
    if (!held) Complete(response, result);
  }
  // Borrowed. It is used up to and including Release, so the script must still exist when the core
  // lets go of its last device.
  RecordingScript* m_script;
};

// The iAP2 side. Besides recording, it owns a real DaxIAP2NEAP and acts as its owner interface, so
// native sessions can carry data over the test's transport. Most commands return their result
// directly here; the two for USB device mode audio take a response.
class RecordingIAP2Device final : public DaxIAP2ProtocolDevice, public IDaxIAP2NEAPOwner {
 public:
  explicit RecordingIAP2Device(RecordingScript* script) : m_script(script) { script->DeviceMade(this); }
  // The order matters: the script forgets the device before anything is destroyed, so a test
  // reading iap2_device under the mutex does not find a deleted object. m_neap goes before the
  // device because it was given this device as its owner and may call it until its watcher has
  // ended. After a failed Create m_neap may be null, which delete accepts.
  void Release() override {
    m_script->Record("iAP2", "Release");
    m_script->IAP2Device(this, false);
    m_script->DeviceGone(this);
    delete m_neap;  // the core aborted the transport first: the watcher has returned or returns now
    delete this;
  }
  VelmoraError Create(const char* url, DaxIAPOpenParameters& params, const DaxIAPSinks& sinks,
                      const DaxIAPComponents& components, IDaxOptions*) override {
    // Registered before NextCreate so that the during_create hook can already reach the device
    // through iap2_device. A failing Create does not undo this; Release does.
    m_script->IAP2Device(this, true);
    VelmoraError err = m_script->NextCreate(this, "iAP2", params, sinks, components);
    // On a scripted or transport error no session object is made. m_neap stays null, Watching is
    // false, and the native-session operations keep answering from the script.
    if (err) return err;
    m_url.assign(url);
    // The nothrow form yields null instead of an exception, so running out of memory reaches the
    // core as an ordinary error code.
    m_neap = new (std::nothrow) DaxIAP2NEAP;
    if (!m_neap) return DAXERR_OUT_OF_MEMORY;
    // If this fails the object is kept, not deleted; Release frees it. Until it reaches the
    // watching state the device treats it as absent.
    return m_neap->Create(components.transport, params.identification_pool, this);
  }
  VelmoraError OnNativeEAPSessionActivity() override {
    // The script is informed but cannot make this fail: it is logged without looking up an answer.
    m_script->Record("iAP2", "OnNativeEAPSessionActivity");
    return DAX_OK;
  }
  VelmoraError StopPowerUpdates(uint8_t send) override { return Rec("StopPowerUpdates", send); }
  VelmoraError StopListUpdates(uint8_t send) override { return Rec("StopListUpdates", send); }
  VelmoraError StopCommunicationsUpdates(uint8_t send) override { return Rec("StopCommunicationsUpdates", send); }
  VelmoraError StopCallStateUpdates(uint8_t send) override { return Rec("StopCallStateUpdates", send); }
  VelmoraError StopBluetoothConnectionUpdates(uint8_t send) override {
    return Rec("StopBluetoothConnectionUpdates", send);
  }
  VelmoraError StopMediaLibraryUpdates(const char* uid) override { return Rec("StopMediaLibraryUpdates", uid); }
  VelmoraError StopMediaLibraryInformation() override {
    // The client is taken away before the call is logged and regardless of the answer, the mirror
    // image of StartMediaLibraryInformation, which hands it over only after a 0 answer.
    m_script->MediaLibraryClient(nullptr);
    return Rec("StopMediaLibraryInformation");
  }
  VelmoraError StopAllMediaLibraryUpdates(uint8_t send) override { return Rec("StopAllMediaLibraryUpdates", send); }
  // Does not wait: the time-out appears in the log and the scripted answer comes back at once, so
  // a close in a test is not slowed by it.
  VelmoraError WaitUntilAcknowledged(uint32_t timeout_ms) override { return Rec("WaitUntilAcknowledged", timeout_ms); }
  /// A link with the default retransmission time-out of 2 s (a query, not recorded).
  uint32_t AcknowledgementBoundMs(uint32_t resends) override { return 2000 * (resends + 1); }
  VelmoraError StopDestinationInformation() override { return Rec("StopDestinationInformation"); }
  VelmoraError StopAssistiveTouchInformation() override { return Rec("StopAssistiveTouchInformation"); }
  VelmoraError StopAssistiveTouch() override { return Rec("StopAssistiveTouch"); }
  VelmoraError StopVoiceOverCursorUpdates() override { return Rec("StopVoiceOverCursorUpdates"); }
  VelmoraError StopVoiceOverUpdates() override { return Rec("StopVoiceOverUpdates"); }
  VelmoraError StopVoiceOver() override { return Rec("StopVoiceOver"); }
  VelmoraError StopRouteGuidanceUpdates(uint64_t count, const uint16_t* identifiers) override {
    return Rec("StopRouteGuidanceUpdates", count, identifiers);
  }
  VelmoraError StopAppDiscoveryUpdates() override { return Rec("StopAppDiscoveryUpdates"); }
  VelmoraError GetFileTransferSessionVersion(uint8_t* version) override {
    return Rec("GetFileTransferSessionVersion", version);
  }
  VelmoraError Browse(const char* url, IDaxPool** listing, uint32_t query_id) override {
    VelmoraError err = Rec("Browse", url, listing, query_id);
    if (!err && listing && *listing) m_script->Listing(*listing);
    // From here on the real sessions are added, which needs a 0 answer, somewhere to put the list,
    // a running watcher and the URL of the device root. In any other case the result is what the
    // script produced above.
    if (err || !listing || !url || !Watching() || !IsRoot(url)) return err;
    // The script may have filled a pool supplied by the caller, and then the sessions are added to
    // that one. Only when there is none yet is a pool created, and it is left in *listing for the
    // caller.
    if (!*listing && DaxCreatePool(listing) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
    uint32_t entries = 0;
    // Must run before the three entries below, because it determines the number they carry. With
    // two sessions, index is 1 and both count and total are 2; with no session they are still
    // written, with count and total 0.
    m_neap->ListSessions(*listing, &entries, m_url.c_str());
    (*listing)->AddUint32(DAXMETANAME_VFS_INDEX, 0, 1);
    (*listing)->AddUint32(DAXMETANAME_VFS_COUNT, 0, entries);
    (*listing)->AddUint32(DAXMETANAME_VFS_TOTAL, 0, entries);
    return DAX_OK;
  }
  VelmoraError GetTrackInfo(const char* url, DaxIAPTrackInfo* info, IDaxPool* metapool) override {
    VelmoraError err = Rec("GetTrackInfo", url, info, metapool);
    if (!err) m_script->TrackInfo(info, metapool);
    return err;
  }
  VelmoraError GetContainerInfo(const char* url, int32_t* container) override {
    VelmoraError err = Rec("GetContainerInfo", url, container);
    if (!err && container) m_script->Container(container);
    return err;
  }
  VelmoraError PlayerAttached() override { return Rec("PlayerAttached"); }
  VelmoraError PlayerDetached() override { return Rec("PlayerDetached"); }
  void StartUSBDeviceModeAudio(const DaxIAPResponseRef& response) override {
    // Needs Respond, unlike the iAP1 operation of the same name, because the iAP2 interface
    // reports the outcome through the response and returns nothing.
    Respond("StartUSBDeviceModeAudio", response, [&] { return Rec("StartUSBDeviceModeAudio"); });
  }
  void StopUSBDeviceModeAudio(const DaxIAPResponseRef& response) override {
    Respond("StopUSBDeviceModeAudio", response, [&] { return Rec("StopUSBDeviceModeAudio"); });
  }
  VelmoraError AttachEvents(const char* url, uint32_t kind, IDaxEventSink* target) override {
    VelmoraError err = Rec("AttachEvents", url, kind, target);
    if (!err) m_script->EventTarget(target, true);
    return err;
  }
  VelmoraError DetachEvents(uint32_t kind, IDaxEventSink* target) override {
    m_script->EventTarget(target, false);
    return Rec("DetachEvents", kind, target);
  }
  VelmoraError CanSeek() override { return Rec("CanSeek"); }
  VelmoraError Play(const char* url, DaxIAPResponseFactory* factory) override { return Rec("Play", url, factory); }
  VelmoraError Seek(uint32_t position_ms) override { return Rec("Seek", position_ms); }
  VelmoraError SetSpeed(int32_t speed) override { return Rec("SetSpeed", speed); }
  VelmoraError NextTrack() override { return Rec("NextTrack"); }
  VelmoraError PreviousTrack() override { return Rec("PreviousTrack"); }
  VelmoraError PlayNowPlayingIndex(uint32_t index) override { return Rec("PlayNowPlayingIndex", index); }
  VelmoraError KeyUserEvent(uint32_t state, uint32_t key, uint32_t value) override {
    return Rec("KeyUserEvent", state, key, value);
  }
  VelmoraError SetAudiobookSpeed(int32_t permille) override { return Rec("SetAudiobookSpeed", permille); }
  VelmoraError Select(const char* url, const VelmoraTrackSelection* selection) override {
    return Rec("Select", url, selection);
  }
  VelmoraError StartHID(const char* component) override { return Rec("StartHID", component); }
  VelmoraError SendHIDReport(const char* component, const uint8_t* bytes, size_t size) override {
    return Rec("SendHIDReport", component, bytes, size);
  }
  VelmoraError StopHID(const char* component) override { return Rec("StopHID", component); }
  VelmoraError ResumeDefaultPlayback() override { return Rec("ResumeDefaultPlayback"); }
  VelmoraError RequestAppLaunch(const char* bundle_id, uint32_t option) override {
    return Rec("RequestAppLaunch", bundle_id, option);
  }
  VelmoraError GetRepeat(int32_t* mode) override {
    VelmoraError err = Rec("GetRepeat", mode);
    if (!err && mode) m_script->Mode(true, mode);
    return err;
  }
  VelmoraError GetShuffle(int32_t* mode) override {
    VelmoraError err = Rec("GetShuffle", mode);
    if (!err && mode) m_script->Mode(false, mode);
    return err;
  }
  VelmoraError SendEAPData(uint16_t session, const uint8_t* bytes, size_t size, uint8_t synchronous) override {
    return Rec("SendEAPData", session, bytes, size, synchronous);
  }
  VelmoraError AcceptEAPSession(uint16_t session) override { return Rec("AcceptEAPSession", session); }
  VelmoraError RemoveEAPSession(uint16_t session) override { return Rec("RemoveEAPSession", session); }
  VelmoraError StartMediaLibraryInformation(IDaxIAPMediaLibraryAccess* callback, uint32_t options) override {
    VelmoraError err = Rec("StartMediaLibraryInformation", callback, options);
    // Only a successful start makes the callback known to the script, so a scripted error leaves
    // no client registered for later media library calls.
    if (!err) m_script->MediaLibraryClient(callback);
    return err;
  }
  VelmoraError StartMediaLibraryUpdates(const char* uid, const VelmoraIAPMediaLibraryUpdateArguments* args) override {
    return Rec("StartMediaLibraryUpdates", uid, args);
  }
  VelmoraError SetMediaLibraryStatus(uint32_t mask) override { return Rec("SetMediaLibraryStatus", mask); }
  VelmoraError SignalMediaLibraryQueryUpdate(uint32_t query_id) override {
    return Rec("SignalMediaLibraryQueryUpdate", query_id);
  }
  VelmoraError SetMediaLibraryProgress(const char* uid, uint32_t percent) override {
    return Rec("SetMediaLibraryProgress", uid, percent);
  }
  VelmoraError PlayMediaLibraryCollection(const char* library_id, uint64_t collection, uint64_t composer,
                                          uint64_t genre, uint32_t type, uint32_t index, uint32_t reserved) override {
    return Rec("PlayMediaLibraryCollection", library_id, collection, composer, genre, type, index, reserved);
  }
  VelmoraError PlayUIDSelection(const char* library_id, const VelmoraIAPUIDList* uids, uint32_t index) override {
    // The list is turned into text first, so that the log shows the selected identifiers and a
    // test can compare them, for example "[11 12 13]".
    return Rec("PlayUIDSelection", library_id, UidListText(uids).c_str(), index);
  }
  VelmoraError SendPlayMediaLibraryCommand(const char* library_id,
                                           const VelmoraIAPPlayMediaLibraryCommand* command) override {
    return Rec("SendPlayMediaLibraryCommand", library_id, command);
  }
  VelmoraError SendLocationInformation(const VelmoraIAPLocationInformation* record) override {
    return Rec("SendLocationInformation", record);
  }
  VelmoraError StartPowerUpdates(const VelmoraIAPPowerUpdateAttributes* attributes) override {
    return Rec("StartPowerUpdates", attributes);
  }
  VelmoraError SendPowerSourceUpdate(const VelmoraIAPPowerSourceUpdate* record) override {
    return Rec("SendPowerSourceUpdate", record);
  }
  VelmoraError StartCallStateUpdates(uint32_t attributes) override { return Rec("StartCallStateUpdates", attributes); }
  VelmoraError StartCommunicationsUpdates(const VelmoraIAPCommunicationsUpdateAttributes* attributes) override {
    return Rec("StartCommunicationsUpdates", attributes);
  }
  VelmoraError StartListUpdates(const VelmoraIAPListUpdateRequest* request) override {
    return Rec("StartListUpdates", request);
  }
  VelmoraError InitiateCall(uint32_t type, const char* destination, uint32_t service,
                            const char* address_book_id) override {
    return Rec("InitiateCall", type, destination, service, address_book_id);
  }
  VelmoraError AcceptCall(uint32_t action, const char* call_uuid) override {
    return Rec("AcceptCall", action, call_uuid);
  }
  VelmoraError EndCall(uint32_t action, const char* call_uuid) override { return Rec("EndCall", action, call_uuid); }
  VelmoraError SwapCalls() override { return Rec("SwapCalls"); }
  VelmoraError MergeCalls() override { return Rec("MergeCalls"); }
  VelmoraError HoldStatusUpdate(uint32_t status, const char* call_uuid) override {
    return Rec("HoldStatusUpdate", status, call_uuid);
  }
  VelmoraError MuteStatusUpdate(uint32_t status) override { return Rec("MuteStatusUpdate", status); }
  VelmoraError SendDTMF(uint32_t tone, const char* call_uuid) override { return Rec("SendDTMF", tone, call_uuid); }
  VelmoraError SendVehicleStatus(const VelmoraIAPVehicleStatusRecord* record) override {
    return Rec("SendVehicleStatus", record);
  }
  VelmoraError BluetoothComponentInformation(uint32_t count,
                                             const VelmoraIAPBluetoothComponentInformation* records) override {
    return Rec("BluetoothComponentInformation", count, records);
  }
  VelmoraError StartBluetoothConnectionUpdates() override { return Rec("StartBluetoothConnectionUpdates"); }
  VelmoraError StartDestinationInformation(uint8_t options) override {
    return Rec("StartDestinationInformation", options);
  }
  VelmoraError DestinationInformationStatus(const char* text, uint32_t status, uint32_t value) override {
    return Rec("DestinationInformationStatus", text, status, value);
  }
  VelmoraError RequestWiFiInformation() override { return Rec("RequestWiFiInformation"); }
  VelmoraError AccessoryWiFiConfigurationInformation(const VelmoraIAPAccessoryWiFiConfiguration* record) override {
    return Rec("AccessoryWiFiConfigurationInformation", record);
  }
  VelmoraError StartAssistiveTouch() override { return Rec("StartAssistiveTouch"); }
  VelmoraError StartAssistiveTouchInformation() override { return Rec("StartAssistiveTouchInformation"); }
  VelmoraError OOBBTPairingAccessoryInformation(uint16_t component, uint32_t value) override {
    return Rec("OOBBTPairingAccessoryInformation", component, value);
  }
  VelmoraError OOBBTPairingCompletionInformation(uint8_t result) override {
    return Rec("OOBBTPairingCompletionInformation", result);
  }
  VelmoraError StartVoiceOver() override { return Rec("StartVoiceOver"); }
  VelmoraError RequestVoiceOverMoveCursor(uint32_t direction) override {
    return Rec("RequestVoiceOverMoveCursor", direction);
  }
  VelmoraError RequestVoiceOverActivateCursor() override { return Rec("RequestVoiceOverActivateCursor"); }
  VelmoraError RequestVoiceOverScrollPage(uint32_t direction) override {
    return Rec("RequestVoiceOverScrollPage", direction);
  }
  VelmoraError RequestVoiceOverSpeakText(uint64_t id, const char* text) override {
    return Rec("RequestVoiceOverSpeakText", id, text);
  }
  VelmoraError RequestVoiceOverPauseText() override { return Rec("RequestVoiceOverPauseText"); }
  VelmoraError RequestVoiceOverResumeText() override { return Rec("RequestVoiceOverResumeText"); }
  VelmoraError StartVoiceOverUpdates(uint8_t a, uint8_t b, uint8_t c) override {
    return Rec("StartVoiceOverUpdates", a, b, c);
  }
  VelmoraError RequestVoiceOverConfiguration(uint32_t a, uint32_t b) override {
    return Rec("RequestVoiceOverConfiguration", a, b);
  }
  VelmoraError StartVoiceOverCursorUpdates(uint8_t a, uint8_t b, uint8_t c, int32_t d) override {
    return Rec("StartVoiceOverCursorUpdates", a, b, c, d);
  }
  VelmoraError IdentificationInformationUpdate(const char* name, const char* model, const char* manufacturer,
                                               const char* serial, const char* firmware, const char* hardware,
                                               const char* product_plan) override {
    return Rec("IdentificationInformationUpdate", name, model, manufacturer, serial, firmware, hardware, product_plan);
  }
  VelmoraError StartRouteGuidanceUpdates(uint64_t count, const uint16_t* identifiers, uint8_t flag,
                                         int32_t value) override {
    return Rec("StartRouteGuidanceUpdates", count, identifiers, flag, value);
  }
  VelmoraError StartAppDiscoveryUpdates(const VelmoraIAPAppDiscoveryRequest* record) override {
    return Rec("StartAppDiscoveryUpdates", record);
  }
  VelmoraError RequestAppDiscoveryAppIcons(const VelmoraIAPAppIconRequest* record) override {
    return Rec("RequestAppDiscoveryAppIcons", record);
  }
  VelmoraError BluetoothPairingAccessoryInformation(uint16_t component, size_t size1, const uint8_t* bytes1,
                                                    size_t size2, const uint8_t* bytes2, size_t size3,
                                                    const uint8_t* bytes3, size_t size4,
                                                    const uint8_t* bytes4) override {
    return Rec("BluetoothPairingAccessoryInformation", component, size1, bytes1, size2, bytes2, size3, bytes3, size4,
               bytes4);
  }
  VelmoraError BluetoothPairingStatus(uint16_t component, uint8_t status, size_t size, const char* text) override {
    return Rec("BluetoothPairingStatus", component, status, size, text);
  }
  VelmoraError AttachNEAPSession(int32_t session) override {
    VelmoraError err = Rec("AttachNEAPSession", session);
    // While sessions are watched, the scripted answer is discarded and the result of the real
    // session counts; the log entry is made either way. The same pattern serves detach, cancel and
    // enable. To test a scripted failure of these operations the device must not be watching.
    return Watching() ? m_neap->AttachSession(static_cast<uint32_t>(session)) : err;
  }
  VelmoraError DetachNEAPSession(int32_t session) override {
    VelmoraError err = Rec("DetachNEAPSession", session);
    return Watching() ? m_neap->DetachSession(static_cast<uint32_t>(session)) : err;
  }
  VelmoraError SendNEAPData(int32_t session, const uint8_t* bytes, size_t size, int64_t* sent) override {
    // Bulk transfers are not recorded call by call.
    if (!Watching()) return Rec("SendNEAPData", session, bytes, size, sent);
    // Starts at 0 so that *sent is defined even if Send fails before setting it. The count is
    // written on errors as well, so the caller can see how much went out before the failure.
    size_t count = 0;
    VelmoraError err = m_neap->Send(static_cast<uint32_t>(session), bytes, size, &count);
    if (sent) *sent = static_cast<int64_t>(count);
    return err;
  }
  VelmoraError RecvNEAPData(int32_t session, uint8_t* buffer, size_t size, uint64_t* received) override {
    if (!Watching()) return Rec("RecvNEAPData", session, buffer, size, received);
    // As in SendNEAPData, the count is copied out whatever the result, and a null received pointer
    // is allowed. The buffer is filled by the session object directly, with no recording in
    // between.
    size_t count = 0;
    VelmoraError err = m_neap->Recv(static_cast<uint32_t>(session), buffer, size, &count);
    if (received) *received = count;
    return err;
  }
  VelmoraError CancelNEAPSession(int32_t session) override {
    VelmoraError err = Rec("CancelNEAPSession", session);
    return Watching() ? m_neap->Cancel(static_cast<uint32_t>(session)) : err;
  }
  VelmoraError EnableNEAPSession(int32_t session) override {
    VelmoraError err = Rec("EnableNEAPSession", session);
    return Watching() ? m_neap->Enable(static_cast<uint32_t>(session)) : err;
  }
  VelmoraError TriggerLocCallback() override { return Rec("TriggerLocCallback"); }
  VelmoraError TriggerVehicleStatusCallback() override { return Rec("TriggerVehicleStatusCallback"); }
  VelmoraError TriggerOOBBTPairingCallback() override { return Rec("TriggerOOBBTPairingCallback"); }
  VelmoraError TriggerBluetoothPairingCallback() override { return Rec("TriggerBluetoothPairingCallback"); }

 private:
  /// The hold is taken before the call is recorded: a script that sees
  /// the call and releases it at once finds the response already kept.
  template <class Call>
  void Respond(const char* name, const DaxIAPResponseRef& response, Call record) {
    // Asked first, since record() makes the call visible to other threads. Because the response
    // parameter is a reference from the caller, it is still valid for Complete after record() has
    // run.
    bool held = response && m_script->Hold(name, response);
    VelmoraError result = record();
    if (!held) Complete(response, result);
  }
  template <class... A>
  VelmoraError Rec(const char* name, const A&... args) {
    // Placed before FormatCall so that in quiet mode the arguments are not even formatted. The
    // answer is then 0, and scripted answers are not consulted.
    if (m_script->CountQuietly()) return DAX_OK;
    return m_script->Answer("iAP2", name, FormatCall(name, args...).c_str());
  }
  // Checked anew on each operation, since the state can change while the device is open. It is
  // false before Create has made the session object, and whenever that object is in a state other
  // than kWatching.
  bool Watching() { return m_neap && m_neap->GetState() == DaxIAP2NEAP::kWatching; }
  /// The device root: the device's own URL, with or without a final '/'.
  bool IsRoot(const char* url) {
    // Equal first n characters guarantee that url is at least n long, so url[n] may be read, and
    // url[n + 1] is read only after a '/'. With a device URL "dev:1", both "dev:1" and "dev:1/"
    // are the root, while "dev:12" and "dev:1/a" are not.
    size_t n = m_url.length();
    return strncmp(url, m_url.c_str(), n) == 0 && (url[n] == '\0' || (url[n] == '/' && url[n + 1] == '\0'));
  }
  RecordingScript* m_script;
  // Owned by the device: made in Create after the scripted part has succeeded, deleted in Release,
  // and null in between if Create did not get that far.
  DaxIAP2NEAP* m_neap = nullptr;
  // The URL given to Create, copied because IsRoot and the session listing need it long after that
  // call has returned.
  DaxString m_url;
};

/// Installs recording devices sharing script while it lives.
class RecordingStacks {
 public:
  // The script is stored before the table is installed, so a factory cannot run without one. The
  // table is static because the installed pointer is used after this constructor has returned.
  // Only one object should exist at a time: the script and the installed table are global, and
  // destroying either of two objects would remove both.
  explicit RecordingStacks(ProtocolScript* script) {
    s_script = script;
    static const DaxIAPProtocolStacks kStacks = {&MakeIAP1, &MakeIAP2};
    DaxIAPInstallProtocolStacks(&kStacks);
  }
  // The reverse order of the constructor: first no new devices can be made, then the script is
  // dropped. Devices that already exist are unaffected, as they keep their own script pointer.
  ~RecordingStacks() {
    DaxIAPInstallProtocolStacks(nullptr);
    s_script = nullptr;
  }
  RecordingStacks(const RecordingStacks&) = delete;
  RecordingStacks& operator=(const RecordingStacks&) = delete;

 private:
  static VelmoraError MakeIAP1(DaxIAP1ProtocolDevice** out) {
    // A failed allocation leaves *out untouched, so the caller must look at the result before
    // using the pointer.
    if (VelmoraError err = s_script->Allocation()) return err;
    *out = new RecordingIAP1Device(s_script);
    return DAX_OK;
  }
  static VelmoraError MakeIAP2(DaxIAP2ProtocolDevice** out) {
    // The same scripted allocation result serves both factories, so setting it fails whichever
    // stack the core tries.
    if (VelmoraError err = s_script->Allocation()) return err;
    *out = new RecordingIAP2Device(s_script);
    return DAX_OK;
  }
  // The factories are plain functions without a context argument, so the script has to reach them
  // through a static. Being inline, it is one variable even when several test sources include this
  // header.
  static inline ProtocolScript* s_script = nullptr;
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_RECORDING_PROTOCOL_DEVICES_H
