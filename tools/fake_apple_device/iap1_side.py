"""The fake Apple device's side of an iAP1 link: transaction ids as an
Apple device uses them, the rule actions that answer iAP1 requests, and the
standard-input command that sends one iAP1 packet.

--iap1-tids on|off: whether the fake uses transaction ids. A device that
does not use them acknowledges with General iPodAck packets of length 4,
which turns the accessory's transaction-id switch off for good; so the fake
decodes each accessory packet as the accessory's switch then stands: with
ids until the fake has sent its first length-4 (or 8) acknowledgement.
Without the option the fake decodes iAP1 packets without ids, as before.

Rule actions (rules.py runs them):
  {"reply_iap1": {"lingo": 0, "command": 8, "payload": "<hex>"}}
      one packet with the matched packet's transaction id (none when the
      fake uses no ids)
  {"sections": {"lingo": 4, "command": 65, "payloads": ["<hex>", ...],
                "pause_ms": 0, "tid": <id>}}
      several packets with the request's id (or "tid", to show an answer
      section carrying another id), with a pause between them
Standard input:
  iap1 <lingo> <command> <payload hex|-> [tid]
      one packet from the device; without tid, the fake's own next id while
      it uses ids
"""

import iap_wire

_GENERAL_ACK_SHORT_LENGTHS = (4, 8)


class Iap1Side:
    def __init__(self, tids):
        self.enabled = tids is not None
        self.uses_tids = tids == "on"
        # The accessory's switch as the fake believes it stands; shared with
        # the receive decoder, which reads ids while it is on.
        self.accessory_switch = [True] if self.enabled else None
        self.next_tid = 0

    def decoder(self):
        """A receive decoder for a new connection."""
        if self.enabled:
            self.accessory_switch[0] = True
        return iap_wire.StreamDecoder(self.accessory_switch)

    def _ids_on(self):
        # Once a short acknowledgement (the version probe's, say) turned the
        # accessory's ids off, the device goes without them too.
        return self.uses_tids and self.accessory_switch[0]

    def tid(self, packet_tid):
        """The id an answer to a packet with packet_tid carries."""
        if not self.enabled:
            return packet_tid
        return packet_tid if self._ids_on() else None

    def own_tid(self):
        """An id for a packet the device sends on its own."""
        if not (self.enabled and self._ids_on()):
            return None
        tid = self.next_tid
        self.next_tid = (self.next_tid + 1) & 0xFFFF
        return tid

    def describe_sent(self, data):
        """What the fake sent, decoded as it meant it."""
        switch = [self.uses_tids] if self.enabled else None
        return iap_wire.StreamDecoder(switch).feed(data)

    def note_sent(self, data):
        """A short General acknowledgement turns the accessory's ids off."""
        if not self.enabled or not self.accessory_switch[0]:
            return
        for item in iap_wire.StreamDecoder().feed(data):
            if item.get("codec") != "iap1" or item["lingo"] != iap_wire.LINGO_GENERAL:
                continue
            length = 2 + len(item["payload"]) // 2
            if item["command"] == iap_wire.GENERAL_IPOD_ACK and length in _GENERAL_ACK_SHORT_LENGTHS:
                self.accessory_switch[0] = False

    def command(self, words):
        """The packet of "iap1 <lingo> <command> <payload hex|-> [tid]"."""
        if len(words) not in (3, 4):
            raise ValueError("iap1 <lingo> <command> <payload hex|-> [tid]")
        lingo = int(words[0], 0)
        command = int(words[1], 0)
        payload = b"" if words[2] == "-" else bytes.fromhex(words[2])
        tid = int(words[3], 0) if len(words) == 4 else self.own_tid()
        if not 0 <= lingo <= 0xFF or not 0 <= command <= 0xFFFF or (tid is not None and not 0 <= tid <= 0xFFFF):
            raise ValueError("lingo, command or tid out of range")
        return iap_wire.IAP1Packet(lingo, command, payload, tid).encode()


def run_action(action, packet, device):
    """Runs an iAP1 action; False when action is not one."""
    if "reply_iap1" in action:
        a = action["reply_iap1"]
        device.send(iap_wire.IAP1Packet(a["lingo"], a["command"], bytes.fromhex(a.get("payload", "")),
                                        device.iap1.tid(packet.get("tid"))).encode())
        return True
    if "sections" in action:
        a = action["sections"]
        tid = a["tid"] if "tid" in a else device.iap1.tid(packet.get("tid"))
        for i, payload in enumerate(a["payloads"]):
            if i and a.get("pause_ms"):
                device.delay(a["pause_ms"])
            device.send(iap_wire.IAP1Packet(a["lingo"], a["command"], bytes.fromhex(payload), tid).encode())
        return True
    return False
