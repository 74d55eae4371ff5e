"""iap_host with libDaxIAP's own iAP2 stack against the fake Apple device,
as processes over Wi-Fi, for the features the device updates: call state,
communications and call control, recents and favorites, destination, route
guidance, app discovery with icons inline and by file transfer, Wi-Fi,
assistive touch and VoiceOver. Each row: the fake sends an update and
iap_host's printing client prints exactly the fields it received, or
iap_host calls an operation (records as name=value words) and the fake
decodes exactly the parameters that arrive. Last, the clients close with
every update started and the fake receives each stop; so it does when the
connection itself closes. No line of iap_host shows the Wi-Fi passphrase.

Usage: iap_host_device_features_e2e.py <iap_host> <libDaxIAP.so> <libDaxAppleAuth.so>
(HEADUNIT_SOURCE_DIR names the source tree.)"""

import os
import sys

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from e2e_checks import check, finish  # noqa: E402
from iap2_feature_session import AccessoryKeys, call, message_of, session  # noqa: E402

PROGRAMS = sys.argv[1:4]
KEYS = AccessoryKeys("iap_host_device_features_e2e_")
ICON = os.path.join(KEYS.folder, "icon.png")
# Four file-transfer pieces of 256 bytes; a callback line stays below the
# size a pipe writes whole, so the host's log lines (-v -1) never cut it.
ICON_BYTES = bytes(range(256)) * 4
with open(ICON, "wb") as f:
    f.write(ICON_BYTES)
WIFI_SECRET = "correct-horse-battery"


def hexed(text):
    return (text.encode() + b"\x00").hex().upper()


def sends(fake, host, line, message_id, params, what):
    """call line answers 0 and the fake decodes exactly params ([id, hex])."""
    check(call(host, line) == 0, "%s: %s answers 0" % (what, line))
    event = message_of(fake, message_id)
    got = None if event is None else [[p["id"], p["data"]] for p in event["params"]]
    check(got == params, "%s: the fake decoded %s %r, wanted %r" % (what, message_id, got, params))


def prints(fake, host, command, line, what):
    """The fake's command makes the printing client print exactly line."""
    fake.command(command)
    got = host.wait_for("callback " + line.split("(")[0] + "(", seconds=20)
    check(got == "callback " + line, "%s: %r, wanted %r" % (what, got, "callback " + line))


EMPTY = ""


def phone(fake, host):
    # Call state: the device's default layout (SendDTMF declared and kept).
    sends(fake, host, "StartCallStateUpdates 0", "0x4154",
          [[i, EMPTY] for i in (0, 1, 2, 3, 4, 8, 9, 10)], "call state")
    prints(fake, host, 'call-state [[0,"123"],[1,"Anna"],[2,"u8:4"],[3,"u8:1"],[4,"uuid-1"],[9,"u8:5"],'
           '[10,"u8:5"],[12,"hex:00000001"]]',
           'OnCallStateUpdate(Parameter0="123" Parameter1="Anna" Parameter2Default=4 Parameter3Default=1 '
           'Parameter4="uuid-1" Parameter9=1 Parameter10=5)', "call state: a 4-byte start time is left out")
    prints(fake, host, 'call-state [[0,null],[1,"hex:414243"],[12,"u64:1700000000"]]',
           'OnCallStateUpdate(Parameter1="ABC" Parameter12=1700000000)',
           "call state: an empty id left out, a text without its end kept")
    sends(fake, host, "EndCall 0 uuid-1", "0x415C", [[0, "00"], [1, hexed("uuid-1")]], "call control: end")
    sends(fake, host, "InitiateCall 0 123 1 -", "0x415A", [[0, "00"], [1, hexed("123")], [2, "01"]],
          "call control: initiate")
    sends(fake, host, "AcceptCall 261 -", "0x415B", [[0, "05"]], "call control: accept 0x105")
    # Communications: what the record names is asked for.
    sends(fake, host, "StartCommunicationsUpdates Parameter0=1 Parameter4=1 Parameter9=1", "0x4157",
          [[0, EMPTY], [4, EMPTY], [9, EMPTY]], "communications")
    prints(fake, host, 'comms [[0,"u8:3"],[3,"u8:1"],[4,"Carrier"],[5,"u8:1"],[9,"u8:7"]]',
           'OnCommunicationsUpdate(Parameter0=3 Parameter4="Carrier" Parameter5=1 Parameter9=1)',
           "communications: parameter 3 is unknown, the rest delivered")
    # Recents and favorites: the start request as the record gives it.
    sends(fake, host, "StartListUpdates wantRecents=1 recentsMax=50 combineRecents=1 hasTimestamp=1", "0x4170",
          [[1, "00040000000400010004000200040005000400060004000700040009"], [3, "0032"], [4, "01"]],
          "lists: the start request")
    prints(fake, host, 'list-update [[0,null],[1,[[0,"u16:1"],[1,"A"],[2,"Ann"],[5,"u8:3"],[7,"u64:99"]]],'
           '[1,[[0,"u16:2"],[1,"B"],[2,"Bob"],[8,"hex:0001"]]],[2,"u16:2"],[6,[[0,"u16:1"],[1,"F"],[2,"Fay"]]]]',
           'OnListUpdate(Recents=[{SubParameter0=1 SubParameter1="A" SubParameter2="Ann" SubParameter5=3 '
           'SubParameter6=0 SubParameter7=99 SubParameter9=0} {SubParameter0=2 SubParameter1="B" SubParameter2="Bob" '
           'SubParameter5=0 SubParameter6=0 SubParameter9=0}] Parameter2=2 '
           'Favorites=[{SubParameter0=1 SubParameter1="F" SubParameter2="Fay" SubParameter5=0}])',
           "lists: two recents in order, a 2-byte duration left out, one favorite")


def navigation(fake, host):
    sends(fake, host, "StartDestinationInformation 1", "0x10DA", [[0, EMPTY]], "destination")
    prints(fake, host, 'destination [[0,"Home"],[1,"Street 1"],[4,[[0,"u32:1"],[1,"u32:2"]]],'
           '[4,[[0,"u32:3"],[1,"u32:4"]]],[6,"hex:4142"]]',
           'OnDestinationInformation(Parameter0="Home" Parameter1="Street 1" Parameter2Value0=0 Parameter2Value1=0 '
           'Parameter3="" Pairs=[{Value0=1 Value1=2} {Value0=3 Value1=4}] Parameter5=0 Parameter6="AB")',
           "destination: pairs in order, a text without its end kept")
    sends(fake, host, "DestinationInformationStatus text 1 7", "0x10DD", [[0, hexed("text")], [1, EMPTY]],
          "destination: status")
    sends(fake, host, "StartRouteGuidanceUpdates 1,2 1 0", "0x5200", [[0, "0001"], [0, "0002"], [1, EMPTY]],
          "route guidance")
    prints(fake, host, 'rg-update [[0,"u16:1"],[0,"u16:2"],[0,"hex:000300"],[3,"Main St"],[13,"hex:000100020003"],'
           '[13,"u16:7"],[16,"u16:2"]]',
           'OnRouteGuidanceUpdate(componentIds=[1 2] currentRoadName="Main St" maneuverCurrentList=[7] '
           'laneGuidanceIndex=2)', "route guidance: a 3-byte id and a 6-byte list element left out")
    prints(fake, host, 'rg-maneuver [[0,"u16:1"],[2,"Turn left"],[10,"s16:30"],[10,"s16:-45"]]',
           'OnRouteGuidanceManeuverUpdate(componentIds=[1] maneuverListIndex=0 maneuverDescription="Turn left" '
           'junctionElementAngles=[30 -45])', "route guidance: a maneuver without its index")
    prints(fake, host, 'rg-lanes [[0,"u16:1"],[1,"u16:0"],[2,[[0,"u16:1"],[1,"u8:1"],[2,"s16:30"],[2,"s16:-45"]]],'
           '[2,[[0,"u16:2"],[1,"u8:0"]]]]',
           'OnLaneGuidanceInfoUpdate(componentIds=[1] laneGuidanceIndex=0 lanes=[{lanePosition=1 laneStatus=1 '
           'laneAngles=[30 -45]} {lanePosition=2 laneStatus=0}])', "route guidance: two lanes")


def apps(fake, host):
    sends(fake, host, "StartAppDiscoveryUpdates startMarker0=1 startGroup3Text=com.a startGroup3Text=com.b",
          "0xAD00", [[0, "00040000"], [3, "000A0001" + hexed("com.a") + "000A0001" + hexed("com.b")]], "app discovery")
    prints(fake, host, 'apps [[0,"u8:1"],[1,[[0,"u16:7"],[1,"com.a"],[2,"App A"]]],[1,[[1,"com.c"]]],'
           '[4,[[1,"com.b"],[4,"hex:0A0B"]]]]',
           'OnAppDiscoveryUpdate(Parameter0=1 First=[{Parameter0=7 Parameter1="com.a" Parameter2="App A"} '
           '{Parameter1="com.c"}] Second=[{Parameter1="com.b" Parameter4=0A0B}])', "app discovery: two and one apps")
    sends(fake, host, "RequestAppDiscoveryAppIcons iconRequestText0=com.a", "0xAD03", [[0, hexed("com.a")]],
          "app icons: the request")
    prints(fake, host, "app-icon com.a inline " + ICON,
           'OnAppDiscoveryAppIcon(Parameter0="com.a" Parameter3=%s)' % ICON_BYTES.hex().upper(),
           "app icons: inline at once")
    prints(fake, host, "app-icon com.b transfer 200 " + ICON,
           'OnAppDiscoveryAppIcon(Parameter0="com.b" Transfer=%s)' % ICON_BYTES.hex().upper(),
           "app icons: by a type-8 transfer naming the same bundle")
    check(fake.wait_event("ft_success", seconds=20).get("id") == 200, "app icons: the accessory ends the transfer")
    prints(fake, host, "app-icon com.c transfer 201 %s com.other" % ICON, 'OnAppDiscoveryAppIcon(Parameter0="com.c")',
           "app icons: another bundle in the setup: the record without the file")
    # A transfer the device cancels leaves its icon waiting: the next
    # transfer under the identifier delivers it (and the icon it announced
    # waits in turn), so the next icon the client sees is the inline one.
    fake.command("ft-fault cancel")
    fake.command("app-icon com.d transfer 202 " + ICON)
    check(fake.wait_event("ft_cancel_sent", seconds=20).get("id") == 202, "app icons: the device cancels 202")
    fake.command("ft-fault none")
    prints(fake, host, "app-icon com.d transfer 202 " + ICON,
           'OnAppDiscoveryAppIcon(Parameter0="com.d" Transfer=%s)' % ICON_BYTES.hex().upper(),
           "app icons: after a cancel the next transfer delivers the waiting icon")
    prints(fake, host, "app-icon com.e inline " + ICON,
           'OnAppDiscoveryAppIcon(Parameter0="com.e" Parameter3=%s)' % ICON_BYTES.hex().upper(),
           "app icons: the second icon for 202 still waits")


def accessibility(fake, host):
    prints(fake, host, "wifi-info 1 HomeNet " + WIFI_SECRET,
           "OnWifiInformation(Parameter0=1 Parameter2=<7 bytes> Parameter3=<%d bytes>)" % len(WIFI_SECRET),
           "Wi-Fi: status and both texts (by length: credentials)")
    prints(fake, host, "wifi-config-request", "OnRequestAccessoryWiFiConfig()", "Wi-Fi: the configuration request")
    sends(fake, host, "AccessoryWiFiConfigurationInformation configText1=-", "0x5703", [[1, EMPTY]],
          "Wi-Fi: a null text alone")
    sends(fake, host, "AccessoryWiFiConfigurationInformation configText1=Car configText2=x configByte4=2", "0x5703",
          [[1, hexed("Car")], [2, hexed("x")], [4, "02"]], "Wi-Fi: the configuration")
    sends(fake, host, "StartAssistiveTouchInformation", "0x5402", [], "assistive touch")
    prints(fake, host, "at-info 02", "OnAssistiveTouchInformation(1)", "assistive touch: on")
    prints(fake, host, "at-info 0102", "OnAssistiveTouchInformation(0)", "assistive touch: a 2-byte value is off")
    sends(fake, host, "StartVoiceOverUpdates 1 1 1", "0x560B", [[0, EMPTY], [1, EMPTY], [2, EMPTY]], "VoiceOver")
    prints(fake, host, 'vo-update [[0,"hex:0005"],[2,"u8:5"]]', "OnVoiceOverUpdate(Parameter2=1)",
           "VoiceOver: a 2-byte configuration left out, the flag 1")
    prints(fake, host, 'vo-cursor [[3,"hex:010203040506"]]', "OnVoiceOverCursorUpdate(Parameter3=010203040506)",
           "VoiceOver: the cursor's bytes alone")
    prints(fake, host, 'vo-cursor [[0,"Label"],[1,"hex:4142"]]',
           'OnVoiceOverCursorUpdate(Parameter0="Label" Parameter1="AB")', "VoiceOver: a text without its end kept")
    sends(fake, host, "RequestVoiceOverMoveCursor 258", "0x5601", [[0, "02"]], "VoiceOver: move the cursor")
    sends(fake, host, "RequestVoiceOverConfiguration 0x3201 0", "0x560E", [[0, "32"]], "VoiceOver: configuration")


def messages_until(fake, wanted):
    """The ids of the accessory's messages, in order, until every id of
    wanted came (or none came for 20 s)."""
    seen = []
    while not set(wanted) <= set(seen):
        try:
            seen.append(fake.wait_event("iap2_msg", seconds=20).get("id"))
        except (TimeoutError, RuntimeError):
            break
    return seen


def closing(fake, host):
    """With every update started, the clients close (not the connection):
    the fake receives each stop."""
    for line in ("StartAssistiveTouch", "StartVoiceOver", "StartVoiceOverCursorUpdates 1 1 1 1",
                 "StartPowerUpdates value0=1"):
        check(call(host, line) == 0, "closing: %s" % line)
    wanted = {"0xAE02": "power", "0x4156": "call state", "0x4159": "communications", "0x4172": "lists", "0x10DC": "destination",
              "0x5203": "route guidance", "0xAD02": "app discovery", "0x5401": "assistive touch",
              "0x5404": "assistive-touch information", "0x5611": "VoiceOver cursor", "0x560D": "VoiceOver updates",
              "0x5613": "VoiceOver"}
    check(call(host, "CloseIAP") == 0, "closing: the clients' CloseIAP 0")
    seen = messages_until(fake, wanted)
    for message_id, name in sorted(wanted.items()):
        check(message_id in seen, "closing: the fake received the %s stop %s" % (name, message_id))
    check(seen.count("0x4156") == 1 and seen.count("0x5203") == 1, "closing: each stop once: %r" % seen)
    # Started nothing more: a second close sends nothing, and the connection
    # still carries calls.
    check(call(host, "CloseIAP") == 0, "closing: a second close 0")
    check(call(host, "RequestVoiceOverMoveCursor 257") == 0, "closing: the link goes on")
    later = []
    while not later or later[-1] != "0x5601":
        try:
            later.append(fake.wait_event("iap2_msg", seconds=20).get("id"))
        except (TimeoutError, RuntimeError):
            break
    check(later[-1:] == ["0x5601"] and not set(later) & set(wanted),
          "closing: the second close sent no stop: %r" % later)


def connection_close():
    """The connection's own close (the host ends, no client closes first):
    the device still receives the stops of the power, call-state,
    communications and list updates that were started, each once."""
    fake, host = session(PROGRAMS, KEYS, "49714")
    try:
        starts = [("StartPowerUpdates value0=1 value5=1", "0xAE00", [[0, EMPTY], [6, EMPTY]]),
                  ("StartCallStateUpdates 0", "0x4154", [[i, EMPTY] for i in (0, 1, 2, 3, 4, 8, 9, 10)]),
                  ("StartCommunicationsUpdates Parameter0=1", "0x4157", [[0, EMPTY]]),
                  ("StartListUpdates wantRecents=1 recentsMax=5", "0x4170", None)]
        for line, message_id, params in starts:
            if params is None:
                check(call(host, line) == 0, "connection close: %s answers 0" % line)
                check(message_of(fake, message_id) is not None, "connection close: the fake received %s" % message_id)
            else:
                sends(fake, host, line, message_id, params, "connection close")
        host.stop()
        wanted = {"0xAE02": "power", "0x4156": "call state", "0x4159": "communications", "0x4172": "lists"}
        seen = messages_until(fake, wanted)
        for message_id, name in sorted(wanted.items()):
            check(seen.count(message_id) == 1, "connection close: the fake received the %s stop %s once: %r" %
                  (name, message_id, seen))
    finally:
        host.stop()
        fake.stop()


try:
    fake, host = session(PROGRAMS, KEYS, "49713", fake_extra=["--ft-piece", "256"], host_extra=["-v", "-1"])
    try:
        phone(fake, host)
        navigation(fake, host)
        apps(fake, host)
        accessibility(fake, host)
        check(host.alive(), "the host lives on")
        closing(fake, host)
    finally:
        host.stop()
        fake.stop()
    connection_close()
    leaked = [line for line in host.seen if WIFI_SECRET in line or WIFI_SECRET.encode().hex().upper() in
              line.upper().replace(",", "").replace(" ", "")]
    check(leaked == [], "Wi-Fi: no line of iap_host shows the passphrase: %r" % leaked[:2])
finally:
    KEYS.remove()
finish()
