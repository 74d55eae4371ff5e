"""iap_host with libDaxIAP's own iAP2 stack against the fake Apple device,
as processes over Wi-Fi, trying the location and vehicle-status flows as
docs/guides/iap-device-on-a-desk.md shows them: the fake starts a flow, iap_host's printing client
says so, the sentences and values typed in iap_host reach the fake, which
decodes them (the sentences with pynmea2), and the stop ends the flow.
The Bluetooth and out-of-band pairings run the same way with every log
line at the finest level, none of which shows a pairing secret; clients
that register while both run hear them from FireCallbacks (once per
registration). The default identification's location, vehicle,
route-guidance and External Accessory components are declared and used.

Usage: iap_host_features_e2e.py <iap_host> <libDaxIAP.so> <libDaxAppleAuth.so>
(HEADUNIT_SOURCE_DIR names the source tree.)"""

import os
import sys

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from e2e_checks import check, finish  # noqa: E402
from iap2_feature_session import AccessoryKeys, call, message_of  # noqa: E402
import iap2_feature_session  # noqa: E402

PROGRAMS = sys.argv[1:4]
KEYS = AccessoryKeys("iap_host_features_e2e_")
GGA = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47"
RMC = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A"
GSV = "$GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45*75"


def session(port="49711", extra=()):
    return iap2_feature_session.session(PROGRAMS, KEYS, port, host_extra=extra)


def default_identification(fake, host):
    """A new user's start: the default identification declares the location,
    vehicle, route-guidance and External Accessory components, the fake
    takes them as they are, and each can be used."""
    event = fake.wait_event("iap2_identification")
    params = event.get("params", {})
    check(event.get("problems") == [], "identification: the fake finds nothing wrong: %r" % event.get("problems"))
    check(params.get("location") == [{"identifier": 1, "name": "VelmoraLocation", "flags": list(range(17, 24))}],
          "identification: a location component with all seven sentence types: %r" % params.get("location"))
    check(params.get("vehicle_information") == [{"identifier": 1, "name": "VelmoraVehicle", "display_name": "Velmora",
                                                 "engine_types": [0]}],
          "identification: a vehicle with one gasoline engine: %r" % params.get("vehicle_information"))
    check(params.get("vehicle_status") == [{"identifier": 1, "name": "VelmoraVehicleStatus", "flags": [4, 3, 6, 9, 13]}],
          "identification: its status, the engine's range and warning: %r" % params.get("vehicle_status"))
    check(params.get("route_guidance") == [{"identifier": 1, "name": "VelmoraRouteGuidance",
                                            "max_current_road_name_length": 64, "max_destination_name_length": 64,
                                            "max_after_maneuver_road_name_length": 64,
                                            "max_maneuver_description_length": 128,
                                            "max_guidance_maneuver_capacity": 16,
                                            "max_lane_guidance_storage_capacity": 16}],
          "identification: a route-guidance display: %r" % params.get("route_guidance"))
    check(params.get("external_accessory_protocols") == [{"identifier": 1, "name": "com.velmora.headunit",
                                                          "match_action": 1}],
          "identification: one External Accessory protocol: %r" % params.get("external_accessory_protocols"))
    # Every sentence type may be asked for.
    fake.command("loc-start 1,2,3,4,5,6,7")
    check(host.wait_for("callback OnLocationInfoActivity(1,0x7f)") is not None, "default start: all seven sentences")
    fake.command("loc-stop")
    check(host.wait_for("callback OnLocationInfoActivity(0,0x0)") is not None, "default start: location stopped")
    # Route guidance for the declared display.
    check(call(host, "StartRouteGuidanceUpdates 1 1 0") == 0, "default start: route guidance for display 1")
    event = message_of(fake, "0x5200")
    check(event is not None and [[p["id"], p["data"]] for p in event["params"]] == [[0, "0001"], [1, ""]],
          "default start: the fake got display 1: %r" % event)
    fake.command('rg-update [[0,"u16:1"],[3,"Main St"]]')
    check(host.wait_for('callback OnRouteGuidanceUpdate(componentIds=[1] currentRoadName="Main St")') is not None,
          "default start: the display's update reaches the client")
    check(call(host, "StopRouteGuidanceUpdates 1") == 0, "default start: route guidance stopped")
    # A session of the declared protocol, carried on the link.
    fake.command("ea-start 1 7")
    check(host.wait_for("callback OnEAPSessionActivity(0,7,1,0,0)") is not None, "default start: an EA session")
    host.type("eap accept 7")
    check(host.wait_for("eap accept 7: 0") is not None, "default start: the session accepted")
    status = fake.wait_event("ea_status")
    check(status.get("session") == 7 and status.get("status") == 0, "default start: the fake saw it: %r" % status)
    host.type("eap send 7 0102")
    check(host.wait_for("eap send 7: 0") is not None, "default start: 2 bytes sent")
    data = fake.wait_event("ea_data")
    check(data.get("session") == 7 and data.get("bytes") == 2, "default start: the fake got them: %r" % data)


def location(fake, host):
    check(call(host, "SendLocationInformation " + GGA) == 85, "location: refused before the start")
    fake.command("loc-start 1,2")
    check(host.wait_for("callback OnLocationInfoActivity(1,0x3)") is not None, "location: the client hears the start")
    check(call(host, "SendLocationInformation %s %s" % (GGA, RMC)) == 0, "location: two sentences 0")
    check(call(host, "SendLocationInformation %s %s" % (GGA, GSV)) == 11, "location: GSV was not asked for")
    check(call(host, "SendLocationInformation %s" % RMC) == 0, "location: one sentence 0")
    for index, text, sentence_type in ((0, GGA, "GGA"), (1, RMC, "RMC"), (0, RMC, "RMC")):
        event = fake.wait_event("location")
        check(event.get("text") == text and event.get("index") == index and "error" not in event,
              "location: the fake parsed %s: %r" % (sentence_type, event))
        check(event.get("type") == sentence_type, "location: type %s" % sentence_type)
    check(event["fields"].get("lat") == "4807.038", "location: latitude parsed: %r" % event["fields"])
    fake.command("gprmc-status 0,2")
    check(host.wait_for("callback OnGPRMCDataStatusValuesNotification(0x5)") is not None, "location: data status")
    fake.command("loc-stop")
    check(host.wait_for("callback OnLocationInfoActivity(0,0x0)") is not None, "location: the client hears the stop")
    check(call(host, "SendLocationInformation " + RMC) == 85, "location: refused after the stop")


def vehicle(fake, host):
    check(call(host, "SendVehicleStatus range=120") == 85, "vehicle: refused before the start")
    fake.command("vehicle-start 3,6")
    check(host.wait_for("callback OnVehicleActivity(1,range rangeWarning)") is not None,
          "vehicle: the client hears what is wanted")
    check(call(host, "SendVehicleStatus range=120 rangeWarning=1") == 0, "vehicle: range and warning 0")
    event = fake.wait_event("vehicle_status")
    check(event.get("range") == 120 and event.get("range_warning") == 1 and event.get("bad") == [],
          "vehicle: the fake decoded %r" % event)
    check(call(host, "SendVehicleStatus temperature=-5") == 11, "vehicle: temperature was not asked for")
    host.type("call SendVehicleStatus speed=3")
    check(host.wait_for("names no value") is not None, "vehicle: an unknown name is refused by the host")
    fake.command("vehicle-stop")
    check(host.wait_for("callback OnVehicleActivity(0)") is not None, "vehicle: the client hears the stop")
    check(call(host, "SendVehicleStatus range=1") == 85, "vehicle: refused after the stop")


DEVICE_DATA = "d1a2b3c4d5e6f708192a3b4c5d6e7f80a1b2c3d4"
LINK_KEYS = ("0f1e2d3c4b5a69788796a5b4c3d2e1f0", "f0e1d2c3b4a5968778695a4b3c2d1e0f")
P192 = ("11223344556677889900aabbccddeeff", "ffeeddccbbaa00998877665544332211")


def pairing(fake, host):
    check(call(host, "BluetoothPairingStatus 4660 1 x") == 13, "pairing: refused before the start")
    fake.command("bt-pair-start 0x1234 " + DEVICE_DATA)
    check(host.wait_for("callback StartBluetoothPairing(4660,Bytes=<20 bytes>)") is not None, "pairing: the client hears the start")
    check(call(host, "BluetoothPairingAccessoryInformation 4660 %s %s - -" % P192) == 0, "pairing: P-192 blocks 0")
    event = message_of(fake, "0x0B01")
    check(event is not None and event["params"] == [{"id": 0, "data": "1234"},
                                                    {"id": 1, "data": (P192[0] + P192[1]).upper()}],
          "pairing: the fake got the identifier and both blocks: %r" % event)
    check(call(host, "BluetoothPairingStatus 4660 1 x") == 0, "pairing: status 0")
    event = message_of(fake, "0x0B02")
    check(event is not None and event["params"] == [{"id": 0, "data": "1234"}, {"id": 1, "data": ""}],
          "pairing: the fake got the status marker: %r" % event)
    fake.command("bt-pair-stop 0x1234 2")
    check(host.wait_for("callback StopBluetoothPairing(4660,0,1,0)") is not None, "pairing: the client hears the stop")
    check(call(host, "BluetoothPairingStatus 4660 1 x") == 13, "pairing: refused after the stop")

    check(call(host, "OOBBTPairingAccessoryInformation 1 2") == 13, "out-of-band: refused before the start")
    fake.command("oob-start")
    check(host.wait_for("callback OnOOBBTPairingActivity(1)") is not None, "out-of-band: the client hears the start")
    fake.command("oob-linkkey %s %s" % LINK_KEYS)
    check(host.wait_for("callback OnOOBBTPairingLinkKeyInformation(Parameter0=<16 bytes> Parameter1=<16 bytes>)") is not None, "out-of-band: the link keys")
    check(call(host, "OOBBTPairingAccessoryInformation 258 50595078") == 0, "out-of-band: information 0")
    event = message_of(fake, "0x00B1")
    check(event is not None and event["params"] == [{"id": 0, "data": "0102"}, {"id": 1, "data": "03040506"}],
          "out-of-band: the fake got both values: %r" % event)
    check(call(host, "OOBBTPairingCompletionInformation 1") == 0, "out-of-band: completion 0")
    fake.command("oob-stop")
    check(host.wait_for("callback OnOOBBTPairingActivity(0)") is not None, "out-of-band: the client hears the stop")


def late_client(fake, host):
    """Clients that register while a pairing and an out-of-band pairing run
    hear both from FireCallbacks, once per registration (a client that has
    heard a start does not hear it again), and nothing once both stopped."""
    def callbacks_since(mark):
        return [line for line in host.seen[mark:] if line.startswith("callback ")]

    def replayed(what):
        mark = len(host.seen)
        check(call(host, "FireCallbacks") == 0, "late client: %s: FireCallbacks answers 0" % what)
        while len(callbacks_since(mark)) < 2 and host.wait_for("callback ", seconds=20) is not None:
            pass
        return sorted(callbacks_since(mark))

    def nothing_replayed(what):
        mark = len(host.seen)
        check(call(host, "FireCallbacks") == 0, "late client: %s: FireCallbacks answers 0" % what)
        check(call(host, "GetType") == 0, "late client: %s: a call after it" % what)
        check(callbacks_since(mark) == [], "late client: %s: nothing replayed: %r" % (what, callbacks_since(mark)))

    both = ["callback OnOOBBTPairingActivity(1)", "callback StartBluetoothPairing(4660,Bytes=<20 bytes>)"]
    check(call(host, "CloseIAP") == 0, "late client: the clients close")
    fake.command("bt-pair-start 0x1234 " + DEVICE_DATA)
    fake.command("oob-start")
    check(call(host, "OpenIAP") == 0, "late client: the clients register again")
    got = replayed("registered while both run")
    check(got == both, "late client: the pairing with its data and the out-of-band start replayed: %r" % got)
    nothing_replayed("the same registration")
    check(call(host, "CloseIAP") == 0 and call(host, "OpenIAP") == 0, "late client: the clients register once more")
    got = replayed("a new registration")
    check(got == both, "late client: a new registration hears both again: %r" % got)
    check(call(host, "BluetoothPairingStatus 4660 1 x") == 0, "late client: the replayed pairing is the live one")
    fake.command("bt-pair-stop 0x1234")
    check(host.wait_for("callback StopBluetoothPairing(4660,0,0,0)") is not None, "late client: the pairing stops")
    fake.command("oob-stop")
    check(host.wait_for("callback OnOOBBTPairingActivity(0)") is not None, "late client: the out-of-band pairing stops")
    check(call(host, "CloseIAP") == 0 and call(host, "OpenIAP") == 0, "late client: registered after the stops")
    nothing_replayed("after both stopped")


def no_secret_in(lines):
    check(any("40,40,00" in line for line in lines), "pairing: the link's dumps were written")
    for secret in (DEVICE_DATA,) + LINK_KEYS + P192:
        for at in range(0, len(secret) - 11, 12):
            piece = secret[at:at + 12].upper()
            dumped = ",".join(piece[i:i + 2] for i in range(0, len(piece), 2))
            found = [line for line in lines if dumped in line or piece in line.upper()]
            check(found == [], "pairing: no log line shows %s: %r" % (piece, found[:2]))


try:
    fake, host = session("49712", ["-v", "-1"])
    try:
        pairing(fake, host)
        late_client(fake, host)
        check(host.alive(), "pairing: the host lives on")
    finally:
        host.stop()
        fake.stop()
    no_secret_in(host.seen)
    fake, host = session()
    try:
        default_identification(fake, host)
        location(fake, host)
        vehicle(fake, host)
        check(host.alive(), "the host lives on")
    finally:
        host.stop()
        fake.stop()
finally:
    KEYS.remove()
finish()
