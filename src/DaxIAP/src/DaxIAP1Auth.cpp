// The accessory's side of the device's authentication: the certificate in
// sections, the challenge signed on its own thread, the outcome, and the
// wait that lets identification end only after one.

#include <string.h>

#include "DaxIAP1.h"
#include "DaxIAP1Responses.h"
#include "DaxInterfaces.h"

namespace {

// Answers the device's authentication requests and turns their result into a bit set,
// m_auth_flags, on which identification waits. A certificate request is handled in line: the
// certificate is read from the authentication component, cut into sections and sent one at a time,
// each waiting for its acknowledgement. A signature request only stores the challenge and starts a
// thread, which signs it and posts the answer. The device's final status joins that thread before
// it sets the full flag or reports the failure. WaitAuthenticationComplete sleeps until a deciding
// bit appears and maps the bits to one result. Switching notifications off reads the same bits,
// since it is done only after an authentication has succeeded.
const DaxLogEx::Description kIAP1AuthLogDescription = {"Velmora/iAP/iAP1/protocol", "DaxIAP1", 0};
const DaxLogEx::Logger s_iap1_auth_log(kIAP1AuthLogDescription);

/// Room the authentication component gets for the certificate.
constexpr uint32_t kIAP1AuthCertificateRoom = 1280;
// Both the room given to the signer and the number of bytes posted after a successful signature.
constexpr uint32_t kIAP1AuthSignatureSize = 128;
// Applies to each section's Send on its own, not to the certificate as a whole.
constexpr uint32_t kIAP1AuthSectionTimeoutMs = 10000;
// Upper bound for a certificate packet, header included, even when the link would allow a larger
// payload.
constexpr uint32_t kIAP1AuthDefaultPayload = 506;
/// Section indexes are one byte on the wire.
constexpr uint32_t kIAP1AuthMaxSections = 256;
// The component's code for a chip it cannot reach. GetCertificate turns it into
// kIAP1AuthUnavailable, while the signing thread compares with it directly.
constexpr VelmoraError kIAP1AuthNotAccessible = 55;
constexpr VelmoraError kIAP1AuthUnavailable = 146;
constexpr VelmoraError kIAP1AuthFailed = 121;
constexpr VelmoraError kIAP1AuthStunned = 164;
constexpr VelmoraError kIAP1AuthTooLong = 34;

}  // namespace

// Bits are only added here, so an outcome once set stays visible to waiters that arrive later. The
// broadcast wakes all of them because each may wait on a different mask. Without a usable mutex
// the call does nothing.
void DaxIAP1::SetAuthFlags(uint32_t flags) {
  if (m_auth_mutex_status != 0) return;
  pthread_mutex_lock(&m_auth_mutex);
  m_auth_flags |= flags;
  m_auth_condition.Broadcast();
  pthread_mutex_unlock(&m_auth_mutex);
}

// Blocks without a time limit until a bit of the mask is set, then returns the whole flag word, so
// the caller also sees bits it did not wait for. If the mutex could not be made it reports a
// cancellation instead of blocking.
uint32_t DaxIAP1::WaitAuthFlags(uint32_t mask) {
  if (m_auth_mutex_status != 0) return kIAP1AuthCanceled;
  pthread_mutex_lock(&m_auth_mutex);
  while (!(m_auth_flags & mask)) m_auth_condition.Wait(&m_auth_mutex);
  uint32_t flags = m_auth_flags;
  pthread_mutex_unlock(&m_auth_mutex);
  return flags;
}

VelmoraError DaxIAP1::WaitAuthenticationComplete() {
  bool full = m_full_authentication_required != 0;
  DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->WaitAuthenticationComplete()", static_cast<void*>(this));
  DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->WaitAuthenticationComplete: wait for finishing auth = %d",
         static_cast<void*>(this), full ? 1 : 0);
  // kIAP1AuthDeviceAccessFailed is not in the mask: it does not end the wait, it only explains an
  // ending that another bit caused. The provisional bit counts only when full authentication is
  // not required; otherwise it would wake the wait too early.
  uint32_t mask = kIAP1AuthFull | kIAP1AuthInterrupted | kIAP1AuthCanceled | (full ? 0u : static_cast<uint32_t>(kIAP1AuthProvisional));
  uint32_t flags = WaitAuthFlags(mask);
  // An interruption by the link's failure is no verdict of the device: the
  // wait ends as the connection did (30), or with 164 for a stunned device,
  // which the device core connects again. The link's error is set before
  // any request waiting on it (a certificate section) is released.
  VelmoraError link = (flags & kIAP1AuthInterrupted) ? m_link.LinkError() : DAX_OK;
  // The first row that holds wins, so the order is the priority. Cancellation beats success, and
  // success beats any failure flagged along the way. With interrupted and device access failed
  // both set the result is 146, even if the link has an error too; with interrupted alone and no
  // link error the last row gives 121.
  struct Outcome {
    bool when;
    VelmoraError result;
    const char* text;
  } outcomes[] = {
      {(flags & kIAP1AuthCanceled) != 0, DAXERR_CANCELLED, "authentication was canceled"},
      {(flags & kIAP1AuthFull) != 0, DAX_OK, "full authentication succeeded"},
      {(flags & kIAP1AuthProvisional) && !full, DAX_OK, "provisional authentication succeeded"},
      {(flags & kIAP1AuthDeviceAccessFailed) != 0, kIAP1AuthUnavailable, "authentication device access failed"},
      {link == kIAP1AuthStunned, kIAP1AuthStunned, "authentication ended: the device is stunned"},
      {link != DAX_OK, DAXERR_NOT_CONNECTED, "authentication ended: the link is lost"},
      {true, kIAP1AuthFailed, "authentication failed"},
  };
  for (const Outcome& o : outcomes) {
    if (!o.when) continue;
    DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->WaitAuthenticationComplete: %s", static_cast<void*>(this),
           o.text);
    return o.result;
  }
  return kIAP1AuthFailed;
}

VelmoraError DaxIAP1::OnGetAccessoryAuthenticationInfo(DaxIAP1Cmd* command) {
  DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->OnGetAccessoryAuthenticationInfo()", static_cast<void*>(this));
  // For these two product ids the first request is dropped with DAX_OK and nothing is sent. The
  // flag remembers this, so the next request passes the test and gets the certificate.
  if ((m_usb_product_id == 0x1261 || m_usb_product_id == 0x1263) && !(AuthFlags() & kIAP1AuthFirstInfoIgnored)) {
    DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->OnGetAccessoryAuthenticationInfo: ignoring first auth info request for iPod nano4g and classic",
           static_cast<void*>(this));
    SetAuthFlags(kIAP1AuthFirstInfoIgnored);
    return DAX_OK;
  }
  DaxArray<uint8_t> certificate(1);
  VelmoraError err = GetCertificate(&certificate);
  // The identification that waits learns that the chip was out of reach,
  // as after a signature the chip could not make.
  if (err == kIAP1AuthUnavailable) SetAuthFlags(kIAP1AuthDeviceAccessFailed);
  if (err) {
    DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnGetAccessoryAuthenticationInfo: failed to get certificate (%e) => interrupt the authentication",
           static_cast<void*>(this), err);
    // The access failure flag must be set before this call. WaitAuthenticationComplete takes one
    // copy of the flags when it wakes, and a bit added afterwards would leave it reporting 121
    // instead of 146.
    InterruptAuthentication();
    return err;
  }
  err = SendCertificate(command->transaction_id, certificate);
  if (err) {
    DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnGetAccessoryAuthenticationInfo: failed to send certificate (%e) => interrupt the authentication",
           static_cast<void*>(this), err);
    InterruptAuthentication();
    return err;
  }
  // Reached only when every section was acknowledged. If full authentication is required no flag
  // is set here, and the wait goes on until the device sends its status.
  if (!m_full_authentication_required) {
    DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->OnGetAccessoryAuthenticationInfo: provisional authentication effective", static_cast<void*>(this));
    SetAuthFlags(kIAP1AuthProvisional);
  }
  return DAX_OK;
}

// Leaves the array exactly as long as the certificate on success. On an error the contents are not
// to be used. An unreachable chip and a missing component both come back as 146, which the caller
// turns into the access failure flag.
VelmoraError DaxIAP1::GetCertificate(DaxArray<uint8_t>* certificate) {
  IDaxAppleAuth* auth = m_components ? m_components->auth : nullptr;
  if (certificate->resize(kIAP1AuthCertificateRoom)) {
    DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetCertificate: error allocating certificate memory: %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  if (!auth) {
    DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetCertificate: no authentication component: %e",
           static_cast<void*>(this), kIAP1AuthUnavailable);
    return kIAP1AuthUnavailable;
  }
  uint32_t size = 0;
  VelmoraError err = auth->ReadCertificate(certificate->data(), kIAP1AuthCertificateRoom, &size);
  // The reported size may exceed the room offered. For 1500 bytes against 1280 the array grows to
  // 1500 and a second read must report 1500 again; any other count gives 34.
  if (!err && size > kIAP1AuthCertificateRoom) {
    // The component had room for the first bytes only: read the whole
    // certificate again into room of its size, and send nothing it did
    // not write.
    if (certificate->resize(size)) {
      DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetCertificate: error storing certificate: %e",
             static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
    uint32_t again = 0;
    err = auth->ReadCertificate(certificate->data(), size, &again);
    if (!err && again != size) {
      DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->GetCertificate: certificate of %u bytes read again as %u bytes: %e", static_cast<void*>(this),
             size, again, kIAP1AuthTooLong);
      return kIAP1AuthTooLong;
    }
  }
  if (err == kIAP1AuthNotAccessible) {
    DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetCertificate: error accessing certificate: %e -> %e",
           static_cast<void*>(this), err, kIAP1AuthUnavailable);
    return kIAP1AuthUnavailable;
  }
  if (err) {
    DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetCertificate: error getting certificate: %e",
           static_cast<void*>(this), err);
    return err;
  }
  // SendCertificate goes by the array's length, so the unused rest of the room must be cut off or
  // it would be sent as certificate data.
  certificate->resize(size);
  if (size == 0) {
    DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetCertificate: retrieved certificate is empty: %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

// Sends the sections in order and stops at the first that fails or is refused. All of them carry
// the transaction id of the device's request.
VelmoraError DaxIAP1::SendCertificate(int32_t transaction_id, const DaxArray<uint8_t>& certificate) {
  uint32_t max = MaxOutgoingPayload();
  bool ids = m_link.TransactionIdsOn();
  uint32_t header = ids ? 8 : 6;
  // The smaller of the link's payload and 506, less the header. With transaction ids, a maximum of
  // 1000 gives 506 - 8 = 498 bytes; without them, 128 gives 122. A maximum no larger than the
  // header gives 0, which is rejected before it can be a divisor.
  uint32_t section = max > kIAP1AuthDefaultPayload ? kIAP1AuthDefaultPayload - header : (max > header ? max - header : 0);
  if (section == 0) {
    DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendCertificate: invalid packet size detected: %e",
           static_cast<void*>(this), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  uint32_t size = certificate.length();
  if (size == 0) {
    DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendCertificate: invalid certificate size: %e",
           static_cast<void*>(this), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // Rounds up: 1280 bytes in sections of 498 need (1280 + 497) / 498 = 3, carrying 498, 498 and
  // 284 bytes.
  uint32_t sections = (size + section - 1) / section;
  if (sections > kIAP1AuthMaxSections) {
    DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendCertificate: invalid number of sections: %e",
           static_cast<void*>(this), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  for (uint32_t i = 0; i < sections; ++i) {
    uint32_t at = i * section;
    uint32_t part = size - at < section ? size - at : section;
    DaxArray<uint8_t> payload(1);
    // The last two bytes are the section's index and the index of the last section, so three
    // sections go out as 0/2, 1/2 and 2/2. The limit of 256 sections keeps both within a byte.
    uint8_t head[4] = {0x02, 0x00, static_cast<uint8_t>(i), static_cast<uint8_t>(sections - 1)};
    if (payload.append(head, 4) || payload.append(certificate.data() + at, part)) {
      DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendCertificate: error allocating payload memory: %e",
             static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
    DaxIAP1Cmd* cmd = new (std::nothrow) DaxIAP1Cmd();
    if (!cmd) {
      DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendCertificate: error allocating DaxIAP1Cmd: %e",
             static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
    // This reference belongs to the loop body, and every way out below must release it once.
    cmd->AddRef();
    VelmoraError err = cmd->Create(kIAP1LingoGeneral, 0x15, 0x16, transaction_id, payload.data(), payload.length());
    if (err) {
      DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->SendCertificate: error creating RetAccessoryAuthenticationInfo command: %e",
             static_cast<void*>(this), err);
      cmd->Release();
      return err;
    }
    // After a successful Send the same object holds the device's reply, which is why its lingo,
    // command and payload are examined next.
    err = m_link.Send(cmd, kIAP1AuthSectionTimeoutMs, 1, 2);
    if (err) {
      DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendCertificate: m_link.Send() returned %e",
             static_cast<void*>(this), err);
      cmd->Release();
      return err;
    }
    uint32_t status = 0;
    uint32_t length = cmd->payload.length();
    // Two replies are accepted: a general acknowledgement naming command 0x15 with a two-byte
    // payload, or command 0x16 with a single status byte. Status 0 in either one lets the next
    // section go; any other reply ends the transfer as unexpected.
    if (GetAckedCommand(cmd, &status) == 0x15 && cmd->lingo == kIAP1LingoGeneral && length == 2) {
      if (status != 0) {
        print_ack_error(this, "SendCertificate", status);
        err = DAXERR_INVALID_REQUEST;
      }
    } else if (cmd->lingo == kIAP1LingoGeneral && cmd->command == 0x16 && length == 1) {
      if (cmd->payload[0] != 0) {
        DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->SendCertificate: AckAccessoryAuthenticationInfo returned error %d: %e", static_cast<void*>(this),
               cmd->payload[0], DAXERR_INVALID_REQUEST);
        err = DAXERR_INVALID_REQUEST;
      }
    } else {
      DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->SendCertificate: unknown response for RetAccessoryAuthenticationInfo received from device: %e",
             static_cast<void*>(this), DAXERR_UNEXPECTED);
      err = DAXERR_UNEXPECTED;
    }
    cmd->Release();
    if (err) return err;
  }
  return DAX_OK;
}

// Returns as soon as the thread is started, so a slow signature does not hold up the caller. A
// DAX_OK says nothing about the signature itself.
VelmoraError DaxIAP1::OnGetAccessoryAuthenticationSignature(DaxIAP1Cmd* command) {
  DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->OnGetAccessoryAuthenticationSignature()",
         static_cast<void*>(this));
  // Two bytes are the least that leaves something to sign once the thread drops the trailing one,
  // and it keeps the thread's length - 1 from wrapping.
  if (command->payload.length() < 2) {
    DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnGetAccessoryAuthenticationSignature: invalid payload size!",
           static_cast<void*>(this));
    return DAXERR_INVALID_ARG;
  }
  if (m_challenge_mutex_status != 0) return DAXERR_NOT_AVAILABLE;
  // Held while waiting for the old thread and starting the new one, so that JoinChallengeThread
  // cannot interfere. The thread must not take this mutex itself, or waiting for it here would
  // deadlock.
  pthread_mutex_lock(&m_challenge_mutex);
  // A challenge still being signed is answered first.
  if (m_challenge_thread.running()) m_challenge_thread.wait_thread();
  m_challenge_tid = command->transaction_id;
  // Takes the bytes over from the command, whose payload is given up. The thread reads m_challenge
  // and m_challenge_tid without a lock, so both may change only while no thread runs.
  m_challenge.swap(command->payload);
  VelmoraError err =
      m_challenge_thread.init(&DaxIAP1::ThreadAuthenticationChallengeEntry, this, "DaxIAP1_auth_challenge", 0);
  pthread_mutex_unlock(&m_challenge_mutex);
  if (err) {
    DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->BackgroundAuth.Start(): creating thread failed!",
           static_cast<void*>(this));
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

int32_t DaxIAP1::ThreadAuthenticationChallengeEntry(void* self) {
  static_cast<DaxIAP1*>(self)->ThreadAuthenticationChallenge();
  return 0;
}

// Runs on the challenge thread and works on the members its starter filled in. A payload of 21
// bytes has its first 20 signed. A missing component is treated like an unreachable chip.
void DaxIAP1::ThreadAuthenticationChallenge() {
  uint8_t signature[kIAP1AuthSignatureSize];
  uint32_t length = 0;
  IDaxAppleAuth* auth = m_components ? m_components->auth : nullptr;
  uint32_t challenge = m_challenge.length() - 1;  // the trailing byte is not signed
  VelmoraError err = auth ? auth->SignChallenge(signature, kIAP1AuthSignatureSize, &length,
                                                challenge ? m_challenge.data() : nullptr, challenge)
                          : kIAP1AuthNotAccessible;
  m_challenge.clear();
  if (err) {
    DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->GetChallengeResponse: Failed to get challenge response: %e -> Responding with invalid signature",
           static_cast<void*>(this), err);
  }
  if (err == kIAP1AuthNotAccessible) {
    DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->ThreadAuthenticationChallenge: flagging authentication device access failure.",
           static_cast<void*>(this));
    SetAuthFlags(kIAP1AuthDeviceAccessFailed);
  }
  // Checked after signing, so a cancellation that came in the meantime still keeps the answer from
  // being posted.
  if (AuthFlags() & kIAP1AuthCanceled) {
    DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->ThreadAuthenticationChallenge: authentication challenge response canceled.",
           static_cast<void*>(this));
    return;
  }
  // A failed signing is still answered, with an empty signature under the challenge's transaction
  // id, so the device is not left without a reply.
  err = PostIAP1Command(kIAP1LingoGeneral, 0x18, m_challenge_tid, 2, signature, err ? 0 : kIAP1AuthSignatureSize);
  if (err)
    DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->ThreadAuthenticationChallenge: PostIAP1Command(RetAccessoryAuthenticationSignature) returned %e",
           static_cast<void*>(this), err);
}

void DaxIAP1::JoinChallengeThread() {
  if (m_challenge_mutex_status != 0) return;
  pthread_mutex_lock(&m_challenge_mutex);
  if (m_challenge_thread.running()) m_challenge_thread.wait_thread();
  pthread_mutex_unlock(&m_challenge_mutex);
}

// Joining first makes sure that an access failure found by the signing thread is already flagged
// when the outcome is published. Only a payload of exactly one zero byte means success; anything
// else goes to OnDeviceError as 121, while the handler itself still returns DAX_OK.
VelmoraError DaxIAP1::OnAckAccessoryAuthenticationStatus(DaxIAP1Cmd* command) {
  DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->OnAckAccessoryAuthenticationStatus()",
         static_cast<void*>(this));
  JoinChallengeThread();
  if (command->payload.length() == 1 && command->payload[0] == 0) {
    SetAuthFlags(kIAP1AuthFull);
    return DAX_OK;
  }
  DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnAckAccessoryAuthenticationStatus: reporting authentication failure!",
         static_cast<void*>(this));
  OnDeviceError(kIAP1AuthFailed);
  return DAX_OK;
}

// Tries each request even if an earlier one failed, and returns the first error. A lost connection
// is returned but not logged. Since the exchange comes first, a later call returns DAX_OK and
// sends nothing, even if this one failed.
VelmoraError DaxIAP1::NotificationsOff(int32_t timeout_ms) {
  // Once per identification: the close may have sent them before Delete.
  if (DaxInterlockedExchange(&m_notifications_off, 1) != 0) return DAX_OK;
  VelmoraError first = SetEventNotification(4, timeout_ms);
  if (first && first != DAXERR_NOT_CONNECTED)
    DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Delete: SetEventNotification returned %e",
           static_cast<void*>(this), first);
  // Play status notifications are left alone when the media engine is disabled.
  if (!m_media_engine_disabled) {
    VelmoraError err = SetPlayStatusChangeNotification(0, timeout_ms);
    if (err && err != DAXERR_NOT_CONNECTED)
      DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Delete: SetPlayStatusChangeNotification returned %e",
             static_cast<void*>(this), err);
    if (!first) first = err;
  }
  VelmoraError err = SetRemoteEventNotification(0, timeout_ms);
  if (err && err != DAXERR_NOT_CONNECTED)
    DAXLOG(s_iap1_auth_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Delete: SetRemoteEventNotification returned %e",
           static_cast<void*>(this), err);
  return first ? first : err;
}

// Before a provisional or full authentication it returns DAX_OK without using up the once-only
// mark, so a later call can still send. The flags are copied and the mutex released first, because
// holding it during the requests would block SetAuthFlags.
VelmoraError DaxIAP1::SwitchNotificationsOff(int32_t timeout_ms) {
  if (m_auth_mutex_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_auth_mutex);
  uint32_t flags = m_auth_flags;
  pthread_mutex_unlock(&m_auth_mutex);
  if (!(flags & (kIAP1AuthProvisional | kIAP1AuthFull))) return DAX_OK;
  return NotificationsOff(timeout_ms);
}
