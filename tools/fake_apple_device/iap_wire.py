"""Wire codecs of the fake Apple device: iAP1 packets and iAP2 link packets,
written from the packet formats alone (nothing of the head unit's code).

iAP1: [FF...] 55, length L (one byte up to 252, else 00 and 16 bits), lingo,
command (16 bits for the Extended lingo 0x04), transaction id (16 bits, when
the link uses them), payload, checksum (the bytes from the first length byte
through the checksum sum to 0 mod 256). L counts lingo, command, transaction
id and payload.

iAP2 link packet: FF 5A, total length (16 bits), control, PSN, PAN, session
id, header checksum (bytes 0..8 sum to 0), then with a payload the payload
and its checksum. A total length of 10 is invalid.

Decoders answer (result, packet, consumed) with the head unit's result
codes: 0 a packet, 39 more bytes needed, 38 not a packet, 164 a device
showing the stunned pattern (FF FF after the command while transaction ids
are off) with a bad checksum.
"""

OK = 0
CORRUPT = 38
MORE_DATA = 39
STUNNED = 164

LINGO_GENERAL = 0x00
LINGO_EXTENDED = 0x04
GENERAL_IPOD_ACK = 0x02

SYN, ACK, EAK, RST, SLP = 0x80, 0x40, 0x20, 0x10, 0x08


def _checksum(data):
    return (0x100 - sum(data) % 256) % 256


class IAP1Packet:
    """One iAP1 packet; transaction_id None when it carries none."""

    def __init__(self, lingo, command, payload=b"", transaction_id=None):
        self.lingo = lingo
        self.command = command
        self.payload = bytes(payload)
        self.transaction_id = transaction_id

    def encode(self):
        header = bytes([self.lingo & 0xFF])
        if self.lingo == LINGO_EXTENDED:
            header += (self.command & 0xFFFF).to_bytes(2, "big")
        else:
            header += bytes([self.command & 0xFF])
        if self.transaction_id is not None:
            header += (self.transaction_id & 0xFFFF).to_bytes(2, "big")
        length = len(header) + len(self.payload)
        if length <= 252:
            body = bytes([length])
        else:
            body = bytes([0, (length >> 8) & 0xFF, length & 0xFF])
        body += header + self.payload
        return b"\x55" + body + bytes([_checksum(body)])

    def describe(self):
        return {"codec": "iap1", "lingo": self.lingo, "command": self.command,
                "tid": self.transaction_id, "payload": self.payload.hex().upper()}

    def __eq__(self, other):
        return isinstance(other, IAP1Packet) and self.describe() == other.describe()

    def __repr__(self):
        return "IAP1Packet(%r)" % (self.describe(),)


def decode_iap1(data, switch=None):
    """Decodes one iAP1 packet from the front of data. switch: None (no
    transaction ids, no stunned check) or a one-element list [on], which a
    General acknowledgement of length 4 or 8 turns off. Answers (result,
    packet or None, consumed)."""
    data = bytes(data)
    start = 0
    while True:
        if start >= len(data):
            return MORE_DATA, None, 0
        if data[start] == 0xFF:
            start += 1
            continue
        if data[start] == 0x55:
            break
        return CORRUPT, None, 0
    if len(data) - start < 2:
        return MORE_DATA, None, 0
    length = data[start + 1]
    lingo_at = start + 2
    if length == 0:
        if len(data) - start < 4:
            return MORE_DATA, None, 0
        length = int.from_bytes(data[start + 2:start + 4], "big")
        lingo_at = start + 4
    at = lingo_at
    if at >= len(data):
        return MORE_DATA, None, 0
    lingo = data[at]
    at += 1
    if lingo == LINGO_EXTENDED:
        if len(data) - at < 2:
            return MORE_DATA, None, 0
        command = int.from_bytes(data[at:at + 2], "big")
        at += 2
        header = 3
    else:
        if at >= len(data):
            return MORE_DATA, None, 0
        command = data[at]
        at += 1
        header = 2
    with_transaction = False
    stunned = False
    if switch is not None:
        if lingo == LINGO_GENERAL and command == GENERAL_IPOD_ACK and length in (4, 8):
            switch[0] = False
        if switch[0]:
            with_transaction = True
            header += 2
        else:
            stunned = data[at:at + 2] == b"\xff\xff"
    end = lingo_at + length + 1
    if length < header:
        if len(data) < end:
            return MORE_DATA, None, 0
        if sum(data[start + 1:end]) % 256:
            return (STUNNED if stunned else CORRUPT), None, 0
        header = length
        with_transaction = False
    if len(data) < end:
        return MORE_DATA, None, 0
    if sum(data[start + 1:end]) % 256:
        return (STUNNED if stunned else CORRUPT), None, 0
    transaction_id = int.from_bytes(data[at:at + 2], "big") if with_transaction else None
    payload = data[lingo_at + header:end - 1]
    return OK, IAP1Packet(lingo, command, payload, transaction_id), end


class IAP2Packet:
    """One iAP2 link packet."""

    def __init__(self, control, psn=0, pan=0, session=0, payload=b""):
        self.control = control
        self.psn = psn
        self.pan = pan
        self.session = session
        self.payload = bytes(payload)

    def encode(self):
        total = 9 if not self.payload else len(self.payload) + 10
        header = bytes([0xFF, 0x5A, total >> 8, total & 0xFF, self.control, self.psn, self.pan, self.session])
        packet = header + bytes([_checksum(header)])
        if self.payload:
            packet += self.payload + bytes([_checksum(self.payload)])
        return packet

    def describe(self):
        flags = [name for bit, name in ((SYN, "SYN"), (ACK, "ACK"), (EAK, "EAK"), (RST, "RST"), (SLP, "SLP"))
                 if self.control & bit]
        return {"codec": "iap2", "control": self.control, "flags": flags, "psn": self.psn, "pan": self.pan,
                "session": self.session, "payload": self.payload.hex().upper()}

    def __eq__(self, other):
        return isinstance(other, IAP2Packet) and self.describe() == other.describe()

    def __repr__(self):
        return "IAP2Packet(%r)" % (self.describe(),)


def decode_iap2(data):
    """Decodes one iAP2 link packet from the front of data: (result, packet
    or None, consumed)."""
    data = bytes(data)
    if len(data) < 9:
        return MORE_DATA, None, 0
    if data[0] != 0xFF or data[1] != 0x5A:
        return CORRUPT, None, 0
    if sum(data[0:9]) % 256:
        return CORRUPT, None, 0
    total = int.from_bytes(data[2:4], "big")
    if total <= 8 or total == 10:
        return CORRUPT, None, 0
    if len(data) < total:
        return MORE_DATA, None, 0
    packet = IAP2Packet(data[4], data[5], data[6], data[7])
    if total > 9:
        if sum(data[9:total]) % 256:
            return CORRUPT, None, 0
        packet.payload = data[9:total - 1]
    return OK, packet, total


class StreamDecoder:
    """Splits a received byte stream into packets of either version: FF 5A
    starts an iAP2 packet, FF... 55 an iAP1 one; a byte that starts neither,
    or a packet that does not check, is skipped (and reported)."""

    def __init__(self, iap1_switch=None):
        self.buffer = b""
        self.iap1_switch = iap1_switch

    def feed(self, data):
        """Adds data; answers the list of decoded items: packets (describe()
        dicts) and {"codec": "skipped", "bytes": hex} for skipped bytes."""
        self.buffer += bytes(data)
        items = []
        skipped = b""
        while self.buffer:
            if self.buffer[0] not in (0x55, 0xFF):
                # A run of bytes that start nothing is skipped at once, so
                # that noise costs linear time.
                starts = [i for i in (self.buffer.find(b"\x55"), self.buffer.find(b"\xff")) if i >= 0]
                run = min(starts) if starts else len(self.buffer)
                skipped += self.buffer[:run]
                self.buffer = self.buffer[run:]
                continue
            if self.buffer[:2] == b"\xff\x5a":
                result, packet, used = decode_iap2(self.buffer)
            else:
                result, packet, used = decode_iap1(self.buffer, self.iap1_switch)
            if result == MORE_DATA:
                break
            if result == OK:
                if skipped:
                    items.append({"codec": "skipped", "bytes": skipped.hex().upper()})
                    skipped = b""
                items.append(packet.describe())
                self.buffer = self.buffer[used:]
                continue
            skipped += self.buffer[:1]
            self.buffer = self.buffer[1:]
        if skipped:
            items.append({"codec": "skipped", "bytes": skipped.hex().upper()})
        return items
