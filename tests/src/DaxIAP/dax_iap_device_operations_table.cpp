// The device operations table: each slot of IDaxIAPDevice with the result
// (or the response's code) and the forwarded call in each state.

#include "dax_iap_device_operations.h"

namespace dax_iap_operations_test {

// Builds the rows and leaves the calling to the tests. A row pairs a name and a callable with the
// expected result and call for idle, opening, iAP1 and iAP2, in that column order. The expected
// texts are formatted here while the callables run later, so both must use the same variables:
// FormatCall("GetRepeat", &out->value) matches the pointer that GetRepeat(&out->value) passes.
// outputs may be null; otherwise it has to outlive the returned rows, which keep its address.
std::vector<Row> Table(const DaxSharedRef<RecordingClient>& client, TableOutputs* outputs) {
  // The number given to Fake tells these arguments apart. The factory also shows where the
  // protocols differ: the iAP1 text of Browse ends in factory, while the iAP2 text has the number
  // 7 instead, and Play reaches iAP2 with a null factory. Passing it through to iAP2 would fail
  // the rows for Browse, GetTrackInfo, Play, Select and PlayUIDSelection.
  auto factory = Fake<DaxIAPResponseFactory>(1);
  auto media = Fake<DaxIAPTrackInfo>(2);
  auto pool = Fake<IDaxPool>(3);
  auto selection = Fake<const VelmoraTrackSelection>(4);
  // Static because the rows keep its address after Table returns. Tables built by separate calls
  // share this one object, so threads that run several tables attach and detach the same track,
  // and the concurrent test accepts 0, 11, 13 and 163 for the player and streaming rows for that
  // reason.
  static RecordingTrack recording_track;
  // Converted to the interface here, so the callables copy the pointer as it is passed on. On iAP1
  // and iAP2 the attach and the detach both answer 0, and the later EnableStreaming answers 13. A
  // detach while opening answers 11, the attach before it having been refused with 30.
  IDaxVfsIAPTrack* track = &recording_track;
  // The sink is forwarded on both protocols, but the identifier 1 beside it is not:
  // AttachEvents(kUrl, 1, target) reaches iAP1 as kUrl and target, and iAP2 as all three. On an
  // idle device the attach is refused with 17, while the detach answers 0.
  auto target = Fake<IDaxEventSink>(6);
  // A real list: the recording devices write its identifiers.
  static const uint64_t kUidValues[2] = {0x0B00000000000000ull, 0x0C00000000000000ull};  // 11 and 12, big-endian
  // The count comes first and must equal the length of kUidValues, as the list holds just a
  // pointer to the values. PlayUIDSelection expects the text [11 12]: on a little-endian machine
  // 0x0B00000000000000 lies in memory as seven zero bytes and then 0x0B, which read as a
  // big-endian number is 11.
  static const VelmoraIAPUIDList kUids = {2, kUidValues};
  const VelmoraIAPUIDList* uids = &kUids;
  // The records from here on are compared as pointers, so nothing is filled in for them: the
  // expected text is formatted from the same variable that the row passes. An operation that
  // begins to read such a record needs a real object here, as uids has.
  auto command = Fake<const VelmoraIAPPlayMediaLibraryCommand>(8);
  auto location = Fake<const VelmoraIAPLocationInformation>(9);
  auto power_attrs = Fake<const VelmoraIAPPowerUpdateAttributes>(10);
  auto power_source = Fake<const VelmoraIAPPowerSourceUpdate>(11);
  auto comm_attrs = Fake<const VelmoraIAPCommunicationsUpdateAttributes>(12);
  auto list_request = Fake<const VelmoraIAPListUpdateRequest>(13);
  auto vehicle = Fake<const VelmoraIAPVehicleStatusRecord>(14);
  auto bt_info = Fake<const VelmoraIAPBluetoothComponentInformation>(15);
  auto wifi = Fake<const VelmoraIAPAccessoryWiFiConfiguration>(16);
  auto discovery = Fake<const VelmoraIAPAppDiscoveryRequest>(17);
  auto icons = Fake<const VelmoraIAPAppIconRequest>(17);
  auto ml_args = Fake<const VelmoraIAPMediaLibraryUpdateArguments>(18);
  // A borrowed pointer that takes no reference, so the client has to outlive the rows.
  // AcceptEAPSession and RemoveEAPSession pass it for session 5 and expect 13 in the opening, iAP1
  // and iAP2 columns, but 30 on an idle device, where the status is refused first.
  auto announce = static_cast<const IDaxIAPEAPAnnounce*>(client.get());
  // Rows of a table built without outputs write here after Table has returned, so it can't be an
  // ordinary local. Two such tables write to the same place; tables that run on several threads at
  // once need outputs of their own, or their writes would race.
  static TableOutputs shared_outputs;
  // The rows copy this pointer, not what it points to, so &out->value is the same address when the
  // text is formatted and when the operation runs. Several rows, GetRepeat and GetShuffle among
  // them, share that field and must not count on what an earlier one left in it.
  TableOutputs* out = outputs ? outputs : &shared_outputs;
  // Copied into the row of StartMediaLibraryInformation, which so holds its own reference. The
  // expected text breaks off at (* because the pointer that arrives is not this one. That row must
  // come before StopMediaLibraryInformation, which answers 13 when no client is stored, as its
  // opening column shows after the refused start.
  DaxSharedRef<IDaxIAPMediaLibraryAccess> ml_client(client);

// For operations that answer by their return value. The expression is pasted behind d., so
// R(CanSeek()) becomes return d.CanSeek(), and commas inside the call's parentheses do not split
// the macro's argument. Capture by value copies the pointers; by reference the rows would be left
// with dangling ones once Table returns. The device is a parameter, so one table serves several
// devices. The response must stay untouched, and the concurrent test counts a completion of it as
// wrong.
#define R(expr)                                                              \
  [=](IDaxIAPDevice& d, const DaxIAPResponseRef& response) -> VelmoraError { \
    (void)response;                                                          \
    return d.expr;                                                           \
  }
// For operations that answer through their response. The expression names the lambda's own
// parameter, so C(Seek(5000, response)) hands over the response made for this very call. Whoever
// runs the row sees kCompletes and takes the code from the response, such as the 13 of
// EnableStreaming on iAP2. An operation that answers by its return value does not belong here,
// because that value would be dropped.
#define C(expr)                                                              \
  [=](IDaxIAPDevice& d, const DaxIAPResponseRef& response) -> VelmoraError { \
    d.expr;                                                                  \
    return kCompletes;                                                       \
  }
  const std::string none;
  // The order of rows matters, since a start leaves state behind for its stop:
  // StopCallStateUpdates(1) is expected on iAP2 because StartCallStateUpdates ran before it. Of
  // the recurring numbers, 30 is DAXERR_NOT_CONNECTED, 162 DAXERR_NOT_SUPPORTED, 118
  // DAXERR_NOT_FOUND and 13 DAXERR_NOT_AVAILABLE. Calls in the opening column carry I2 because the
  // test opens that device with the iAP2 reply. Neither protocol covers the other: SeekChapter
  // answers 162 on iAP2, CancelNEAPSession on iAP1.
  std::vector<Row> rows = {
      {"GetType", R(GetType(&out->type)), {{0, ""}, {0, ""}, {0, ""}, {0, ""}}},
      {"GetFileTransferSessionVersion",
       R(GetFileTransferSessionVersion(&out->version)),
       {{30, ""}, {30, ""}, {162, ""}, {0, I2(FormatCall("GetFileTransferSessionVersion", &out->version))}}},
      {"Browse",
       R(Browse(kUrl, &g_listing, 7, factory)),
       {{30, ""},
        {0, I2(FormatCall("Browse", kUrl, &g_listing, 7))},
        {0, I1(FormatCall("Browse", kUrl, &g_listing, factory))},
        {0, I2(FormatCall("Browse", kUrl, &g_listing, 7))}}},
      OpenBoth("GetTrackInfo", R(GetTrackInfo(kUrl, media, pool, factory)),
               FormatCall("GetTrackInfo", kUrl, media, pool, factory), FormatCall("GetTrackInfo", kUrl, media, pool)),
      OpenBoth("GetContainerInfo", R(GetContainerInfo(kUrl, &out->value)),
               FormatCall("GetContainerInfo", kUrl, &out->value), FormatCall("GetContainerInfo", kUrl, &out->value)),
      // One track: attached and detached again, so that it neither streams
      // nor is attached when the streaming rows come.
      {"AttachPlayer", R(AttachPlayer(track)), {{30, ""}, {30, ""}, {0, ""}, {0, I2("PlayerAttached()")}}},
      {"DetachPlayer", R(DetachPlayer(track)), {{0, ""}, {11, ""}, {0, ""}, {0, I2("PlayerDetached()")}}},
      {"EnableStreaming", C(EnableStreaming(track, response)), {{30, ""}, {30, ""}, {13, ""}, {13, ""}}},
      {"DisableStreaming", C(DisableStreaming(track, response)), {{0, ""}, {13, ""}, {13, ""}, {13, ""}}},
      {"AttachEvents",
       R(AttachEvents(kUrl, 1, target)),
       {{17, ""},
        {0, I2(FormatCall("AttachEvents", kUrl, 1, target))},
        {0, I1(FormatCall("AttachEvents", kUrl, target))},
        {0, I2(FormatCall("AttachEvents", kUrl, 1, target))}}},
      {"DetachEvents",
       R(DetachEvents(1, target)),
       {{0, ""},
        {0, I2(FormatCall("DetachEvents", 1, target))},
        {0, I1(FormatCall("DetachEvents", target))},
        {0, I2(FormatCall("DetachEvents", 1, target))}}},
      {"CanSeek", R(CanSeek()), {{30, ""}, {30, ""}, {0, ""}, {0, I2("CanSeek()")}}},
      {"HasChapters", R(HasChapters()), {{30, ""}, {30, ""}, {0, I1("HasChapters()")}, {1, ""}}},
      OpenBoth("Play", R(Play(kUrl, factory)), FormatCall("Play", kUrl, factory),
               FormatCall("Play", kUrl, static_cast<DaxIAPResponseFactory*>(nullptr))),
      OpenBoth("Stop", R(Stop(factory)), FormatCall("Stop", factory), "SetSpeed(0)"),
      OpenBoth("Seek", C(Seek(5000, response)), "Seek(5000)", "Seek(5000)"),
      {"SeekChapter", C(SeekChapter(2, response)), {{30, ""}, {30, ""}, {0, I1("SeekChapter(2)")}, {162, ""}}},
      OpenBoth("SetSpeed", C(SetSpeed(-1, response)), "SetSpeed(-1)", "SetSpeed(-1)"),
      OpenBoth("NextTrack", C(NextTrack(response)), "NextTrack()", "NextTrack()"),
      OpenBoth("PreviousTrack", C(PreviousTrack(response)), "PreviousTrack()", "PreviousTrack()"),
      OpenBoth("PlayNowPlayingIndex", C(PlayNowPlayingIndex(4, response)), "PlayNowPlayingIndex(4)",
               "PlayNowPlayingIndex(4)"),
      OpenBoth("KeyUserEvent", C(KeyUserEvent(1, 2, 3, response)), "KeyUserEvent(1, 2, 3)", "KeyUserEvent(1, 2, 3)"),
      {"RefreshKeyUserEvents",
       C(RefreshKeyUserEvents(response)),
       {{30, ""}, {30, ""}, {0, I1("RefreshKeyUserEvents()")}, {0, ""}}},
      {"GetAudiobookSpeed",
       R(GetAudiobookSpeed(&out->value)),
       {{30, ""}, {30, ""}, {0, I1(FormatCall("GetAudiobookSpeed", &out->value))}, {16, ""}}},
      OpenBoth("SetAudiobookSpeed", C(SetAudiobookSpeed(1500, response)), "SetAudiobookSpeed(1500)",
               "SetAudiobookSpeed(1500)"),
      {"ScanForward", C(ScanForward(response)), {{30, ""}, {30, ""}, {0, I1("ScanForward()")}, {16, ""}}},
      {"ScanBackwards", C(ScanBackwards(response)), {{30, ""}, {30, ""}, {0, I1("ScanBackwards()")}, {16, ""}}},
      OpenBoth("Select", R(Select(kUrl, selection, factory)), FormatCall("Select", kUrl, selection, factory),
               FormatCall("Select", kUrl, selection)),
      OpenIAP2("StartHID", R(StartHID("keys")), "StartHID(keys)"),
      OpenIAP2("SendHIDReport", R(SendHIDReport("keys", kBytes, 3)), FormatCall("SendHIDReport", "keys", kBytes, 3u)),
      OpenIAP2("StopHID", R(StopHID("keys")), "StopHID(keys)"),
      OpenBoth("ResumeDefaultPlayback", R(ResumeDefaultPlayback()), "ResumeDefaultPlayback()",
               "ResumeDefaultPlayback()"),
      OpenBoth("RequestAppLaunch", R(RequestAppLaunch("com.example.app", 1)), "RequestAppLaunch(com.example.app, 1)",
               "RequestAppLaunch(com.example.app, 1)"),
      {"SetRepeat", C(SetRepeat(1, response)), {{30, ""}, {30, ""}, {0, I1("SetRepeat(1)")}, {162, ""}}},
      {"SetShuffle", C(SetShuffle(1, response)), {{30, ""}, {30, ""}, {0, I1("SetShuffle(1)")}, {162, ""}}},
      OpenBoth("GetRepeat", R(GetRepeat(&out->value)), FormatCall("GetRepeat", &out->value),
               FormatCall("GetRepeat", &out->value)),
      OpenBoth("GetShuffle", R(GetShuffle(&out->value)), FormatCall("GetShuffle", &out->value),
               FormatCall("GetShuffle", &out->value)),
      // No session exists: the registry refuses before any protocol call.
      {"SendEAPData", R(SendEAPData(5, kBytes, 3, 1)), {{30, ""}, {118, ""}, {118, ""}, {118, ""}}},
      {"RecvEAPData", R(RecvEAPData(5, &out->data)), {{118, ""}, {118, ""}, {118, ""}, {118, ""}}},
      {"AcceptEAPSession", R(AcceptEAPSession(5, announce, nullptr)), {{30, ""}, {13, ""}, {13, ""}, {13, ""}}},
      {"RemoveEAPSession", R(RemoveEAPSession(5, announce, nullptr)), {{30, ""}, {13, ""}, {13, ""}, {13, ""}}},
      {"SignalEAPSession", R(SignalEAPSession(5)), {{118, ""}, {118, ""}, {118, ""}, {118, ""}}},
      // The iAP2 device receives the device's holder, not the client.
      {"StartMediaLibraryInformation",
       R(StartMediaLibraryInformation(ml_client, 3)),
       {{30, ""}, {30, ""}, {162, ""}, {0, I2("StartMediaLibraryInformation(*")}}},
      {"StopMediaLibraryInformation",
       R(StopMediaLibraryInformation()),
       {{30, ""}, {13, ""}, {162, ""}, {0, I2("StopMediaLibraryInformation()")}}},
      OpenIAP2("StartMediaLibraryUpdates", R(StartMediaLibraryUpdates(kUid, ml_args)),
               FormatCall("StartMediaLibraryUpdates", kUid, ml_args)),
      OpenIAP2("StopMediaLibraryUpdates", R(StopMediaLibraryUpdates(kUid)),
               FormatCall("StopMediaLibraryUpdates", kUid)),
      OpenIAP2("SetMediaLibraryStatus", R(SetMediaLibraryStatus(6)), "SetMediaLibraryStatus(6)"),
      OpenIAP2("SignalMediaLibraryQueryUpdate", R(SignalMediaLibraryQueryUpdate(8)),
               "SignalMediaLibraryQueryUpdate(8)"),
      OpenIAP2("SetMediaLibraryProgress", R(SetMediaLibraryProgress(kUid, 50)),
               FormatCall("SetMediaLibraryProgress", kUid, 50)),
      OpenIAP2("PlayMediaLibraryCollection", R(PlayMediaLibraryCollection(kUid, 11, 12, 13, 2, 3)),
               FormatCall("PlayMediaLibraryCollection", kUid, 11, 12, 13, 2, 3, 0)),
      OpenBoth("PlayUIDSelection", R(PlayUIDSelection(kUid, uids, 4, factory)),
               FormatCall("PlayUIDSelection", "[11 12]", 4, factory), FormatCall("PlayUIDSelection", kUid, "[11 12]", 4)),
      OpenIAP2("SendPlayMediaLibraryCommand", R(SendPlayMediaLibraryCommand(kUid, command)),
               FormatCall("SendPlayMediaLibraryCommand", kUid, command)),
      EarlyBoth("SendLocationInformation", R(SendLocationInformation(location)),
                FormatCall("SendLocationInformation", location), FormatCall("SendLocationInformation", location)),
      {"StartPowerUpdates",
       R(StartPowerUpdates(power_attrs)),
       {{30, ""}, {30, ""}, {0, ""}, {0, I2(FormatCall("StartPowerUpdates", power_attrs))}}},
      {"StopPowerUpdates", R(StopPowerUpdates()), {{30, ""}, {30, ""}, {0, ""}, {0, I2("StopPowerUpdates(1)")}}},
      OpenBoth("SendPowerSourceUpdate", R(SendPowerSourceUpdate(power_source)),
               FormatCall("SendPowerSourceUpdate", power_source), FormatCall("SendPowerSourceUpdate", power_source)),
      OpenIAP2("StartCallStateUpdates", R(StartCallStateUpdates(5)), "StartCallStateUpdates(5)"),
      OpenIAP2("StopCallStateUpdates", R(StopCallStateUpdates()), "StopCallStateUpdates(1)"),
      OpenIAP2("StartCommunicationsUpdates", R(StartCommunicationsUpdates(comm_attrs)),
               FormatCall("StartCommunicationsUpdates", comm_attrs)),
      OpenIAP2("StopCommunicationsUpdates", R(StopCommunicationsUpdates()), "StopCommunicationsUpdates(1)"),
      OpenIAP2("StartListUpdates", R(StartListUpdates(list_request)), FormatCall("StartListUpdates", list_request)),
      OpenIAP2("StopListUpdates", R(StopListUpdates()), "StopListUpdates(1)"),
      OpenIAP2("InitiateCall", R(InitiateCall(1, "555", 2, nullptr)), "InitiateCall(1, 555, 2, null)"),
      OpenIAP2("AcceptCall", R(AcceptCall(1, "uuid")), "AcceptCall(1, uuid)"),
      OpenIAP2("EndCall", R(EndCall(2, "uuid")), "EndCall(2, uuid)"),
      OpenIAP2("SwapCalls", R(SwapCalls()), "SwapCalls()"),
      OpenIAP2("MergeCalls", R(MergeCalls()), "MergeCalls()"),
      OpenIAP2("HoldStatusUpdate", R(HoldStatusUpdate(1, "uuid")), "HoldStatusUpdate(1, uuid)"),
      OpenIAP2("MuteStatusUpdate", R(MuteStatusUpdate(1)), "MuteStatusUpdate(1)"),
      OpenIAP2("SendDTMF", R(SendDTMF(9, "uuid")), "SendDTMF(9, uuid)"),
      EarlyIAP2("SendVehicleStatus", R(SendVehicleStatus(vehicle)), FormatCall("SendVehicleStatus", vehicle)),
      EarlyBoth("BluetoothComponentInformation", R(BluetoothComponentInformation(1, bt_info)),
                FormatCall("BluetoothComponentInformation", 1, bt_info),
                FormatCall("BluetoothComponentInformation", 1, bt_info)),
      OpenBoth("StartBluetoothConnectionUpdates", R(StartBluetoothConnectionUpdates()),
               "StartBluetoothConnectionUpdates()", "StartBluetoothConnectionUpdates()"),
      OpenBoth("StopBluetoothConnectionUpdates", R(StopBluetoothConnectionUpdates()),
               "StopBluetoothConnectionUpdates()", "StopBluetoothConnectionUpdates(1)"),
      OpenIAP2("StartDestinationInformation", R(StartDestinationInformation(3)), "StartDestinationInformation(3)"),
      OpenIAP2("StopDestinationInformation", R(StopDestinationInformation()), "StopDestinationInformation()"),
      OpenIAP2("DestinationInformationStatus", R(DestinationInformationStatus("home", 1, 2)),
               "DestinationInformationStatus(home, 1, 2)"),
      OpenIAP2("RequestWiFiInformation", R(RequestWiFiInformation()), "RequestWiFiInformation()"),
      EarlyIAP2("AccessoryWiFiConfigurationInformation", R(AccessoryWiFiConfigurationInformation(wifi)),
                FormatCall("AccessoryWiFiConfigurationInformation", wifi)),
      EarlyIAP2("StartAssistiveTouch", R(StartAssistiveTouch()), "StartAssistiveTouch()"),
      EarlyIAP2("StopAssistiveTouch", R(StopAssistiveTouch()), "StopAssistiveTouch()"),
      EarlyIAP2("StartAssistiveTouchInformation", R(StartAssistiveTouchInformation()),
                "StartAssistiveTouchInformation()"),
      EarlyIAP2("StopAssistiveTouchInformation", R(StopAssistiveTouchInformation()), "StopAssistiveTouchInformation()"),
      EarlyIAP2("OOBBTPairingAccessoryInformation", R(OOBBTPairingAccessoryInformation(4, 5)),
                "OOBBTPairingAccessoryInformation(4, 5)"),
      EarlyIAP2("OOBBTPairingCompletionInformation", R(OOBBTPairingCompletionInformation(1)),
                "OOBBTPairingCompletionInformation(1)"),
      EarlyIAP2("StartVoiceOver", R(StartVoiceOver()), "StartVoiceOver()"),
      EarlyIAP2("StopVoiceOver", R(StopVoiceOver()), "StopVoiceOver()"),
      EarlyIAP2("RequestVoiceOverMoveCursor", R(RequestVoiceOverMoveCursor(2)), "RequestVoiceOverMoveCursor(2)"),
      EarlyIAP2("RequestVoiceOverActivateCursor", R(RequestVoiceOverActivateCursor()),
                "RequestVoiceOverActivateCursor()"),
      EarlyIAP2("RequestVoiceOverScrollPage", R(RequestVoiceOverScrollPage(1)), "RequestVoiceOverScrollPage(1)"),
      EarlyIAP2("RequestVoiceOverSpeakText", R(RequestVoiceOverSpeakText(42, "hello")),
                "RequestVoiceOverSpeakText(42, hello)"),
      EarlyIAP2("RequestVoiceOverPauseText", R(RequestVoiceOverPauseText()), "RequestVoiceOverPauseText()"),
      EarlyIAP2("RequestVoiceOverResumeText", R(RequestVoiceOverResumeText()), "RequestVoiceOverResumeText()"),
      EarlyIAP2("StartVoiceOverUpdates", R(StartVoiceOverUpdates(1, 0, 1)), "StartVoiceOverUpdates(1, 0, 1)"),
      EarlyIAP2("StopVoiceOverUpdates", R(StopVoiceOverUpdates()), "StopVoiceOverUpdates()"),
      EarlyIAP2("RequestVoiceOverConfiguration", R(RequestVoiceOverConfiguration(3, 4)),
                "RequestVoiceOverConfiguration(3, 4)"),
      EarlyIAP2("StartVoiceOverCursorUpdates", R(StartVoiceOverCursorUpdates(1, 1, 0, -2)),
                "StartVoiceOverCursorUpdates(1, 1, 0, -2)"),
      EarlyIAP2("StopVoiceOverCursorUpdates", R(StopVoiceOverCursorUpdates()), "StopVoiceOverCursorUpdates()"),
      OpenIAP2("IdentificationInformationUpdate",
               R(IdentificationInformationUpdate("n", "m", "f", "s", "fw", "hw", "pp")),
               "IdentificationInformationUpdate(n, m, f, s, fw, hw, pp)"),
      OpenIAP2("StartRouteGuidanceUpdates", R(StartRouteGuidanceUpdates(2, kIdentifiers, 1, 7)),
               FormatCall("StartRouteGuidanceUpdates", 2, kIdentifiers, 1, 7)),
      OpenIAP2("StopRouteGuidanceUpdates", R(StopRouteGuidanceUpdates(2, kIdentifiers)),
               FormatCall("StopRouteGuidanceUpdates", 2, kIdentifiers)),
      OpenIAP2("StartAppDiscoveryUpdates", R(StartAppDiscoveryUpdates(discovery)),
               FormatCall("StartAppDiscoveryUpdates", discovery)),
      OpenIAP2("RequestAppDiscoveryAppIcons", R(RequestAppDiscoveryAppIcons(icons)),
               FormatCall("RequestAppDiscoveryAppIcons", icons)),
      OpenIAP2("StopAppDiscoveryUpdates", R(StopAppDiscoveryUpdates()), "StopAppDiscoveryUpdates()"),
      OpenIAP2("BluetoothPairingAccessoryInformation",
               R(BluetoothPairingAccessoryInformation(3, 1, kBytes, 2, kBytes, 0, nullptr, 3, kBytes)),
               FormatCall("BluetoothPairingAccessoryInformation", 3, 1, kBytes, 2, kBytes, 0,
                          static_cast<const uint8_t*>(nullptr), 3, kBytes)),
      OpenIAP2("BluetoothPairingStatus", R(BluetoothPairingStatus(3, 1, 4, "done")),
               "BluetoothPairingStatus(3, 1, 4, done)"),
      OpenIAP2("AttachNEAPSession", R(AttachNEAPSession(2)), "AttachNEAPSession(2)"),
      OpenIAP2("DetachNEAPSession", R(DetachNEAPSession(2)), "DetachNEAPSession(2)"),
      OpenIAP2("SendNEAPData", R(SendNEAPData(2, kBytes, 3, &out->sent)),
               FormatCall("SendNEAPData", 2, kBytes, 3, &out->sent)),
      OpenIAP2("RecvNEAPData", R(RecvNEAPData(2, out->buffer, sizeof out->buffer, &out->received)),
               FormatCall("RecvNEAPData", 2, out->buffer, sizeof out->buffer, &out->received)),
      {"CancelNEAPSession",
       R(CancelNEAPSession(2)),
       {{30, ""}, {0, I2("CancelNEAPSession(2)")}, {162, ""}, {0, I2("CancelNEAPSession(2)")}}},
      OpenIAP2("EnableNEAPSession", R(EnableNEAPSession(2)), "EnableNEAPSession(2)"),
  };
#undef R
#undef C
  // The rows hold copies and addresses of objects that outlive this call, so a table may be run
  // again and against several devices. An added or dropped row has to be matched by the count of
  // 112 in the first test, and a renamed one by the set of names that the lock test skips.
  return rows;
}

}  // namespace dax_iap_operations_test
