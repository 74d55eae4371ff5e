"""The fake Apple device's updates of the phone, navigation, app and
accessibility features, written from the messages' wire tables alone
(nothing of the head unit's code).

Each command sends one message whose parameters are given as JSON, in the
form of the msg command (a list of [id, value]: a text, sent with its zero
byte; "hex:..." raw bytes; "u8:", "u16:", "u32:", "u64:", "s8:", "s16:",
"s32:" or "s64:" and a number, big-endian in that width; null for an empty
parameter; a list for a nested group), so that a test can send a value
of any width, a group of any shape and parameters in any order:

  call-state <json>    CallStateUpdate (0x4155)
  comms <json>         CommunicationsUpdate (0x4158)
  list-update <json>   ListUpdate (0x4171)
  destination <json>   DestinationInformation (0x10DB)
  rg-update <json>     RouteGuidanceUpdate (0x5201)
  rg-maneuver <json>   RouteGuidanceManeuverUpdate (0x5202)
  rg-lanes <json>      LaneGuidanceInformation (0x5204)
  apps <json>          AppDiscoveryUpdate (0xAD01)
  vo-update <json>     VoiceOverUpdate (0x560C)
  vo-cursor <json>     VoiceOverCursorUpdate (0x5610)

and with plain words:

  app-icon <bundle> inline <file>    AppDiscoveryAppIcon (0xAD04) with the
                                     bundle identifier and the file's bytes
  app-icon <bundle> transfer <id> <file> [<bundle in the setup>]
                                     the icon announced under file-transfer
                                     identifier <id>, then the file as a
                                     transfer of type 8 whose version-2
                                     setup names the bundle (or the one
                                     given last)
  wifi-info <status> <text> <text>   WiFiInformation (0x5701): parameter 0
                                     the status byte, 1 empty, 2 and 3 the
                                     texts ("-" leaves one out)
  wifi-config-request                RequestAccessoryWiFiConfigurationInformation (0x5702)
  at-info <hex>                      AssistiveTouchInformation (0x5403) with
                                     parameter 0 the bytes

What the accessory sends back comes as iap2_msg events with its
parameters; the file transfer's progress as the ft_* events of
iap2_media.py.
"""

import json

CALL_STATE_UPDATE = 0x4155
COMMUNICATIONS_UPDATE = 0x4158
LIST_UPDATE = 0x4171
DESTINATION_INFORMATION = 0x10DB
ROUTE_GUIDANCE_UPDATE = 0x5201
ROUTE_GUIDANCE_MANEUVER = 0x5202
LANE_GUIDANCE = 0x5204
APP_DISCOVERY_UPDATE = 0xAD01
APP_ICON = 0xAD04
ASSISTIVE_TOUCH_INFORMATION = 0x5403
VOICE_OVER_UPDATE = 0x560C
VOICE_OVER_CURSOR = 0x5610
WIFI_INFORMATION = 0x5701
WIFI_CONFIG_REQUEST = 0x5702
APP_ICON_FILE_TYPE = 8

JSON_COMMANDS = {
    "call-state": CALL_STATE_UPDATE,
    "comms": COMMUNICATIONS_UPDATE,
    "list-update": LIST_UPDATE,
    "destination": DESTINATION_INFORMATION,
    "rg-update": ROUTE_GUIDANCE_UPDATE,
    "rg-maneuver": ROUTE_GUIDANCE_MANEUVER,
    "rg-lanes": LANE_GUIDANCE,
    "apps": APP_DISCOVERY_UPDATE,
    "vo-update": VOICE_OVER_UPDATE,
    "vo-cursor": VOICE_OVER_CURSOR,
}

COMMANDS = tuple(JSON_COMMANDS) + ("app-icon", "wifi-info", "wifi-config-request", "at-info")


def text(value):
    return value.encode("utf-8") + b"\x00"


class DeviceFeatures:
    def __init__(self, control, media, emit):
        self.control = control
        self.media = media
        self.emit = emit

    def app_icon(self, words):
        bundle, how = words[0], words[1]
        if how == "inline":
            with open(words[2], "rb") as f:
                data = f.read()
            self.control.send(APP_ICON, [(0, text(bundle)), (3, data)])
        elif how == "transfer":
            tid = int(words[2], 0)
            with open(words[3], "rb") as f:
                data = f.read()
            in_setup = words[4] if len(words) > 4 else bundle
            self.control.send(APP_ICON, [(0, text(bundle)), (2, bytes([tid]))])
            self.media.setup(self.media.transfer(tid, data, APP_ICON_FILE_TYPE, name=in_setup.encode("utf-8")))
        else:
            raise ValueError("app-icon <bundle> inline <file> | transfer <id> <file> [<bundle>]")

    def command(self, verb, rest):
        """True when verb was one of these commands."""
        words = rest.split()
        send = self.control.send
        if verb in JSON_COMMANDS:
            # The msg command's parameter form (its module imports this one's).
            from iap2_control import encode_json_params
            send(JSON_COMMANDS[verb], encode_json_params(json.loads(rest)) if rest.strip() else [])
        elif verb == "app-icon":
            self.app_icon(words)
        elif verb == "wifi-info":
            params = [(0, bytes([int(words[0], 0)])), (1, b"")]
            params += [(pid, text(word)) for pid, word in ((2, words[1]), (3, words[2])) if word != "-"]
            send(WIFI_INFORMATION, params)
        elif verb == "wifi-config-request":
            send(WIFI_CONFIG_REQUEST, [])
        elif verb == "at-info":
            send(ASSISTIVE_TOUCH_INFORMATION, [(0, bytes.fromhex(words[0]))])
        else:
            return False
        return True
