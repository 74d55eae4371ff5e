// The USB transport on a scripted USB library: transaction ids, the bytes
// of command and data containers, zero-length packets, reception of
// responses, data and events, the library value table, the cancel request,
// shutdown and the USB strings.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DaxMTPUsbTransport.h"
#include "log_capture.h"
#include "scripted_usb_lib.h"

namespace {

using Bytes = std::vector<uint8_t>;
using dax_iap_test::LogCapture;

// Spaces are only for reading and are dropped; the digits are then taken in pairs, so "0140 7856"
// gives 01 40 78 56. A single digit left at the end is ignored.
Bytes Hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Builds a container in little-endian order: length in bytes 0 to 3, type in 4, code in 6 and 7,
// transaction id in 8 to 11, then the parameters and the payload. Byte 5, the high half of the
// type, stays 0.
Bytes Container(uint16_t type, uint16_t code, uint32_t tid, const std::vector<uint32_t>& params, size_t payload = 0,
                uint32_t lengthOverride = 0) {
  Bytes b(12);
  // An override changes only the length field, not the bytes produced: a payload of 40 with an
  // override of 20 gives a 52-byte packet that claims 20. An override of 0 means the true length.
  uint32_t length = lengthOverride ? lengthOverride : static_cast<uint32_t>(12 + 4 * params.size() + payload);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(length >> (8 * i));
  b[4] = static_cast<uint8_t>(type);
  b[6] = static_cast<uint8_t>(code);
  b[7] = static_cast<uint8_t>(code >> 8);
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(tid >> (8 * i));
  for (uint32_t p : params)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(p >> (8 * i)));
  // Payload byte i holds i modulo 256, so a test can tell from the value whether a byte landed at
  // the right offset.
  for (size_t i = 0; i < payload; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

// The parameters are copied without a bounds check, so callers must pass no more than the record's
// params array holds.
DaxPTPContainer Request(uint16_t code, uint32_t tid, std::vector<uint32_t> params = {}) {
  DaxPTPContainer r = {};
  r.code = code;
  r.transactionId = tid;
  for (size_t i = 0; i < params.size(); ++i) r.params[i] = params[i];
  r.paramCount = static_cast<uint8_t>(params.size());
  return r;
}

// A transport on a scripted library with a 512-byte bulk packet size.
class UsbTransportTest : public testing::Test {
 protected:
  void SetUp() override { Make(512, 0); }
  // Starts a test case afresh with an empty script and call log. The old transport goes first
  // because it was created on a raw pointer to the old library.
  void Make(uint16_t mps, uint32_t flags, uint8_t interfaceNumber = 1) {
    m_transport.reset();
    m_lib.reset(new ScriptedUsbLib);
    m_config = {1, interfaceNumber, 0, 0x81, mps, 0x02, mps, 0x83, 64};
    m_transport.reset(new DaxMTPUsbTransport);
    // A failed ASSERT here returns from Make only; the calling test carries on.
    ASSERT_TRUE(m_transport->Create(m_lib.get(), m_lib->Device(), "mtp://1-2", &m_config, flags));
  }
  // Bytes of all writes joined, and the number of zero-length writes.
  Bytes AllWritten() {
    Bytes all;
    for (const Bytes& w : m_lib->written) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  size_t ZeroLengthWrites() {
    size_t n = 0;
    for (const Bytes& w : m_lib->written) n += w.empty();
    return n;
  }
  // The first id after a reset is 1, so value calls leave the counter at exactly value.
  void OpenSessionCounter(uint32_t value) {
    m_transport->ResetTransactionID();
    for (uint32_t i = 0; i < value; ++i) m_transport->NextTransactionID(1, 1);
  }

  // Members are destroyed in reverse order, so the transport declared last goes before the
  // configuration and the library it was given pointers to.
  std::unique_ptr<ScriptedUsbLib> m_lib;
  DaxPTPConfig m_config;
  std::unique_ptr<DaxMTPUsbTransport> m_transport;
};

TEST_F(UsbTransportTest, TransactionIds) {
  EXPECT_EQ(m_transport->NextTransactionID(1, 1), 1u);
  EXPECT_EQ(m_transport->NextTransactionID(0, 1), 0u) << "outside a session";
  EXPECT_EQ(m_transport->NextTransactionID(1, 0), 0u) << "flags bit 0 clear";
  EXPECT_EQ(m_transport->GetTransactionID(), 1u) << "the counter stayed";
  // 0xFFFFFFFF wraps to 1, never 0.
  m_transport->ResetTransactionID();
  // The counter stood at 1 before the reset; without the reset, the third id would be 4 and not 3.
  uint32_t id = 0;
  for (int i = 0; i < 3; ++i) id = m_transport->NextTransactionID(1, 1);
  EXPECT_EQ(id, 3u);
}

TEST_F(UsbTransportTest, TransactionIdWrapsToOne) {
  // The counter at its top, as after 2^32 - 1 transactions.
  struct AtTop : DaxMTPUsbTransport {
    void Top() { m_transactionId = 0xFFFFFFFFu; }
  };
  static_cast<AtTop*>(m_transport.get())->Top();
  // Plain addition would give 0, the id used outside a session, so the wrap has to skip it.
  EXPECT_EQ(m_transport->NextTransactionID(1, 1), 1u);
  EXPECT_EQ(m_transport->NextTransactionID(1, 1), 2u);
}

TEST_F(UsbTransportTest, CommandAndDataContainersAsBytes) {
  // The first four bytes are the whole container's length: 12 for the bare header, 16 (10 hex)
  // with one parameter, 24 (18 hex) with three. The id comes from the request record; SendRequest
  // does not number it.
  const struct {
    const char* name;
    DaxPTPContainer request;
    const char* bytes;
  } kCases[] = {
      {"GetDeviceInfo outside a session", Request(0x1001, 0), "0C000000 0100 0110 00000000"},
      {"OpenSession(1)", Request(0x1002, 0, {1}), "10000000 0100 0210 00000000 01000000"},
      {"GetObjectHandles as id 2", Request(0x1007, 2, {0x00010001, 0, 0xFFFFFFFF}),
       "18000000 0100 0710 02000000 01000100 00000000 FFFFFFFF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    m_lib->written.clear();
    EXPECT_EQ(m_transport->SendRequest(c.request, 0), DAX_PTP_RC_OK);
    EXPECT_EQ(AllWritten(), Hex(c.bytes));
    EXPECT_EQ(ZeroLengthWrites(), 0u);
  }
  m_lib->written.clear();
  // Fifteen payload bytes and the 12-byte header make 27, the 1B in the expected length field.
  const uint8_t kUuidData[15] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
  DaxMTPMemoryInput payload(kUuidData, sizeof kUuidData);
  EXPECT_EQ(m_transport->SendData(Request(0x9503, 7), &payload, 0), DAX_PTP_RC_OK);
  EXPECT_EQ(AllWritten(), Hex("1B000000 0200 0395 07000000 000000000000000000000000 010000"));
}

TEST_F(UsbTransportTest, ZeroLengthPacketsAfterDataPhases) {
  // A total of 16384 + 512 ends its second write on a full packet and is followed by one empty
  // write, while 16384 + 10 ends on a short packet and needs none. The totals 512 and 32768 also
  // expect none. With a maximum of 0 the chunk is 4 * 512 = 2048 bytes, so 6000 goes out as 2048,
  // 2048 and 1904.
  const struct {
    uint64_t total;  // container bytes, header included
    int maxTransfer;
    size_t zlps;
    size_t writes;  // non-empty write calls
  } kCases[] = {
      {27, 16384, 0, 1},          {512, 16384, 0, 1},        {32768, 16384, 0, 2},
      {16384 + 512, 16384, 1, 2}, {16384 + 10, 16384, 0, 2}, {6000, 0, 0, 3},  // maximum 0: chunks of 4 packets
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.total);
    Make(512, 0);
    m_lib->maxTransferSize = c.maxTransfer;
    // The table counts the header in total, so the payload is 12 bytes less: 27 means 15 bytes of
    // data.
    Bytes payload(c.total - 12, 0x5A);
    DaxMTPMemoryInput source(payload.data(), payload.size());
    EXPECT_EQ(m_transport->SendData(Request(0x100D, 3), &source, 0), DAX_PTP_RC_OK);
    EXPECT_EQ(ZeroLengthWrites(), c.zlps);
    // Empty writes are recorded in the same list, so they are taken off to leave the number of
    // data-carrying calls.
    EXPECT_EQ(m_lib->written.size() - ZeroLengthWrites(), c.writes);
    EXPECT_EQ(AllWritten().size(), c.total);
    if (c.maxTransfer == 0) {
      EXPECT_EQ(m_lib->written[0].size(), 2048u);
    }
  }
}

TEST_F(UsbTransportTest, WriteFailures) {
  LogCapture log;
  // A source that fails.
  struct FailingSource : IDaxMTPDataInput {
    int64_t Read(uint8_t*, uint64_t) override { return -1; }
    uint64_t Size() override { return 100; }
    uint64_t Remaining() override { return 100; }
  } failing;
  // The source announces 100 bytes but fails on reading, so the error arises after the size has
  // been accepted.
  EXPECT_EQ(m_transport->SendData(Request(0x100D, 1), &failing, 0), DAX_PTP_RC_IO);
  EXPECT_EQ(log.Count("Failed to read from theIDaxMTPDataInput, error: -1"), 1u);
  // A write that moves nothing while bytes remain.
  m_lib->bulkWrites = {0};
  EXPECT_EQ(m_transport->SendRequest(Request(0x1001, 0), 0), DAX_PTP_RC_IO);
  EXPECT_EQ(log.Count("written length is zero => IO error"), 1u);
  // A short command write is completed by a second call.
  m_lib->written.clear();
  // Only 5 of the 16 bytes are accepted at first; the next call has to continue at byte 5 and not
  // start again, or the joined bytes would differ.
  m_lib->bulkWrites = {5};
  EXPECT_EQ(m_transport->SendRequest(Request(0x1002, 0, {1}), 0), DAX_PTP_RC_OK);
  EXPECT_EQ(AllWritten(), Hex("10000000 0100 0210 00000000 01000000"));
  // A library error.
  m_lib->bulkWrites = {-4};
  EXPECT_EQ(m_transport->SendRequest(Request(0x1001, 0), 0), DAX_PTP_RC_DEVICE_GONE);
  EXPECT_EQ(log.Count("usb_bulk_write returns with the error-code: -4"), 1u);
  // A data phase that does not fit the length field.
  struct HugeSource : IDaxMTPDataInput {
    int64_t Read(uint8_t*, uint64_t) override { return 0; }
    // Adding the 12-byte header gives 0x100000000, one more than the 32-bit length field can hold;
    // cut to 32 bits it would read as 0.
    uint64_t Size() override { return 0xFFFFFFF4ull; }
    uint64_t Remaining() override { return Size(); }
  } huge;
  m_lib->calls.clear();
  EXPECT_EQ(m_transport->SendData(Request(0x100D, 1), &huge, 0), DAX_PTP_RC_INVALID_PARAMETER);
  // The size is checked before the header goes out, so the device never sees a data phase that
  // cannot be completed.
  EXPECT_EQ(m_lib->Calls("write"), "");
}

TEST_F(UsbTransportTest, LibraryValuesMapToResponseCodes) {
  // Library values without a code of their own, such as -10 and the unknown -99, fall back to
  // 0x02FF.
  const struct {
    int value;
    uint16_t code;
  } kCases[] = {{-9, 0x02F9}, {-8, 0x02FF}, {-7, 0x02FA}, {-6, 0x02FF}, {-5, 0x02FF},  {-4, 0x02F8},
                {-3, 0x02FF}, {-2, 0x02FC}, {-1, 0x02FF}, {0, 0x2001},  {-10, 0x02FF}, {-99, 0x02FF}};
  for (const auto& c : kCases) EXPECT_EQ(DaxMTPMapUsbResult(c.value), c.code) << c.value;
  // Through a transfer: -14 once is repeated, twice fails.
  DaxPTPContainer event = {};
  // The event has three parameters so that it fills the 24 bytes of a full event packet. It is
  // reached only if the read is repeated after the -14.
  m_lib->interruptReads = {ScriptedUsbLib::Value(-14), ScriptedUsbLib::Bytes(Container(4, 0x4002, 0, {7, 0, 0}))};
  EXPECT_EQ(m_transport->ReadEvent(&event, 0), DAX_PTP_RC_OK);
  // The repeat is allowed once per read, so a second -14 in a row is reported as an I/O error.
  m_lib->interruptReads = {ScriptedUsbLib::Value(-14), ScriptedUsbLib::Value(-14)};
  EXPECT_EQ(m_transport->ReadEvent(&event, 0), DAX_PTP_RC_IO);
  m_lib->interruptReads = {ScriptedUsbLib::Value(-10)};
  EXPECT_EQ(m_transport->ReadEvent(&event, 0), DAX_PTP_RC_IO);
}

TEST_F(UsbTransportTest, Responses) {
  LogCapture log;
  // GetResponse compares the id with the transport's own counter, so the responses below are valid
  // only with id 5.
  OpenSessionCounter(5);
  const struct {
    const char* name;
    Bytes packet;
    uint16_t code;  // record's code
    uint16_t result;
    uint8_t paramCount;
  } kCases[] = {
      {"ok with two parameters", Container(3, 0x2001, 5, {9, 0xFFFFFFFF}), 0x1007, 0x2001, 2},
      {"the record's own code", Container(3, 0x1007, 5, {}), 0x1007, 0x2001, 0},
      {"another code", Container(3, 0x2009, 5, {}), 0x1007, 0x2009, 0},
      // The id is checked first: a stale error is not this transaction's.
      {"another code with a wrong id", Container(3, 0x2009, 99, {}), 0x1007, 0x2004, 0},
      {"wrong id", Container(3, 0x2001, 4, {}), 0x1007, 0x2004, 0},
      {"a length field below the header", Container(3, 0x2001, 5, {}, 0, 8), 0x1007, 0x02FF, 0},
      {"eight bytes", Bytes(8, 8), 0x1007, 0x02FF, 0},
      {"data where the response is due", Container(2, 0x1007, 5, {}), 0x1007, 0x02FD, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    m_lib->bulkReads = {ScriptedUsbLib::Bytes(c.packet)};
    // The record starts with id 0, so finding 5 afterwards shows that GetResponse filled it in.
    DaxPTPContainer r = Request(c.code, 0);
    EXPECT_EQ(m_transport->GetResponse(&r, 0), c.result);
    if (c.result == 0x2001) {
      EXPECT_EQ(r.paramCount, c.paramCount);
      EXPECT_EQ(r.transactionId, 5u);
    }
  }
  // Two cases carry a wrong id; this message belongs to the one with id 4, whose code 8193 is
  // 0x2001 in decimal.
  EXPECT_EQ(log.Count("detected wrong transaction-id in response: 4, expected:5, code: 8193"), 1u);
  EXPECT_EQ(log.Count("a response of 8 bytes is shorter than a container header"), 1u);
  // Here the packet has its full 12 bytes and only its length field is too small, so this check is
  // separate from the one on the received size.
  EXPECT_EQ(log.Count("a response whose length field says 8 bytes is shorter than a container header"), 1u);
  // A failed read is 0x02FF whatever the library said.
  m_lib->bulkReads = {ScriptedUsbLib::Value(-4)};
  DaxPTPContainer r = Request(0x1007, 0);
  // The same -4 on a write gives DAX_PTP_RC_DEVICE_GONE, so callers cannot learn from a failed
  // response read that the device has left.
  EXPECT_EQ(m_transport->GetResponse(&r, 0), DAX_PTP_RC_IO);
}

// Empty packets where a response is due: up to 16 skipped, not more.
TEST_F(UsbTransportTest, EmptyPacketsBeforeAResponseAreBounded) {
  LogCapture log;
  for (int empties : {3, 16, 17, 20}) {
    SCOPED_TRACE(empties);
    // A round that gives up leaves packets unread in the script, the real response among them;
    // without this they would answer the next round.
    m_lib->bulkReads.clear();
    for (int i = 0; i < empties; ++i) m_lib->bulkReads.push_back(ScriptedUsbLib::Bytes({}));
    // No transaction has been numbered in this test, so the counter is 0 and a response with id 0
    // matches.
    m_lib->bulkReads.push_back(ScriptedUsbLib::Bytes(Container(3, 0x2001, 0, {})));
    DaxPTPContainer r = Request(0x1001, 0);
    // With 17 empty packets the valid response is still queued behind them, but the read gives up
    // before reaching it.
    EXPECT_EQ(m_transport->GetResponse(&r, 0), empties <= 16 ? DAX_PTP_RC_OK : DAX_PTP_RC_IO);
  }
  EXPECT_EQ(log.Count("invalid packets in a row where a response was expected"), 2u);
}

TEST_F(UsbTransportTest, DataPhases) {
  LogCapture log;
  // A response container in place of data ends the phase early: an OK becomes 0x02FE, telling the
  // caller that no data came, while an error code such as 0x2009 is passed on unchanged. In the
  // over-long case, 52 bytes arrive under a length field of 20.
  const struct {
    const char* name;
    std::vector<ScriptedUsbLib::Answer> reads;
    uint16_t result;
    size_t size;
  } kCases[] = {
      {"one packet", {ScriptedUsbLib::Bytes(Container(2, 0x1001, 0, {}, 20))}, 0x2001, 20},
      {"answered OK: no data", {ScriptedUsbLib::Bytes(Container(3, 0x2001, 0, {}))}, 0x02FE, 0},
      {"answered with an error", {ScriptedUsbLib::Bytes(Container(3, 0x2009, 0, {}))}, 0x2009, 0},
      {"event type", {ScriptedUsbLib::Bytes(Container(4, 0x4002, 0, {}))}, 0x02FF, 0},
      {"code mismatch", {ScriptedUsbLib::Bytes(Container(2, 0x1004, 0, {}, 4))}, 0x02FF, 0},
      {"first packet longer than its length field",
       {ScriptedUsbLib::Bytes(Container(2, 0x1001, 0, {}, 40, 20))},
       0x02FF,
       0},
      {"read failure", {ScriptedUsbLib::Value(-7)}, 0x02FA, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    m_lib->bulkReads.assign(c.reads.begin(), c.reads.end());
    DaxMTPMemoryBuffer sink;
    EXPECT_EQ(m_transport->GetData(Request(0x1001, 0), &sink, 0), c.result);
    if (c.result == 0x2001) {
      EXPECT_EQ(sink.Size(), c.size);
    }
  }
  EXPECT_EQ(log.Count("the requested Code of the DATA doesnot match, code: 1004, expected 1001"), 1u);
}

// A data phase over several packets, into growable and fixed sinks.
TEST_F(UsbTransportTest, LongDataPhasesGrowAsBytesArrive) {
  // The container is 3012 bytes long: the first read delivers the header with 500 payload bytes,
  // the second the remaining 2500.
  Bytes all = Container(2, 0x101B, 0, {}, 3000);
  // The device's packets as the library hands them out: the first read
  // asks for one packet, the rest in chunks.
  m_lib->bulkReads = {ScriptedUsbLib::Bytes(Bytes(all.begin(), all.begin() + 512)),
                      ScriptedUsbLib::Bytes(Bytes(all.begin() + 512, all.end()))};
  DaxArray<uint8_t> array;
  DaxMTPArraySink arraySink(&array);
  EXPECT_EQ(m_transport->GetData(Request(0x101B, 0), &arraySink, 0), DAX_PTP_RC_OK);
  ASSERT_EQ(array.length(), 3000u);
  // The header is not part of what the sink receives, so the last payload byte sits at index 2999
  // and holds 2999 modulo 256, which is 183.
  EXPECT_EQ(array[2999], static_cast<uint8_t>(2999));

  // A fixed buffer smaller than the data: 0x02FF, nothing written past it.
  m_lib->bulkReads = {ScriptedUsbLib::Bytes(Bytes(all.begin(), all.begin() + 512)),
                      ScriptedUsbLib::Bytes(Bytes(all.begin() + 512, all.end()))};
  // The 16 bytes after the sink's 1000 are guards. The first packet's 500 bytes fit, but the next
  // 2500 do not, so a missing bound would overwrite the guards.
  Bytes fixed(1000 + 16, 0xEE);
  DaxMTPMemoryBuffer fixedSink(fixed.data(), 1000);
  EXPECT_EQ(m_transport->GetData(Request(0x101B, 0), &fixedSink, 0), DAX_PTP_RC_IO);
  EXPECT_EQ(fixed[1000], 0xEE);

  // A header declaring 0x7FFFFFF0 bytes, then silence: a time-out, with
  // no more storage than what arrived and one chunk.
  m_lib->bulkReads = {ScriptedUsbLib::Bytes(Container(2, 0x101B, 0, {}, 500, 0x7FFFFFF0 + 12))};
  DaxMTPMemoryBuffer growable;
  EXPECT_EQ(m_transport->GetData(Request(0x101B, 0), &growable, 0), DAX_PTP_RC_TIMEOUT);
  // The bound is 33280 bytes although the header announces almost 2 GiB: storage must follow the
  // bytes received, not the length the device claims.
  EXPECT_LE(growable.Capacity(), 512u + 16384u + 16384u);
}

TEST_F(UsbTransportTest, ShortReadOfWholePacketsReadsAZeroLengthPacket) {
  LogCapture log;
  Bytes all = Container(2, 0x101B, 0, {}, 1012);  // 1024 bytes: two whole packets
  // The chunk asks for the rest of the declared length (500 + more): the
  // device ends early after whole packets.
  Bytes declared = Container(2, 0x101B, 0, {}, 1012, 12 + 4000);
  m_lib->bulkReads = {ScriptedUsbLib::Bytes(Bytes(declared.begin(), declared.begin() + 512)),
                      ScriptedUsbLib::Bytes(Bytes(all.begin() + 512, all.end())), ScriptedUsbLib::Value(-7)};
  DaxMTPMemoryBuffer sink;
  EXPECT_EQ(m_transport->GetData(Request(0x101B, 0), &sink, 0), DAX_PTP_RC_OK) << "a failed ZLP read fails nothing";
  EXPECT_EQ(sink.Size(), 1012u);
  // After the first 512 bytes, 4012 - 512 = 3500 are still due. Only 512 arrive, a whole packet,
  // so no short packet has marked the end and the transport reads once more for an empty one.
  EXPECT_EQ(m_lib->Calls("read"), "read 81 512; read 81 3500; read 81 0");
  EXPECT_EQ(m_lib->readLengths.back(), 1000u) << "the zero-length read waits at most 1000 ms";
  EXPECT_EQ(log.Count("Failed to read ZLP: -7"), 1u);
}

TEST_F(UsbTransportTest, Events) {
  LogCapture log;
  // Parameters an event does not carry must read as 0: a bare 12-byte header gives three zeros and
  // one parameter gives 5, 0, 0. The id is not compared either; 9 is accepted although the
  // transport's counter is 0.
  const struct {
    const char* name;
    std::vector<ScriptedUsbLib::Answer> reads;
    uint16_t result;
    std::vector<uint32_t> params;
  } kCases[] = {
      {"24 bytes", {ScriptedUsbLib::Bytes(Container(4, 0x4002, 9, {1, 2, 3}))}, 0x2001, {1, 2, 3}},
      {"12 bytes", {ScriptedUsbLib::Bytes(Container(4, 0x400C, 9, {}))}, 0x2001, {0, 0, 0}},
      {"7 bytes", {ScriptedUsbLib::Bytes(Bytes(7, 1))}, 0x02FF, {}},
      {"empty, then an event",
       {ScriptedUsbLib::Bytes({}), ScriptedUsbLib::Bytes(Container(4, 0x4003, 0, {5}))},
       0x2001,
       {5, 0, 0}},
      {"type not checked", {ScriptedUsbLib::Bytes(Container(3, 0x4004, 0, {6}))}, 0x2001, {6, 0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    m_lib->interruptReads.assign(c.reads.begin(), c.reads.end());
    // The record is cleared for each case, so parameters left over from the previous event cannot
    // satisfy the comparison.
    DaxPTPContainer e = {};
    EXPECT_EQ(m_transport->ReadEvent(&e, 0), c.result);
    if (c.result == 0x2001) {
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(e.params[i], c.params[i]);
    }
  }
  EXPECT_EQ(log.Count("The received event is too small: 7"), 1u);
}

TEST_F(UsbTransportTest, CancelRequestNamesTheInterfaceAndTheTransaction) {
  EXPECT_EQ(m_transport->CancelRequest(0x12345678, 0), DAX_PTP_RC_OK);
  // The index field, 0001, is the interface number from the configuration, and 6 is the size of
  // the data.
  EXPECT_EQ(m_lib->Calls("control"), "control 21 64 0000 0001 6");
  // The six bytes are the 16-bit code 0x4001 and the 32-bit transaction id, both little-endian.
  EXPECT_EQ(m_lib->controlData.back(), Hex("0140 78563412"));
  // The library returns the number of bytes moved. Fewer than 6 means the device did not take the
  // whole request, so it counts as a failure.
  m_lib->controls = {5};
  EXPECT_EQ(m_transport->CancelRequest(1, 0), DAX_PTP_RC_IO) << "5 bytes accepted";
}

// The recovery after a failed phase, in order: the class cancel (not after
// a stall, whose endpoint's halt is cleared instead), Get Device Status
// until OK (clearing the halts it names), then bulk-IN read until quiet;
// after a transfer the host cancelled itself only the cancel request.
TEST_F(UsbTransportTest, ResynchronisingCancelsWaitsForTheDeviceAndDrains) {
  // Each status holds its own length, 4, and a response code, both 16 bits little-endian: 0x2001
  // for ready and 0x2019 for busy.
  const Bytes kOk = Hex("0400 0120"), kBusy = Hex("0400 1920");
  // In controls, 6 answers a cancel request and 20 a status request. In the first case the status
  // is asked for twice, busy and then OK, and bulk IN is read three times: two packets and the
  // read that finds it quiet. A refused status request (-9) still leads to the drain, but -4 ends
  // the recovery at once because the device is gone.
  const struct {
    const char* name;
    int failedRead;  // the library's answer to the data phase before the recovery (0: none)
    std::vector<int> controls;
    std::vector<Bytes> statuses;
    int leftovers;  // packets still on bulk IN
    uint16_t result;
    const char* calls;
  } kCases[] = {
      {"cancelled, busy once, two packets left",
       0,
       {6, 20, 20},
       {kBusy, kOk},
       2,
       0x2001,
       "control 21 64 0000 0001 6; control A1 67 0000 0001 20; control A1 67 0000 0001 20; read 81 4096; "
       "read 81 4096; read 81 4096"},
      {"stalled: the halt cleared, no cancel", -9, {20}, {kOk}, 0, 0x2001,
       "read 81 512; clear_halt 81; control A1 67 0000 0001 20; read 81 4096"},
      {"the status names OUT halted", 0, {6, 20, 20}, {Hex("0800 1F20 02000000"), kOk}, 0, 0x2001,
       "control 21 64 0000 0001 6; control A1 67 0000 0001 20; clear_halt 02; control A1 67 0000 0001 20; "
       "read 81 4096"},
      {"no status request: nothing to wait for", 0, {6, -9}, {}, 0, 0x2001,
       "control 21 64 0000 0001 6; control A1 67 0000 0001 20; read 81 4096"},
      {"gone", 0, {6, -4}, {}, 0, 0x02F8, "control 21 64 0000 0001 6; control A1 67 0000 0001 20"},
      {"cancelled by the host: no wait", -10, {6}, {}, 1, 0x2001, "read 81 512; control 21 64 0000 0001 6"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Make(512, 0);
    if (c.failedRead) {
      // The recovery depends on how the transfer before it failed, so a real data phase is made to
      // fail first: -9 marks the IN endpoint as stalled, -10 marks a transfer cancelled by the
      // host.
      m_lib->bulkReads = {ScriptedUsbLib::Value(c.failedRead)};
      DaxMTPMemoryBuffer sink;
      EXPECT_NE(m_transport->GetData(Request(0x1004, 3), &sink, 0), DAX_PTP_RC_OK);
      EXPECT_EQ(m_transport->StalledEndpoints(), c.failedRead == -9 ? DaxMTPUsbTransport::kStalledIn
                                                                    : DaxMTPUsbTransport::kCancelledByHost);
    }
    m_lib->controls.assign(c.controls.begin(), c.controls.end());
    m_lib->controlIns.assign(c.statuses.begin(), c.statuses.end());
    // Queued only after the failing data phase has taken its answer, so these packets are left for
    // the drain.
    for (int i = 0; i < c.leftovers; ++i) m_lib->bulkReads.push_back(ScriptedUsbLib::Bytes(Bytes(100, 1)));
    // The second argument asks for the class cancel; it is false only for the stall, where
    // clearing the halt takes its place.
    EXPECT_EQ(m_transport->Resynchronise(3, c.failedRead != -9, 1000), c.result);
    std::string calls;
    // String and descriptor reads are left out of the comparison, since they are not steps of the
    // recovery.
    for (const std::string& call : m_lib->calls)
      if (call.rfind("string", 0) != 0 && call.rfind("device_descriptor", 0) != 0)
        calls += (calls.empty() ? "" : "; ") + call;
    EXPECT_EQ(calls, c.calls);
    // The marks must be gone in every outcome, even when the device has left, or a later recovery
    // would act on an old failure.
    EXPECT_EQ(m_transport->StalledEndpoints(), 0u);
  }
  // A device that stays busy: the wait ends at its bound with the status.
  Make(512, 0);
  m_lib->controlIn = kBusy;
  EXPECT_EQ(m_transport->Resynchronise(3, true, 60), DAX_PTP_RC_DEVICE_BUSY);
}

TEST_F(UsbTransportTest, ShutdownOrder) {
  m_lib->controlIn = {1, 0};  // every endpoint reports halted
  m_lib->controls = {2, 0};   // ... except OUT's status read reports not halted
  m_lib->controlIn = {1, 0};
  m_transport->Shutdown();
  // The two-byte status of 81 reports a halt and is followed at once by a clear; the read for 02
  // returns 0 bytes and is not. Then 81, 02 and 83 are cleared one after the other, and interface
  // 1 is released last, after the final request on its endpoints.
  EXPECT_EQ(m_lib->Calls(),
            "stop; reset_endpoint 02; reset_endpoint 83; reset_endpoint 81; control 82 00 0000 0081 2; clear_halt 81; "
            "control 82 00 0000 0002 2; clear_halt 81; clear_halt 02; clear_halt 83; release 1");
  // With flag 0x20 the shutdown ends after the endpoint resets: no status reads, no cleared halts
  // and no release of the interface. Make also brings a new library, so the call log starts empty.
  Make(512, 0x20);
  m_transport->Shutdown();
  EXPECT_EQ(m_lib->Calls(), "stop; reset_endpoint 02; reset_endpoint 83; reset_endpoint 81");
}

TEST_F(UsbTransportTest, UsbStrings) {
  DaxString product, maker, serial;
  EXPECT_EQ(m_transport->GetUSBAttrs(&product, &maker, &serial), DAX_PTP_RC_OK);
  EXPECT_STREQ(product.c_str(), "Player");
  EXPECT_STREQ(maker.c_str(), "Maker");
  EXPECT_STREQ(serial.c_str(), "SN1");
  // Index 0 and a failing string do not fail the call.
  LogCapture log;
  // Index 0 in a USB descriptor means the device has no such string, so it is logged and no
  // request is needed.
  m_lib->descriptor.iSerialNumber = 0;
  m_lib->failingStrings = {2};
  DaxString p2, m2, s2;
  EXPECT_EQ(m_transport->GetUSBAttrs(&p2, &m2, &s2), DAX_PTP_RC_OK);
  EXPECT_EQ(log.Count("iSerialNumber of mtp://1-2 is undefined"), 1u);
  EXPECT_EQ(log.Count("Failed to get the iProduct(2) of mtp://1-2: -9"), 1u);
  // The maker string is still delivered although the product string failed, so one bad string does
  // not stop the others.
  EXPECT_STREQ(m2.c_str(), "Maker");
  // The string indexes come from the device descriptor, so a failure to read it does fail the
  // whole call, with the mapped library error.
  m_lib->descriptorResult = -4;
  EXPECT_EQ(m_transport->GetUSBAttrs(&p2, &m2, &s2), DAX_PTP_RC_DEVICE_GONE);
}

}  // namespace
