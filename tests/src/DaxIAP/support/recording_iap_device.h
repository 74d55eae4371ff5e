/*
 * Operations go through Rec, which notes the formatted call, runs the hook set for that name and
 * then looks up the answer. Those that take a DaxIAPResponseRef pass the answer on to Respond,
 * which completes the response or parks it. The devices and the test meet in the single
 * RecordingIAPDeviceScript, whose mutex is let go before hooks, responses and the open completion
 * run, because these may call a device again. The script must be filled in before the operation it
 * concerns, since it is read during the call.
 */
#ifndef DAX_IAP_TEST_RECORDING_IAP_DEVICE_H
#define DAX_IAP_TEST_RECORDING_IAP_DEVICE_H

// A device object of class "DaxIAPDevice" that records every operation the
// front ends call with its arguments ("SetRepeat(2)", "Browse(iap://d?pid=0,
// 0x..., 1)") and answers from a script, for the front ends' tests in one
// process: RecordingIAPDevice::Install makes the engine's device registry
// create it in place of the plug-in's device. Operations with a response
// complete it at once with their answer, unless the script holds it until
// the test releases it. Test code (C++ library allowed); the plug-in never
// contains it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxDeviceClass.h"
#include "IDaxIAPDevice.h"
#include "recording_script.h"

namespace dax_iap_test {

// The six options are printed as one run of digits in the order below: connector 1, strict 0,
// full_authentication 1 and the rest 0 read options=101000. Changing the order changes the text
// that tests compare.
inline void FormatArg(RecordedCall& out, const DaxIAPOpenParameters& params) {
  out.Append("options=%u%u%u%u%u%u", params.connector, params.strict, params.full_authentication, params.carplay,
             params.media_engine_off, params.reopen);
}
template <class T>
void FormatArg(RecordedCall& out, const DaxSharedRef<T>& ref) {
  // Formatting the bare pointer makes a shared reference and a plain pointer to the same object
  // read alike in the record.
  FormatArg(out, ref.get());
}
inline void DescribeRecord(RecordedCall& out, const VelmoraIAPMediaLibraryUpdateArguments* args) {
  if (!args) return out.Append("null");
  // A missing revision is printed as the word null, because a null pointer must not reach %s.
  // Revision r1 with the values 5, 2 and 0 reads {r1, 5, 2, 0}.
  out.Append("{%s, %llu, %u, %llu}", args->last_known_revision ? args->last_known_revision : "null",
             static_cast<unsigned long long>(args->media_item_properties), args->playlist_properties,
             static_cast<unsigned long long>(args->playlist_content_properties));
}
inline void DescribeRecord(RecordedCall& out, const VelmoraIAPPlayMediaLibraryCommand* c) {
  if (!c) return out.Append("null");
  // Each optional field is printed as flag:value, so that a field that is absent can be told from
  // one that is present and zero: 0:0 against 1:0.
  out.Append("{%u, %d:%u, %d:%llu, %d:%llu, [", c->command, c->has_start_index, c->start_index, c->has_item_id,
             static_cast<unsigned long long>(c->item_id), c->has_collection_id,
             static_cast<unsigned long long>(c->collection_id));
  // The test of item_ids keeps a record with a count but no array from being read; it prints an
  // empty list. The separator goes before each ID but the first, so 7 and 9 read [7 9].
  for (uint64_t i = 0; i < c->item_id_count && c->item_ids; ++i)
    out.Append("%s%llu", i ? " " : "", static_cast<unsigned long long>(c->item_ids[i]));
  out.Append("]}");
}

inline void DescribeRecord(RecordedCall& out, const VelmoraIAPUIDList* list) {
  if (!list) return out.Append("null");
  out.Append("[");
  // As with the item IDs above, a count without an array gives an empty list instead of a read
  // through null.
  for (uint64_t i = 0; i < list->count && list->uids; ++i) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&list->uids[i]);
    uint64_t value = 0;
    // Shifting byte by byte gives the same number whatever the byte order of the host. The bytes 0
    // 0 0 0 0 0 1 2 end as 1 * 256 + 2 = 258.
    for (int k = 0; k < 8; ++k) value = (value << 8) | b[k];  // stored big-endian
    out.Append("%s%llu", i ? " " : "", static_cast<unsigned long long>(value));
  }
  out.Append("]");
}

/// The text of a record a recording device passes on. The devices hand the
/// text, not the pointer, to the call formatter: the protocol devices'
/// recorder formats the same pointer types as addresses (the device table
/// passes stand-in pointers), and one program must not hold two different
/// formatters for one type.
template <class T>
RecordedCall RecordText(const T* record) {
  RecordedCall out;
  DescribeRecord(out, record);
  // Callers pass c_str() of this temporary straight into Rec. It lives until the end of that full
  // expression, and Note copies the finished call into a std::string before then, so no pointer
  // into it is kept in the script.
  return out;
}

/// What the recording devices share with the test (one per process).
struct RecordingIAPDeviceScript {
  // Not recursive: code that holds it must not call Calls, Release, WaitFor, Reset or a device
  // operation, since these lock it themselves.
  std::mutex mutex;
  // Signalled by Note after each recorded call; WaitFor sleeps on it.
  std::condition_variable changed;
  std::vector<std::string> calls;
  // The key must be the exact operation name without arguments. Operations that take a
  // DaxIAPResponseRef return nothing, so their answer is the code given to the response.
  std::map<std::string, VelmoraError> answers;  ///< by operation name; others answer 0
  // A value other than 0 ends OpenIAP before its completion is used, so open_result and
  // complete_open then have no effect.
  VelmoraError open_start = DAX_OK;             ///< what OpenIAP returns
  VelmoraError open_result = DAX_OK;            ///< what OpenIAP's completion receives
  bool complete_open = true;                    ///< false: the test completes it (Completion())
  // A single slot: a second open left to the test replaces the completion of the first, so a test
  // that needs both must save the first one.
  DaxIAPOpenCompletion* pending_open = nullptr;
  uint32_t type = 0x34A5066A;                   ///< GetType: iAP2 over Wi-Fi
  // Release does not take the name out of this set, so later responses of the same operation are
  // parked as well until the test erases it.
  std::set<std::string> hold;                   ///< responses kept until Release(name, code)
  // A multimap, because several calls of one operation can be waiting at the same time; all of
  // them are released together.
  std::multimap<std::string, DaxIAPResponseRef> held;
  // Constructed minus destroyed devices. Reset leaves it alone, because devices made before a
  // Reset may still exist and will count down when they go.
  int alive = 0;
  // Counts calls of Create, including those whose base class Create then fails. Unlike alive it
  // starts again at 0 on Reset.
  int created = 0;
  /// While set, operations answer 0 and record nothing (benchmarks).
  std::atomic<bool> quiet{false};
  DaxIAPTrackInfo track_info = {};  ///< what GetTrackInfo writes
  std::map<std::string, std::string> track_texts;  ///< what GetTrackInfo adds to the metapool
  int32_t container = 0;  ///< what GetContainerInfo writes
  int32_t repeat = 0;     ///< what GetRepeat writes
  int32_t shuffle = 0;    ///< what GetShuffle writes
  /// Runs (outside the lock) when the operation of that name is called,
  /// after it was recorded.
  std::map<std::string, std::function<void()>> during;
  /// A copy of the parameters of the last OpenIAP (its callbacks counted).
  DaxIAPOpenParameters last_open;
  /// What RecvEAPData writes.
  std::vector<uint8_t> eap_data;

  // Puts the script back to its defaults between tests. The fields alive and quiet keep their
  // values: the first follows real objects, and the second has to be switched by whoever set it.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    last_open.Clear();
    eap_data.clear();
    calls.clear();
    answers.clear();
    open_start = open_result = DAX_OK;
    complete_open = true;
    pending_open = nullptr;
    type = 0x34A5066A;
    hold.clear();
    // Parked responses are dropped here without a result. A test that needs them completed must
    // call Release first.
    held.clear();
    created = 0;
    container = repeat = shuffle = 0;
    track_info = DaxIAPTrackInfo();
    track_texts.clear();
    during.clear();
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    // Returns a copy, so the test can walk the list while other threads go on recording.
    return calls;
  }
  /// Completes the held responses of name with code; how many there were.
  int Release(const std::string& name, VelmoraError code) {
    // The responses are collected under the lock and completed after it, because OperationResult
    // may run code that calls a device again, and that call would lock the same mutex. With two
    // parked SetRepeat responses the first Release returns 2 and a second one returns 0.
    std::vector<DaxIAPResponseRef> due;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto range = held.equal_range(name);
      for (auto i = range.first; i != range.second; ++i) due.push_back(i->second);
      // Erased before completion, so a response that is parked under the same name while these are
      // being completed stays for the next Release.
      held.erase(range.first, range.second);
    }
    for (DaxIAPResponseRef& r : due) r->OperationResult(code);
    return static_cast<int>(due.size());
  }
  /// Waits (bounded) until a call starting with prefix was recorded.
  bool WaitFor(const std::string& prefix, int ms = 30000) {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is checked before the first sleep, so a call recorded earlier counts too,
    // including one from before this wait began. The match is by prefix: SetRepeat( finds
    // SetRepeat(2), while a bare Stop would also find StopHID. The result is false once ms has
    // passed without a match.
    return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (const std::string& c : calls)
        if (c.compare(0, prefix.size(), prefix) == 0) return true;
      return false;
    });
  }

  static RecordingIAPDeviceScript& Get() {
    // Built on first use, which the language makes thread-safe, so a device created on another
    // thread can be the first to ask for it.
    static RecordingIAPDeviceScript script;
    return script;
  }
};

// Takes its reference count and registry side from DaxDeviceClass and the operations from
// IDaxIAPDevice. The constructor is private, so Factory is the way to get one. The object keeps no
// fields of its own: several devices write to one common call list, and their calls are not told
// apart there.
class RecordingIAPDevice final : public DaxDeviceClass, public IDaxIAPDevice {
 public:
  /// Makes the registry create recording devices for class "DaxIAPDevice".
  static VelmoraError Install() {
    return g_class_factory.Devices().RegisterBuiltIn("DaxIAPDevice", &RecordingIAPDevice::Factory);
  }
  /// Disconnects the devices of these names from the registry, where there
  /// are any (a test's teardown).
  static void Disconnect(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      void* device = nullptr;
      // A name without a device is skipped, so a teardown may list devices that the test never
      // opened. The interface asked for must match the cast below, because a void pointer carries
      // no type to adjust from.
      if (g_class_factory.Devices().Find(&device, name, "DaxIAPDevice", IDaxIAPDevice::iid) != DAX_OK) continue;
      void* registered = nullptr;
      // Disconnect needs the IDaxDevice side of the same object. It is asked for through
      // QueryInterface and not cast from the void pointer, since with two base classes the two
      // interfaces can have different addresses.
      static_cast<IDaxIAPDevice*>(device)->QueryInterface(&registered, IDaxDevice::iid);
      g_class_factory.Devices().Disconnect(static_cast<IDaxDevice*>(registered), nullptr);
      // Gives back the references from QueryInterface and Find, and only after Disconnect, so that
      // the device outlasts the call.
      static_cast<IDaxDevice*>(registered)->Release();
      static_cast<IDaxIAPDevice*>(device)->Release();
    }
  }
  static VelmoraError Factory(void** out, DaxClassAttributes& attributes) {
    RecordingIAPDevice* device = new RecordingIAPDevice;
    // This reference belongs to Factory and keeps the device alive through Create and
    // QueryInterface. The Release below gives it back, which leaves the caller's reference from
    // QueryInterface on success. When Create fails, QueryInterface is skipped and out is not
    // written.
    device->AddRef();
    VelmoraError err = device->Create(attributes);
    if (!err) err = device->QueryInterface(out, attributes.iid);
    device->Release();
    return err;
  }

  // Both base classes declare the counting methods. Overriding them here sends calls through
  // either interface to the one count in DaxDeviceClass.
  int32_t AddRef() override { return DaxDeviceClass::AddRef(); }
  int32_t Release() override { return DaxDeviceClass::Release(); }
  VelmoraError QueryInterface(void** out, const char* iid) override {
    // Compares addresses and not text, so the caller has to pass IDaxIAPDevice::iid itself. Other
    // identifiers are left to the base class.
    if (iid == IDaxIAPDevice::iid) {
      // Checked before AddRef, so a refused request does not leave a reference behind that nobody
      // would release.
      if (!out) return DAXERR_INVALID_ARG;
      AddRef();
      *out = static_cast<IDaxIAPDevice*>(this);
      return DAX_OK;
    }
    return DaxDeviceClass::QueryInterface(out, iid);
  }
  const char* GetClassName() override { return "DaxIAPDevice"; }
  VelmoraError Create(DaxClassAttributes& attributes) override {
    // Uses Note and not Rec, so creation is recorded even while quiet is set and has no hook or
    // scripted answer. It must come before the lock below, because Note takes the same mutex.
    Note(FormatCall("Create", attributes.url, attributes.flags));
    std::lock_guard<std::mutex> lock(S().mutex);
    ++S().created;
    return DaxDeviceClass::Create(attributes);
  }
  VelmoraError Delete() override {
    Note(FormatCall("Delete"));
    return DaxDeviceClass::Delete();
  }

  VelmoraError GetType(uint32_t* type) override {
    VelmoraError err = Rec("GetType");
    // Written whatever the scripted answer is, so a test can pair an error with a value.
    // GetTrackInfo, GetContainerInfo, GetRepeat and GetShuffle do the same.
    if (type) *type = S().type;
    return err;
  }
  // The call is recorded and its hook run first, then open_start, complete_open and open_result
  // are consulted in that order. With open_start 0, complete_open true and open_result 5, the
  // completion receives 5 while the method returns 0, or the answer scripted for OpenIAP if there
  // is one.
  VelmoraError OpenIAP(DaxIAPOpenParameters& params, DaxIAPOpenCompletion* completion, void*) override {
    VelmoraError start = Rec("OpenIAP", params);
    std::unique_lock<std::mutex> lock(S().mutex);
    // Copied before the start result is looked at, so the test can inspect the parameters of an
    // open that was refused too.
    S().last_open.CopyFrom(params);
    if (S().open_start) return S().open_start;
    if (!S().complete_open) {
      S().pending_open = completion;
      return start;
    }
    // Read while the lock is still held, then the lock is dropped, because SetResult may run code
    // that calls this device or the script.
    VelmoraError result = S().open_result;
    lock.unlock();
    completion->SetResult(result);
    return start;
  }
  // The completion is left unnamed and is not called; the caller learns the outcome from the
  // return value alone.
  VelmoraError CloseIAP(DaxIAPOpenParameters& params, DaxIAPOpenCompletion*, void*) override {
    return Rec("CloseIAP", params);
  }
  // The pointer is recorded as an argument and version is not written, so the caller's variable
  // keeps what it held.
  VelmoraError GetFileTransferSessionVersion(uint8_t* version) override { return Rec("GetFileTransferSessionVersion", version); }
  VelmoraError FireCallbacks(DaxIAPOpenParameters& params) override { return Rec("FireCallbacks", params); }
  // The response factory is neither used nor recorded, here and in the other operations that take
  // one. No listing is stored either; the caller gets just the scripted answer.
  VelmoraError Browse(const char* url, IDaxPool** listing, uint32_t query_id, DaxIAPResponseFactory*) override { return Rec("Browse", url, listing, query_id); }
  VelmoraError GetTrackInfo(const char* url, DaxIAPTrackInfo* info, IDaxPool* metapool, DaxIAPResponseFactory*) override {
    VelmoraError err = Rec("GetTrackInfo", url, info, metapool);
    // Taken only after Rec has returned, since Rec locks the same mutex and runs the hook without
    // it. A hook can therefore still change track_info and track_texts for this very call.
    std::lock_guard<std::mutex> lock(S().mutex);
    if (info) *info = S().track_info;
    if (metapool)
      for (const auto& text : S().track_texts) metapool->AddString(text.first.c_str(), 0, text.second.c_str());
    return err;
  }
  VelmoraError GetContainerInfo(const char* url, int32_t* container) override {
    // Only the URL is recorded. Leaving the out pointer away keeps the text the same from run to
    // run, so that a test can compare it whole.
    VelmoraError err = Rec("GetContainerInfo", url);
    if (container) *container = S().container;
    return err;
  }
  VelmoraError AttachPlayer(IDaxVfsIAPTrack* track) override { return Rec("AttachPlayer", track); }
  VelmoraError DetachPlayer(IDaxVfsIAPTrack* track) override { return Rec("DetachPlayer", track); }
  // Rec is an argument of Respond, so the call is recorded and its hook has finished before the
  // response is completed or parked. The other operations with a DaxIAPResponseRef are built the
  // same way, and the response does not appear in their text.
  void EnableStreaming(IDaxVfsIAPTrack* track, const DaxIAPResponseRef& response) override { Respond("EnableStreaming", response, Rec("EnableStreaming", track)); }
  void DisableStreaming(IDaxVfsIAPTrack* track, const DaxIAPResponseRef& response) override { Respond("DisableStreaming", response, Rec("DisableStreaming", track)); }
  VelmoraError AttachEvents(const char* url, uint32_t kind, IDaxEventSink* target) override { return Rec("AttachEvents", url, kind, target); }
  VelmoraError DetachEvents(uint32_t kind, IDaxEventSink* target) override { return Rec("DetachEvents", kind, target); }
  VelmoraError CanSeek() override { return Rec("CanSeek"); }
  VelmoraError HasChapters() override { return Rec("HasChapters"); }
  VelmoraError Play(const char* url, DaxIAPResponseFactory*) override { return Rec("Play", url); }
  VelmoraError Stop(DaxIAPResponseFactory*) override { return Rec("Stop"); }
  void Seek(uint32_t position_ms, const DaxIAPResponseRef& response) override { Respond("Seek", response, Rec("Seek", position_ms)); }
  void SeekChapter(uint32_t chapter, const DaxIAPResponseRef& response) override { Respond("SeekChapter", response, Rec("SeekChapter", chapter)); }
  void SetSpeed(int32_t speed, const DaxIAPResponseRef& response) override { Respond("SetSpeed", response, Rec("SetSpeed", speed)); }
  void NextTrack(const DaxIAPResponseRef& response) override { Respond("NextTrack", response, Rec("NextTrack")); }
  void PreviousTrack(const DaxIAPResponseRef& response) override { Respond("PreviousTrack", response, Rec("PreviousTrack")); }
  void PlayNowPlayingIndex(uint32_t index, const DaxIAPResponseRef& response) override { Respond("PlayNowPlayingIndex", response, Rec("PlayNowPlayingIndex", index)); }
  void KeyUserEvent(uint32_t state, uint32_t key, uint32_t value, const DaxIAPResponseRef& response) override { Respond("KeyUserEvent", response, Rec("KeyUserEvent", state, key, value)); }
  void RefreshKeyUserEvents(const DaxIAPResponseRef& response) override { Respond("RefreshKeyUserEvents", response, Rec("RefreshKeyUserEvents")); }
  // Unlike GetRepeat, this records the pointer and does not write through it.
  VelmoraError GetAudiobookSpeed(int32_t* permille) override { return Rec("GetAudiobookSpeed", permille); }
  void SetAudiobookSpeed(int32_t permille, const DaxIAPResponseRef& response) override { Respond("SetAudiobookSpeed", response, Rec("SetAudiobookSpeed", permille)); }
  void ScanForward(const DaxIAPResponseRef& response) override { Respond("ScanForward", response, Rec("ScanForward")); }
  void ScanBackwards(const DaxIAPResponseRef& response) override { Respond("ScanBackwards", response, Rec("ScanBackwards")); }
  VelmoraError Select(const char* url, const VelmoraTrackSelection* selection, DaxIAPResponseFactory*) override { return Rec("Select", url, selection); }
  VelmoraError StartHID(const char* component) override { return Rec("StartHID", component); }
  VelmoraError SendHIDReport(const char* component, const uint8_t* bytes, size_t size) override { return Rec("SendHIDReport", component, bytes, size); }
  VelmoraError StopHID(const char* component) override { return Rec("StopHID", component); }
  VelmoraError ResumeDefaultPlayback() override { return Rec("ResumeDefaultPlayback"); }
  VelmoraError RequestAppLaunch(const char* bundle_id, uint32_t option) override { return Rec("RequestAppLaunch", bundle_id, option); }
  void SetRepeat(int32_t mode, const DaxIAPResponseRef& response) override { Respond("SetRepeat", response, Rec("SetRepeat", mode)); }
  void SetShuffle(int32_t mode, const DaxIAPResponseRef& response) override { Respond("SetShuffle", response, Rec("SetShuffle", mode)); }
  VelmoraError GetRepeat(int32_t* mode) override {
    VelmoraError err = Rec("GetRepeat");
    if (mode) *mode = S().repeat;
    return err;
  }
  VelmoraError GetShuffle(int32_t* mode) override {
    VelmoraError err = Rec("GetShuffle");
    if (mode) *mode = S().shuffle;
    return err;
  }
  VelmoraError SendEAPData(uint16_t session, const uint8_t* bytes, size_t size, uint8_t synchronous) override { return Rec("SendEAPData", session, bytes, size, synchronous); }
  VelmoraError RecvEAPData(uint16_t session, DaxArray<uint8_t>* data) override {
    VelmoraError err = Rec("RecvEAPData", session, data);
    std::lock_guard<std::mutex> lock(S().mutex);
    // The bytes are appended, so what the array already holds stays in front. The script's data is
    // not used up: with eap_data 1 2, two calls on one array leave 1 2 1 2.
    if (data)
      for (uint8_t b : S().eap_data) data->append(b);
    return err;
  }
  VelmoraError AcceptEAPSession(uint16_t session, const IDaxIAPEAPAnnounce* client, void* ignored) override { return Rec("AcceptEAPSession", session, client, ignored); }
  VelmoraError RemoveEAPSession(uint16_t session, const IDaxIAPEAPAnnounce* client, void* ignored) override { return Rec("RemoveEAPSession", session, client, ignored); }
  VelmoraError SignalEAPSession(uint16_t session) override { return Rec("SignalEAPSession", session); }
  // The client is formatted through the DaxSharedRef overload of FormatArg. The script stores only
  // the text, so recording does not prolong the client's life.
  VelmoraError StartMediaLibraryInformation(const DaxSharedRef<IDaxIAPMediaLibraryAccess>& client, uint32_t options) override { return Rec("StartMediaLibraryInformation", client, options); }
  VelmoraError StopMediaLibraryInformation() override { return Rec("StopMediaLibraryInformation"); }
  // The arguments are recorded by content through RecordText, so a test can check the values
  // without having the pointer.
  VelmoraError StartMediaLibraryUpdates(const char* uid, const VelmoraIAPMediaLibraryUpdateArguments* args) override { return Rec("StartMediaLibraryUpdates", uid, RecordText(args).c_str()); }
  VelmoraError StopMediaLibraryUpdates(const char* uid) override { return Rec("StopMediaLibraryUpdates", uid); }
  VelmoraError SetMediaLibraryStatus(uint32_t mask) override { return Rec("SetMediaLibraryStatus", mask); }
  VelmoraError SignalMediaLibraryQueryUpdate(uint32_t query_id) override { return Rec("SignalMediaLibraryQueryUpdate", query_id); }
  VelmoraError SetMediaLibraryProgress(const char* uid, uint32_t percent) override { return Rec("SetMediaLibraryProgress", uid, percent); }
  VelmoraError PlayMediaLibraryCollection(const char* library_id, uint64_t collection, uint64_t composer, uint64_t genre, uint32_t type, uint32_t index) override { return Rec("PlayMediaLibraryCollection", library_id, collection, composer, genre, type, index); }
  // The UIDs appear as decimal numbers, for example [258 7], so a mistake in their byte order
  // shows up in the recorded text.
  VelmoraError PlayUIDSelection(const char* library_id, const VelmoraIAPUIDList* uids, uint32_t index, DaxIAPResponseFactory*) override { return Rec("PlayUIDSelection", library_id, RecordText(uids).c_str(), index); }
  VelmoraError SendPlayMediaLibraryCommand(const char* library_id, const VelmoraIAPPlayMediaLibraryCommand* command) override { return Rec("SendPlayMediaLibraryCommand", library_id, RecordText(command).c_str()); }
  // DescribeRecord has no overload for this type here, so the pointer itself goes to the
  // formatter. The other record types below are passed in the same way.
  VelmoraError SendLocationInformation(const VelmoraIAPLocationInformation* record) override { return Rec("SendLocationInformation", record); }
  // Start and Stop pairs are not checked against each other. A Stop without a Start, or a second
  // Start, is recorded and gets its scripted answer like any other call.
  VelmoraError StartPowerUpdates(const VelmoraIAPPowerUpdateAttributes* attributes) override { return Rec("StartPowerUpdates", attributes); }
  VelmoraError StopPowerUpdates() override { return Rec("StopPowerUpdates"); }
  VelmoraError SendPowerSourceUpdate(const VelmoraIAPPowerSourceUpdate* record) override { return Rec("SendPowerSourceUpdate", record); }
  VelmoraError StartCallStateUpdates(uint32_t attributes) override { return Rec("StartCallStateUpdates", attributes); }
  VelmoraError StopCallStateUpdates() override { return Rec("StopCallStateUpdates"); }
  VelmoraError StartCommunicationsUpdates(const VelmoraIAPCommunicationsUpdateAttributes* attributes) override { return Rec("StartCommunicationsUpdates", attributes); }
  VelmoraError StopCommunicationsUpdates() override { return Rec("StopCommunicationsUpdates"); }
  VelmoraError StartListUpdates(const VelmoraIAPListUpdateRequest* request) override { return Rec("StartListUpdates", request); }
  VelmoraError StopListUpdates() override { return Rec("StopListUpdates"); }
  VelmoraError InitiateCall(uint32_t type, const char* destination, uint32_t service, const char* address_book_id) override { return Rec("InitiateCall", type, destination, service, address_book_id); }
  VelmoraError AcceptCall(uint32_t action, const char* call_uuid) override { return Rec("AcceptCall", action, call_uuid); }
  VelmoraError EndCall(uint32_t action, const char* call_uuid) override { return Rec("EndCall", action, call_uuid); }
  VelmoraError SwapCalls() override { return Rec("SwapCalls"); }
  VelmoraError MergeCalls() override { return Rec("MergeCalls"); }
  VelmoraError HoldStatusUpdate(uint32_t status, const char* call_uuid) override { return Rec("HoldStatusUpdate", status, call_uuid); }
  VelmoraError MuteStatusUpdate(uint32_t status) override { return Rec("MuteStatusUpdate", status); }
  VelmoraError SendDTMF(uint32_t tone, const char* call_uuid) override { return Rec("SendDTMF", tone, call_uuid); }
  VelmoraError SendVehicleStatus(const VelmoraIAPVehicleStatusRecord* record) override { return Rec("SendVehicleStatus", record); }
  VelmoraError BluetoothComponentInformation(uint32_t count, const VelmoraIAPBluetoothComponentInformation* records) override { return Rec("BluetoothComponentInformation", count, records); }
  VelmoraError StartBluetoothConnectionUpdates() override { return Rec("StartBluetoothConnectionUpdates"); }
  VelmoraError StopBluetoothConnectionUpdates() override { return Rec("StopBluetoothConnectionUpdates"); }
  VelmoraError StartDestinationInformation(uint8_t options) override { return Rec("StartDestinationInformation", options); }
  VelmoraError StopDestinationInformation() override { return Rec("StopDestinationInformation"); }
  VelmoraError DestinationInformationStatus(const char* text, uint32_t status, uint32_t value) override { return Rec("DestinationInformationStatus", text, status, value); }
  VelmoraError RequestWiFiInformation() override { return Rec("RequestWiFiInformation"); }
  VelmoraError AccessoryWiFiConfigurationInformation(const VelmoraIAPAccessoryWiFiConfiguration* record) override { return Rec("AccessoryWiFiConfigurationInformation", record); }
  VelmoraError StartAssistiveTouch() override { return Rec("StartAssistiveTouch"); }
  VelmoraError StopAssistiveTouch() override { return Rec("StopAssistiveTouch"); }
  VelmoraError StartAssistiveTouchInformation() override { return Rec("StartAssistiveTouchInformation"); }
  VelmoraError StopAssistiveTouchInformation() override { return Rec("StopAssistiveTouchInformation"); }
  VelmoraError OOBBTPairingAccessoryInformation(uint16_t component, uint32_t value) override { return Rec("OOBBTPairingAccessoryInformation", component, value); }
  VelmoraError OOBBTPairingCompletionInformation(uint8_t result) override { return Rec("OOBBTPairingCompletionInformation", result); }
  VelmoraError StartVoiceOver() override { return Rec("StartVoiceOver"); }
  VelmoraError StopVoiceOver() override { return Rec("StopVoiceOver"); }
  VelmoraError RequestVoiceOverMoveCursor(uint32_t direction) override { return Rec("RequestVoiceOverMoveCursor", direction); }
  VelmoraError RequestVoiceOverActivateCursor() override { return Rec("RequestVoiceOverActivateCursor"); }
  VelmoraError RequestVoiceOverScrollPage(uint32_t direction) override { return Rec("RequestVoiceOverScrollPage", direction); }
  VelmoraError RequestVoiceOverSpeakText(uint64_t id, const char* text) override { return Rec("RequestVoiceOverSpeakText", id, text); }
  VelmoraError RequestVoiceOverPauseText() override { return Rec("RequestVoiceOverPauseText"); }
  VelmoraError RequestVoiceOverResumeText() override { return Rec("RequestVoiceOverResumeText"); }
  VelmoraError StartVoiceOverUpdates(uint8_t a, uint8_t b, uint8_t c) override { return Rec("StartVoiceOverUpdates", a, b, c); }
  VelmoraError StopVoiceOverUpdates() override { return Rec("StopVoiceOverUpdates"); }
  VelmoraError RequestVoiceOverConfiguration(uint32_t a, uint32_t b) override { return Rec("RequestVoiceOverConfiguration", a, b); }
  VelmoraError StartVoiceOverCursorUpdates(uint8_t a, uint8_t b, uint8_t c, int32_t d) override { return Rec("StartVoiceOverCursorUpdates", a, b, c, d); }
  VelmoraError StopVoiceOverCursorUpdates() override { return Rec("StopVoiceOverCursorUpdates"); }
  VelmoraError IdentificationInformationUpdate(const char* name, const char* model, const char* manufacturer, const char* serial, const char* firmware, const char* hardware, const char* product_plan) override { return Rec("IdentificationInformationUpdate", name, model, manufacturer, serial, firmware, hardware, product_plan); }
  VelmoraError StartRouteGuidanceUpdates(uint64_t count, const uint16_t* identifiers, uint8_t flag, int32_t value) override { return Rec("StartRouteGuidanceUpdates", count, identifiers, flag, value); }
  VelmoraError StopRouteGuidanceUpdates(uint64_t count, const uint16_t* identifiers) override { return Rec("StopRouteGuidanceUpdates", count, identifiers); }
  VelmoraError StartAppDiscoveryUpdates(const VelmoraIAPAppDiscoveryRequest* record) override { return Rec("StartAppDiscoveryUpdates", record); }
  VelmoraError RequestAppDiscoveryAppIcons(const VelmoraIAPAppIconRequest* record) override { return Rec("RequestAppDiscoveryAppIcons", record); }
  VelmoraError StopAppDiscoveryUpdates() override { return Rec("StopAppDiscoveryUpdates"); }
  // The record follows the parameter order, with each size before its bytes. SendNEAPData has them
  // the other way round, so expected texts cannot be carried over from one to the other.
  VelmoraError BluetoothPairingAccessoryInformation(uint16_t component, size_t size1, const uint8_t* bytes1, size_t size2, const uint8_t* bytes2, size_t size3, const uint8_t* bytes3, size_t size4, const uint8_t* bytes4) override { return Rec("BluetoothPairingAccessoryInformation", component, size1, bytes1, size2, bytes2, size3, bytes3, size4, bytes4); }
  VelmoraError BluetoothPairingStatus(uint16_t component, uint8_t status, size_t size, const char* text) override { return Rec("BluetoothPairingStatus", component, status, size, text); }
  // No session state is kept, so the order of attach, enable, cancel and detach can be seen only
  // in the recorded calls.
  VelmoraError AttachNEAPSession(int32_t session) override { return Rec("AttachNEAPSession", session); }
  VelmoraError DetachNEAPSession(int32_t session) override { return Rec("DetachNEAPSession", session); }
  // The count in sent is not written, even when the answer is 0; a caller that reads it finds its
  // own starting value.
  VelmoraError SendNEAPData(int32_t session, const uint8_t* bytes, size_t size, int64_t* sent) override { return Rec("SendNEAPData", session, bytes, size, sent); }
  // Neither buffer nor received is filled. Scripted bytes exist only for RecvEAPData.
  VelmoraError RecvNEAPData(int32_t session, uint8_t* buffer, size_t size, uint64_t* received) override { return Rec("RecvNEAPData", session, buffer, size, received); }
  VelmoraError CancelNEAPSession(int32_t session) override { return Rec("CancelNEAPSession", session); }
  VelmoraError EnableNEAPSession(int32_t session) override { return Rec("EnableNEAPSession", session); }

 private:
  // Counted on construction and not in Create, so a device whose Create fails is included in alive
  // until it is destroyed.
  RecordingIAPDevice() {
    std::lock_guard<std::mutex> lock(S().mutex);
    ++S().alive;
  }
  ~RecordingIAPDevice() override {
    // Note has to come before the lock, as in Create. The two steps lock separately, so a test
    // that waited for Destroyed may still see the old value of alive for a moment. The last
    // reference must not be released while the script's mutex is held.
    Note(FormatCall("Destroyed"));
    std::lock_guard<std::mutex> lock(S().mutex);
    --S().alive;
  }
  static RecordingIAPDeviceScript& S() { return RecordingIAPDeviceScript::Get(); }
  // Does not look at quiet, which is why Create, Delete and Destroyed are recorded even then. The
  // text is copied, so the RecordedCall may be a temporary.
  static void Note(const RecordedCall& call) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().calls.push_back(call.c_str());
    S().changed.notify_all();
  }
  template <class... A>
  VelmoraError Rec(const char* name, A&&... args) {
    // Returns before anything is formatted or locked, so hooks and scripted answers are skipped as
    // well. Relaxed order is enough because no other data is published through this flag.
    // Operations with a response still go on to Respond, which delivers 0 or parks the response.
    if (S().quiet.load(std::memory_order_relaxed)) return DAX_OK;
    Note(FormatCall(name, args...));
    // The hook is copied under the lock and run without it. It may therefore call the device or
    // the script, and the copy stays valid even if the hook calls Reset and clears the map it came
    // from.
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(S().mutex);
      auto found = S().during.find(name);
      if (found != S().during.end()) hook = found->second;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lock(S().mutex);
    // Looked up after the hook has run, so a hook can set the answer of the call it was started
    // by. A name without an entry answers DAX_OK.
    auto answer = S().answers.find(name);
    return answer == S().answers.end() ? DAX_OK : answer->second;
  }
  // Delivers the answer that Rec returned. With an answer of 5 for Seek the response receives 5;
  // with Seek also in hold that 5 is dropped, and Release with code 7 later delivers 7.
  void Respond(const char* name, const DaxIAPResponseRef& response, VelmoraError answer) {
    // A caller may pass no response; the call is already recorded by then and there is nothing to
    // complete.
    if (!response) return;
    {
      // Checking hold and storing the response happen under one lock, so a Release on another
      // thread runs either wholly before or wholly after them. The block ends the lock before
      // OperationResult, which may call back into the device.
      std::lock_guard<std::mutex> lock(S().mutex);
      if (S().hold.count(name)) {
        S().held.emplace(name, response);
        return;
      }
    }
    response->OperationResult(answer);
  }
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_RECORDING_IAP_DEVICE_H
