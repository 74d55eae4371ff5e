// The iAP1 packet codec: the shared vector file, a round trip over random
// packets, the log line, the answer exchange and the answer handler.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "DaxIAP1Cmd.h"
#include "allocation_counter.h"
#include "log_capture.h"
#include "packet_vectors.h"

namespace {

using dax_iap_test::LogCapture;

/// One reference to a fresh command, released at scope end.
class Cmd {
 public:
  // The reference taken here is the one the destructor gives back. get() lends the pointer without
  // adding a reference, so a borrowed pointer is good only while this object is in scope.
  explicit Cmd(DaxIAP1Response* handler = nullptr) : m_cmd(new DaxIAP1Cmd(handler)) { m_cmd->AddRef(); }
  ~Cmd() { m_cmd->Release(); }
  DaxIAP1Cmd* operator->() const { return m_cmd; }
  DaxIAP1Cmd* get() const { return m_cmd; }

 private:
  DaxIAP1Cmd* m_cmd;
};

// Copied into a vector so that gtest compares length and contents in one check and prints both
// sides when they differ.
std::vector<uint8_t> CmdBytes(const DaxArray<uint8_t>& a) { return std::vector<uint8_t>(a.data(), a.data() + a.length()); }

// The check is an EXPECT because gtest's ASSERT macros return without a value and cannot stand in
// a function that returns one. After a failed encode the caller still gets whatever the array
// holds.
std::vector<uint8_t> Encoded(const DaxIAP1Cmd* cmd) {
  DaxArray<uint8_t> out;
  EXPECT_EQ(cmd->Encode(&out), DAX_OK);
  return CmdBytes(out);
}

// Each iap1 vector is decoded from its own switch state, compared field by field, then encoded
// again. The encoded bytes have their own entry, "enc", rather than being compared with the input.
TEST(DaxIAP1CmdTest, PassesTheSharedVectorFile) {
  std::vector<dax_iap_test::PacketVector> vectors = dax_iap_test::ReadPacketVectors(DAX_IAP_PACKET_VECTORS);
  int seen = 0;
  for (const dax_iap_test::PacketVector& v : vectors) {
    // The file is shared with other codecs, whose vectors are passed over and not counted.
    if (v.codec != "iap1") continue;
    ++seen;
    SCOPED_TRACE(v.name);
    std::vector<uint8_t> in = v.Bytes("in");
    volatile int32_t transaction_switch = v.Text("switch") == "on" ? 1 : 0;
    // "none" passes a null switch, which is a different case from a switch that is off. The
    // variable then keeps its starting value of 0.
    volatile int32_t* sw = v.Text("switch") == "none" ? nullptr : &transaction_switch;
    Cmd cmd;
    // An arbitrary start value, so that a failing decode that writes even 0 here is noticed below.
    size_t consumed = 12345;
    VelmoraError rc = cmd->Decode(in.data(), in.size(), sw, &consumed);
    ASSERT_EQ(rc, v.Number("rc"));
    // Checked before the result is looked at, so a vector whose decode fails can also state what
    // happens to the switch.
    if (v.Text("switch_after") != "none") {
      EXPECT_EQ(transaction_switch, v.Text("switch_after") == "on" ? 1 : 0);
    }
    if (rc != DAX_OK) {
      EXPECT_EQ(consumed, 12345u) << "a failing decode consumes nothing";
      EXPECT_EQ(cmd->payload.length(), 0u);
      continue;
    }
    EXPECT_EQ(consumed, static_cast<size_t>(v.Number("used")));
    EXPECT_EQ(cmd->lingo, static_cast<uint32_t>(v.Number("lingo")));
    EXPECT_EQ(cmd->command, static_cast<uint32_t>(v.Number("command")));
    EXPECT_EQ(cmd->transaction_id, v.Number("tid"));
    // The bytes on the wire do not say which answer a command expects, so a decoded packet keeps
    // -1 here.
    EXPECT_EQ(cmd->command_acknowledge, -1);
    EXPECT_EQ(CmdBytes(cmd->payload), v.Bytes("payload"));
    EXPECT_EQ(Encoded(cmd.get()), v.Bytes("enc"));
  }
  // Without this check a file with no iap1 entries would pass, as the loop would compare nothing.
  EXPECT_GT(seen, 0) << "no iap1 vector read from " << DAX_IAP_PACKET_VECTORS;
}

TEST(DaxIAP1CmdTest, EncodeThenDecodeGivesBackRandomPackets) {
  // The fixed seed repeats the same packets on each run, so the round number in a failure message
  // is enough to find the packet again.
  std::mt19937 random(20261217);
  for (int round = 0; round < 3000; ++round) {
    uint32_t lingo = random() % 16;
    // Only the Extended lingo has two command bytes; for the others a value above 0xFF could not
    // come back from the wire.
    uint32_t command = lingo == kIAP1LingoExtended ? random() % 0x10000 : random() % 0x100;
    int32_t transaction = random() % 3 == 0 ? -1 : static_cast<int32_t>(random() % 0x10000);
    // Most lengths near the short/long boundary, some up to the 16-bit limit.
    uint32_t size = random() % 4 == 0 ? random() % 65000 : 240 + random() % 24;
    // One round in eight is cut to 0 to 7 bytes, which brings in empty payloads that the ranges
    // above seldom or never give.
    if (random() % 8 == 0) size = random() % 8;
    // Counts the lingo byte, one or two command bytes and two bytes for a transaction id. An
    // Extended packet with an id has 3 + 2 = 5.
    uint32_t header = (lingo == kIAP1LingoExtended ? 3 : 2) + (transaction == -1 ? 0 : 2);
    // An acknowledgement with 4 counted bytes can be read as one without a transaction id and turn
    // the switch off, as the next test shows. Such packets do not suit a plain round trip, so
    // these lengths are left out.
    if (lingo == kIAP1LingoGeneral && command == 0x02 && (header + size == 4 || header + size == 8)) continue;
    std::vector<uint8_t> payload(size);
    for (uint8_t& b : payload) b = static_cast<uint8_t>(random());
    Cmd sent;
    ASSERT_EQ(sent->Create(lingo, command, 0x41, transaction, payload.data(), size), DAX_OK);
    // Zero to two filler bytes come before the packet. The decoder has to step over them and
    // include them in the consumed count.
    std::vector<uint8_t> wire(random() % 3, 0xFF);
    size_t filler = wire.size();
    std::vector<uint8_t> encoded = Encoded(sent.get());
    // The short form adds three bytes: 0x55, one length byte and the checksum. The long form adds
    // two more for the length. With a header of 4, a payload of 248 gives 252 + 3 = 255 bytes, and
    // one of 249 gives 253 + 5 = 258.
    ASSERT_EQ(encoded.size(), header + size + (header + size <= 252 ? 3u : 5u));
    wire.insert(wire.end(), encoded.begin(), encoded.end());
    wire.push_back(0x55);  // the start of a next packet stays unread

    volatile int32_t transaction_switch = transaction == -1 ? 0 : 1;
    // A packet without an id must decode alike with no switch and with one that is off, so the
    // rounds without an id choose between the two at random.
    volatile int32_t* sw = transaction == -1 && random() % 2 ? nullptr : &transaction_switch;
    Cmd received;
    size_t consumed = 0;
    ASSERT_EQ(received->Decode(wire.data(), wire.size(), sw, &consumed), DAX_OK) << "round " << round;
    EXPECT_EQ(consumed, filler + encoded.size());
    EXPECT_EQ(received->lingo, lingo);
    EXPECT_EQ(received->command, command);
    EXPECT_EQ(received->transaction_id, transaction);
    ASSERT_EQ(CmdBytes(received->payload), payload) << "round " << round;
    if (size > 0) {
      Cmd truncated;
      // The length passed leaves out the next packet's 0x55 and this packet's checksum. A packet
      // that merely lacks its end must ask for more data, not count as corrupt. The consumed
      // pointer may be null.
      EXPECT_EQ(truncated->Decode(wire.data(), filler + encoded.size() - 1, sw, nullptr), DAXERR_MORE_DATA);
    }
  }
}

TEST(DaxIAP1CmdTest, TheSwitchStaysOffForLaterPackets) {
  volatile int32_t transaction_switch = 1;
  // The length 4 covers 00 02 04 EE, which leaves no room for a transaction id beside the two
  // payload bytes. Length and contents add up to 0xF8, and the checksum 0x08 brings the low byte
  // of the sum to zero.
  const uint8_t ack[] = {0x55, 0x04, 0x00, 0x02, 0x04, 0xEE, 0x08};
  Cmd first;
  ASSERT_EQ(first->Decode(ack, sizeof ack, &transaction_switch, nullptr), DAX_OK);
  EXPECT_EQ(transaction_switch, 0);
  // Lingo 0x0A, command 3, then four bytes that are payload now.
  const uint8_t later[] = {0x55, 0x06, 0x0A, 0x03, 0x00, 0x09, 0x01, 0x02, 0xE1};
  Cmd second;
  ASSERT_EQ(second->Decode(later, sizeof later, &transaction_switch, nullptr), DAX_OK);
  // Had the switch still been on, 00 09 would have been taken as the id and only 01 02 left as
  // payload.
  EXPECT_EQ(second->transaction_id, -1);
  EXPECT_EQ(CmdBytes(second->payload), (std::vector<uint8_t>{0x00, 0x09, 0x01, 0x02}));
}

TEST(DaxIAP1CmdTest, DumpCommandLines) {
  static const DaxLogEx::Description kCaller = {"Test/iAP1/caller", "Caller", 0};
  static const DaxLogEx::Logger caller(kCaller);
  std::vector<uint8_t> forty(40);
  for (size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<uint8_t>(i);
  struct Case {
    const char* name;
    uint32_t lingo, command;
    int32_t transaction;
    std::vector<uint8_t> payload;
    uint64_t suppression;
    int32_t caller_level;  // threshold of the caller's logger
    const char* expected;  // null: no line
  };
  // An id prints with four digits, a missing one as 0xffffffff. At threshold 1 the list stops
  // after 16 bytes; at threshold 0 the suppression offset of 10 sets the cut instead.
  const Case kCases[] = {
      {"example", 0x00, 0x02, 3, {0x00, 0x38}, 0, 1, "recv General::iPodAck(0x0003, 2 bytes) -> [00,38]"},
      {"no transaction id", 0x00, 0x02, -1, {0x00, 0x38}, 0, 1, "recv General::iPodAck(0xffffffff, 2 bytes) -> [00,38]"},
      {"forty bytes, debug", 0x04, 0x0029, 7, forty, 0, 1,
       "recv Extended::PlayControl(0x0007, 40 bytes) -> [00,01,02,03,04,05,06,07,08,09,0A,0B,0C,0D,0E,0F...]"},
      {"forty bytes, suppressed at 10", 0x04, 0x0029, 7, forty, 10, 0,
       "recv Extended::PlayControl(0x0007, 40 bytes) -> [00,01,02,03,04,05,06,07,08,09 <content suppressed: offset = "
       "10> ...]"},
      {"unknown lingo and command", 0x0B, 0x01, -1, {}, 0, 1, "recv Reserved::Reserved(0xffffffff, 0 bytes) -> []"},
      {"caller filters debug", 0x00, 0x02, 3, {0x00, 0x38}, 0, 2, nullptr},
  };
  LogCapture log;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The threshold belongs to the named logger, not to the command, so it outlasts a case and has
    // to be set for each one.
    DaxLogEx::SetThreshold("Test/iAP1/caller", c.caller_level);
    log.Clear();
    Cmd cmd;
    ASSERT_EQ(cmd->Create(c.lingo, c.command, -1, c.transaction, c.payload.data(),
                          static_cast<uint32_t>(c.payload.size())), DAX_OK);
    cmd->SetSuppressionOffset(c.suppression);
    // A line that is filtered out is no error: the call returns DAX_OK in the last case too.
    EXPECT_EQ(cmd->DumpCommand(caller, "recv"), DAX_OK);
    std::vector<LogCapture::Line> lines = log.Matching("recv ");
    if (!c.expected) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    // The line keeps level 1 even when the caller's threshold is 0.
    EXPECT_EQ(lines[0].level, 1);
    const std::string& text = lines[0].text;
    std::string expected = std::string(": ") + c.expected;
    // Stops before the subtraction below, which would wrap around for a text shorter than the
    // expected ending.
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
    // The line goes out under the packet logger's name, although the caller's threshold decides
    // whether it appears.
    EXPECT_NE(text.find("[Velmora/iAP/iAP1/packet]"), std::string::npos) << text;
    // Forty bytes in full when the caller traces.
    if (c.caller_level == 0 && c.suppression == 0) {
      EXPECT_NE(text.find(",27]"), std::string::npos);
    }
  }
}

TEST(DaxIAP1CmdTest, SetResponseExchangesContentsAndRefusesASecondAnswer) {
  Cmd request;
  const uint8_t asked[] = {1, 2, 3};
  // The third argument is the command expected as the answer, 0x001D here. It travels with the
  // contents when they are exchanged.
  ASSERT_EQ(request->Create(0x04, 0x001C, 0x001D, 9, asked, sizeof asked), DAX_OK);
  Cmd answer;
  const uint8_t answered[] = {0, 0, 0, 1, 0, 0, 0, 2, 1};
  ASSERT_EQ(answer->Create(0x04, 0x001D, -1, 9, answered, sizeof answered), DAX_OK);
  // The contents change places rather than being copied, so both commands are checked afterwards.
  EXPECT_EQ(request->SetResponse(answer.get()), DAX_OK);
  EXPECT_EQ(request->response, 1u);
  EXPECT_EQ(request->command, 0x001Du);
  EXPECT_EQ(request->command_acknowledge, -1);
  EXPECT_EQ(CmdBytes(request->payload), std::vector<uint8_t>(answered, answered + sizeof answered));
  // The answer now holds the request's old contents, freed with it.
  EXPECT_EQ(answer->command, 0x001Cu);
  EXPECT_EQ(answer->command_acknowledge, 0x001D);
  EXPECT_EQ(CmdBytes(answer->payload), std::vector<uint8_t>(asked, asked + sizeof asked));

  LogCapture log;
  Cmd late;
  ASSERT_EQ(late->Create(0x04, 0x0001, -1, 9, nullptr, 0), DAX_OK);
  // The request already has response set to 1, so a second answer is refused and logged once.
  EXPECT_EQ(request->SetResponse(late.get()), DAXERR_INVALID_REQUEST);
  EXPECT_EQ(request->command, 0x0001u) << "the exchange takes place before the refusal";
  EXPECT_EQ(log.Count("SetResponse() "), 1u);
}

TEST(DaxIAP1CmdTest, CreateKeepsTheOldPacketWhenThePayloadCannotGrow) {
  Cmd cmd;
  const uint8_t first[] = {7};
  ASSERT_EQ(cmd->Create(0x0A, 0x02, -1, 5, first, sizeof first), DAX_OK);
  // Built before the window opens, so that only the allocation inside Create meets the failure.
  // One byte of old payload gives no room for 100000.
  std::vector<uint8_t> big(100000, 0xAB);
  LogCapture log;
  {
    dax_iap_test::CountingWindow failing(1);
    EXPECT_EQ(cmd->Create(0x04, 0x29, -1, 6, big.data(), static_cast<uint32_t>(big.size())), DAXERR_OUT_OF_MEMORY);
  }
  // A failed Create must not mix old and new: lingo and id still belong to the first packet.
  EXPECT_EQ(cmd->lingo, 0x0Au);
  EXPECT_EQ(cmd->transaction_id, 5);
  EXPECT_EQ(log.Count("Error allocating payload memory: "), 1u);
  DaxArray<uint8_t> out;
  {
    // The output array is new and empty, so Encode has to allocate. The window closes with its
    // block, before the log is read.
    dax_iap_test::CountingWindow failing(1);
    EXPECT_EQ(cmd->Encode(&out), DAXERR_OUT_OF_MEMORY);
  }
  EXPECT_EQ(log.Count("Encode: Error allocating payload: "), 1u);
}

/// A completion that records what it receives.
class RecordingCompletion final : public DaxIAPResponse {
 public:
  void OperationResult(VelmoraError result) override { results.push_back(result); }
  void SetData(const void*, size_t) override {}
  // Reporting DAXERR_CANCELLED as the last result is how a test cancels this completion.
  bool IsActive() override { return results.empty() || results.back() != DAXERR_CANCELLED; }
  std::vector<VelmoraError> results;
};

/// The answer handler of a test command: counts its calls and reads the
/// answer's first payload byte into the completion.
class ByteHandler final : public DaxIAP1Response {
 public:
  explicit ByteHandler(const DaxSharedRef<DaxIAPResponse>& completion) : DaxIAP1Response(completion) {}
  int calls = 0;

 protected:
  void OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) override {
    ++calls;
    // Without a command or with an empty payload the completion gets -1, which keeps that case
    // apart from a first byte of 0.
    completion->OperationResult(Command() && Command()->payload.length() ? Command()->payload[0] : -1);
  }
};

TEST(DaxIAP1CmdTest, AnswerHandlerCompletesOnlyALiveActiveCompletion) {
  LogCapture log;
  DaxSharedRef<RecordingCompletion> completion;
  ASSERT_EQ(DaxSharedRef<RecordingCompletion>::Make(&completion), DAX_OK);
  ByteHandler* handler = new ByteHandler(DaxSharedRef<DaxIAPResponse>(completion));
  // The test's own reference lets the handler outlive the command, whose reference goes at the end
  // of the inner block.
  handler->AddRef();
  {
    Cmd cmd(handler);
    EXPECT_EQ(handler->Command(), cmd.get());
    const uint8_t answer[] = {42};
    ASSERT_EQ(cmd->Create(0, 0x02, -1, 1, answer, 1), DAX_OK);
    handler->CallCommandResponse();
    EXPECT_EQ(completion->results, std::vector<VelmoraError>{42});
    // A failure goes straight to the completion and does not pass through OnCommandResponse, so
    // calls stays at 1.
    handler->SetFailure(24);
    EXPECT_EQ(completion->results, (std::vector<VelmoraError>{42, 24}));
    // Cancelled: no answer is decoded for it any more.
    completion->OperationResult(DAXERR_CANCELLED);
    handler->CallCommandResponse();
    EXPECT_EQ(handler->calls, 1);
  }
  EXPECT_EQ(handler->Command(), nullptr) << "the command clears its back reference when it goes";

  RecordingCompletion* gone = completion.get();
  // This drops the last strong reference: the handler does not keep the completion alive and from
  // here on finds null.
  completion.reset();
  log.Clear();
  handler->CallCommandResponse();
  handler->SetFailure(30);
  EXPECT_EQ(handler->calls, 1);
  EXPECT_EQ(log.Count("CallCommandResponse() rsp=0x0"), 1u) << "logged with a null completion";
  EXPECT_EQ(log.Count("SetFailure(30"), 1u);
  (void)gone;
  handler->Release();
  // The line comes from the destructor, so it also shows that this Release was the last one.
  EXPECT_EQ(log.Count("~DaxIAP1Response() rsp=0x0"), 1u);
}

TEST(DaxIAP1CmdTest, ClearKeepsAsyncAndReleasesTheHandlerOnlyWhenAsked) {
  DaxSharedRef<RecordingCompletion> completion;
  ASSERT_EQ(DaxSharedRef<RecordingCompletion>::Make(&completion), DAX_OK);
  ByteHandler* handler = new ByteHandler(DaxSharedRef<DaxIAPResponse>(completion));
  // Needed because Clear(true) gives up the command's reference, and the handler is still read
  // after that.
  handler->AddRef();
  Cmd cmd(handler);
  cmd->async = 1;
  cmd->tries = 3;
  cmd->Abort();
  // Resets the state of one attempt, tries and aborted, while async and the handler stay for the
  // next use.
  cmd->Clear(false);
  EXPECT_EQ(cmd->async, 1u);
  EXPECT_EQ(cmd->tries, 0u);
  EXPECT_EQ(cmd->aborted, 0u);
  EXPECT_EQ(cmd->ResponseHandler(), handler);
  cmd->Clear(true);
  EXPECT_EQ(cmd->ResponseHandler(), nullptr);
  // Releasing the handler also cuts its pointer back to the command, which could otherwise be left
  // dangling.
  EXPECT_EQ(handler->Command(), nullptr);
  handler->Release();
}

}  // namespace
