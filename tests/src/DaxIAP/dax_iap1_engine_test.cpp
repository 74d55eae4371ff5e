// The iAP1 protocol engine over a scripted transport: the three ways of
// sending, transaction ids, the configuration it reads, the answer checks
// and accumulation of OnReceive, the dispatch of the device's commands and
// its lifecycle.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "DaxIAP1.h"
#include "DaxMetaNames.h"
#include "device_fixture.h"
#include "eventually.h"
#include "iap1_link_support.h"
#include "iap1_scripted_rig.h"
#include "log_capture.h"
#include "scripted_transport.h"
#include "transport/DaxIAPTransport.h"

namespace {

using namespace dax_iap_test;  // NOLINT: test-only, one source per program

// The engine sits behind a pointer and is made by Start, not by SetUp, so that a test can first
// fill the pool and script the wire.
class DaxIAP1EngineTest : public ::testing::Test, protected IAP1ScriptedRig {
 protected:
  // Runs one thread to its end before any fixture exists, so that whatever the runtime sets up
  // with the first thread is not taken for a leaked one by the count in TearDown.
  static void SetUpTestSuite() { std::thread([] {}).join(); }
  void SetUp() override {
    ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
    params.SetPool(pool);
  }
  // The engine is destroyed before the transport is deleted, because it was given the transport by
  // pointer. The Abort before that ends the link for tests that leave their engine running.
  void TearDown() override {
    if (transport_made) transport.Abort();
    engine.reset();
    transport.Delete();
    pool->Release();
    // A joined thread can stay listed in /proc for a moment after the join.
    EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads_at_start; })) << ThreadCount();
  }
  // Create reads its settings from the pool, so a test adds them before calling this. The
  // transport is checked with EXPECT because googletest's ASSERT macros cannot be used in a
  // function that returns a value.
  VelmoraError Start() {
    EXPECT_EQ(transport.Create(&create_params, nullptr), DAX_OK);
    transport_made = true;
    engine.reset(new DaxIAP1());
    return engine->Create(params, DaxIAPComponents{&transport, nullptr, nullptr}, nullptr, &owner);
  }

  IDaxPool* pool = nullptr;
  DaxIAPOpenParameters params;
  // Tells TearDown whether there is a transport to abort, and the incoming-limit test whether this
  // is its first round.
  bool transport_made = false;
  RecordingEngineOwner owner;
  std::unique_ptr<DaxIAP1> engine;
};

TEST_F(DaxIAP1EngineTest, SendingAndTransactionIds) {
  ASSERT_EQ(Start(), DAX_OK);
  // Without a place for the answer the call is refused with 11 before anything is written.
  EXPECT_EQ(engine->SendIAP1Command(nullptr, 0x00, 0x07, 0x08, 2, -1, nullptr, 0), 11);
  EXPECT_TRUE(wire->Sent().empty()) << "nothing sent for a null output";

  // The script sees each written packet and returns the packets to answer with. The answer repeats
  // the request's transaction id, since a different id would be refused.
  wire->reply = [](const Bytes& packet, int) {
    IAP1Seen seen = IAP1Parse(packet, true);
    if (seen.lingo == 0x00 && seen.command == 0x07)
      return std::vector<Bytes>{IAP1Packet(0x00, 0x08, seen.tid, {'D', 'e', 's', 'k', 0})};
    return std::vector<Bytes>{};
  };
  DaxIAP1Cmd* answer = nullptr;
  ASSERT_EQ(engine->SendIAP1Command(&answer, 0x00, 0x07, 0x08, 2, -1, nullptr, 0), DAX_OK);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->command, 0x08u);
  // Four letters and the closing zero.
  EXPECT_EQ(answer->payload.length(), 5u);
  // The caller owns a reference to the answer and has to release it.
  answer->Release();
  // The refused call above therefore used up no id.
  EXPECT_EQ(Written()[0].tid, 0) << "the first id is 0";

  // This request is not sent. Just its completion is used, as the place where the handler's two
  // commands report their end.
  AsyncRequest unused(0, 0, -1, -1);
  RecordingHandler* handler = new RecordingHandler(DaxSharedRef<DaxIAPResponse>(unused.completion));
  // The test's own reference, since the handler serves two commands and must outlive both. It is
  // released at the end of the test.
  handler->AddRef();
  ASSERT_EQ(engine->AsyncIAP1Command(handler, 0x00, 0x09, 0x0A, 2, -1, nullptr, 0, -1), DAX_OK);
  ASSERT_EQ(engine->PostIAP1Command(0x00, 0x41, 0x1234, 2, nullptr, 0), DAX_OK);
  ASSERT_TRUE(WaitWritten(3));
  EXPECT_EQ(Written()[1].tid, 1) << "asynchronous with -1 draws one";
  EXPECT_EQ(Written()[2].tid, 0x1234) << "posted with the given id";

  // Once the device shows it uses no ids, drawn ids are -1.
  wire->Push(IAP1Packet(0x00, 0x02, -1, {0x00, 0x13}));
  // The packet is handled on the receive thread, so the switch is waited for. A command sent
  // earlier could still draw a real id.
  ASSERT_TRUE(Eventually([&] { return !engine->TransactionIdsOn(); }));
  ASSERT_EQ(engine->AsyncIAP1Command(handler, 0x00, 0x0B, 0x0C, 2, -1, nullptr, 0, -1), DAX_OK);
  ASSERT_TRUE(WaitWritten(4));
  // The whole packet without an id: start byte, length 2, lingo, command and checksum. The
  // checksum brings the sum of the bytes after the start byte to 0 modulo 256: 2 + 0 + 0x0B + 0xF3
  // = 0x100.
  EXPECT_EQ(wire->Sent()[3], (Bytes{0x55, 0x02, 0x00, 0x0B, 0xF3}));
  // The aborted transport ends the link with 30 unless Delete's 14 came
  // first: either way each unanswered command ends once.
  transport.Abort();
  engine->Delete();
  // Read after Delete, when no more ends can come. Commands 0x09 and 0x0B were unanswered and give
  // two. The posted command has no handler and gives none.
  std::vector<VelmoraError> ends = unused.completion->Results();
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0], ends[1]);
  EXPECT_TRUE(ends[0] == 14 || ends[0] == 30) << ends[0];
  handler->Release();
}

TEST_F(DaxIAP1EngineTest, WithoutConfiguredTimeoutACommandWaitsForALateAnswer) {
  ASSERT_EQ(Start(), DAX_OK);
  EXPECT_EQ(engine->CommandTimeout(), 0u);
  // The retry count is the total number of sends: 1 means one packet and no repeat, and the next
  // test gets two packets from a count of 2.
  EXPECT_EQ(engine->CommandRetryCount(), 1u);
  // The answer has to come from a second thread because SendIAP1Command blocks this one. It waits
  // for the packet first, as it needs the id that was drawn.
  std::thread late([&] {
    ASSERT_TRUE(WaitWritten(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    wire->Push(IAP1Packet(0x00, 0x08, Written()[0].tid, {0}));
  });
  DaxIAP1Cmd* answer = nullptr;
  EXPECT_EQ(engine->SendIAP1Command(&answer, 0x00, 0x07, 0x08, 2, -1, nullptr, 0), DAX_OK);
  late.join();
  if (answer) answer->Release();
  // The engine did not repeat the command while it waited.
  EXPECT_EQ(wire->Sent().size(), 1u);
}

TEST_F(DaxIAP1EngineTest, ConfiguredTimeoutAndRetriesWarnAndResend) {
  // The capture has to exist before Start, because the warnings are logged during Create.
  LogCapture log;
  pool->AddUint32(DAXMETANAME_IAP_COMMAND_TIMEOUT, 0, 300);
  pool->AddUint32(DAXMETANAME_IAP_COMMAND_RETRY_COUNT, 0, 2);
  ASSERT_EQ(Start(), DAX_OK);
  EXPECT_EQ(log.Count("Setting IAP_COMMAND_TIMEOUT can lead to undesired behaviour!"), 1u);
  EXPECT_EQ(log.Count("Setting IAP_COMMAND_RETRY_COUNT can lead to undesired behaviour!"), 1u);
  DaxIAP1Cmd* answer = nullptr;
  // No script is set, so both sends stay unanswered and the call ends with the time-out.
  EXPECT_EQ(engine->SendIAP1Command(&answer, 0x00, 0x4F, 0x51, 2, -1, nullptr, 0), DAXERR_TIMEOUT);
  EXPECT_EQ(wire->Sent().size(), 2u);
}

TEST_F(DaxIAP1EngineTest, IncomingLimitFromThePool) {
  // largest: the length field the link takes, the announced payload (0xFFF9
  // without a setting, never below 128) and the 5 bytes of the largest
  // header.
  struct Case {
    bool present;
    uint32_t value;
    // The block size is the payload plus 11, capped at 65536: 1000 gives 1011, 100 is first raised
    // to 128 and gives 139. Without a setting 65529 + 11 would pass the cap, so it is 65536.
    uint32_t limit;
    // The payload plus 5, capped at 65535, the most a 16-bit length can say: 65529 gives 65534,
    // while 65530 and 70000 both end at 65535.
    uint32_t largest;
  } cases[] = {{false, 0, 65536, 65534}, {true, 100, 139, 133},    {true, 128, 139, 133},
               {true, 1000, 1011, 1005}, {true, 65530, 65536, 65535}, {true, 70000, 65536, 65535}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value));
    // Removes the previous round's value, so that the case without a setting really has none.
    pool->RemoveKey(DAXMETANAME_IAP_INCOMING_MAX_PAYLOAD_SIZE);
    if (c.present) pool->AddUint32(DAXMETANAME_IAP_INCOMING_MAX_PAYLOAD_SIZE, 0, c.value);
    if (!transport_made) {
      ASSERT_EQ(Start(), DAX_OK);
    } else {
      // The limits are worked out in Create, so later rounds close the engine and the transport
      // and create both again. The same engine object has to take up the new value and keep
      // nothing of the old one.
      transport.Abort();
      engine->Delete();
      transport.Delete();
      ASSERT_EQ(transport.Create(&create_params, nullptr), DAX_OK);
      ASSERT_EQ(engine->Create(params, DaxIAPComponents{&transport, nullptr, nullptr}, nullptr, &owner), DAX_OK);
    }
    EXPECT_EQ(engine->ReceiveBlockSize(), c.limit);
    EXPECT_EQ(engine->LargestIncomingLength(), c.largest);
  }
}

TEST_F(DaxIAP1EngineTest, AuthenticationAndMediaEngineTraits) {
  struct Case {
    const char* name;
    uint16_t product;
    uint8_t full_option;
    uint8_t media_off_option;
    // A plain int so that -1 can stand for a missing key, which is not the same as a key with no
    // disabling flag.
    int config_flags;  // -1: key absent
    bool full;
    bool disabled;
  } cases[] = {
      {"product 0x120A needs full authentication", 0x120A, 0, 0, -1, true, false},
      {"the option asks for it", 0x1234, 1, 0, -1, true, false},
      {"neither", 0x1234, 0, 0, -1, false, false},
      {"flag 0x1 disables the media engine", 0x1234, 0, 0, 0x1, false, true},
      {"flag 0x2 too", 0x1234, 0, 0, 0x2, false, true},
      {"other flags keep it, whatever the option", 0x1234, 0, 1, 0x4, false, false},
      {"without the key the option decides", 0x1234, 0, 1, -1, false, true},
  };
  // The rows with 0x4 and with -1 differ in the key alone: both set the option, but a present key
  // overrules it and keeps the media engine on. When the key is absent, the option decides.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The product id is given low byte first: 0x120A becomes 0x0A, 0x12.
    wire->params[CTLI_PARAM_DEVICE_PID] = Bytes{static_cast<uint8_t>(c.product), static_cast<uint8_t>(c.product >> 8)};
    params.full_authentication = c.full_option;
    params.media_engine_off = c.media_off_option;
    pool->RemoveKey(DAXMETANAME_IAP_IAP1_CONFIG_FLAGS);
    if (c.config_flags >= 0) pool->AddUint32(DAXMETANAME_IAP_IAP1_CONFIG_FLAGS, 0, c.config_flags);
    // Each case gets its own transport and engine, created after the settings, so no trait carries
    // over from the case before.
    DaxIAPTransport own;
    ASSERT_EQ(own.Create(&create_params, nullptr), DAX_OK);
    DaxIAP1 e;
    ASSERT_EQ(e.Create(params, DaxIAPComponents{&own, nullptr, nullptr}, nullptr, &owner), DAX_OK);
    EXPECT_EQ(e.FullAuthenticationRequired(), c.full);
    EXPECT_EQ(e.MediaEngineDisabled(), c.disabled);
    // The link is ended first, then the engine, and last the transport it was using.
    own.Abort();
    e.Delete();
    own.Delete();
  }
}

TEST_F(DaxIAP1EngineTest, LifecycleAndLingoQueries) {
  LogCapture log;
  ASSERT_EQ(Start(), DAX_OK);
  // A second Create on a running engine is refused with 12 and leaves it working, as the queries
  // and the Delete below show.
  EXPECT_EQ(engine->Create(params, DaxIAPComponents{&transport, nullptr, nullptr}, nullptr, &owner), 12);
  EXPECT_EQ(log.Count("->Create: error creating authentication signal: 12"), 1u);
  // Lingo numbers beyond those the engine keeps, 16 and 300 here, read as 0 and not as an error.
  EXPECT_EQ(engine->GetLingoVersion(16), 0u);
  EXPECT_EQ(engine->GetLingoOptions(300), 0u);
  DaxString version;
  EXPECT_EQ(engine->GetiPodSoftwareVersionString(&version), DAX_OK);
  // The device has reported no version yet, so the three parts are zeros and the call still
  // succeeds.
  EXPECT_STREQ(version.c_str(), "0.0.0");
  transport.Abort();
  EXPECT_EQ(engine->Delete(), DAX_OK);
  // A repeated Delete succeeds too and just leaves a log line, so cleanup code may call it without
  // knowing the state.
  EXPECT_EQ(engine->Delete(), DAX_OK);
  EXPECT_EQ(log.Count("->Delete() redundant!"), 1u);
  // A later Create succeeds again.
  transport.Delete();
  // The transport must be created anew as well, since the engine needs a live one. TearDown then
  // ends this second life.
  ASSERT_EQ(transport.Create(&create_params, nullptr), DAX_OK);
  EXPECT_EQ(engine->Create(params, DaxIAPComponents{&transport, nullptr, nullptr}, nullptr, &owner), DAX_OK);
}

TEST_F(DaxIAP1EngineTest, DeviceStunnedReachesTheOwnerOnce) {
  ASSERT_EQ(Start(), DAX_OK);
  wire->Push(IAP1Packet(0x00, 0x00, 1));
  // The error comes from the receive thread, so it is polled for under the owner's mutex.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(owner.mutex);
    return !owner.errors.empty();
  }));
  EXPECT_EQ(owner.errors, std::vector<VelmoraError>{164});
  EXPECT_NE(engine->AuthFlags() & 0x08, 0u) << "authentication interrupted";
  // The link keeps the error: later commands are refused with the same 164 and are not written.
  EXPECT_EQ(engine->PostIAP1Command(0x00, 0x41, -1, 2, nullptr, 0), 164);
}

/// A request as the link holds it while it delivers an answer.
struct Delivered {
  // The test holds all references to this command, so it can be inspected after OnReceive returns.
  DaxIAP1Cmd* cmd;
  int extra;
  // OnReceive looks at the reference count to tell whether a blocking caller still waits. The
  // parameter is the total wanted: one reference is taken at once and the remaining references - 1
  // in the loop, so 3 gives 1 + 2.
  Delivered(uint32_t lingo, uint32_t command, int32_t expected, int32_t tid, const Bytes& payload, bool async,
            bool handler, int references)
      : cmd(nullptr), extra(references - 1) {
    DaxSharedRef<RecordingCompletion> completion;
    DaxSharedRef<RecordingCompletion>::Make(&completion);
    // A null handler is a case of its own: artwork without one is handed over, while with one the
    // request completes.
    RecordingHandler* h = handler ? new RecordingHandler(DaxSharedRef<DaxIAPResponse>(completion)) : nullptr;
    cmd = new DaxIAP1Cmd(h);
    cmd->AddRef();
    for (int i = 0; i < extra; ++i) cmd->AddRef();
    cmd->Create(lingo, command, expected, tid, payload.data(), static_cast<uint32_t>(payload.size()));
    cmd->async = async;
  }
  // Gives back exactly the references the constructor took, the extra ones first.
  ~Delivered() {
    for (int i = 0; i < extra; ++i) cmd->Release();
    cmd->Release();
  }
};

// Joins two or three byte strings, so that a packet can be written as section number, descriptor
// and picture bytes.
Bytes Cat3(const Bytes& a, const Bytes& b, const Bytes& c = {}) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

TEST_F(DaxIAP1EngineTest, OnReceiveRules) {
  LogCapture log;
  DaxIAP1 e;  // not created: OnReceive needs nothing else
  // The mask's bit 1 asks for entries of type 1. With a count of 1 a single such entry completes
  // the run, while one of type 2 is refused with 152.
  Bytes db_request = {0, 0, 0, 5, 0, 0, 0, 1, 0x02, 0, 0, 0};  // start 5, count 1, mask bit 1
  struct Case {
    const char* name;
    uint32_t lingo, command;
    // An expected command of -1 means that no answer is due, so even an acknowledgement of that
    // command is refused.
    int32_t expected, tid;
    Bytes request_payload;
    bool async, handler;
    // A synchronous request needs 3 here. With 2 nobody waits for the answer any more, and it is
    // refused. An asynchronous request passes with 1.
    int references;
    uint32_t answer_lingo, answer_command;
    // An id of -1 stands for an answer without one, which is accepted although the request had an
    // id.
    int32_t answer_tid;
    Bytes answer_payload;
    bool answered_before;
    // In these rows 0 ends the request, 1 keeps it open for further sections, 11 and 152 refuse
    // the answer, and 40 hands the command on for dispatch.
    VelmoraError result;
    // Null means that the row does not look at the log.
    const char* line;
  } cases[] = {
      {"lingo mismatch", 0x00, 0x07, 0x08, 1, {}, false, false, 3, 0x03, 0x08, 1, {}, false, 11,
       "Response lingo does not match request lingo (3 != 0)"},
      {"id mismatch", 0x00, 0x07, 0x08, 1, {}, false, false, 3, 0x00, 0x08, 2, {}, false, 11,
       "Response transaction ID does not match request (2 != 1)"},
      {"command mismatch", 0x00, 0x07, 0x08, 1, {}, false, false, 3, 0x00, 0x09, 1, {}, false, 11,
       "Response command ID does not match requested command (9 != 8)"},
      {"acknowledgement of another command", 0x00, 0x07, 0x08, 1, {}, false, false, 3, 0x00, 0x02, 1, {0, 0x09}, false,
       11, "Response command ID does not match"},
      {"acknowledgement of its own command while an answer was expected", 0x00, 0x07, 0x08, 1, {}, false, false, 3,
       0x00, 0x02, 1, {0x04, 0x07}, false, 0, nullptr},
      {"answer without id", 0x00, 0x07, 0x08, 1, {}, false, false, 3, 0x00, 0x08, -1, {}, false, 0, nullptr},
      {"synchronous request nobody waits for", 0x00, 0x07, 0x08, 1, {}, false, false, 2, 0x00, 0x08, 1, {}, false, 11,
       "Invalid packet refcount 2 (async=0)"},
      {"already answered", 0x00, 0x07, 0x08, 1, {}, false, false, 3, 0x00, 0x08, 1, {}, true, 11,
       "Invalid response (1)"},
      {"expecting nothing", 0x00, 0x07, -1, 1, {}, false, false, 3, 0x00, 0x02, 1, {0, 0x07}, false, 11,
       "Invalid packet acknowledge (-1)"},
      {"asynchronous, still referenced", 0x04, 0x0029, 0x0001, 1, {}, true, true, 1, 0x04, 0x0001, 1, {0, 0, 0x29},
       false, 0, nullptr},
      {"Extended answer of an unlisted command", 0x04, 0x001C, 0x001D, 1, {}, false, false, 3, 0x04, 0x001D, 1,
       {1, 2, 3}, false, 0, nullptr},
      {"GetDBTrackInfo section, run complete", 0x04, 0x0040, 0x0041, 1, db_request, false, false, 3, 0x04, 0x0041, 1,
       {0, 0, 0, 5, 1, 'T', 0}, false, 0, nullptr},
      {"GetDBTrackInfo section of a type not asked", 0x04, 0x0040, 0x0041, 1, db_request, false, false, 3, 0x04,
       0x0041, 1, {0, 0, 0, 5, 2, 'T', 0}, false, 152, nullptr},
      {"GetPBTrackInfo 5-byte type-9 answer", 0x04, 0x0042, 0x0043, 1, {0, 0, 0, 5, 0, 0, 0, 1, 0x00, 0x02, 0, 0},
       false, false, 3, 0x04, 0x0043, 1, {0, 0, 0, 5, 9}, false, 0, nullptr},
      {"GetUIDTrackInfo 9-byte type-9 answer", 0x04, 0x003E, 0x003F, 1, {1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x02, 0, 0},
       false, false, 3, 0x04, 0x003F, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9}, false, 0, nullptr},
      {"RetrieveCategorizedDBRecords first of two", 0x04, 0x001A, 0x001B, 1, {2, 0, 0, 0, 0, 0, 0, 0, 2}, false, false,
       3, 0x04, 0x001B, 1, {0, 0, 0, 0, 'a', 0}, false, 1, nullptr},
      {"GetTrackArtworkData asynchronous without handler: handed over", 0x04, 0x0010, 0x0011, 1, {}, true, false, 1,
       0x04, 0x0011, 1, Cat3({0, 0}, {2, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {0x5A}), false, 40, nullptr},
      {"artwork refused without handler: emptied and handed over", 0x04, 0x004E, 0x004F, 1, {9, 9}, true, false, 1,
       0x04, 0x0001, 1, {0x02, 0x00, 0x4E}, false, 40, nullptr},
      {"artwork refused with handler completes", 0x04, 0x004E, 0x004F, 1, {9, 9}, true, true, 1, 0x04, 0x0001, 1,
       {0x02, 0x00, 0x4E}, false, 0, nullptr},
      {"non-Extended lingo ends at 0", 0x0A, 0x02, 0x03, 1, {}, false, false, 3, 0x0A, 0x03, 1, {0, 0}, false, 0,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row counts its own lines, and several rows share the beginning of a message.
    log.Clear();
    Delivered request(c.lingo, c.command, c.expected, c.tid, c.request_payload, c.async, c.handler, c.references);
    // A request that already has its response must refuse a second one. This sets that state by
    // hand.
    request.cmd->response = c.answered_before;
    PlainCmd answer(c.answer_lingo, c.answer_command, -1, c.answer_tid, c.answer_payload);
    EXPECT_EQ(e.OnReceive(request.cmd, answer.cmd), c.result);
    if (c.line) {
      EXPECT_EQ(log.Count(c.line), 1u);
    }
    // The name also selects the extra checks below, so a renamed case has to keep the words
    // searched for.
    std::string name = c.name;
    if (name.find("type-9") != std::string::npos) {
      // After the exchange the answer object holds the accumulated bytes:
      // the request's 12, then the entry with six bytes appended.
      Bytes p(answer->payload.data(), answer->payload.data() + answer->payload.length());
      // The first row of this kind gives 12 + 5 + 6 = 23 bytes, the one with a UID 12 + 9 + 6 =
      // 27. The short answers lack these six bytes, and the engine supplies them.
      ASSERT_EQ(p.size(), 12 + c.answer_payload.size() + 6);
      EXPECT_EQ(Bytes(p.end() - 6, p.end()), (Bytes{0xFF, 0xFF, 0, 0, 0, 0}));
    }
    if (name.find("emptied") != std::string::npos) {
      // A refusal leaves no picture, so the request's old bytes must not be passed on as one.
      EXPECT_EQ(request.cmd->payload.length(), 0u);
    }
    if (name.find("handed over") == 0 || name.find("GetTrackArtworkData") == 0) {
      // The answer has 20 bytes. The two-byte section number is dropped, and 17 bytes of
      // descriptor and one byte of picture remain in the request itself.
      EXPECT_EQ(request.cmd->payload.length(), 18u) << "accumulated, not exchanged";
    }
  }
}

// Runs one engine through the device's commands in turn. The rows share its state, so their order
// matters: the lingo 0x00 command 0x27 row depends on the failed authentication before it.
TEST_F(DaxIAP1EngineTest, DispatchReachesEveryEntry) {
  LogCapture log;
  ASSERT_EQ(Start(), DAX_OK);
  struct Case {
    uint32_t lingo, command;
    Bytes payload;
    VelmoraError result;
    // Null marks commands that no entry handles. They are ignored with result 0 and are not an
    // error.
    const char* entry;  // logged by the entry that was reached
  } cases[] = {
      {0x00, 0x14, {}, 146, "OnGetAccessoryAuthenticationInfo()"},  // no authentication component
      {0x00, 0x17, {}, 11, "OnGetAccessoryAuthenticationSignature()"},  // no challenge
      {0x00, 0x19, {}, 0, "OnAckAccessoryAuthenticationStatus()"},
      {0x00, 0x27, {}, 11, "OnGetAccessoryInfo()"},  // after the failure above: answered, no type
      // Empty commands reach their handlers, which refuse them.
      {0x00, 0x3F, {}, 11, "OnOpenDataSessionForProtocol: invalid payload size"},
      {0x00, 0x40, {}, 11, "OnCloseDataSession: invalid payload size"},
      {0x00, 0x43, {}, 11, "OniPodDataTransfer: invalid payload size detected"},
      {0x00, 0x46, {}, 11, "OnSetAccessoryStatusNotification()"},
      {0x00, 0x4A, {}, 11, "OniPodNotification()"},
      {0x03, 0x09, {}, 11, "OnRemoteEventNotification()"},
      {0x04, 0x0027, {1}, 0, "OnPlayStatusChangeNotification()"},
      {0x0E, 0x01, {1}, 0, "OnGetAccessoryCaps()"},
      {0x0E, 0x01, {1, 2}, 11, "OnGetAccessoryCaps: Invalid payload size"},
      {0x0E, 0x03, {}, 11, "OnGetAccessoryControl: invalid payload size"},
      {0x0E, 0x05, {}, 11, "OnSetAccessoryControl: invalid payload size"},
      {0x0E, 0x06, {}, 0, "OnGetAccessoryData()"},
      {0x0E, 0x08, {}, 11, "OnSetAccessoryData: invalid payload size"},
      {0x0A, 0x02, {}, 0, "OnGetAccessorySampleRateCaps()"},
      {0x0A, 0x04, {1}, 11, "OnTrackNewAudioAttributes: invalid payload size"},
      {0x00, 0x55, {}, 0, nullptr},
      {0x07, 0x01, {}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lingo) + "/" + std::to_string(c.command));
    // Cleared for each row, so the single line counted below belongs to this command.
    log.Clear();
    PlainCmd cmd(c.lingo, c.command, -1, 5, c.payload);
    EXPECT_EQ(engine->OnDeviceCommand(cmd.cmd), c.result);
    if (c.entry) {
      EXPECT_EQ(log.Count(c.entry), 1u);
    }
  }
  // Handed-over artwork reaches the owner, with null when it is empty.
  PlainCmd art(0x04, 0x0010, -1, 7, {1, 2});
  // An artwork command without bytes, as OnReceive leaves it after a refusal.
  PlainCmd none(0x04, 0x004E, -1, 8, {});
  EXPECT_EQ(engine->OnDeviceCommand(art.cmd), DAX_OK);
  EXPECT_EQ(engine->OnDeviceCommand(none.cmd), DAX_OK);
  std::lock_guard<std::mutex> lock(owner.mutex);
  // The flag tells whether the owner was given a picture, the number is the transaction id. The
  // owner can thus match even an empty result to its request.
  EXPECT_EQ(owner.art, (std::vector<std::pair<bool, int32_t>>{{true, 7}, {false, 8}}));
}

TEST_F(DaxIAP1EngineTest, RefusedSectionsEndTheRequestAtOnce) {
  ASSERT_EQ(Start(), DAX_OK);
  // Artwork sections 0 then 2: the asynchronous request ends with 152.
  DaxSharedRef<RecordingCompletion> completion;
  DaxSharedRef<RecordingCompletion>::Make(&completion);
  RecordingHandler* handler = new RecordingHandler(DaxSharedRef<DaxIAPResponse>(completion));
  // Keeps the handler alive past the end of the request, so that its call count can still be read.
  handler->AddRef();
  wire->reply = [](const Bytes& packet, int) {
    IAP1Seen seen = IAP1Parse(packet, true);
    // The last byte announces 200 bytes of picture and the first section brings none of them, so
    // the request is still open when section 2 arrives in place of section 1.
    Bytes descriptor = {2, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200};
    if (seen.command == 0x0010)
      return std::vector<Bytes>{IAP1Packet(0x04, 0x0011, seen.tid, Cat3({0, 0}, descriptor)),
                                IAP1Packet(0x04, 0x0011, seen.tid, {0, 2, 1, 1})};
    // RetrieveCategorizedDBRecords start 0 count 2: the second record says 5.
    return std::vector<Bytes>{IAP1Packet(0x04, 0x001B, seen.tid, {0, 0, 0, 0, 'a', 0}),
                              IAP1Packet(0x04, 0x001B, seen.tid, {0, 0, 0, 5, 'b', 0})};
  };
  Bytes art_request = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(engine->AsyncIAP1Command(handler, 0x04, 0x0010, 0x0011, 2, -1, art_request.data(),
                                     static_cast<uint32_t>(art_request.size()), -1),
            DAX_OK);
  // The wrong section ends the request itself. It does not wait for a time-out, and none is
  // configured here.
  EXPECT_EQ(completion->WaitFirst(), 152);
  // The failure goes to the completion and bypasses the handler, which is called for answers.
  EXPECT_EQ(handler->calls.load(), 0);
  handler->Release();

  // Asks for two records from 0 on. The first is accepted and leaves the request open, the second
  // should carry number 1 but says 5.
  Bytes records = {1, 0, 0, 0, 0, 0, 0, 0, 2};
  DaxIAP1Cmd* answer = nullptr;
  // The blocking caller gets 11 where the artwork request got 152, because the two kinds of
  // section have their own checks.
  EXPECT_EQ(engine->SendIAP1Command(&answer, 0x04, 0x001A, 0x001B, 2, -1, records.data(),
                                    static_cast<uint32_t>(records.size())),
            11);
  // The record already taken is dropped: after a failure the caller has nothing to release.
  EXPECT_EQ(answer, nullptr);
}

}  // namespace

namespace {

using namespace dax_iap_test;  // NOLINT: test-only, one source per program

/// Four threads send, post, send asynchronously and abort while the device
/// floods notifications; then it is unplugged and the engine deleted. Every
/// asynchronous completion arrives exactly once, nothing hangs.
TEST_F(DaxIAP1EngineTest, ConcurrentUseFloodUnplugAndDelete) {
  wire->reply = [](const Bytes& packet, int n) {
    IAP1Seen seen = IAP1Parse(packet, true);
    // Every other name request is answered; the software version never is.
    if (seen.lingo == 0x00 && seen.command == 0x07 && n % 2 == 0)
      return std::vector<Bytes>{IAP1Packet(0x00, 0x08, seen.tid, {'D', 0})};
    return std::vector<Bytes>{};
  };
  ASSERT_EQ(Start(), DAX_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> sends{0};
  // Guards the list while the sending thread fills it. After the join it is read without the lock.
  std::mutex requests_mutex;
  std::vector<std::unique_ptr<AsyncRequest>> requests;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // synchronous sends
    // Half of these sends go unanswered and return an error. The loop carries on after those and
    // leaves early just on 30, the code of the lost device.
    while (!stop) {
      DaxIAP1Cmd* answer = nullptr;
      VelmoraError rc = engine->SendIAP1Command(&answer, 0x00, 0x07, 0x08, 2, 20, nullptr, 0);
      if (answer) answer->Release();
      ++sends;
      if (rc == 30) break;
    }
  });
  threads.emplace_back([&] {  // posts
    while (!stop && engine->PostIAP1Command(0x00, 0x41, -1, 2, nullptr, 0) == DAX_OK) std::this_thread::yield();
  });
  threads.emplace_back([&] {  // asynchronous requests, some answered, some not
    // Two of three requests ask for the name, which is sometimes answered. The third sends 0x09,
    // which the script leaves unanswered, so there is always something for the abort and the
    // unplug to end.
    for (int i = 0; !stop; ++i) {
      auto r = std::make_unique<AsyncRequest>(0, 0, -1, -1);
      VelmoraError rc = engine->AsyncIAP1Command(r->handler, 0x00, i % 3 ? 0x07 : 0x09, i % 3 ? 0x08 : 0x0A, i % 2 ? 0 : 2,
                                                 i % 4 ? 0 : 30, nullptr, 0, -1);
      // A refused request is dropped here and not stored, so the count of one completion below
      // covers accepted requests alone.
      if (rc != DAX_OK) break;
      std::lock_guard<std::mutex> lock(requests_mutex);
      // The list keeps the completion alive until it is checked at the end.
      requests.push_back(std::move(r));
    }
  });
  threads.emplace_back([&] {  // aborts of whatever ids are about
    // Steps of 7 modulo 64 reach each id from 0 to 63 before repeating: 0, 7, up to 63, then 6.
    // Most of these hit no pending 0x09, and that result is ignored.
    for (int tid = 0; !stop; tid = (tid + 7) % 64) {
      if (engine->AbortIAP1Command(0x00, 0x09, tid) == 30) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  threads.emplace_back([&] {  // the device's flood of notifications
    // The counter wraps after 255 and serves as the id and as payload, so the notifications vary
    // while they compete with answers for the receive thread.
    for (uint8_t i = 0; !stop; ++i) {
      wire->Push(IAP1Packet(0x04, 0x0027, i, {static_cast<uint8_t>(i % 3), i}));
      std::this_thread::yield();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The device goes while all the threads are still calling, so requests are cut off in each
  // stage.
  wire->Unplug();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(owner.mutex);
    return !owner.errors.empty();
  }));
  stop = true;
  // All callers are gone before Abort and Delete. The next test covers a Delete that races with
  // them.
  for (std::thread& t : threads) t.join();
  transport.Abort();
  engine->Delete();
  // Guards against a run that passes because nothing was sent.
  EXPECT_GT(sends.load(), 0);
  size_t answered = 0;
  for (const auto& r : requests) {
    std::vector<VelmoraError> results = r->completion->Results();
    // Checked after Delete, when neither an abort, an answer nor the unplug can add a second
    // result.
    ASSERT_EQ(results.size(), 1u) << "every completion exactly once";
    if (results[0] == DAX_OK) ++answered;
  }
  EXPECT_GT(requests.size(), 0u);
  {
    std::lock_guard<std::mutex> lock(owner.mutex);
    // Many calls fail after the unplug, and Abort and Delete follow, but the owner is told once.
    EXPECT_EQ(owner.errors, std::vector<VelmoraError>{30});
  }
  // How many requests were made and answered depends on timing, so the numbers are recorded and
  // not compared.
  RecordProperty("async_requests", static_cast<int>(requests.size()));
  RecordProperty("async_answered", static_cast<int>(answered));
}

/// Delete racing senders: every caller leaves with 14 (or its answer), every
/// asynchronous completion arrives exactly once.
TEST_F(DaxIAP1EngineTest, DeleteWhileThreadsSend) {
  // Every packet gets the same name answer, so requests for 0x4F, which expect 0x51, are not
  // satisfied by it and stay pending for Delete to end.
  wire->reply = [](const Bytes& packet, int) {
    IAP1Seen seen = IAP1Parse(packet, true);
    return std::vector<Bytes>{IAP1Packet(0x00, 0x08, seen.tid, {'D', 0})};
  };
  ASSERT_EQ(Start(), DAX_OK);
  std::mutex requests_mutex;
  std::vector<std::unique_ptr<AsyncRequest>> requests;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The loop has no stop flag. It ends when the engine returns one of the two codes below, so
      // a Delete that left a caller waiting would hang the test.
      for (int i = 0;; ++i) {
        VelmoraError rc;
        if (t == 0) {
          DaxIAP1Cmd* answer = nullptr;
          rc = engine->SendIAP1Command(&answer, 0x00, 0x07, 0x08, 2, -1, nullptr, 0);
          if (answer) answer->Release();
        } else if (t == 1) {
          rc = engine->PostIAP1Command(0x00, 0x41, -1, 2, nullptr, 0);
        } else {
          auto r = std::make_unique<AsyncRequest>(0, 0, -1, -1);
          // Some wait in the user queue behind unanswered ones.
          rc = engine->AsyncIAP1Command(r->handler, 0x00, i % 2 ? 0x07 : 0x4F, i % 2 ? 0x08 : 0x51, t == 2 ? 0 : 2, 0,
                                        nullptr, 0, -1);
          // Just accepted requests owe a completion. A refused one reports through its return
          // value.
          if (rc == DAX_OK) {
            std::lock_guard<std::mutex> lock(requests_mutex);
            requests.push_back(std::move(r));
          }
        }
        if (rc == DAXERR_CANCELLED || rc == DAXERR_NOT_AVAILABLE) return;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The threads are still calling during both steps and may call after them. The engine object
  // itself lives until TearDown, so a late call gets an error code and not a freed object.
  transport.Abort();
  engine->Delete();
  // The join comes before the list is read, since a thread may still be adding its last accepted
  // request.
  for (std::thread& t : threads) t.join();
  for (const auto& r : requests) ASSERT_EQ(r->completion->Results().size(), 1u) << "every completion exactly once";
}

/// The accessory's own Delete on a live link (the transport still runs;
/// Delete aborts it itself): a send the device withholds ends with 14
/// (cancelled), an asynchronous one too, and the owner hears of no device
/// error, even when the aborted read comes back before the link is deleted.
/// The transport's Abort is held until the sender has returned, which is
/// when the read's end would have reached it first.
TEST_F(DaxIAP1EngineTest, OwnDeleteEndsWaitingRequestsWithCancelNotDeviceGone) {
  ASSERT_EQ(Start(), DAX_OK);
  // No script is set in this test, so neither this request nor the blocking one gets an answer.
  AsyncRequest async(0, 0, -1, -1);
  ASSERT_EQ(engine->AsyncIAP1Command(async.handler, 0x00, 0x09, 0x0A, 2, -1, nullptr, 0, -1), DAX_OK);
  std::mutex mutex;
  std::condition_variable changed;
  bool returned = false;
  VelmoraError sent = DAX_OK;
  std::thread sender([&] {
    DaxIAP1Cmd* answer = nullptr;
    VelmoraError rc = engine->SendIAP1Command(&answer, 0x00, 0x07, 0x08, 2, -1, nullptr, 0);
    if (answer) answer->Release();
    std::lock_guard<std::mutex> lock(mutex);
    // The result is stored before the flag and under the same mutex, so that whoever sees the flag
    // also sees the result.
    sent = rc;
    returned = true;
    changed.notify_all();
  });
  // Delete ends the send whatever happens here, so the sender is joined.
  EXPECT_TRUE(WaitWritten(2));
  // Set after both packets are out, so that Delete finds two requests waiting for their answers.
  wire->on_abort = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a sender that returned before the wait began. The limit of ten seconds
    // lets the test fail and not hang when Delete does not release the sender.
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return returned; });
  };
  engine->Delete();
  sender.join();
  EXPECT_EQ(sent, DAXERR_CANCELLED) << "the waiting send";
  EXPECT_EQ(async.completion->Results(), std::vector<VelmoraError>{DAXERR_CANCELLED}) << "the asynchronous one";
  // The message reads the first error, which exists just when the check fails. googletest does not
  // evaluate it otherwise.
  EXPECT_TRUE(owner.Errors().empty()) << owner.Errors()[0];
  // The hook refers to locals of this test, and TearDown aborts the transport again after they are
  // gone.
  wire->on_abort = nullptr;
}

/// Create and Delete cycles with requests in flight: nothing leaks (the
/// program also runs under valgrind's leak check), the threads end.
TEST_F(DaxIAP1EngineTest, CreateDeleteCyclesWithRequestsInFlight) {
  // The environment variable allows a shorter or longer run, for example under valgrind, where
  // each cycle costs more.
  const int cycles = getenv("IAP1_CYCLES") ? atoi(getenv("IAP1_CYCLES")) : 200;
  wire->reply = [](const Bytes& packet, int n) {
    IAP1Seen seen = IAP1Parse(packet, true);
    // One packet in three is answered, so cycles end with different mixtures of open and partly
    // answered requests.
    if (n % 3) return std::vector<Bytes>{};
    return std::vector<Bytes>{IAP1Packet(0x04, 0x0041, seen.tid, {0, 0, 0, 0, 1, 'A', 0})};
  };
  // Asks for two tracks from 0 on. The scripted answer covers track 0 alone, so even an answered
  // request is still open when the link ends.
  Bytes info = {0, 0, 0, 0, 0, 0, 0, 2, 0x02, 0, 0, 0};
  for (int cycle = 0; cycle < cycles; ++cycle) {
    DaxIAPTransport own;
    ASSERT_EQ(own.Create(&create_params, nullptr), DAX_OK);
    {
      DaxIAP1 e;
      ASSERT_EQ(e.Create(params, DaxIAPComponents{&own, nullptr, nullptr}, nullptr, &owner), DAX_OK);
      // One completion collects the ends of both requests that use its handler, which is why two
      // results are expected below. The request with a null handler and the post add nothing to
      // it.
      AsyncRequest a(0, 0, -1, -1);
      e.AsyncIAP1Command(a.handler, 0x04, 0x0040, 0x0041, 2, 0, info.data(), static_cast<uint32_t>(info.size()), -1);
      e.AsyncIAP1Command(nullptr, 0x04, 0x0040, 0x0041, 0, 0, info.data(), static_cast<uint32_t>(info.size()), -1);
      e.AsyncIAP1Command(a.handler, 0x00, 0x4F, 0x51, 0, 0, nullptr, 0, -1);
      e.PostIAP1Command(0x00, 0x41, -1, 2, nullptr, 0);
      // A notification is left for the receive thread to deal with while the link is being torn
      // down.
      wire->Push(IAP1Packet(0x04, 0x0027, 1, {1}));
      // Follows at once without waiting for the writes, so a cycle can stop with commands still
      // queued, written or half answered.
      own.Abort();
      e.Delete();
      // Both ends must be there as soon as Delete returns, because the request and its completion
      // leave scope right after this check.
      ASSERT_EQ(a.completion->Results().size(), 2u) << "cycle " << cycle;
    }
    // The transport is deleted after the engine's scope has closed, since the engine was created
    // with a pointer to it.
    own.Delete();
  }
  // A joined thread can stay listed in /proc for a moment after the join.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads_at_start; })) << ThreadCount();
}

}  // namespace
