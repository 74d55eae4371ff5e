"""The fake Apple device's rule table: what it does with each packet it
decodes. The first rule whose match fits the packet (and that has firings
left) runs its actions in order. The protocol tests add their own rules (for
their lingoes and sessions) in front of or after the version-probe rule.

A rule as JSON:
  {"name": "...",
   "match": {"codec": "iap1", "lingo": 0, "command": 238, "payload_prefix": "hex"}
            or {"codec": "iap2", "session": 1, "flags": ["SYN"], "payload_prefix": "hex"},
   "actions": [...], "times": <firings; absent: every time>}
Actions, run in order (a list is a sequence):
  {"send": "<hex>"}                      raw bytes
  {"send_iap1": {"lingo": 0, "command": 2, "payload": "<hex>", "tid": 3}}
  {"send_iap2": {"control": 64, "psn": 0, "pan": 0, "session": 0, "payload": "<hex>"}}
  {"ack": <status>}                      acknowledge the matched packet (any status)
  {"reply_iap1": ...}, {"sections": ...}  iAP1 answers (iap1_side.py)
  {"delay_ms": <n>}                      wait
  {"event": "<name>"}                    tell the driving test: an event line
                                         with the packet's lingo, command and tid
  {"drop": true}                         do nothing (and stop)
  {"unplug": true}                       unplug the device (and stop)
"""

import iap1_side
import iap_wire

PROBE = {"codec": "iap1", "lingo": iap_wire.LINGO_GENERAL, "command": 0xEE}

# A link synchronisation packet such as an iAP2 device sends first.
_SYN_PAYLOAD = bytes.fromhex("0101000F03E80064030A0101")

# Answers of the version probe by profile.
PROBE_PROFILES = {
    "iap2-echo": bytes.fromhex("FF550200EE10"),
    "iap2-link": iap_wire.IAP2Packet(iap_wire.SYN, 0x2B, 0, 0, _SYN_PAYLOAD).encode(),
    "iap1-ack": bytes.fromhex("5504000204EE08"),
    "iap1-ack-ff": bytes.fromhex("FF5504000204EE08"),
    "iap1-identify": iap_wire.IAP1Packet(iap_wire.LINGO_GENERAL, 0x00).encode(),
    "silent": b"",
}


class Rule:
    def __init__(self, name, match, actions, times=None):
        self.name = name
        self.match = match
        self.actions = actions
        self.times = times

    @staticmethod
    def from_json(spec):
        return Rule(spec.get("name", "rule"), spec.get("match", {}), spec.get("actions", []), spec.get("times"))

    def fits(self, packet):
        if self.times is not None and self.times <= 0:
            return False
        for key, wanted in self.match.items():
            if key == "payload_prefix":
                if not packet.get("payload", "").startswith(wanted.upper()):
                    return False
            elif key == "flags":
                if not set(wanted) <= set(packet.get("flags", [])):
                    return False
            elif packet.get(key) != wanted:
                return False
        return True


def _acknowledge(packet, status):
    if packet["codec"] == "iap2":
        return iap_wire.IAP2Packet(iap_wire.ACK, 0, packet["psn"], 0).encode()
    tid = packet.get("tid")
    if packet["lingo"] == iap_wire.LINGO_EXTENDED:
        command = packet["command"]
        return iap_wire.IAP1Packet(iap_wire.LINGO_EXTENDED, 0x0001,
                                   bytes([status, command >> 8, command & 0xFF]), tid).encode()
    return iap_wire.IAP1Packet(packet["lingo"], iap_wire.GENERAL_IPOD_ACK if packet["lingo"] == 0 else 0x00,
                               bytes([status, packet["command"] & 0xFF]), tid).encode()


def run_actions(actions, packet, device):
    """Runs actions for packet on device (send, delay, unplug, note_probe)."""
    for action in actions:
        if callable(action):
            if action(packet, device) is False:
                return
        elif "send" in action:
            device.send(bytes.fromhex(action["send"]))
        elif "send_iap1" in action:
            a = action["send_iap1"]
            device.send(iap_wire.IAP1Packet(a["lingo"], a["command"], bytes.fromhex(a.get("payload", "")),
                                            a.get("tid")).encode())
        elif "send_iap2" in action:
            a = action["send_iap2"]
            device.send(iap_wire.IAP2Packet(a.get("control", 0), a.get("psn", 0), a.get("pan", 0),
                                            a.get("session", 0), bytes.fromhex(a.get("payload", ""))).encode())
        elif iap1_side.run_action(action, packet, device):
            pass
        elif "ack" in action:
            acked = dict(packet)
            if packet["codec"] == "iap1" and hasattr(device, "iap1"):
                acked["tid"] = device.iap1.tid(packet.get("tid"))
            device.send(_acknowledge(acked, action["ack"]))
        elif "delay_ms" in action:
            device.delay(action["delay_ms"])
        elif "event" in action:
            device.announce(action["event"], packet)
        elif "drop" in action:
            return
        elif "unplug" in action:
            device.unplug()
            return


class RuleTable:
    def __init__(self):
        self.rules = []

    def add(self, rule, front=False):
        if front:
            self.rules.insert(0, rule)
        else:
            self.rules.append(rule)

    def apply(self, packet, device):
        """Runs the first fitting rule; answers its name or None."""
        for rule in self.rules:
            if rule.fits(packet):
                if rule.times is not None:
                    rule.times -= 1
                run_actions(rule.actions, packet, device)
                return rule.name
        return None


def probe_rules(profile, garbage=b"", split=0, delay_ms=0, unplug_after=0, split_pause_ms=100):
    """The rule that answers the version probe by profile: garbage before
    the answer, the answer split into two writes after split bytes, a delay,
    unplugging on the unplug_after-th probe instead of answering."""
    answer = PROBE_PROFILES[profile]

    def answer_probe(packet, device):
        count = device.note_probe()
        if unplug_after and count >= unplug_after:
            device.unplug()
            return False
        if delay_ms:
            device.delay(delay_ms)
        data = garbage + answer
        if not data:
            return False
        if 0 < split < len(data):
            device.send(data[:split], pause_after_ms=split_pause_ms)
            device.send(data[split:])
        else:
            device.send(data)
        return False

    return [Rule("version probe", dict(PROBE), [answer_probe])]
