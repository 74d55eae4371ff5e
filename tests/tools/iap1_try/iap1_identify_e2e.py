"""iap1_try and the fake Apple device as processes: the engine identifies
and authenticates the accessory to the fake's iAP1 device over Wi-Fi and
USB with the real authentication component; checked against the fake's
recording and its certificate and signature events (python3-cryptography
parses the certificate and verifies the signature on the fake's side); a
synchronous send that waits leaves abort and quit open, and quit's Delete
switches the device's notifications off on the live link.

Usage: iap1_identify_e2e.py <iap1_try>   (HEADUNIT_SOURCE_DIR names the source tree)"""

import datetime
import hashlib
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from fake_apple import FakeAppleDevice  # noqa: E402
from e2e_checks import check, finish  # noqa: E402
from headunit_e2e import poll, scaled  # noqa: E402
from iap1_try_process import Iap1TryProcess  # noqa: E402

TRY = sys.argv[1]
SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
EXAMPLE = os.path.join(SOURCE, "tools", "fake_apple_device", "examples", "iap1_device.json")
WORK = tempfile.mkdtemp(prefix="iap1_identify_e2e_")


def make_certificate(name, size=None):
    """A throwaway 1024-bit key and its self-signed certificate (DER); with
    size, subject alternative names pad it to exactly size bytes."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import NameOID
    key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "accessory")])
    now = datetime.datetime(2026, 1, 1)

    def build(pad):
        builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
                   .serial_number(0x1A2B).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=3650)))
        if pad:
            names = [x509.DNSName("p%03d.example" % i + "x" * 40) for i in range(pad // 60)]
            names.append(x509.DNSName("last" + "y" * (pad % 60)))
            builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
        return builder.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)

    der = build(0)
    if size:
        # The signature's length is fixed: the padding's bytes move the
        # size one for one, give or take the length fields that grow.
        pad = size - len(der)
        for _ in range(50):
            der = build(pad)
            if len(der) == size:
                break
            pad += size - len(der)
        check(len(der) == size, "certificate padded to %d bytes: %d" % (size, len(der)))
    cert = os.path.join(WORK, name + ".der")
    keyfile = os.path.join(WORK, name + ".pem")
    with open(cert, "wb") as f:
        f.write(der)
    with open(keyfile, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                  serialization.NoEncryption()))
    return cert, keyfile


def device_file(name, **changes):
    with open(EXAMPLE) as f:
        spec = json.load(f)
    spec.update(changes)
    path = os.path.join(WORK, name + ".json")
    with open(path, "w") as f:
        json.dump(spec, f)
    return path


class Try(Iap1TryProcess):
    def __init__(self, fake, transport, auth_url, *options):
        super().__init__(TRY, fake, transport, check, "--auth-url", auth_url, *options)


def fake_for(transport, device, *options):
    extra = ["--wifi-port", "49710"] if transport == "wifi" else []
    return FakeAppleDevice(SOURCE, transport, "--profile", "iap1-ack", "--iap1-device", device, *(extra + list(options)))


def sent_by_accessory(fake, lingo=0):
    """(command, payload hex) of every packet of lingo the fake received."""
    out = []
    for entry in fake.recording():
        if entry.get("dir") == "recv":
            for item in entry.get("decoded", []):
                if item.get("codec") == "iap1" and item["lingo"] == lingo:
                    out.append((item["command"], item["payload"]))
    return out


def sent_by_device(fake, command):
    out = []
    for entry in fake.recording():
        if entry.get("dir") == "send":
            for item in entry.get("decoded", []):
                if item.get("codec") == "iap1" and item["lingo"] == 0 and item["command"] == command:
                    out.append((entry["t"], item["payload"]))
    return out


def auth_url(cert, key, extra=""):
    return "appleauth://chip?cert=%s&key=%s%s" % (cert, key, extra)


def wifi_idps(cert, key):
    """IDPS with the example device, the commands by name, Delete's notifications off."""
    fake = fake_for("wifi", EXAMPLE)
    tool = Try(fake, "wifi", auth_url(cert, key))
    try:
        line = tool.run("identify", "identification:")
        check(line == "identification: 0 (ok), IDPS, maximum payload 506, software 7.1.2, provisional authentication",
              "wifi: identified: %r" % line)
        certificate = fake.wait_event("iap1_certificate")
        with open(cert, "rb") as f:
            data = f.read()
        check(certificate["bytes"] == len(data) and certificate["sha256"] == hashlib.sha256(data).hexdigest(),
              "wifi: the fake received the certificate file: %r" % certificate)
        sections = [498] * (len(data) // 498) + ([len(data) % 498] if len(data) % 498 else [])
        check(certificate["section_bytes"] == sections and certificate["last_index"] == len(sections) - 1,
              "wifi: sections of 498 bytes at a maximum payload of 506: %r" % certificate)
        check(certificate.get("subject") == "CN=accessory", "wifi: cryptography parsed it: %r" % certificate)
        signature = fake.wait_event("iap1_signature")
        check(signature["verified"] is True and signature["bytes"] == 128, "wifi: signature verified: %r" % signature)
        commands = [c for c, _ in sent_by_accessory(fake)]
        head = commands[:8]
        check(head == [0x38, 0x11, 0x4B, 0x4B, 0x4B, 0x39, 0x3B, 0x09] or
              head == [0x38, 0x11, 0x4B, 0x4B, 0x4B, 0x39, 0x3B, 0x15],
              "wifi: StartIDPS, 0x11, options of 0, 3, 4 (10 removed off USB), tokens, EndIDPS: %r" % head)
        options = [p for c, p in sent_by_accessory(fake) if c == 0x4B]
        check(options == ["00", "03", "04"], "wifi: lingo 10 never asked for: %r" % options)
        check([p for c, p in sent_by_accessory(fake) if c == 0x3B] == ["00"], "wifi: EndIDPS(0)")
        check([p for c, p in sent_by_accessory(fake) if c == 0x0F] == ["03"], "wifi: the version of lingo 3 only")
        check(len(sent_by_device(fake, 0x14)) == 1, "wifi: one GetAccessoryAuthenticationInfo")

        line = tool.run("call RequestIpodName", "result ")
        check(line == 'result 0 (ok): "Desk iPod"', "wifi: name: %r" % line)
        line = tool.run("call SetRemoteEventNotification 0x50010", "result ")
        check(line == "result 0 (ok)", "wifi: remote events: %r" % line)
        masks = [p for c, p in sent_by_accessory(fake, 3) if c == 0x08]
        check(masks == ["00050010", "00010010"], "wifi: 0x40000 refused, sent again without it: %r" % masks)
        line = tool.run("call GetDBiTunesInfo", "result ")
        check(line is not None and line.startswith("result 0 (ok): type0 0x102030405060708, type1 1 2 3 4 5 600, "
                                                   "type2 20, type3 0"), "wifi: database information: %r" % line)
        line = tool.run("call GetArtworkTimes 1 0 1 0 1", "result ")
        check(line == "result 11 (invalid argument)", "wifi: artwork times with selector 1: %r" % line)
    finally:
        tool.stop()
        fake.stop()


# The notification-offs of the engine's Delete once authenticated:
# SetEventNotification with the device's mask of 4, then play-status and
# remote-event notifications off.
NOTIFICATIONS_OFF = [(0, 0x49, "0000000000000004"), (4, 0x26, "00000000"), (3, 0x08, "00000000")]


def notification_offs(fake, since):
    """(lingo, command, payload) of the notification commands the fake
    received from recording entry since on."""
    out = []
    for entry in fake.recording()[since:]:
        if entry.get("dir") == "recv":
            for item in entry.get("decoded", []):
                key = (item.get("lingo"), item.get("command"))
                if item.get("codec") == "iap1" and key in [(l, c) for l, c, _ in NOTIFICATIONS_OFF]:
                    out.append((item["lingo"], item["command"], item["payload"].upper()))
    return out


def wifi_waiting_send_abort_and_quit(cert, key):
    """A synchronous send the device never answers leaves the input open:
    abort withdraws it on the wire (19), and quit while another waits
    deletes the engine on the live link, whose three notification-offs
    reach the device before the transport goes; the waiting send ends with
    14 and iap1_try ends."""
    fake = fake_for("wifi", device_file("withheld_name", withhold=["0:0x07"]))
    tool = Try(fake, "wifi", auth_url(cert, key))
    try:
        line = tool.run("identify", "identification:")
        check(line is not None and line.startswith("identification: 0 (ok)"), "quit: identified: %r" % line)
        tool.type("send 0 0x07 0x08 - 0")  # RequestiPodName, withheld: waits for ever without its abort
        held = fake.wait_event("iap1_withheld")
        line = tool.run("abort 0 0x07 %d" % held["tid"], "result ")
        check(line == "result 0 (ok)", "abort taken while the send waits: %r" % line)
        check(fake.wait_event("iap1_cancel")["tid"] == held["tid"], "the CancelCommand names the waiting send")
        check(tool.wait_for("result ") == "result 19 (withdrawn)", "the send ends withdrawn")

        tool.type("send 0 0x07 0x08 - 0")
        fake.wait_event("iap1_withheld")
        before = len(fake.recording())
        tool.type("quit")
        line = tool.wait_for("result ")
        check(line == "result 14 (cancelled)", "quit ends the waiting send with 14: %r" % line)
        check(tool.wait_for("bye") is not None, "iap1_try ends")
        check(tool.process.wait(timeout=scaled(20)) == 0, "iap1_try exits with 0")
        errors = [l for l in tool.seen if l.startswith("OnDeviceError(")]
        check(errors == [], "the transport's end at quit is no device error: %r" % errors)
        check(poll(lambda: len(notification_offs(fake, before)) >= len(NOTIFICATIONS_OFF)),
              "the fake recorded the notification-offs")
        check(notification_offs(fake, before) == NOTIFICATIONS_OFF,
              "Delete's notification-offs reached the device in order: %r" % notification_offs(fake, before))
    finally:
        tool.stop()
        fake.stop()


def wifi_end_of_input_runs_the_commands_out(cert, key):
    """Commands piped in, then the end of the input: each waiting command
    still runs, in order, before iap1_try ends."""
    fake = fake_for("wifi", EXAMPLE)
    tool = Try(fake, "wifi", auth_url(cert, key))
    try:
        for _ in range(2):
            tool.type("send 0 0x07 0x08 -")  # RequestiPodName
        tool.process.stdin.close()
        results = [tool.wait_for("result ") for _ in range(2)]
        check(all(r is not None and r.startswith("result 0 (ok): recv General::ReturniPodName") for r in results),
              "end of input: both sends answered: %r" % results)
        check(tool.wait_for("bye") is not None, "end of input: iap1_try ends")
        check(tool.process.wait(timeout=scaled(20)) == 0, "end of input: exit 0")
    finally:
        tool.stop()
        fake.stop()


def wifi_non_idps(cert, key):
    device = device_file("non_idps", idps=False)
    fake = fake_for("wifi", device)
    tool = Try(fake, "wifi", auth_url(cert, key))
    try:
        line = tool.run("identify", "identification:")
        check(line is not None and line.startswith("identification: 0 (ok), without IDPS"),
              "non-IDPS: identified: %r" % line)
        identify = [p for c, p in sent_by_accessory(fake) if c == 0x13]
        check(identify[:2] == ["000000010000000000000000", "000004190000000200000200"],
              "non-IDPS: general lingo, then lingoes 0, 3, 4 and 10: %r" % identify)
        check(fake.wait_event("iap1_signature")["verified"] is True, "non-IDPS: signature verified")
        answers = [fake.wait_event("iap1_accessory_info") for _ in range(8)]
        check(all(a["ok"] for a in answers), "non-IDPS: GetAccessoryInfo answered: %r" % answers)
        names = {a["type"]: a["value"] for a in answers}
        check(names.get(1) == "Velmora Head Unit" and names.get(9) == "fff9", "non-IDPS: name and payload: %r" % names)
    finally:
        tool.stop()
        fake.stop()


def wifi_strict_and_partial():
    # A certificate past the component's first room, read whole with partial=1.
    cert, key = make_certificate("large", 1500)
    fake = fake_for("wifi", EXAMPLE)
    tool = Try(fake, "wifi", auth_url(cert, key, "&partial=1"))
    try:
        line = tool.run("identify", "identification:")
        check(line is not None and line.startswith("identification: 0 (ok)"), "partial: identified: %r" % line)
        certificate = fake.wait_event("iap1_certificate")
        with open(cert, "rb") as f:
            data = f.read()
        check(certificate["section_bytes"] == [498, 498, 498, 6] and certificate["last_index"] == 3,
              "partial: 498/498/498/6, last index 3: %r" % certificate)
        check(certificate["sha256"] == hashlib.sha256(data).hexdigest() and certificate.get("subject") == "CN=accessory",
              "partial: equal to the file, parsed: %r" % certificate)
        check(fake.wait_event("iap1_signature")["verified"] is True, "partial: signature verified")
    finally:
        tool.stop()
        fake.stop()
    # Refused AccessoryCapsToken: the strict client sees the record.
    small_cert, small_key = make_certificate("small")
    fake = fake_for("wifi", device_file("refusing", tokens={"0x01": 3}))
    tool = Try(fake, "wifi", auth_url(small_cert, small_key))
    try:
        line = tool.run("identify", "identification:")
        check(line == "identification: 18 (tokens refused)", "refused: without client 18: %r" % line)
        line = tool.run("identify --strict", "OnIAP1Rejected")
        check(line == "OnIAP1Rejected [00,00,01,03" + ",00" * 16 + "] -> retry", "refused: record: %r" % line)
        line = tool.run("", "identification:")
        check(line == "identification: 17 (refused)", "refused: the client's answer: %r" % line)
    finally:
        tool.stop()
        fake.stop()


def usb_products(cert, key):
    # 0x120A needs full authentication; the accessory ignores the first
    # request of 0x1263, which needs only the certificate (the device goes on
    # to the signature all the same).
    for product, expect in (("120a", "full authentication"), ("1263", "provisional authentication")):
        fake = fake_for("usb", EXAMPLE, "--product-id", product)
        tool = Try(fake, "usb", auth_url(cert, key))
        try:
            line = tool.run("identify", "identification:")
            check(line is not None and line.startswith("identification: 0 (ok), IDPS") and line.endswith(expect),
                  "usb %s: identified: %r" % (product, line))
            options = [p for c, p in sent_by_accessory(fake) if c == 0x4B]
            check(options == ["00", "03", "04", "0A"], "usb %s: lingo 10 asked on USB: %r" % (product, options))
            asks = sent_by_device(fake, 0x14)
            sections = [e["t"] for e in fake.recording() if e.get("dir") == "recv"
                        for i in e.get("decoded", []) if i.get("codec") == "iap1" and i["command"] == 0x15
                        and i["lingo"] == 0]
            if product == "1263":
                check(len(asks) == 2 and sections and sections[0] > asks[1][0],
                      "usb 1263: no answer to the first request, the certificate on the second: asked at %r, "
                      "sections from %r" % ([t for t, _ in asks], sections[:1]))
                check(fake.wait_event("iap1_signature")["verified"] is True, "usb 1263: signature verified")
            else:
                check(fake.wait_event("iap1_signature")["verified"] is True, "usb 120a: verified before 0 came")
        finally:
            tool.stop()
            fake.stop()


def openssl_certificate():
    """A throwaway pair as docs/media-engine.md makes it (about 520 bytes)."""
    cert, key = os.path.join(WORK, "openssl.der"), os.path.join(WORK, "openssl.pem")
    status = os.system("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=accessory -days 30 -keyout %s "
                       "-outform DER -out %s 2>/dev/null" % (key, cert))
    check(status == 0, "openssl made a key and certificate")
    return cert, key


def main():
    try:
        cert, key = openssl_certificate()
        wifi_idps(cert, key)
        wifi_waiting_send_abort_and_quit(cert, key)
        wifi_end_of_input_runs_the_commands_out(cert, key)
        wifi_non_idps(cert, key)
        wifi_strict_and_partial()
        usb_products(cert, key)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
