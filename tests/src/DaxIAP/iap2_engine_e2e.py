"""The iAP2 protocol engine (iap2_probe --engine) against the fake Apple
device as a process over real transports, with the project's
authentication module and a certificate and key made for the run: the
start-up of docs/guides/iap2-link-and-engine.md (identification, authentication, the power-source
update), what the device reads of the identification, the outcomes of a
failed authentication, an inaccessible chip, rejections with and without
repair, the certificate's serial number, and a device that goes away in
the middle of the start-up.

Usage: iap2_engine_e2e.py <iap2_probe>   (HEADUNIT_SOURCE_DIR names the source tree.)"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from e2e_checks import check, finish  # noqa: E402
from fake_apple import FakeAppleDevice  # noqa: E402
from iap_host_process import IapHostProcess  # noqa: E402
from headunit_e2e import scaled  # noqa: E402

PROBE_TOOL = sys.argv[1]
SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
WIFI_PORT = "49710"
BT_SOCKET = "/tmp/iap2-engine-e2e.bt"
KEYS = tempfile.mkdtemp(prefix="iap2_engine_e2e_")
CERT = os.path.join(KEYS, "cert.der")
KEY = os.path.join(KEYS, "key.pem")
# A serial number short enough for the chip's 32 characters.
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=accessory", "-days", "1",
                "-set_serial", "0x0A1B2C", "-keyout", KEY, "-outform", "DER", "-out", CERT],
               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
AUTH_URL = "appleauth://chip?cert=%s&key=%s" % (CERT, KEY)


# An identification file as the metapool dump writes it (typed by hand),
# and what the device must read of it over Wi-Fi with control session 1.
IDENTIFICATION_FILE = os.path.join(KEYS, "identification.txt")
with open(IDENTIFICATION_FILE, "w") as f:
    f.write("""# every kind of parameter once
IAP_ACCESSORY_NAME[0] = "Test \\"Car\\""
IAP_MODEL_IDENTIFIER[0] = "TC-1"
IAP_MANUFACTURER[0] = "Maker"
IAP_SERIAL_NO[0] = "SN42"
IAP_IAP2_FIRMWARE_VERSION[0] = "1.2.3"
IAP_HARDWARE_VERSION[0] = 4
IAP_HARDWARE_VERSION[1] = 5
IAP_HARDWARE_VERSION[2] = 6
IAP_SEND_MSGS[1] = 0x5000
IAP_SEND_MSGS[2] = 0xAA01
IAP_SEND_MSGS[3] = 0xAE00
IAP_RECV_MSGS[1] = 0x5001
IAP_RECV_MSGS[2] = 0xAA00
IAP_RECV_MSGS[3] = 0xAE01
IAP_POWER_PROVIDING_CAP[0] = 2
IAP_EAP_APP_BUNDLE_ID[1] = "com.example.car"
IAP_EAP_MATCH_ACTION[1] = 1
IAP_BUNDLE_SEED_ID_PREFERENCE[0] = "TEAM42"
IAP_CURRENT_LANGUAGE[0] = "de"
IAP_SUPPORTED_LANGUAGES[0] = "de"
IAP_SUPPORTED_LANGUAGES[1] = "en"
IAP_TRANSPORT_TYPE[1] = 3
IAP_TRANSPORT_COMPONENT_NAME[1] = "wifi"
IAP_SUPPORTS_IAP2_CONNECTION[1] = 1
IAP_HID_COMPONENT_NAME[0] = "keys"
IAP_HID_COMPONENT_FUNCTION[0] = 3
IAP_HID_VENDOR_ID[0] = 1
IAP_HID_PRODUCT_ID[0] = 2
IAP_HID_REPORT_DESCRIPTOR[0] = <2 bytes> 05 01
IAP_LOC_COMPONENT_NAME[1] = "gps"
IAP_LOC_CAPABILITIES_BITMASK[1] = 5
IAP_VEHICLE_INFO_NAME[1] = "car"
IAP_VEHICLE_INFO_DISPLAYNAME[1] = "Car"
IAP_VEHICLE_INFO_ENGINE[1] = 2
IAP_VEHICLE_INFO_STATUS[1] = 5
IAP_VEHICLE_STATUS_NAME[1] = "state"
IAP_VEHICLE_STATUS_BITMASK[1] = 1
IAP_RGD_COMPONENT_NAME[1] = "nav"
IAP_RGD_MAX_CURRENT_ROAD_NAME_LENGTH[1] = 64
""")
IDENTIFICATION_READ = {
    "name": 'Test "Car"', "model_identifier": "TC-1", "manufacturer": "Maker", "serial_number": "SN42",
    "firmware_version": "1.2.3", "hardware_version": "4.5.6",
    "messages_sent": ["0x5000", "0xAE00"], "messages_received": ["0x5001", "0xAE01"],
    "power_providing_capability": 0, "maximum_current_drawn": 0,
    "external_accessory_protocols": [{"identifier": 1, "name": "com.example.car", "match_action": 1}],
    "app_match_team_id": "TEAM42", "current_language": "de", "supported_languages": ["de", "en"],
    "wireless_carplay_transports": [{"identifier": 1, "name": "wifi", "iap2": True}],
    "iap2_hid": [{"identifier": 0, "name": "keys", "function": 3}],
    "location": [{"identifier": 1, "name": "gps", "flags": [17, 19]}],
    "vehicle_information": [{"identifier": 1, "name": "car", "display_name": "Car", "engine_types": [2]}],
    "vehicle_status": [{"identifier": 1, "name": "state", "flags": [3, 11, 15]}],
    "route_guidance": [{"identifier": 1, "name": "nav", "max_current_road_name_length": 64}],
}


def start(transport, *fake_options, auth_url=AUTH_URL, probe_options=()):
    if transport == "wifi":
        fake = FakeAppleDevice(SOURCE, "wifi", "--wifi-port", WIFI_PORT, "--iap2", *fake_options)
        port = ["wifi://phone", "wifi_port=" + WIFI_PORT]
    else:
        fake = FakeAppleDevice(SOURCE, "bluetooth", "--bt-socket", BT_SOCKET, "--iap2", *fake_options)
        port = ["bluetooth://00:11:22:33:44:55", "bt_socket=" + BT_SOCKET]
    probe = IapHostProcess([PROBE_TOOL, "--engine"] + port + ["--auth-url", auth_url] + list(probe_options), None,
                           check)
    return fake, probe


def stop(fake, probe):
    if probe.alive():
        probe.type("quit")
    probe.stop()
    fake.stop()


def event(fake, name, seconds=10):
    try:
        return fake.wait_event(name, seconds=seconds)
    except (TimeoutError, RuntimeError):
        return None


def message(fake, message_id, seconds=10):
    """The accessory's next control message with this id (its event)."""
    deadline = time.monotonic() + scaled(seconds)
    while time.monotonic() < deadline:
        e = event(fake, "iap2_msg", max(0.1, deadline - time.monotonic()))
        if e is None:
            return None
        if e["id"] == "0x%04X" % message_id:
            return e
    return None


def param(msg, pid):
    for p in (msg or {}).get("params", []):
        if p["id"] == pid:
            return p["data"]
    return None


def readme_walk_through(transport):
    fake, probe = start(transport, "--iap2-identify", "accept", "--device-name", "Fake iPhone")
    try:
        what = "%s start-up" % transport
        check(probe.wait_for("identification: ") == "identification: 0", what + ": identification 0")
        check(probe.wait_for("authentication: ") == "authentication: 0", what + ": authentication 0")
        check(probe.wait_for("power source: ") == "power source: 0", what + ": power source 0")
        check(probe.wait_for("device name: ") is not None, what + ": device-name wait ended")
        ident = event(fake, "iap2_identification") or {}
        params = ident.get("params", {})
        check(ident.get("problems") == [], what + ": the device found nothing wrong %s" % ident.get("problems"))
        check(params.get("current_language") == "en" and params.get("supported_languages") == ["en"],
              what + ": languages of the default identification")
        sent = params.get("messages_sent", [])
        check("0x5000" in sent and not any(i.startswith("0xAA") for i in sent),
              what + ": sent list without the authentication messages of control session 1")
        usb = params.get("usb_host_transports") or [{}]
        check(usb[0].get("identifier") == 1 and usb[0].get("name") == "VelmoraUSBComponent",
              what + ": the USB component at index 1")
        check(("bluetooth_transports" in params) == (transport == "bluetooth"),
              what + ": a Bluetooth component only over Bluetooth (no address configured)")
        certificate = message(fake, 0xAA01)
        with open(CERT, "rb") as f:
            check(param(certificate, 0) == f.read().hex().upper(), what + ": 0xAA01 carries the DER file")
        cert = event(fake, "iap2_certificate") or {}
        check(cert.get("subject") == "CN=accessory", what + ": certificate subject %s" % cert.get("subject"))
        check((event(fake, "iap2_challenge_verified") or {}).get("verified") is True, what + ": challenge verified")
        if transport == "wifi":
            probe.type("power-source 500 1")
            check(probe.wait_for("result ") == "result 0", "power source sent")
            update = message(fake, 0xAE03)
            check(param(update, 0) == "01F4" and param(update, 1) == "01", "0xAE03 carries 500 mA and 1")
            probe.type("identification-update Car - Maker SN 1.0.0 2.0.0 en")
            check(probe.wait_for("result ") == "result 0", "identification update sent")
            update = message(fake, 0x1D06)
            check(param(update, 0) == "43617200" and param(update, 1) == "00" and param(update, 6) == "656E00",
                  "0x1D06 carries the texts, the missing one empty")
            probe.type("start-power 0 6")
            check(probe.wait_for("result ") == "result 0", "power updates started")
            started = message(fake, 0xAE00)
            check([p["id"] for p in (started or {}).get("params", [])] == [0, 6] and param(started, 0) == "",
                  "0xAE00 asks for parameters 0 and 6, empty")
            fake.command('power-update {"0": 500, "1": 1}')
            check(probe.wait_for("callback OnPowerUpdate") is not None, "a PowerUpdate reaches the power client")
            fake.command('msg 0xAE01 [[4, "hex:01"], [6, "hex:0050"]]')
            check(probe.wait_for("callback OnPowerUpdate") is not None, "a message typed into the fake arrives")
            probe.type("stop-power")
            check(probe.wait_for("result ") == "result 0" and message(fake, 0xAE02) is not None,
                  "power updates stopped")
    finally:
        stop(fake, probe)


def outcomes():
    rows = [
        ("authentication failed", ["--iap2-auth", "fail"], AUTH_URL, "identification: 121", None),
        ("chip not accessible", ["--iap2-identify", "accept"], AUTH_URL + "&error=55", "identification: 146", None),
        ("challenge unanswerable", ["--iap2-identify", "accept"], AUTH_URL + "&error=55&error_on=signature",
         "identification: 146", None),
        ("general rejection without CarPlay", ["--iap2-identify", "reject-general"], AUTH_URL,
         "identification: 113", "iap2_identification_cancelled"),
        ("accepted first, then authentication failed", ["--iap2-auth", "fail", "--iap2-order", "accept-first"],
         AUTH_URL, "authentication: 121", None),
    ]
    for name, fake_options, auth_url, line, fake_event in rows:
        fake, probe = start("wifi", *fake_options, auth_url=auth_url)
        try:
            key = line.split(":")[0] + ": "
            check(probe.wait_for(key) == line, "%s: %s" % (name, line))
            if fake_event:
                check(event(fake, fake_event) is not None, "%s: the device saw %s" % (name, fake_event))
        finally:
            stop(fake, probe)


def repaired_rejection():
    fake, probe = start("wifi", "--iap2-identify", "reject-sent:0x5002", "--iap2-accept-after", "1")
    try:
        check(probe.wait_for("identification: ") == "identification: 0", "rejected once: accepted after the repair")
        first = event(fake, "iap2_identification") or {}
        second = event(fake, "iap2_identification") or {}
        check("0x5002" in first.get("params", {}).get("messages_sent", []), "rejected once: first list has 0x5002")
        check("0x5002" not in second.get("params", {}).get("messages_sent", ["0x5002"]),
              "rejected once: the second has it no more")
    finally:
        stop(fake, probe)


def serial_number():
    fake, probe = start("wifi", "--iap2-identify", "accept", "--iap2-auth", "serial")
    try:
        check(probe.wait_for("authentication: ") == "authentication: 0", "serial: authentication 0")
        serial = event(fake, "iap2_certificate_serial") or {}
        check(serial.get("serial") == "0A1B2C", "serial: 0xAA06 carries 0A 1B 2C (%s)" % serial.get("serial"))
    finally:
        stop(fake, probe)


def identification_from_a_file():
    fake, probe = start("wifi", "--iap2-identify", "accept", probe_options=["--identification", IDENTIFICATION_FILE])
    try:
        check(probe.wait_for("authentication: ") == "authentication: 0", "file: start-up")
        ident = event(fake, "iap2_identification") or {}
        check(ident.get("problems") == [], "file: nothing wrong %s" % ident.get("problems"))
        got = ident.get("params", {})
        for key in sorted(set(got) | set(IDENTIFICATION_READ)):
            check(got.get(key) == IDENTIFICATION_READ.get(key),
                  "file: %s is %r, not %r" % (key, got.get(key), IDENTIFICATION_READ.get(key)))
    finally:
        stop(fake, probe)


def unplugged_during_start_up():
    # Authentication never comes and the device holds back its acceptance:
    # the unplug ends the wait with the link's code within a second.
    fake, probe = start("wifi", "--iap2-auth", "silent")
    try:
        event(fake, "iap2_identification")
        time.sleep(0.2)
        unplugged = time.monotonic()
        fake.command("unplug")
        check(probe.wait_for("identification: ", seconds=5) == "identification: 30", "unplugged: identification 30")
        check(time.monotonic() - unplugged < 1.5, "unplugged: the wait ended at once")
    finally:
        stop(fake, probe)


readme_walk_through("wifi")
readme_walk_through("bluetooth")
outcomes()
repaired_rejection()
serial_number()
identification_from_a_file()
unplugged_during_start_up()
shutil.rmtree(KEYS, ignore_errors=True)
finish()
