// The device operations of IDaxIAPDevice: one rule for nearly all of them
// (status test, device lock shared, the iAP1 or the iAP2 device), the rows
// that do more than forward, the update subscriptions a close stops again,
// and the triggers of the deferred feature callbacks.

#include "DaxIAPDevice.h"
#include "DaxLogEx.h"
#include "transport/DaxIAPAudioReader.h"
#include "transport/DaxIAPTransport.h"

namespace {

const DaxLogEx::Description kDeviceOperationsLogDescription = {"Velmora/iAP/device", "DaxIAPDevice", 0};
const DaxLogEx::Logger s_deviceOperationsLog(kDeviceOperationsLogDescription);

// Result of the iAP1 device's SendEAPData that makes DaxIAPDevice::SendEAPData drop the session.
// Other errors leave the session in place.
const VelmoraError kEAPDataRefused = 113;
// Bits 16 to 18 are clear in both base values, so GetType can OR the transport bits in without
// losing any: 0x30A0066A with 0x40000 for USB gives 0x30A4066A.
const uint32_t kIAP1Type = 0x30A0066A;
const uint32_t kIAP2Type = 0x34A0066A;

// Flags of the update subscriptions, one per kind of update.
enum : uint32_t {
  // A start and its stop must pass the same flag, since m_subsystems tells the subscriptions apart
  // by this number.
  kFlagMediaLibraryInformation = 0,
  kFlagMediaLibraryUpdates = 1,
  kFlagPowerUpdates = 2,
  kFlagCallStateUpdates = 3,
  kFlagCommunicationsUpdates = 4,
  kFlagListUpdates = 5,
  kFlagBluetoothConnectionUpdates = 6,
  kFlagDestinationInformation = 7,
  kFlagAssistiveTouch = 8,
  kFlagAssistiveTouchInformation = 9,
  kFlagVoiceOver = 10,
  kFlagVoiceOverUpdates = 11,
  kFlagVoiceOverCursorUpdates = 12,
  kFlagRouteGuidanceUpdates = 13,
  kFlagAppDiscoveryUpdates = 14,
};

// Some operations log their arguments before testing them, so a null string could otherwise reach
// the %s of a log line.
const char* Text(const char* s) { return s ? s : "<NULL>"; }

// A fixed answer of a protocol column.
struct Fixed {
  VelmoraError value;
  // Being a template, one Fixed object fits the iAP1 and the iAP2 parameter of the forwarding
  // helpers alike. The device argument is ignored.
  template <class Device>
  VelmoraError operator()(Device&) const {
    return value;
  }
};
const Fixed kNotSupported = {DAXERR_NOT_SUPPORTED};

}  // namespace

// ------------------------------------------------------------- the rule

bool DaxIAPDevice::StatusMeets(Need need) {
  // Need::kAny passes without reading the status. Callers use it when they have already tested the
  // status themselves, or when the operation must work in every status, as the browsing and event
  // calls do.
  if (need == Need::kAny) return true;
  // The status is read once, so both comparisons below judge the same value even if it changes
  // meanwhile.
  uint32_t status = m_state.GetStatus();
  if (status == DeviceState::kOpen) return true;
  return need == Need::kOpeningOrOpen && status == DeviceState::kOpening;
}

// Returns the code it logs, so that an operation can reject an argument in a single return
// statement. The void operations call it for the log line alone.
VelmoraError DaxIAPDevice::BadArgument(const char* operation) {
  DAXLOG(s_deviceOperationsLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: invalid argument -> %e", static_cast<void*>(this), operation,
         DAXERR_INVALID_ARG);
  return DAXERR_INVALID_ARG;
}

// Runs the callable of the connected protocol under the shared device lock, which keeps the
// component pointers valid for the length of the call. The iAP1 device is looked at first; with
// neither device the caller gets none. The callables must not request this lock again, because a
// nested shared request can wait behind a pending exclusive one that in turn waits for this hold.
// Operations with pointer arguments often test the status themselves and then pass Need::kAny, so
// that a closed device answers DAXERR_NOT_CONNECTED before the arguments are judged.
template <class On1, class On2>
VelmoraError DaxIAPDevice::Forward(Need need, On1 on_iap1, On2 on_iap2, VelmoraError none) {
  // The status is read before the device lock, so that a refused call never
  // waits for a connection change that holds the lock exclusively.
  if (!StatusMeets(need)) return DAXERR_NOT_CONNECTED;
  // The status may have changed since the test above. That is harmless for the pointers, because
  // they are read only now, under the lock, and a device that is gone leads to none.
  UpgradableLock::SharedGuard shared(&m_components.lock);
  if (m_components.iap1) return on_iap1(*m_components.iap1);
  if (m_components.iap2) return on_iap2(*m_components.iap2);
  return none;
}

// The counterpart of Forward for operations that report through a response object instead of a
// return value. Every path with a response either completes it here or hands it to the iAP1
// device, and no path does both, so a callable for iAP1 must pass the response on. Without a
// response there is nobody to tell, and the call ends with a log line.
template <class On1, class On2>
void DaxIAPDevice::ForwardCompletion(const char* operation, Need need, const DaxIAPResponseRef& response, On1 on_iap1,
                                     On2 on_iap2) {
  if (!response) {
    BadArgument(operation);
    return;
  }
  if (!StatusMeets(need)) {
    response->OperationResult(DAXERR_NOT_CONNECTED);
    return;
  }
  UpgradableLock::SharedGuard shared(&m_components.lock);
  if (m_components.iap1) {
    // The iAP1 device completes the response when the Apple device answers.
    on_iap1(*m_components.iap1);
  } else if (m_components.iap2) {
    // The iAP2 callable returns its result and does not see the response, so the completion
    // happens here. The device lock is still held shared while OperationResult runs.
    response->OperationResult(on_iap2(*m_components.iap2));
  } else {
    response->OperationResult(DAXERR_NOT_CONNECTED);
  }
}

// Ends an update subscription. For iAP2 the flag set by the matching start decides whether a stop
// is sent: after a successful start the first stop goes out, and a second one answers DAX_OK
// without reaching the device. The iAP1 callable runs without a look at the flag, so a
// subscription that iAP1 also tracks by flag cannot use this helper.
template <class On1, class On2>
VelmoraError DaxIAPDevice::ForwardStop(Need need, uint32_t flag, On1 on_iap1, On2 on_iap2) {
  if (!StatusMeets(need)) return DAXERR_NOT_CONNECTED;
  UpgradableLock::SharedGuard shared(&m_components.lock);
  if (m_components.iap1) return on_iap1(*m_components.iap1);
  if (!m_components.iap2) return DAXERR_NOT_CONNECTED;
  // Nothing is sent for updates that were never started; the flag stays
  // cleared whatever the stop answers.
  if (!m_subsystems.TestAndClear(flag)) return DAX_OK;
  return on_iap2(*m_components.iap2);
}

// Common path of the telephony and list operations, which exist on iAP2 only. The order of the
// tests fixes the answer: a closed device reports DAXERR_NOT_CONNECTED, an iAP1 device
// DAXERR_NOT_SUPPORTED, and the missing callback is reported only once an iAP2 device is there.
template <class On2>
VelmoraError DaxIAPDevice::ForwardCommunications(const char* operation, On2 on_iap2) {
  if (!StatusMeets(Need::kOpen)) return DAXERR_NOT_CONNECTED;
  UpgradableLock::SharedGuard shared(&m_components.lock);
  if (m_components.iap1) return DAXERR_NOT_SUPPORTED;
  if (!m_components.iap2) return DAXERR_NOT_CONNECTED;
  // Updates are delivered through the registered callback, so requests without one are refused.
  // This holds for the stops too: without a callback a stop returns DAXERR_NOT_FOUND and leaves
  // its flag as it is.
  if (!m_communications.HasCallback()) {
    DAXLOG(s_deviceOperationsLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: no communications callback instance registered -> %e",
           static_cast<void*>(this), operation, DAXERR_NOT_FOUND);
    return DAXERR_NOT_FOUND;
  }
  return on_iap2(*m_components.iap2);
}

// ------------------------------------------------------------ type, browsing

VelmoraError DaxIAPDevice::GetType(uint32_t* type) {
  // Composes the type from a base value for the protocol and bits for the transport. There is no
  // status test, so the type can be read while the device is still opening. With no protocol
  // device the result is DAX_OK and *type keeps the caller's value, so callers should preset it.
  if (!type) return BadArgument("GetType");
  UpgradableLock::SharedGuard shared(&m_components.lock);
  if (m_components.iap1)
    *type = kIAP1Type;
  else if (m_components.iap2)
    *type = kIAP2Type;
  else
    return DAX_OK;
  uint32_t protocol = 0;
  // A missing transport and a failing query both end as DAXERR_NOT_AVAILABLE; the original error
  // appears in the log only. By then *type already holds the base value, so it must not be used
  // after an error.
  VelmoraError err =
      m_components.transport ? m_components.transport->GetParam_Protocol(&protocol) : DAXERR_NOT_AVAILABLE;
  if (err) {
    DAXLOG(s_deviceOperationsLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetType() GetParam_Protocol returned %e!", static_cast<void*>(this),
           err);
    return DAXERR_NOT_AVAILABLE;
  }
  // An iAP2 device on Bluetooth gives 0x34A0066A | 0x60000 = 0x34A6066A, and on WiFi 0x34A5066A.
  // The Bluetooth bits are the USB bit plus 0x20000, so the transport has to be compared as a
  // whole field, not by testing one bit.
  switch (protocol) {
    case CTLI_PROTOCOL_USB:
      *type |= 0x40000;
      break;
    case CTLI_PROTOCOL_BLUETOOTH:
      *type |= 0x60000;
      break;
    case CTLI_PROTOCOL_WIFI:
      *type |= 0x50000;
      break;
    // An unknown protocol is not an error: the caller gets the base value without transport bits,
    // and DAX_OK.
    default:
      DAXLOG(s_deviceOperationsLog, DaxLogEx::LEVEL_WARNING, "[0x%p]->GetType() GetParam_Protocol returned invalid value %d!",
             static_cast<void*>(this), static_cast<int>(protocol));
      break;
  }
  return DAX_OK;
}

// The status is tested before the pointer, so a closed device answers DAXERR_NOT_CONNECTED even
// for a null version. On an iAP1 device the answer is DAXERR_NOT_SUPPORTED and *version stays
// untouched.
VelmoraError DaxIAPDevice::GetFileTransferSessionVersion(uint8_t* version) {
  if (!StatusMeets(Need::kOpen)) return DAXERR_NOT_CONNECTED;
  if (!version) return BadArgument("GetFileTransferSessionVersion");
  return Forward(Need::kAny, kNotSupported,
                 [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.GetFileTransferSessionVersion(version); });
}

// Has no status requirement, so browsing works as soon as a protocol device exists. The two
// protocols take different extras: iAP1 gets the response factory and iAP2 the query id, and the
// other value is dropped.
VelmoraError DaxIAPDevice::Browse(const char* url, IDaxPool** listing, uint32_t query_id,
                                  DaxIAPResponseFactory* factory) {
  if (!url || !listing) return BadArgument("Browse");
  return Forward(
      Need::kAny, [&](DaxIAP1ProtocolDevice& d) -> VelmoraError { return d.Browse(url, listing, factory); },
      [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.Browse(url, listing, query_id); });
}

// Only the url is tested here; info and metapool go to the device as they came. The factory is
// used by iAP1 alone.
VelmoraError DaxIAPDevice::GetTrackInfo(const char* url, DaxIAPTrackInfo* info, IDaxPool* metapool,
                                        DaxIAPResponseFactory* factory) {
  if (!StatusMeets(Need::kOpen)) return DAXERR_NOT_CONNECTED;
  if (!url) return BadArgument("GetTrackInfo");
  return Forward(
      Need::kAny,
      [&](DaxIAP1ProtocolDevice& d) -> VelmoraError { return d.GetTrackInfo(url, info, metapool, factory); },
      [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.GetTrackInfo(url, info, metapool); });
}

// Both pointers are required, and *container is left to the protocol device to fill.
VelmoraError DaxIAPDevice::GetContainerInfo(const char* url, int32_t* container) {
  if (!StatusMeets(Need::kOpen)) return DAXERR_NOT_CONNECTED;
  if (!url || !container) return BadArgument("GetContainerInfo");
  return Forward(
      Need::kAny, [&](DaxIAP1ProtocolDevice& d) -> VelmoraError { return d.GetContainerInfo(url, container); },
      [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.GetContainerInfo(url, container); });
}

// ------------------------------------------------------- players and audio

VelmoraError DaxIAPDevice::AttachPlayer(IDaxVfsIAPTrack* track) {
  // Works on the audio reader and not on a protocol device, so it takes the lock itself instead of
  // going through Forward. The same hold covers the attach and the notice to the iAP2 device, so
  // the connection cannot change between them.
  if (!StatusMeets(Need::kOpen)) return DAXERR_NOT_CONNECTED;
  if (!track) return BadArgument("AttachPlayer");
  UpgradableLock::SharedGuard shared(&m_components.lock);
  if (!m_components.transport || !m_components.audio_reader) return DAXERR_NOT_AVAILABLE;
  uint32_t players = 0;
  VelmoraError err = m_components.audio_reader->Attach(track, &players);
  if (err) {
    DAXLOG(s_deviceOperationsLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->AttachPlayer: Failed attaching to audio reader: %e",
           static_cast<void*>(this), err);
    return err;
  }
  // The reader reports its number of players, and the iAP2 device is told at a count of 1 only. A
  // second player makes it 2 and sends no further notice; DetachPlayer mirrors this at 0.
  if (players == 1 && m_components.iap2) m_components.iap2->PlayerAttached();
  return DAX_OK;
}

// Leaves out the status test of AttachPlayer, because a player must be able to detach after the
// connection has closed.
VelmoraError DaxIAPDevice::DetachPlayer(IDaxVfsIAPTrack* track) {
  if (!track) return BadArgument("DetachPlayer");
  UpgradableLock::SharedGuard shared(&m_components.lock);
  // With the transport or the reader gone there is nothing left to detach from, so this counts as
  // success, whereas AttachPlayer reports DAXERR_NOT_AVAILABLE in the same state.
  if (!m_components.transport || !m_components.audio_reader) return DAX_OK;
  uint32_t players = 0;
  VelmoraError err = m_components.audio_reader->Detach(track, &players);
  if (err) {
    DAXLOG(s_deviceOperationsLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->DetachPlayer: Failed detaching from audio reader: %e",
           static_cast<void*>(this), err);
    return err;
  }
  // The notice goes out when the last player has left and the device is still open. On a closing
  // device the detach succeeds without it.
  if (players == 0 && m_components.iap2 && m_state.GetStatus() == DeviceState::kOpen)
    m_components.iap2->PlayerDetached();
  return DAX_OK;
}

// Enables the track in the audio reader and, for the first streaming track, starts the device's
// audio. The outcome goes to the response in every case where there is one; with a null response
// the call is logged and has no effect.
void DaxIAPDevice::EnableStreaming(IDaxVfsIAPTrack* track, const DaxIAPResponseRef& response) {
  if (!response || !track) {
    BadArgument("EnableStreaming");
    if (response) response->OperationResult(DAXERR_INVALID_ARG);
    return;
  }
  if (!StatusMeets(Need::kOpen)) {
    response->OperationResult(DAXERR_NOT_CONNECTED);
    return;
  }
  UpgradableLock::SharedGuard shared(&m_components.lock);
  if (!m_components.transport || !m_components.audio_reader) {
    response->OperationResult(DAXERR_NOT_AVAILABLE);
    return;
  }
  uint32_t streaming = 0;
  VelmoraError err = m_components.audio_reader->EnableStream(track, &streaming);
  // Two cases end here: a reader error is reported, and a track that joins others already
  // streaming gets err, which is DAX_OK then. With streaming at 1 the code goes on to start the
  // audio; at 2 it is running already.
  if (err || streaming > 1) {
    response->OperationResult(err);
    return;
  }
  // The first streaming track starts the device's audio, within this hold:
  // a second shared request would wait behind a pending exclusive one.
  if (!(m_components.transport->GetStateMask() & 2)) {
    response->OperationResult(DAX_OK);
  } else if (m_components.iap1) {
    // StartUSBDeviceModeAudio of iAP1 returns its result, so the response is completed here. The
    // iAP2 variant takes the response and completes it itself, so nothing may be reported after
    // that call.
    response->OperationResult(m_components.iap1->StartUSBDeviceModeAudio());
  } else if (m_components.iap2) {
    m_components.iap2->StartUSBDeviceModeAudio(response);
  } else {
    response->OperationResult(DAXERR_NOT_CONNECTED);
  }
}

// Mirrors EnableStreaming without the status test, so that a track can be disabled after the
// connection has gone. A missing transport or reader then counts as success.
void DaxIAPDevice::DisableStreaming(IDaxVfsIAPTrack* track, const DaxIAPResponseRef& response) {
  if (!response || !track) {
    BadArgument("DisableStreaming");
    if (response) response->OperationResult(DAXERR_INVALID_ARG);
    return;
  }
  UpgradableLock::SharedGuard shared(&m_components.lock);
  if (!m_components.transport || !m_components.audio_reader) {
    response->OperationResult(DAX_OK);
    return;
  }
  uint32_t streaming = 0;
  VelmoraError err = m_components.audio_reader->DisableStream(track, &streaming, 0);
  // The device's audio is stopped by the last track only, and only while the device is open. In
  // the other cases the reader's result is the whole answer: with 2 tracks streaming, disabling
  // one leaves 1 and ends here.
  if (err || streaming > 0 || m_state.GetStatus() != DeviceState::kOpen) {
    response->OperationResult(err);
    return;
  }
  // iAP1 gets no stop request, although EnableStreaming sent it a start. With bit 2 of the state
  // mask clear no start was sent, so there is none to undo.
  if (!(m_components.transport->GetStateMask() & 2) || m_components.iap1) {
    response->OperationResult(DAX_OK);
  } else if (m_components.iap2) {
    m_components.iap2->StopUSBDeviceModeAudio(response);
  } else {
    response->OperationResult(DAXERR_NOT_CONNECTED);
  }
}

// ------------------------------------------------------------ event targets

VelmoraError DaxIAPDevice::AttachEvents(const char* url, uint32_t kind, IDaxEventSink* target) {
  // The iAP1 device has no use for kind and gets the target alone. Without a protocol device the
  // answer is DAXERR_INVALID_REQUEST, so a caller can tell that the target was not attached.
  if (!url || !target) return BadArgument("AttachEvents");
  return Forward(
      Need::kAny, [&](DaxIAP1ProtocolDevice& d) -> VelmoraError { return d.AttachEvents(url, target); },
      [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.AttachEvents(url, kind, target); },
      DAXERR_INVALID_REQUEST);
}

// Without a protocol device a detach is DAX_OK, because no device holds the target any more. This
// lets clients clean up after a disconnect without special handling.
VelmoraError DaxIAPDevice::DetachEvents(uint32_t kind, IDaxEventSink* target) {
  if (!target) return BadArgument("DetachEvents");
  return Forward(
      Need::kAny, [&](DaxIAP1ProtocolDevice& d) -> VelmoraError { return d.DetachEvents(target); },
      [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.DetachEvents(kind, target); }, DAX_OK);
}

// ------------------------------------------------------------------ playback

VelmoraError DaxIAPDevice::CanSeek() {
  // For iAP1 the answer is a fixed DAX_OK, given without asking the device; iAP2 is asked.
  return Forward(Need::kOpen, Fixed{DAX_OK}, [](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.CanSeek(); });
}

// For iAP2 the answer is a fixed 1, in line with SeekChapter, which that protocol does not
// support. Callers should compare with DAX_OK rather than look for a particular error code.
VelmoraError DaxIAPDevice::HasChapters() {
  return Forward(
      Need::kOpen, [](DaxIAP1ProtocolDevice& d) -> VelmoraError { return d.HasChapters(); }, Fixed{1});
}

// The factory serves iAP1 only; the iAP2 device gets a null second argument in its place.
VelmoraError DaxIAPDevice::Play(const char* url, DaxIAPResponseFactory* factory) {
  if (!StatusMeets(Need::kOpen)) return DAXERR_NOT_CONNECTED;
  if (!url) return BadArgument("Play");
  return Forward(
      Need::kAny, [&](DaxIAP1ProtocolDevice& d) -> VelmoraError { return d.Play(url, factory); },
      [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.Play(url, nullptr); });
}

// iAP2 has no stop of its own here, so a stop is sent as speed 0, the same request that
// SetSpeed(0) makes.
VelmoraError DaxIAPDevice::Stop(DaxIAPResponseFactory* factory) {
  return Forward(
      Need::kOpen, [&](DaxIAP1ProtocolDevice& d) -> VelmoraError { return d.Stop(factory); },
      [](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.SetSpeed(0); });
}

// Typical of the operations that complete through a response: the iAP1 lambda passes the response
// to the device, and the iAP2 lambda returns a result that ForwardCompletion reports.
void DaxIAPDevice::Seek(uint32_t position_ms, const DaxIAPResponseRef& response) {
  ForwardCompletion(
      "Seek", Need::kOpen, response, [&](DaxIAP1ProtocolDevice& d) { d.Seek(position_ms, response); },
      [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.Seek(position_ms); });
}

// On iAP2 the response is completed with DAXERR_NOT_SUPPORTED and no request is sent.
void DaxIAPDevice::SeekChapter(uint32_t chapter, const DaxIAPResponseRef& response) {
  ForwardCompletion(
      "SeekChapter", Need::kOpen, response, [&](DaxIAP1ProtocolDevice& d) { d.SeekChapter(chapter, response); },
      kNotSupported);
}

// The speed goes to both protocols unchanged and without a range test, so limits are a matter of
// the protocol devices.
void DaxIAPDevice::SetSpeed(int32_t speed, const DaxIAPResponseRef& response) {
  ForwardCompletion(
      "SetSpeed", Need::kOpen, response, [&](DaxIAP1ProtocolDevice& d) { d.SetSpeed(speed, response); },
      [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.SetSpeed(speed); });
}

void DaxIAPDevice::NextTrack(const DaxIAPResponseRef& response) {
  ForwardCompletion(
      "NextTrack", Need::kOpen, response, [&](DaxIAP1ProtocolDevice& d) { d.NextTrack(response); },
      [](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.NextTrack(); });
}

void DaxIAPDevice::PreviousTrack(const DaxIAPResponseRef& response) {
  ForwardCompletion(
      "PreviousTrack", Need::kOpen, response, [&](DaxIAP1ProtocolDevice& d) { d.PreviousTrack(response); },
      [](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.PreviousTrack(); });
}

// The index is passed on as given. Whether it lies within the queue is for the protocol device to
// judge.
void DaxIAPDevice::PlayNowPlayingIndex(uint32_t index, const DaxIAPResponseRef& response) {
  ForwardCompletion(
      "PlayNowPlayingIndex", Need::kOpen, response,
      [&](DaxIAP1ProtocolDevice& d) { d.PlayNowPlayingIndex(index, response); },
      [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.PlayNowPlayingIndex(index); });
}

// State, key and value are forwarded unexamined. On iAP1 the response stays open until the device
// completes it, while on iAP2 it carries the direct result of the call.
void DaxIAPDevice::KeyUserEvent(uint32_t state, uint32_t key, uint32_t value, const DaxIAPResponseRef& response) {
  ForwardCompletion(
      "KeyUserEvent", Need::kOpen, response,
      [&](DaxIAP1ProtocolDevice& d) { d.KeyUserEvent(state, key, value, response); },
      [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.KeyUserEvent(state, key, value); });
}

// iAP2 needs no refresh, so its response is completed with DAX_OK at once. A caller can therefore
// repeat the refresh without knowing the protocol.
void DaxIAPDevice::RefreshKeyUserEvents(const DaxIAPResponseRef& response) {
  ForwardCompletion(
      "RefreshKeyUserEvents", Need::kOpen, response,
      [&](DaxIAP1ProtocolDevice& d) { d.RefreshKeyUserEvents(response); }, Fixed{DAX_OK});
}

// Reading the speed is offered on iAP1 only, although SetAudiobookSpeed works on both. An iAP2
// caller gets DAXERR_NOT_IMPLEMENTED and has to remember the value it set.
VelmoraError DaxIAPDevice::GetAudiobookSpeed(int32_t* permille) {
  if (!StatusMeets(Need::kOpen)) return DAXERR_NOT_CONNECTED;
  if (!permille) return BadArgument("GetAudiobookSpeed");
  return Forward(
      Need::kAny, [&](DaxIAP1ProtocolDevice& d) -> VelmoraError { return d.GetAudiobookSpeed(permille); },
      Fixed{DAXERR_NOT_IMPLEMENTED});
}

void DaxIAPDevice::SetAudiobookSpeed(int32_t permille, const DaxIAPResponseRef& response) {
  ForwardCompletion(
      "SetAudiobookSpeed", Need::kOpen, response,
      [&](DaxIAP1ProtocolDevice& d) { d.SetAudiobookSpeed(permille, response); },
      [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.SetAudiobookSpeed(permille); });
}

// Like ScanBackwards, this completes with DAXERR_NOT_IMPLEMENTED on iAP2, not with the
// DAXERR_NOT_SUPPORTED that SetRepeat and SeekChapter give. Callers that fall back on another
// method must accept both codes.
void DaxIAPDevice::ScanForward(const DaxIAPResponseRef& response) {
  ForwardCompletion(
      "ScanForward", Need::kOpen, response, [&](DaxIAP1ProtocolDevice& d) { d.ScanForward(response); },
      Fixed{DAXERR_NOT_IMPLEMENTED});
}

void DaxIAPDevice::ScanBackwards(const DaxIAPResponseRef& response) {
  ForwardCompletion(
      "ScanBackwards", Need::kOpen, response, [&](DaxIAP1ProtocolDevice& d) { d.ScanBackwards(response); },
      Fixed{DAXERR_NOT_IMPLEMENTED});
}

// A null selection is refused along with a null url; its contents are left to the device. The
// factory is dropped on iAP2.
VelmoraError DaxIAPDevice::Select(const char* url, const VelmoraTrackSelection* selection, DaxIAPResponseFactory* factory) {
  if (!StatusMeets(Need::kOpen)) return DAXERR_NOT_CONNECTED;
  if (!url || !selection) return BadArgument("Select");
  return Forward(
      Need::kAny, [&](DaxIAP1ProtocolDevice& d) -> VelmoraError { return d.Select(url, selection, factory); },
      [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.Select(url, selection); });
}

// ------------------------------------------------------------ HID, settings

VelmoraError DaxIAPDevice::StartHID(const char* component) {
  // The component name is the key of the three HID calls: the same name has to be passed to
  // StartHID, SendHIDReport and StopHID. On iAP1 all three answer DAXERR_NOT_SUPPORTED.
  if (!StatusMeets(Need::kOpen)) return DAXERR_NOT_CONNECTED;
  if (!component) return BadArgument("StartHID");
  return Forward(Need::kAny, kNotSupported,
                 [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.StartHID(component); });
}

// An empty report may come with a null pointer; null bytes with a size above 0 are refused.
VelmoraError DaxIAPDevice::SendHIDReport(const char* component, const uint8_t* bytes, size_t size) {
  if (!StatusMeets(Need::kOpen)) return DAXERR_NOT_CONNECTED;
  if (!component || (!bytes && size)) return BadArgument("SendHIDReport");
  return Forward(Need::kAny, kNotSupported,
                 [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.SendHIDReport(component, bytes, size); });
}

VelmoraError DaxIAPDevice::StopHID(const char* component) {
  if (!StatusMeets(Need::kOpen)) return DAXERR_NOT_CONNECTED;
  if (!component) return BadArgument("StopHID");
  return Forward(Need::kAny, kNotSupported,
                 [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.StopHID(component); });
}

// No argument to judge, so Forward can make the status test itself with Need::kOpen. This is the
// short form of the rule.
VelmoraError DaxIAPDevice::ResumeDefaultPlayback() {
  return Forward(
      Need::kOpen, [](DaxIAP1ProtocolDevice& d) -> VelmoraError { return d.ResumeDefaultPlayback(); },
      [](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.ResumeDefaultPlayback(); });
}

// The option is passed to both protocols as given.
VelmoraError DaxIAPDevice::RequestAppLaunch(const char* bundle_id, uint32_t option) {
  if (!StatusMeets(Need::kOpen)) return DAXERR_NOT_CONNECTED;
  if (!bundle_id) return BadArgument("RequestAppLaunch");
  return Forward(
      Need::kAny, [&](DaxIAP1ProtocolDevice& d) -> VelmoraError { return d.RequestAppLaunch(bundle_id, option); },
      [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.RequestAppLaunch(bundle_id, option); });
}

// Setting the mode is limited to iAP1, while GetRepeat works on both protocols. The same split
// applies to SetShuffle and GetShuffle.
void DaxIAPDevice::SetRepeat(int32_t mode, const DaxIAPResponseRef& response) {
  ForwardCompletion(
      "SetRepeat", Need::kOpen, response, [&](DaxIAP1ProtocolDevice& d) { d.SetRepeat(mode, response); },
      kNotSupported);
}

void DaxIAPDevice::SetShuffle(int32_t mode, const DaxIAPResponseRef& response) {
  ForwardCompletion(
      "SetShuffle", Need::kOpen, response, [&](DaxIAP1ProtocolDevice& d) { d.SetShuffle(mode, response); },
      kNotSupported);
}

// On any error *mode must be taken as unset, since the tests here return before the device has
// seen it.
VelmoraError DaxIAPDevice::GetRepeat(int32_t* mode) {
  if (!StatusMeets(Need::kOpen)) return DAXERR_NOT_CONNECTED;
  if (!mode) return BadArgument("GetRepeat");
  return Forward(
      Need::kAny, [&](DaxIAP1ProtocolDevice& d) -> VelmoraError { return d.GetRepeat(mode); },
      [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.GetRepeat(mode); });
}

VelmoraError DaxIAPDevice::GetShuffle(int32_t* mode) {
  if (!StatusMeets(Need::kOpen)) return DAXERR_NOT_CONNECTED;
  if (!mode) return BadArgument("GetShuffle");
  return Forward(
      Need::kAny, [&](DaxIAP1ProtocolDevice& d) -> VelmoraError { return d.GetShuffle(mode); },
      [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.GetShuffle(mode); });
}

// ------------------------------------------------ External Accessory sessions

VelmoraError DaxIAPDevice::SendEAPData(uint16_t session, const uint8_t* bytes, size_t size, uint8_t synchronous) {
  // Sessions may exchange data while the device is still opening, hence the wider status
  // requirement. The lock is taken here rather than in Forward because the session has to be
  // checked, used and possibly removed within one hold.
  if (!StatusMeets(Need::kOpeningOrOpen)) return DAXERR_NOT_CONNECTED;
  if (!bytes && size) return BadArgument("SendEAPData");
  UpgradableLock::SharedGuard shared(&m_components.lock);
  if (!m_components.iap1 && !m_components.iap2) return DAXERR_NOT_CONNECTED;
  // m_eap decides whether the session may send; data for a session that was not accepted never
  // reaches the device.
  VelmoraError err = m_eap.ClearToSend(session);
  if (err) {
    DAXLOG(s_deviceOperationsLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendEAPData: EAP session (%u) not accepted: %e",
           static_cast<void*>(this), static_cast<unsigned>(session), err);
    return err;
  }
  // The synchronous argument has a meaning for iAP2 only. The refusal handling below belongs to
  // iAP1, so the iAP2 result is returned as it is.
  if (m_components.iap2) return m_components.iap2->SendEAPData(session, bytes, size, synchronous);
  err = m_components.iap1->SendEAPData(session, bytes, size);
  // The Apple device keeps refusing the session's data: the session goes,
  // as if its application had removed it (still within this shared hold).
  if (err == kEAPDataRefused) RemoveIAP1Session(session, nullptr);
  return err;
}

// Reads what m_eap has stored for the session and touches no protocol device, so neither the
// status nor the device lock is involved.
VelmoraError DaxIAPDevice::RecvEAPData(uint16_t session, DaxArray<uint8_t>* data) {
  if (!data) return BadArgument("RecvEAPData");
  return m_eap.RecvData(session, data);
}

// Settles the acceptance in m_eap first, which knows the announced session and its client, and
// then tells the Apple device. If m_eap refuses, nothing is sent.
VelmoraError DaxIAPDevice::AcceptEAPSession(uint16_t session, const IDaxIAPEAPAnnounce* client, void*) {
  DAXLOG(s_deviceOperationsLog, DaxLogEx::LEVEL_INFO, "[0x%p]->AcceptEAPSession(%d,0x%p)", static_cast<void*>(this),
         static_cast<int>(session), static_cast<const void*>(client));
  if (!StatusMeets(Need::kOpeningOrOpen)) return DAXERR_NOT_CONNECTED;
  UpgradableLock::SharedGuard shared(&m_components.lock);
  if (!m_components.iap1 && !m_components.iap2) return DAXERR_NOT_CONNECTED;
  // Filled by AcceptSession. iAP1 has to answer with this id, while iAP2 is content with the
  // session number.
  uint16_t transaction_id = 0;
  VelmoraError err = m_eap.AcceptSession(session, client, &transaction_id);
  if (err) return err;
  if (m_components.iap2) return m_components.iap2->AcceptEAPSession(session);
  return m_components.iap1->AcceptEAPSession(session, transaction_id);
}

// Withdraws or refuses a session on behalf of a client. For iAP2, m_eap has to agree first and the
// device is told afterwards; iAP1 needs more steps and takes them in RemoveIAP1Session.
VelmoraError DaxIAPDevice::RemoveEAPSession(uint16_t session, const IDaxIAPEAPAnnounce* client, void*) {
  DAXLOG(s_deviceOperationsLog, DaxLogEx::LEVEL_INFO, "[0x%p]->RemoveEAPSession(%u,0x%p)", static_cast<void*>(this),
         static_cast<unsigned>(session), static_cast<const void*>(client));
  if (!StatusMeets(Need::kOpeningOrOpen)) return DAXERR_NOT_CONNECTED;
  UpgradableLock::SharedGuard shared(&m_components.lock);
  if (m_components.iap2) {
    // DenySession demands the output, but the iAP2 call has no use for it.
    uint16_t transaction_id = 0;
    VelmoraError err = m_eap.DenySession(session, client, &transaction_id);
    if (err) return err;
    return m_components.iap2->RemoveEAPSession(session);
  }
  if (!m_components.iap1) return DAXERR_NOT_CONNECTED;
  return RemoveIAP1Session(session, client);
}

// Must be called with the device lock held shared and iap1 set; it takes no lock itself, so that
// SendEAPData and RemoveEAPSession can call it within their own hold. It returns the result of
// delivering the session's end, or the error of DenySession, in which case no end is delivered.
VelmoraError DaxIAPDevice::RemoveIAP1Session(uint16_t session, const IDaxIAPEAPAnnounce* client) {
  // Without a client (the removal after refused data) there is no target to
  // look up, and none is needed: such a session was accepted, so it owes
  // the Apple device no refusal, and its end goes to the accepting target.
  if (client) {
    uint16_t transaction_id = 0;
    VelmoraError err = m_eap.DenySession(session, client, &transaction_id);
    if (err) return err;
    // A transaction id other than 0 means an answer to the Apple device is still due, and the
    // removal is sent as that answer. With id 0 the device is told nothing.
    if (transaction_id) m_components.iap1->RemoveEAPSession(session, transaction_id);
  }
  // iAP1 sends no end of its own for a session the accessory removed.
  EAPSessionActivity end = {2, session, 0, 0};
  DaxArray<uint8_t> none(1);
  return m_eap.OnEAPSessionActivity(end, none);
}

// Purely a matter of m_eap: no protocol device takes part, hence no status test and no lock.
VelmoraError DaxIAPDevice::SignalEAPSession(uint16_t session) { return m_eap.SignalSession(session); }

// ------------------------------------------------------------- media library

VelmoraError DaxIAPDevice::StartMediaLibraryInformation(const DaxSharedRef<IDaxIAPMediaLibraryAccess>& client,
                                                        uint32_t options) {
  // Stores the client in m_mediaLibAccess and gives the device that member, not the client. The
  // client has to be stored before the start goes out, so that information arriving right after it
  // finds a receiver.
  DAXLOG(s_deviceOperationsLog, DaxLogEx::LEVEL_INFO, "[0x%p]->StartMediaLibraryInformation()", static_cast<void*>(this));
  return Forward(Need::kOpen, kNotSupported, [&](DaxIAP2ProtocolDevice& d) -> VelmoraError {
    // A refusal ends the call before anything is sent, and the client stored earlier stays
    // untouched by this function.
    VelmoraError err = m_mediaLibAccess.SetCallbackInterface(client, 0);
    if (err) {
      DAXLOG(s_deviceOperationsLog, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->StartMediaLibraryInformation: Media Library info SetCallbackInterface() returned: %e",
             static_cast<void*>(this), err);
      return err;
    }
    err = d.StartMediaLibraryInformation(&m_mediaLibAccess, options);
    // A client whose start failed is not left stored: it could never start
    // again before a close otherwise.
    if (err) m_mediaLibAccess.ClearCallback();
    // SetFlag marks the subscription on success and passes err through, so the caller sees the
    // result of the start.
    return m_subsystems.SetFlag(kFlagMediaLibraryInformation, err);
  });
}

// Can be called in every status, so a client can also let go of the information while the device
// is opening or closing. Never started and already stopped are told apart: no stored callback
// gives DAXERR_NOT_AVAILABLE, a stored one without the flag gives DAX_OK.
VelmoraError DaxIAPDevice::StopMediaLibraryInformation() {
  DAXLOG(s_deviceOperationsLog, DaxLogEx::LEVEL_INFO, "[0x%p]->StopMediaLibraryInformation()", static_cast<void*>(this));
  return Forward(Need::kAny, kNotSupported, [&](DaxIAP2ProtocolDevice& d) -> VelmoraError {
    if (!m_mediaLibAccess.HasCallback()) {
      DAXLOG(s_deviceOperationsLog, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->StopMediaLibraryInformation: Media library information is not started!",
             static_cast<void*>(this));
      return DAXERR_NOT_AVAILABLE;
    }
    if (!m_subsystems.TestAndClear(kFlagMediaLibraryInformation)) return DAX_OK;
    VelmoraError err = d.StopMediaLibraryInformation();
    // The callback is dropped even if the stop failed. The flag is gone by then as well, so a new
    // start with another client is possible.
    m_mediaLibAccess.ClearCallback();
    return err;
  });
}

// The uid is tested inside the iAP2 lambda, so an iAP1 device answers DAXERR_NOT_SUPPORTED even
// for a null uid.
VelmoraError DaxIAPDevice::StartMediaLibraryUpdates(const char* uid,
                                                    const VelmoraIAPMediaLibraryUpdateArguments* args) {
  DAXLOG(s_deviceOperationsLog, DaxLogEx::LEVEL_INFO, "[0x%p]->StartMediaLibraryUpdates()", static_cast<void*>(this));
  if (!StatusMeets(Need::kOpen)) return DAXERR_NOT_CONNECTED;
  return Forward(Need::kAny, kNotSupported, [&](DaxIAP2ProtocolDevice& d) -> VelmoraError {
    if (!uid) return BadArgument("StartMediaLibraryUpdates");
    // The device call is an argument and so runs before AddLibrary, which receives its result
    // together with the uid. Unlike the plain flags, this subscription is kept per library, so
    // several libraries can be updated at once.
    return m_subsystems.AddLibrary(kFlagMediaLibraryUpdates, uid, d.StartMediaLibraryUpdates(uid, args));
  });
}

// RemoveLibrary takes the uid off the list and tells whether a stop has to be sent; when it says
// no, the answer is DAX_OK.
VelmoraError DaxIAPDevice::StopMediaLibraryUpdates(const char* uid) {
  DAXLOG(s_deviceOperationsLog, DaxLogEx::LEVEL_INFO, "[0x%p]->StopMediaLibraryUpdates()", static_cast<void*>(this));
  return Forward(Need::kOpen, kNotSupported, [&](DaxIAP2ProtocolDevice& d) -> VelmoraError {
    if (!uid) return BadArgument("StopMediaLibraryUpdates");
    // The stop goes out while any library has updates running, also for a
    // UID that was never listed.
    if (!m_subsystems.RemoveLibrary(kFlagMediaLibraryUpdates, uid)) return DAX_OK;
    return d.StopMediaLibraryUpdates(uid);
  });
}

// The mask is logged and forwarded without interpretation.
VelmoraError DaxIAPDevice::SetMediaLibraryStatus(uint32_t mask) {
  DAXLOG(s_deviceOperationsLog, DaxLogEx::LEVEL_INFO, "[0x%p]->SetMediaLibrarayStatus(%u)", static_cast<void*>(this), mask);
  return Forward(Need::kOpen, kNotSupported,
                 [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.SetMediaLibraryStatus(mask); });
}

VelmoraError DaxIAPDevice::SignalMediaLibraryQueryUpdate(uint32_t query_id) {
  DAXLOG(s_deviceOperationsLog, DaxLogEx::LEVEL_INFO, "[0x%p]->SignalMediaLibraryQueryUpdate(%u)", static_cast<void*>(this), query_id);
  return Forward(Need::kOpen, kNotSupported,
                 [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.SignalMediaLibraryQueryUpdate(query_id); });
}

// The uid is logged before it is tested, which is why it goes through Text. The percentage has no
// range test here.
VelmoraError DaxIAPDevice::SetMediaLibraryProgress(const char* uid, uint32_t percent) {
  DAXLOG(s_deviceOperationsLog, DaxLogEx::LEVEL_INFO, "[0x%p]->SetMediaLibraryProgress(%s, %u)", static_cast<void*>(this), Text(uid),
         percent);
  return Forward(Need::kOpen, kNotSupported, [&](DaxIAP2ProtocolDevice& d) -> VelmoraError {
    if (!uid) return BadArgument("SetMediaLibraryProgress");
    return d.SetMediaLibraryProgress(uid, percent);
  });
}

// The last argument of the device call is a fixed 0 that callers of this operation cannot change.
// The library id is not tested before it is forwarded.
VelmoraError DaxIAPDevice::PlayMediaLibraryCollection(const char* library_id, uint64_t collection, uint64_t composer,
                                                      uint64_t genre, uint32_t type, uint32_t index) {
  return Forward(Need::kOpen, kNotSupported, [&](DaxIAP2ProtocolDevice& d) -> VelmoraError {
    return d.PlayMediaLibraryCollection(library_id, collection, composer, genre, type, index, 0);
  });
}

// iAP1 takes no library id and plays from the UID list alone, so the id matters on iAP2 only. In
// return the factory is used on iAP1 only.
VelmoraError DaxIAPDevice::PlayUIDSelection(const char* library_id, const VelmoraIAPUIDList* uids, uint32_t index,
                                            DaxIAPResponseFactory* factory) {
  return Forward(
      Need::kOpen, [&](DaxIAP1ProtocolDevice& d) -> VelmoraError { return d.PlayUIDSelection(uids, index, factory); },
      [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.PlayUIDSelection(library_id, uids, index); });
}

// The log shows whether a command was given (1 or 0), not its contents. Only the library id is
// required here; the command pointer is forwarded as it came.
VelmoraError DaxIAPDevice::SendPlayMediaLibraryCommand(const char* library_id,
                                                       const VelmoraIAPPlayMediaLibraryCommand* command) {
  DAXLOG(s_deviceOperationsLog, DaxLogEx::LEVEL_INFO, "[0x%p]->SendPlayMediaLibraryCommand(%s, %d)", static_cast<void*>(this),
         Text(library_id), command ? 1 : 0);
  return Forward(Need::kOpen, kNotSupported, [&](DaxIAP2ProtocolDevice& d) -> VelmoraError {
    if (!library_id) return BadArgument("SendPlayMediaLibraryCommand");
    return d.SendPlayMediaLibraryCommand(library_id, command);
  });
}

// ------------------------------------------------------- location and power

VelmoraError DaxIAPDevice::SendLocationInformation(const VelmoraIAPLocationInformation* record) {
  // Allowed while opening, so that a location can be sent before the device counts as open. The
  // record is not tested here and goes to either protocol.
  return Forward(
      Need::kOpeningOrOpen, [&](DaxIAP1ProtocolDevice& d) -> VelmoraError { return d.SendLocationInformation(record); },
      [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.SendLocationInformation(record); });
}

// On iAP1 this answers DAX_OK without a request, and the flag stays clear. Callers cannot conclude
// from the result that updates will arrive.
VelmoraError DaxIAPDevice::StartPowerUpdates(const VelmoraIAPPowerUpdateAttributes* attributes) {
  return Forward(Need::kOpen, Fixed{DAX_OK}, [&](DaxIAP2ProtocolDevice& d) -> VelmoraError {
    return m_subsystems.SetFlag(kFlagPowerUpdates, d.StartPowerUpdates(attributes));
  });
}

// The fixed DAX_OK for iAP1 matches the start. On iAP2 the flag of StartPowerUpdates decides
// whether a stop is sent.
VelmoraError DaxIAPDevice::StopPowerUpdates() {
  return ForwardStop(Need::kOpen, kFlagPowerUpdates, Fixed{DAX_OK},
                     [](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.StopPowerUpdates(1); });
}

VelmoraError DaxIAPDevice::SendPowerSourceUpdate(const VelmoraIAPPowerSourceUpdate* record) {
  return Forward(
      Need::kOpen, [&](DaxIAP1ProtocolDevice& d) -> VelmoraError { return d.SendPowerSourceUpdate(record); },
      [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.SendPowerSourceUpdate(record); });
}

// ------------------------------------------------------------ communications

VelmoraError DaxIAPDevice::StartCallStateUpdates(uint32_t attributes) {
  // The device call runs first and its result goes through SetFlag, so a failed start leaves no
  // flag behind and its later stop sends nothing. The other communications starts follow the same
  // pattern.
  return ForwardCommunications("StartCallStateUpdates", [&](DaxIAP2ProtocolDevice& d) -> VelmoraError {
    return m_subsystems.SetFlag(kFlagCallStateUpdates, d.StartCallStateUpdates(attributes));
  });
}

// Tests the flag in the lambda, because ForwardStop knows nothing of the callback requirement.
// Updates that are not running give DAX_OK, provided a callback is registered.
VelmoraError DaxIAPDevice::StopCallStateUpdates() {
  return ForwardCommunications("StopCallStateUpdates", [&](DaxIAP2ProtocolDevice& d) -> VelmoraError {
    return m_subsystems.TestAndClear(kFlagCallStateUpdates) ? d.StopCallStateUpdates(1) : DAX_OK;
  });
}

VelmoraError DaxIAPDevice::StartCommunicationsUpdates(const VelmoraIAPCommunicationsUpdateAttributes* attributes) {
  return ForwardCommunications("StartCommunicationsUpdates", [&](DaxIAP2ProtocolDevice& d) -> VelmoraError {
    return m_subsystems.SetFlag(kFlagCommunicationsUpdates, d.StartCommunicationsUpdates(attributes));
  });
}

// The flag is cleared before the stop is sent and is not restored if the stop fails, so a repeated
// call does not send it again.
VelmoraError DaxIAPDevice::StopCommunicationsUpdates() {
  return ForwardCommunications("StopCommunicationsUpdates", [&](DaxIAP2ProtocolDevice& d) -> VelmoraError {
    return m_subsystems.TestAndClear(kFlagCommunicationsUpdates) ? d.StopCommunicationsUpdates(1) : DAX_OK;
  });
}

// The request may cover several lists, but one flag stands for all of them: StopListUpdates ends
// the updates as a whole.
VelmoraError DaxIAPDevice::StartListUpdates(const VelmoraIAPListUpdateRequest* request) {
  return ForwardCommunications("StartListUpdates", [&](DaxIAP2ProtocolDevice& d) -> VelmoraError {
    return m_subsystems.SetFlag(kFlagListUpdates, d.StartListUpdates(request));
  });
}

VelmoraError DaxIAPDevice::StopListUpdates() {
  return ForwardCommunications("StopListUpdates", [&](DaxIAP2ProtocolDevice& d) -> VelmoraError {
    return m_subsystems.TestAndClear(kFlagListUpdates) ? d.StopListUpdates(1) : DAX_OK;
  });
}

// The strings are forwarded without a null test, because this layer does not know which of them a
// given call type needs.
VelmoraError DaxIAPDevice::InitiateCall(uint32_t type, const char* destination, uint32_t service,
                                        const char* address_book_id) {
  return ForwardCommunications("InitiateCall", [&](DaxIAP2ProtocolDevice& d) -> VelmoraError {
    return d.InitiateCall(type, destination, service, address_book_id);
  });
}

// Like the other call controls, this sets no flag: it is a single request that a close does not
// have to undo.
VelmoraError DaxIAPDevice::AcceptCall(uint32_t action, const char* call_uuid) {
  return ForwardCommunications(
      "AcceptCall", [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.AcceptCall(action, call_uuid); });
}

VelmoraError DaxIAPDevice::EndCall(uint32_t action, const char* call_uuid) {
  return ForwardCommunications("EndCall",
                               [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.EndCall(action, call_uuid); });
}

VelmoraError DaxIAPDevice::SwapCalls() {
  return ForwardCommunications("SwapCalls", [](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.SwapCalls(); });
}

VelmoraError DaxIAPDevice::MergeCalls() {
  return ForwardCommunications("MergeCalls", [](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.MergeCalls(); });
}

VelmoraError DaxIAPDevice::HoldStatusUpdate(uint32_t status, const char* call_uuid) {
  return ForwardCommunications("HoldStatusUpdate", [&](DaxIAP2ProtocolDevice& d) -> VelmoraError {
    return d.HoldStatusUpdate(status, call_uuid);
  });
}

VelmoraError DaxIAPDevice::MuteStatusUpdate(uint32_t status) {
  return ForwardCommunications("MuteStatusUpdate",
                               [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.MuteStatusUpdate(status); });
}

VelmoraError DaxIAPDevice::SendDTMF(uint32_t tone, const char* call_uuid) {
  return ForwardCommunications("SendDTMF",
                               [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.SendDTMF(tone, call_uuid); });
}

// ---------------------------------------------- vehicle, Bluetooth, features

VelmoraError DaxIAPDevice::SendVehicleStatus(const VelmoraIAPVehicleStatusRecord* record) {
  // Vehicle status is accepted while the device is opening, but on iAP2 only.
  return Forward(Need::kOpeningOrOpen, kNotSupported,
                 [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.SendVehicleStatus(record); });
}

// A null array is accepted when count is 0, which lets a caller report that there are no
// components. With a count above 0 it is refused before a device could read from it.
VelmoraError DaxIAPDevice::BluetoothComponentInformation(uint32_t count,
                                                         const VelmoraIAPBluetoothComponentInformation* records) {
  if (!StatusMeets(Need::kOpeningOrOpen)) return DAXERR_NOT_CONNECTED;
  if (!records && count) return BadArgument("BluetoothComponentInformation");
  return Forward(
      Need::kAny,
      [&](DaxIAP1ProtocolDevice& d) -> VelmoraError { return d.BluetoothComponentInformation(count, records); },
      [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.BluetoothComponentInformation(count, records); });
}

// Both protocols offer these updates, so both lambdas set the flag, and a close can find the
// subscription whichever device is connected.
VelmoraError DaxIAPDevice::StartBluetoothConnectionUpdates() {
  return Forward(
      Need::kOpen,
      [&](DaxIAP1ProtocolDevice& d) -> VelmoraError {
        return m_subsystems.SetFlag(kFlagBluetoothConnectionUpdates, d.StartBluetoothConnectionUpdates());
      },
      [&](DaxIAP2ProtocolDevice& d) -> VelmoraError {
        return m_subsystems.SetFlag(kFlagBluetoothConnectionUpdates, d.StartBluetoothConnectionUpdates());
      });
}

// Goes through Forward and tests the flag in both lambdas, because ForwardStop would send the iAP1
// stop without looking at it. Thus a stop without a running subscription is DAX_OK on either
// protocol. The iAP2 call takes an additional argument 1.
VelmoraError DaxIAPDevice::StopBluetoothConnectionUpdates() {
  return Forward(
      Need::kOpen,
      [&](DaxIAP1ProtocolDevice& d) -> VelmoraError {
        return m_subsystems.TestAndClear(kFlagBluetoothConnectionUpdates) ? d.StopBluetoothConnectionUpdates() : DAX_OK;
      },
      [&](DaxIAP2ProtocolDevice& d) -> VelmoraError {
        return m_subsystems.TestAndClear(kFlagBluetoothConnectionUpdates) ? d.StopBluetoothConnectionUpdates(1)
                                                                          : DAX_OK;
      });
}

// A start whose success sets a flag, and its stop, on iAP2 only.
#define IAP2_START(Name, need, flag, params, args)                                        \
  VelmoraError DaxIAPDevice::Name params {                                                \
    return Forward(need, kNotSupported, [&](DaxIAP2ProtocolDevice& dev) -> VelmoraError { \
      return m_subsystems.SetFlag(flag, dev.Name args);                                   \
    });                                                                                   \
  }
// Relies on ForwardStop for the flag, so it must be given the flag that the matching IAP2_START
// uses. With two different flags the stop would answer DAX_OK and the updates would go on.
#define IAP2_STOP(Name, need, flag)                                                            \
  VelmoraError DaxIAPDevice::Name() {                                                          \
    return ForwardStop(need, flag, kNotSupported,                                              \
                       [](DaxIAP2ProtocolDevice& dev) -> VelmoraError { return dev.Name(); }); \
  }
// An operation only the iAP2 device offers, forwarded with its arguments.
#define IAP2_ONLY(Name, need, params, args)                                                                         \
  VelmoraError DaxIAPDevice::Name params {                                                                          \
    return Forward(need, kNotSupported, [&](DaxIAP2ProtocolDevice& dev) -> VelmoraError { return dev.Name args; }); \
  }

// Each row defines one member function. Parameters and arguments are written in parentheses of
// their own, so that their commas do not split the macro arguments. The lambdas name the device
// dev and not d as elsewhere, because StartVoiceOverCursorUpdates has a parameter d, which a
// device of that name would hide. Rows with Need::kOpeningOrOpen can already be used during
// opening, and CancelNEAPSession in every status, so a session can still be cancelled on a device
// that is no longer open.
IAP2_START(StartDestinationInformation, Need::kOpen, kFlagDestinationInformation, (uint8_t options), (options))
IAP2_STOP(StopDestinationInformation, Need::kOpen, kFlagDestinationInformation)
IAP2_ONLY(DestinationInformationStatus, Need::kOpen, (const char* text, uint32_t status, uint32_t value),
          (text, status, value))
IAP2_ONLY(RequestWiFiInformation, Need::kOpen, (), ())
IAP2_ONLY(AccessoryWiFiConfigurationInformation, Need::kOpeningOrOpen,
          (const VelmoraIAPAccessoryWiFiConfiguration* record), (record))
IAP2_START(StartAssistiveTouch, Need::kOpeningOrOpen, kFlagAssistiveTouch, (), ())
IAP2_STOP(StopAssistiveTouch, Need::kOpeningOrOpen, kFlagAssistiveTouch)
IAP2_START(StartAssistiveTouchInformation, Need::kOpeningOrOpen, kFlagAssistiveTouchInformation, (), ())
IAP2_STOP(StopAssistiveTouchInformation, Need::kOpeningOrOpen, kFlagAssistiveTouchInformation)
IAP2_ONLY(OOBBTPairingAccessoryInformation, Need::kOpeningOrOpen, (uint16_t component, uint32_t value),
          (component, value))
IAP2_ONLY(OOBBTPairingCompletionInformation, Need::kOpeningOrOpen, (uint8_t result), (result))
IAP2_START(StartVoiceOver, Need::kOpeningOrOpen, kFlagVoiceOver, (), ())
IAP2_STOP(StopVoiceOver, Need::kOpeningOrOpen, kFlagVoiceOver)
IAP2_ONLY(RequestVoiceOverMoveCursor, Need::kOpeningOrOpen, (uint32_t direction), (direction))
IAP2_ONLY(RequestVoiceOverActivateCursor, Need::kOpeningOrOpen, (), ())
IAP2_ONLY(RequestVoiceOverScrollPage, Need::kOpeningOrOpen, (uint32_t direction), (direction))
IAP2_ONLY(RequestVoiceOverSpeakText, Need::kOpeningOrOpen, (uint64_t id, const char* text), (id, text))
IAP2_ONLY(RequestVoiceOverPauseText, Need::kOpeningOrOpen, (), ())
IAP2_ONLY(RequestVoiceOverResumeText, Need::kOpeningOrOpen, (), ())
IAP2_START(StartVoiceOverUpdates, Need::kOpeningOrOpen, kFlagVoiceOverUpdates, (uint8_t a, uint8_t b, uint8_t c),
           (a, b, c))
IAP2_STOP(StopVoiceOverUpdates, Need::kOpeningOrOpen, kFlagVoiceOverUpdates)
IAP2_ONLY(RequestVoiceOverConfiguration, Need::kOpeningOrOpen, (uint32_t a, uint32_t b), (a, b))
IAP2_START(StartVoiceOverCursorUpdates, Need::kOpeningOrOpen, kFlagVoiceOverCursorUpdates,
           (uint8_t a, uint8_t b, uint8_t c, int32_t d), (a, b, c, d))
IAP2_STOP(StopVoiceOverCursorUpdates, Need::kOpeningOrOpen, kFlagVoiceOverCursorUpdates)
IAP2_ONLY(IdentificationInformationUpdate, Need::kOpen,
          (const char* name, const char* model, const char* manufacturer, const char* serial, const char* firmware,
           const char* hardware, const char* product_plan),
          (name, model, manufacturer, serial, firmware, hardware, product_plan))
// Route guidance and app discovery keep their flags after a stop, so that
// a close sends their stops again.
IAP2_ONLY(StopRouteGuidanceUpdates, Need::kOpen, (uint64_t count, const uint16_t* identifiers), (count, identifiers))
IAP2_START(StartAppDiscoveryUpdates, Need::kOpen, kFlagAppDiscoveryUpdates,
           (const VelmoraIAPAppDiscoveryRequest* record), (record))
IAP2_ONLY(RequestAppDiscoveryAppIcons, Need::kOpen, (const VelmoraIAPAppIconRequest* record), (record))
IAP2_ONLY(StopAppDiscoveryUpdates, Need::kOpen, (), ())
IAP2_ONLY(BluetoothPairingAccessoryInformation, Need::kOpen,
          (uint16_t component, size_t size1, const uint8_t* bytes1, size_t size2, const uint8_t* bytes2, size_t size3,
           const uint8_t* bytes3, size_t size4, const uint8_t* bytes4),
          (component, size1, bytes1, size2, bytes2, size3, bytes3, size4, bytes4))
IAP2_ONLY(CancelNEAPSession, Need::kAny, (int32_t session), (session))
IAP2_ONLY(AttachNEAPSession, Need::kOpen, (int32_t session), (session))
IAP2_ONLY(DetachNEAPSession, Need::kOpen, (int32_t session), (session))
IAP2_ONLY(EnableNEAPSession, Need::kOpen, (int32_t session), (session))

#undef IAP2_START
#undef IAP2_STOP
#undef IAP2_ONLY

VelmoraError DaxIAPDevice::StartRouteGuidanceUpdates(uint64_t count, const uint16_t* identifiers, uint8_t flag,
                                                     int32_t value) {
  // Written out instead of using IAP2_START because the identifiers have to be tested first. An
  // empty list may be null; a count without an array is refused.
  if (!StatusMeets(Need::kOpen)) return DAXERR_NOT_CONNECTED;
  if (!identifiers && count) return BadArgument("StartRouteGuidanceUpdates");
  return Forward(Need::kAny, kNotSupported, [&](DaxIAP2ProtocolDevice& d) -> VelmoraError {
    // The flag covers route guidance as a whole, not the single identifiers. A second start for
    // other components sets the same flag again.
    return m_subsystems.SetFlag(kFlagRouteGuidanceUpdates,
                                d.StartRouteGuidanceUpdates(count, identifiers, flag, value));
  });
}

// The text comes with a length and need not be terminated as far as this test goes: null is
// accepted with size 0 and refused otherwise.
VelmoraError DaxIAPDevice::BluetoothPairingStatus(uint16_t component, uint8_t status, size_t size, const char* text) {
  if (!StatusMeets(Need::kOpen)) return DAXERR_NOT_CONNECTED;
  if (!text && size) return BadArgument("BluetoothPairingStatus");
  return Forward(Need::kAny, kNotSupported, [&](DaxIAP2ProtocolDevice& d) -> VelmoraError {
    return d.BluetoothPairingStatus(component, status, size, text);
  });
}

// The caller must provide sent even for an empty block, since the number of bytes sent is reported
// there. Null bytes are accepted with size 0 only.
VelmoraError DaxIAPDevice::SendNEAPData(int32_t session, const uint8_t* bytes, size_t size, int64_t* sent) {
  if (!StatusMeets(Need::kOpen)) return DAXERR_NOT_CONNECTED;
  if ((!bytes && size) || !sent) return BadArgument("SendNEAPData");
  return Forward(Need::kAny, kNotSupported,
                 [&](DaxIAP2ProtocolDevice& d) -> VelmoraError { return d.SendNEAPData(session, bytes, size, sent); });
}

// Follows the rules of SendNEAPData for the other direction: received is required, and the buffer
// may be null only with size 0. The return value tells success, *received the amount.
VelmoraError DaxIAPDevice::RecvNEAPData(int32_t session, uint8_t* buffer, size_t size, uint64_t* received) {
  if (!StatusMeets(Need::kOpen)) return DAXERR_NOT_CONNECTED;
  if ((!buffer && size) || !received) return BadArgument("RecvNEAPData");
  return Forward(Need::kAny, kNotSupported, [&](DaxIAP2ProtocolDevice& d) -> VelmoraError {
    return d.RecvNEAPData(session, buffer, size, received);
  });
}

// ----------------------------------------------------------- feature triggers

VelmoraError DaxIAPDevice::FireCallbacks(DaxIAPOpenParameters& params) {
  // Asks the protocol device to trigger the callbacks of the features that were requested at open
  // and have a registered callback. It makes no status test. The lock is held shared throughout,
  // so the two pointers copied here stay valid for all triggers.
  UpgradableLock::SharedGuard shared(&m_components.lock);
  DaxIAP1ProtocolDevice* iap1 = m_components.iap1;
  DaxIAP2ProtocolDevice* iap2 = m_components.iap2;
  // Features only the iAP2 device reports: 162 on an iAP1 device, 30 on none.
  VelmoraError iap2_only = iap1 ? DAXERR_NOT_SUPPORTED : DAXERR_NOT_CONNECTED;
  // One row per feature: the tag for the log, whether the trigger is due, and the iAP2 member
  // function that performs it. A new feature that only iAP2 reports needs just another row.
  struct Trigger {
    const char* tag;
    bool wanted;
    VelmoraError (DaxIAP2ProtocolDevice::*on_iap2)();
  } const triggers[] = {
      {"LOC", params.location_info && m_locinfo.HasCallback(), &DaxIAP2ProtocolDevice::TriggerLocCallback},
      {"VEH", params.vehicle_status && m_vehicle.HasCallback(), &DaxIAP2ProtocolDevice::TriggerVehicleStatusCallback},
      {"OBP", params.oob_bt_pairing && m_oobbtpairing.HasCallback(),
       &DaxIAP2ProtocolDevice::TriggerOOBBTPairingCallback},
      {"BTP", params.bluetooth_pairing && m_bluetoothpairing.HasCallback(),
       &DaxIAP2ProtocolDevice::TriggerBluetoothPairingCallback},
  };
  VelmoraError result = DAX_OK;
  for (const Trigger& t : triggers) {
    // A feature that was not requested, or has no callback, is left out without counting as a
    // failure.
    if (!t.wanted) continue;
    VelmoraError err;
    // Location is the one feature with a trigger on iAP1 too, so its row is recognised by the
    // function pointer and redirected. The other rows have no iAP1 counterpart and end as
    // iap2_only when that device is connected.
    if (t.on_iap2 == &DaxIAP2ProtocolDevice::TriggerLocCallback && iap1)
      err = iap1->TriggerLocCallback();
    else
      err = iap2 ? (iap2->*t.on_iap2)() : iap2_only;
    if (err) {
      DAXLOG(s_deviceOperationsLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->FireCallbacks: trigger %s callback returned: %e",
             static_cast<void*>(this), t.tag, err);
      // A failure does not stop the loop, so one feature cannot keep the later ones from being
      // triggered. The return value only says that something failed; the codes are in the log. On
      // an iAP1 device with location and vehicle status wanted, LOC is triggered, VEH is logged
      // with DAXERR_NOT_SUPPORTED, and the result is 1.
      result = 1;
    }
  }
  return result;
}
