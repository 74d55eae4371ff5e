"""The Apple device's side of the iAP2 link for the fake Apple device,
written from the link's wire tables alone (nothing of the head unit's code).

Link packet: FF 5A, length, control (SYN 80, ACK 40, EAK 20, RST 10,
SLP 08), PSN, PAN, session, header checksum, payload, payload checksum
(iap_wire.IAP2Packet). SYN payload: version, max outstanding packets, max
packet length (16), retransmission timeout (16, ms), cumulative ACK timeout
(16, ms), max retransmissions, max cumulative ACKs, then id/type/version of
each session.

The device answers the accessory's SYN with SYN+ACK, keeps its own PSN and
the accessory's last PSN taken in order, delivers the accessory's data in
order (early packets wait, answered with an EAK), acknowledges immediately,
cumulatively or never, and sends its own data within the accessory's window,
resending what the accessory does not acknowledge. Faults can be injected
on what it sends and on what it takes notice of.

Events (JSON lines through emit): iap2_syn, iap2_synced, iap2_data,
iap2_ack, iap2_eak, iap2_retransmit, iap2_duplicate_payload, iap2_closed,
iap2_error.
"""

import random
import time

import iap_wire

SYN, ACK, EAK, RST, SLP = iap_wire.SYN, iap_wire.ACK, iap_wire.EAK, iap_wire.RST, iap_wire.SLP
PARAM_NAMES = ("version", "outstanding", "maxlen", "rt", "cat", "retrans", "cumacks")


def decode_syn(payload):
    """The link parameters and sessions of a SYN payload (None when short)."""
    if len(payload) < 10:
        return None
    values = [payload[0], payload[1], int.from_bytes(payload[2:4], "big"), int.from_bytes(payload[4:6], "big"),
              int.from_bytes(payload[6:8], "big"), payload[8], payload[9]]
    params = dict(zip(PARAM_NAMES, values))
    params["sessions"] = [{"id": payload[i], "type": payload[i + 1], "version": payload[i + 2]}
                          for i in range(10, len(payload) - 2, 3)]
    return params


def encode_syn(params):
    out = bytes([params["version"], params["outstanding"]])
    out += params["maxlen"].to_bytes(2, "big") + params["rt"].to_bytes(2, "big") + params["cat"].to_bytes(2, "big")
    out += bytes([params["retrans"], params["cumacks"]])
    for s in params["sessions"]:
        out += bytes([s["id"], s["type"], s["version"]])
    return out


class Fault:
    """One fault on sent data packets ("drop:3", "dup:every", "garbage:AABB",
    "split", "coalesce", "random:10") or on received ones ("ignore:2",
    "ignore:every")."""

    def __init__(self, text):
        kind, _, arg = text.partition(":")
        self.kind = kind
        self.arg = arg
        if kind not in ("drop", "dup", "reorder", "corrupt", "garbage", "split", "coalesce", "ignore", "random"):
            raise ValueError("unknown fault " + text)
        if kind == "garbage":
            self.garbage = bytes.fromhex(arg)
        if kind == "random":
            self.percent = float(arg or "5")

    def hits(self, n):
        """Whether the n-th (1-based) data packet is concerned."""
        if self.kind in ("split", "coalesce", "garbage") and not self.arg.isdigit():
            return True
        if self.arg in ("", "every"):
            return True
        return self.arg.isdigit() and int(self.arg) == n


class Iap2Link:
    def __init__(self, args, write, emit):
        self.write = write
        self.emit = emit
        self.answer_params = None
        if args.iap2_params:
            self.answer_params = dict(zip(PARAM_NAMES, [int(v, 0) for v in args.iap2_params.split(",")]))
        self.ft_version = args.iap2_ft_version
        self.answer_sessions = None
        if args.iap2_answer_sessions is not None:
            self.answer_sessions = b"" if args.iap2_answer_sessions == "-" else bytes.fromhex(args.iap2_answer_sessions)
        mode, _, count = args.iap2_syn_answer.partition(":")
        self.syn_mode = mode
        self.refuse_left = int(count or "0") if mode == "refuse" else 0
        self.ack_mode = args.iap2_ack
        self.faults = [Fault(f) for f in (args.iap2_fault or [])]
        self.random = random.Random(args.iap2_seed)
        self.on_synced = None      # called when the link is synchronised
        self.on_data = None        # called with (session, payload) of each packet taken in order
        self.reset()

    def reset(self):
        self.active = False
        self.buffer = b""
        self.psn = self.random.randrange(256)
        self.proposal = None       # the accessory's last SYN
        self.answer = None         # the device's last SYN+ACK values
        self.synack_psn = None
        self.synced = False
        self.last_taken = None     # the accessory's last PSN taken in order
        self.ahead = {}            # accessory packets that came early, by PSN
        self.recent = {}           # PSN -> payload of recently taken packets
        self.delivered = {}        # (session, payload) -> (PSN, count), for duplicate detection
        self.taken_count = 0
        self.unacked_count = 0
        self.ack_deadline = None
        self.outgoing = []         # device data not yet sent (session, payload)
        self.in_flight = []        # [psn, bytes, deadline, sends] sent, not acknowledged
        self.sent_data = 0         # data packets sent for the first time
        self.received_data = 0     # accessory data packets seen
        self.held = None           # a packet held back for reorder
        self.coalesced = b""
        self.flush_at = None       # when held or coalesced bytes go out on their own
        self.last_data = None

    # --- parameters --------------------------------------------------------
    def host(self):
        """The accessory's stated values (its proposal): govern the device's sending."""
        return self.proposal or {"outstanding": 1, "maxlen": 128, "rt": 1000, "retrans": 30}

    def device_values(self):
        return self.answer or self.host()

    def control_session(self):
        """The id of the agreed control session (type 0), None before."""
        for s in (self.answer or {}).get("sessions", []):
            if s["type"] == 0:
                return s["id"]
        return None

    def zero_ack(self):
        v = self.device_values()
        return self.synced and v.get("rt", 1) == 0 and v.get("cat", 1) == 0 and v.get("retrans", 1) == 0

    # --- sending -------------------------------------------------------------
    def _raw(self, data):
        self.write(data)

    def _packet(self, control, session=0, payload=b"", psn=None):
        pan = self.last_taken if self.last_taken is not None else 0
        if self.last_taken is not None:
            control |= ACK
        return iap_wire.IAP2Packet(control, self.psn if psn is None else psn, pan, session, payload).encode()

    def _send_link_packet(self, control, payload=b""):
        self._raw(self._packet(control, 0, payload))
        self._acked_now()

    def _acked_now(self):
        self.unacked_count = 0
        self.ack_deadline = None

    def _send_data_bytes(self, data, first):
        """Writes one data packet with the faults that apply to it."""
        n = self.sent_data
        out = data
        for f in self.faults:
            if f.kind == "random":
                if self.random.random() * 100 >= f.percent:
                    continue
                kind = self.random.choice(["drop", "dup", "reorder", "corrupt", "split", "coalesce"])
            elif f.kind == "ignore" or not first or not f.hits(n):
                continue
            else:
                kind = f.kind
            if kind == "drop":
                return
            if kind == "dup":
                self._raw(out)
            if kind == "corrupt":
                bad = bytearray(out)
                bad[-1] ^= 0x5A
                self._raw(bytes(bad))
            if kind == "garbage":
                self._raw(f.garbage)
            if kind == "split":
                cut = max(1, len(out) // 2)
                self._raw(out[:cut])
                out = out[cut:]
            if kind == "reorder" and self.held is None:
                self.held = out
                self.flush_at = time.monotonic() + 0.005
                return
            if kind == "coalesce" and not self.coalesced:
                self.coalesced = out
                self.flush_at = time.monotonic() + 0.005
                return
        self._raw(self.coalesced + out)
        self.coalesced = b""
        self._flush_held()

    def _flush_held(self):
        if self.coalesced:
            self._raw(self.coalesced)
            self.coalesced = b""
        if self.held is not None:
            held, self.held = self.held, None
            self._raw(held)
        self.flush_at = None

    def send(self, session, payload):
        piece = max(1, self.host()["maxlen"] - 10)
        for at in range(0, max(len(payload), 1), piece):
            self.outgoing.append((session, payload[at:at + piece]))
        self.pump()

    def pump(self):
        while self.outgoing and len(self.in_flight) < max(1, self.host()["outstanding"]):
            session, payload = self.outgoing.pop(0)
            self.psn = (self.psn + 1) % 256
            data = self._packet(0, session, payload)
            self.sent_data += 1
            self.last_data = data
            if not self.zero_ack():
                self.in_flight.append([self.psn, session, payload,
                                       time.monotonic() + self.device_values()["rt"] / 1000.0, 1])
            self._send_data_bytes(data, True)
            self._acked_now()

    def _resend(self, entry):
        entry[3] = time.monotonic() + self.device_values()["rt"] / 1000.0
        entry[4] += 1
        data = self._packet(0, entry[1], entry[2], psn=entry[0])
        self._send_data_bytes(data, False)
        self._acked_now()

    def _take_ack(self, pan):
        for i, entry in enumerate(self.in_flight):
            if entry[0] == pan:
                del self.in_flight[:i + 1]
                self.pump()
                return

    # --- receiving -------------------------------------------------------------
    def feed(self, data):
        self.active = True
        self.buffer += data
        while len(self.buffer) >= 2:
            start = self.buffer.find(b"\xff\x5a")
            if start < 0:
                self.buffer = self.buffer[-1:]
                return
            self.buffer = self.buffer[start:]
            rc, packet, used = iap_wire.decode_iap2(self.buffer)
            if rc == iap_wire.MORE_DATA:
                return
            if rc != iap_wire.OK:
                self.buffer = self.buffer[1:]
                continue
            self.buffer = self.buffer[used:]
            self.handle(packet)

    def handle(self, p):
        if p.control & SYN:
            self._on_syn(p)
            return
        if p.control & ACK:
            if self.synack_psn is not None and p.pan == self.synack_psn and not self.synced and \
                    self.answer is not None and self.proposal is not None and \
                    encode_syn(self.answer) == encode_syn(self.proposal):
                self.synced = True
                self.emit("iap2_synced", psn=self.psn)
                if self.on_synced:
                    self.on_synced()
            self._take_ack(p.pan)
            if not p.payload:
                self.emit("iap2_ack", pan=p.pan, psn=p.psn)
        if p.control & EAK:
            listed = list(p.payload)
            self.emit("iap2_eak", psns=listed)
            for psn in listed:
                for i, entry in enumerate(self.in_flight):
                    if entry[0] == psn:
                        for earlier in self.in_flight[:i]:
                            if earlier[0] not in listed:
                                self._resend(earlier)
            return
        if not p.payload or self.last_taken is None:
            return
        self.received_data += 1
        if any(f.kind == "ignore" and f.hits(self.received_data) for f in self.faults) or \
                any(f.kind == "random" and self.random.random() * 100 < f.percent / 2 for f in self.faults):
            return
        expected = (self.last_taken + 1) % 256
        behind = (self.last_taken - p.psn) % 256
        if p.psn != expected and behind < 128:
            self.emit("iap2_retransmit", psn=p.psn, session=p.session)
            if self.ack_mode != "never":
                self._send_link_packet(0)
            return
        if p.psn != expected:
            if p.psn in self.ahead:
                self.emit("iap2_retransmit", psn=p.psn, session=p.session)
            self.ahead[p.psn] = p
            if self.ack_mode != "never":
                self._send_link_packet(EAK, bytes(sorted(self.ahead, key=lambda x: (x - expected) % 256)))
            return
        self._take(p)
        if self.last_taken is None:
            return  # the device reset the link on what it took
        while (self.last_taken + 1) % 256 in self.ahead:
            self._take(self.ahead.pop((self.last_taken + 1) % 256))
        if self.zero_ack():
            return
        if self.ack_mode == "immediate":
            self._send_link_packet(0)
        elif self.ack_mode == "cumulative":
            self.unacked_count += 1
            if self.unacked_count >= max(1, self.device_values()["cumacks"]):
                self._send_link_packet(0)
            elif self.ack_deadline is None:
                self.ack_deadline = time.monotonic() + self.device_values()["cat"] / 1000.0

    def _take(self, p):
        self.last_taken = p.psn
        # A payload taken again under a new PSN within the last 256 packets
        # is one the accessory renumbered. Payloads below four bytes repeat
        # by chance and are not compared.
        key = (p.session, p.payload)
        self.taken_count += 1
        if len(p.payload) >= 4:
            first = self.delivered.get(key)
            if first is not None and first[0] != p.psn and self.taken_count - first[1] < 256:
                self.emit("iap2_duplicate_payload", psn=p.psn, first_psn=first[0], session=p.session)
            self.delivered[key] = (p.psn, self.taken_count)
            if len(self.delivered) > 4096:
                self.delivered.pop(next(iter(self.delivered)))
        self.emit("iap2_data", session=p.session, psn=p.psn, payload=p.payload.hex().upper())
        if self.on_data:
            self.on_data(p.session, p.payload)

    def _on_syn(self, p):
        proposal = decode_syn(p.payload)
        self.emit("iap2_syn", psn=p.psn, **(proposal or {"payload": p.payload.hex().upper()}))
        if proposal is None:
            return
        self.proposal = proposal
        if self.syn_mode == "silent":
            return
        answer = dict(proposal)
        answer["sessions"] = [dict(s) for s in proposal["sessions"]]
        if self.answer_params:
            answer.update(self.answer_params)
        if self.ft_version:
            for s in answer["sessions"]:
                if s["type"] == 1:
                    s["version"] = self.ft_version
        if self.refuse_left > 0:
            self.refuse_left -= 1
            answer["rt"] = 19  # below what the accessory takes
        self.answer = answer
        payload = encode_syn(answer)
        if self.answer_sessions is not None:
            payload = payload[:10] + self.answer_sessions
        self.last_taken = p.psn
        self.ahead = {}
        self.synced = False
        self.psn = (self.psn + 1) % 256
        self.synack_psn = self.psn
        self._raw(iap_wire.IAP2Packet(SYN | ACK, self.psn, p.psn, 0, payload).encode())

    # --- timers and commands -------------------------------------------------
    def poll(self):
        """Runs what is due; answers the seconds until the next timer (None: none)."""
        now = time.monotonic()
        if self.flush_at is not None and now >= self.flush_at:
            self._flush_held()
        if self.ack_deadline is not None and now >= self.ack_deadline:
            self._send_link_packet(0)
        for entry in list(self.in_flight):
            if now >= entry[3]:
                if entry[4] > self.device_values()["retrans"]:
                    self.emit("iap2_error", text="retransmissions of PSN %d spent" % entry[0])
                    self.in_flight.remove(entry)
                    continue
                self._resend(entry)
        deadlines = [e[3] for e in self.in_flight]
        if self.flush_at is not None:
            deadlines.append(self.flush_at)
        if self.ack_deadline is not None:
            deadlines.append(self.ack_deadline)
        if not deadlines:
            return None
        return max(0.0, min(deadlines) - time.monotonic())

    def command(self, verb, rest):
        """Standard-input commands; False when verb is not one of them."""
        words = rest.split()
        if verb == "iap2-send":
            self.send(int(words[0], 0), bytes.fromhex("".join(words[1:])))
        elif verb == "iap2-rst":
            self._raw(iap_wire.IAP2Packet(RST, self.psn, 0, 0).encode())
        elif verb == "iap2-slp":
            self._raw(iap_wire.IAP2Packet(SLP, self.psn, 0, 0).encode())
        elif verb == "iap2-eak":
            self._send_link_packet(EAK, bytes(int(w, 0) for w in words))
        elif verb == "iap2-repeat":
            if self.last_data:
                self._raw(self.last_data)
        else:
            return False
        return True

    def close(self):
        if self.active:
            self.emit("iap2_closed")
        self.reset()
