// The answer handlers of the engine's asynchronous requests, driven through
// AsyncIAP1Command over a scripted device: per class, the answer packet and
// what reaches the caller (result, outputs, lines, engine side effects).

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "DaxIAP1Responses.h"
#include "DaxMetaNames.h"
#include "eventually.h"
#include "iap1_command_rig.h"

// Named, not anonymous: the test programs compile their sources in unity
// batches, where file-local helpers of the same name would meet.
namespace iap1_responses_test_local {

using namespace dax_iap_test;  // NOLINT: test-only, one source per program

/// Everything a handler may write for its caller.
struct Outputs {
  // The odd start value shows whether a handler wrote at all: an unexpected answer must leave 777,
  // while status 4 must turn it into a real 0.
  uint32_t count = 777;
  DaxArray<DaxString> names;
  DaxArray<IAP1TrackInfo> records;
  DaxArray<DaxString> titles;
  DaxArray<uint64_t> uids;
  IAP1IndexedTrackInfo indexed;
  DaxString name;
  DaxArray<uint8_t> artwork;
  // Start value for the same purpose: a playlist answer one byte too short must leave 0xAA
  // standing.
  uint8_t byte = 0xAA;
  // This and the next two fields are the caller's progress through a UID list sent in sections.
  // The prepare handler gets pointers to them and moves them on after an accepted section.
  int32_t uid_offset = 0;
  uint32_t section = 0;
  uint32_t remaining = 10;
  // Serves two purposes: Run sends these bytes as the request payload whatever the command is, and
  // the launch handler gets the same array for its resend. Left empty, Run sends the single byte
  // 0x01 instead.
  DaxArray<uint8_t> launch_payload;
};

// Handlers are made late, inside Run, because they need the completion and the engine that exist
// by then. They keep pointers into the Outputs passed here, so that object has to outlive the
// request.
typedef std::function<DaxIAP1Response*(const DaxSharedRef<DaxIAPResponse>&, DaxIAP1*, Outputs&)> Maker;

struct Case {
  const char* name;
  Maker make;
  uint32_t lingo;
  uint32_t command;
  // The answer command the request waits for. Rows that expect data, such as 0x0019, can still be
  // scripted with an acknowledgement of the request: it reaches the handler too, which then
  // decides what it means.
  int32_t expected;
  std::vector<IAP1Answer> answers;
  // Run does not look at this value; the calling test compares it. Tests that compare against
  // their own literal may therefore leave something else here.
  VelmoraError result;
  // May be empty; the table loop tests it before calling.
  std::function<void(Outputs&)> check;
  const char* line;  // a log line the case must write (null: none asked)
};

IAP1Answer Ext(uint32_t command, Bytes payload) { return {0x04, command, std::move(payload)}; }
// The command here is the request being acknowledged, not the command of the acknowledgement
// packet itself.
IAP1Answer ExtAck(uint32_t command, uint8_t status) { return IAP1Ack(0x04, command, status); }

template <class T>
Maker Plain() {
  // Fits handlers that need nothing but the completion, since they report a result and have no
  // outputs or engine side effects to reach.
  return [](const DaxSharedRef<DaxIAPResponse>& c, DaxIAP1*, Outputs&) -> DaxIAP1Response* { return new T(c); };
}

class DaxIAP1ResponsesTest : public IAP1CommandRig {
 protected:
  /// Sends the case's request with its handler; the completion's results.
  std::vector<VelmoraError> Run(const Case& c, Outputs& out, size_t completions = 1, bool burst = false) {
    // A burst serves the case where one request is answered by several packets. With a script,
    // further answers are kept for further requests, which is what the resend tests rely on.
    if (burst)
      Burst(c.lingo, c.command, c.answers);
    else
      Script(c.lingo, c.command, c.answers);
    DaxSharedRef<RecordingCompletion> completion;
    DaxSharedRef<RecordingCompletion>::Make(&completion);
    DaxIAP1Response* handler = c.make(DaxSharedRef<DaxIAPResponse>(completion), engine.get(), out);
    // The test holds its own reference across the call, so the handler cannot disappear under it
    // if the request finishes before AsyncIAP1Command returns.
    handler->AddRef();
    Bytes payload = out.launch_payload.length()
                        ? Bytes(out.launch_payload.data(), out.launch_payload.data() + out.launch_payload.length())
                        : Bytes{0x01};
    // DAX_OK here says merely that the request was taken on. The device's verdict arrives later
    // through the completion, which is why the two are checked apart.
    EXPECT_EQ(engine->AsyncIAP1Command(handler, c.lingo, c.command, c.expected, 0, 2000, payload.data(),
                                       static_cast<uint32_t>(payload.size()), -1),
              DAX_OK);
    handler->Release();
    // Compares with >= so that a surplus completion does not stall the wait; it shows up in the
    // returned list instead.
    EXPECT_TRUE(Eventually([&] { return completion->Results().size() >= completions; }));
    // Nothing more may follow: give a second completion the time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The whole list is returned, not just the last result, so callers can tell one completion
    // from two.
    return completion->Results();
  }
};

TEST_F(DaxIAP1ResponsesTest, EveryClassByAnswer) {
  // The engine's product does not decide the count rows: their handler takes a product id as an
  // argument, so one engine serves 0x1234, 0x120A and 0x1261 alike.
  ASSERT_EQ(Start(0x120A), DAX_OK);
  const Bytes kTrackInfoTitle = {0x00, 0x00, 0x00, 0x00, 0x01, 'T', 'i', 0x00};
  // Counts are four bytes, high byte first: 0, 0, 1, 2 reads as 1 * 256 + 2 = 258, and three or
  // five bytes are unexpected (10). FF FF FF CE is -50 as a signed number; product 0x120A turns it
  // into 0, others keep 4294967246. For a count, status 4 means no records and succeeds with 0,
  // while status 0 without data is unexpected. Artwork differs: status 4 gives 11 and status 0
  // gives 17.
  Case cases[] = {
      {"plain ack 0", Plain<ResetDBSelectionResponse>(), 0x04, 0x0016, 0x0001, {ExtAck(0x0016, 0)}, 0, nullptr,
       nullptr},
      {"plain ack refused", Plain<SetRepeatResponse>(), 0x04, 0x0031, 0x0001, {ExtAck(0x0031, 2)}, 17, nullptr,
       "SetRepeatResponse: returned status 2: ERROR: Command failed"},
      {"ack status 19 text", Plain<SetShuffleResponse>(), 0x04, 0x002E, 0x0001, {ExtAck(0x002E, 19)}, 17, nullptr,
       "SetShuffleResponse: returned status 19: Multisection data section received successfully"},
      {"ack status 200 text", Plain<PlayPreparedUIDListResponse>(), 0x04, 0x004B, 0x0001, {ExtAck(0x004B, 200)}, 17,
       nullptr, "PlayPreparedUIDListResponse: returned status 200: Reserved"},
      {"display remote ack", Plain<SetiPodStateInfoResponse>(), 0x03, 0x0E, 0x00, {IAP1Ack(0x03, 0x0E, 0)}, 0,
       nullptr, nullptr},
      {"unexpected answer", Plain<ResetDBSelectionResponse>(), 0x04, 0x0016, 0x0017, {Ext(0x0017, {1})}, 10, nullptr,
       "ResetDBSelectionResponse: unknown response for ResetDBSelection received from device"},
      {"audiobook speed unexpected", Plain<SetAudiobookSpeedResponse>(), 0x04, 0x000B, 0x0017, {Ext(0x0017, {})},
       10, nullptr, "OnCommandResponse: unknown response for SetAudiobookSpeed received from device"},
      {"count", [](auto& c, DaxIAP1*, Outputs& o) { return new GetNumberDBRecordsResponse(c, &o.count, 0x1234); },
       0x04, 0x0018, 0x0019, {Ext(0x0019, {0, 0, 1, 2})}, 0, [](Outputs& o) { EXPECT_EQ(o.count, 258u); }, nullptr},
      {"count ack 0 unexpected",
       [](auto& c, DaxIAP1*, Outputs& o) { return new GetNumberDBRecordsResponse(c, &o.count, 0x1234); }, 0x04,
       0x0018, 0x0019, {ExtAck(0x0018, 0)}, 10, [](Outputs& o) { EXPECT_EQ(o.count, 777u); }, nullptr},
      {"count ack 4 is none",
       [](auto& c, DaxIAP1*, Outputs& o) { return new GetNumberDBRecordsResponse(c, &o.count, 0x1234); }, 0x04,
       0x0018, 0x0019, {ExtAck(0x0018, 4)}, 0, [](Outputs& o) { EXPECT_EQ(o.count, 0u); },
       "returned ack with error 4, setting count to 0"},
      {"count of 3 bytes", [](auto& c, DaxIAP1*, Outputs& o) { return new GetNumberDBRecordsResponse(c, &o.count, 0); },
       0x04, 0x0018, 0x0019, {Ext(0x0019, {0, 0, 1})}, 10, nullptr, nullptr},
      {"count of 5 bytes", [](auto& c, DaxIAP1*, Outputs& o) { return new GetNumberDBRecordsResponse(c, &o.count, 0); },
       0x04, 0x0018, 0x0019, {Ext(0x0019, {0, 0, 0, 1, 0})}, 10, nullptr, nullptr},
      {"-50 on 0x120A reads 0",
       [](auto& c, DaxIAP1*, Outputs& o) { return new GetNumberDBRecordsResponse(c, &o.count, 0x120A); }, 0x04,
       0x0018, 0x0019, {Ext(0x0019, {0xFF, 0xFF, 0xFF, 0xCE})}, 0, [](Outputs& o) { EXPECT_EQ(o.count, 0u); },
       nullptr},
      {"-50 elsewhere as it is",
       [](auto& c, DaxIAP1*, Outputs& o) { return new GetNumberDBRecordsResponse(c, &o.count, 0x1261); }, 0x04,
       0x0018, 0x0019, {Ext(0x0019, {0xFF, 0xFF, 0xFF, 0xCE})}, 0,
       [](Outputs& o) { EXPECT_EQ(o.count, 4294967246u); }, nullptr},
      {"artwork ack 0", [](auto& c, DaxIAP1*, Outputs& o) { return new GetTrackArtworkResponse(c, &o.artwork); },
       0x04, 0x0010, 0x0011, {ExtAck(0x0010, 0)}, 17, nullptr,
       "GetTrackArtworkResponse: returned status 0: Success (OK)"},
      {"artwork ack 4", [](auto& c, DaxIAP1*, Outputs& o) { return new GetTrackArtworkResponse(c, &o.artwork); },
       0x04, 0x0010, 0x0011, {ExtAck(0x0010, 4)}, 11, nullptr, nullptr},
      {"playlist info", [](auto& c, DaxIAP1*, Outputs& o) { return new GetPlaylistInfoResponse(c, &o.byte); }, 0x04,
       0x0048, 0x0049, {Ext(0x0049, {0, 0, 0, 0, 9})}, 0, [](Outputs& o) { EXPECT_EQ(o.byte, 9); }, nullptr},
      {"playlist info of 4 bytes", [](auto& c, DaxIAP1*, Outputs& o) { return new GetPlaylistInfoResponse(c, &o.byte); },
       0x04, 0x0048, 0x0049, {Ext(0x0049, {0, 0, 0, 9})}, 10, [](Outputs& o) { EXPECT_EQ(o.byte, 0xAA); }, nullptr},
      {"indexed info other type",
       [](auto& c, DaxIAP1*, Outputs& o) { return new GetIndexedPlayingTrackInfoResponse(c, 0, &o.indexed); }, 0x04,
       0x000C, 0x000D, {Ext(0x000D, {5, 'x'})}, 10, nullptr, nullptr},
      {"indexed info acknowledged",
       [](auto& c, DaxIAP1*, Outputs& o) { return new GetIndexedPlayingTrackInfoResponse(c, 0, &o.indexed); }, 0x04,
       0x000C, 0x000D, {ExtAck(0x000C, 4)}, 0,
       [](Outputs& o) { EXPECT_EQ(o.indexed.capabilities, 0u); }, "device returned iPod Ack with status 4"},
      {"indexed info type 0",
       [](auto& c, DaxIAP1*, Outputs& o) { return new GetIndexedPlayingTrackInfoResponse(c, 0, &o.indexed); }, 0x04,
       0x000C, 0x000D, {Ext(0x000D, {0, 0, 0, 0, 3, 0, 0, 0x10, 0})}, 0,
       [](Outputs& o) {
         // Behind the type byte come two four-byte numbers: 0, 0, 0, 3 gives 3, and 0, 0, 0x10, 0
         // gives 0x1000 = 4096. The next row drops the last byte and expects neither to be taken
         // over.
         EXPECT_EQ(o.indexed.capabilities, 3u);
         EXPECT_EQ(o.indexed.length_ms, 4096u);
       },
       nullptr},
      {"indexed info type 0 short",
       [](auto& c, DaxIAP1*, Outputs& o) { return new GetIndexedPlayingTrackInfoResponse(c, 0, &o.indexed); }, 0x04,
       0x000C, 0x000D, {Ext(0x000D, {0, 0, 0, 0, 3, 0, 0, 0x10})}, 10,
       [](Outputs& o) { EXPECT_EQ(o.indexed.capabilities, 0u); }, nullptr},
      {"indexed info type 7 list",
       [](auto& c, DaxIAP1*, Outputs& o) { return new GetIndexedPlayingTrackInfoResponse(c, 7, &o.indexed); }, 0x04,
       0x000C, 0x000D, {Ext(0x000D, {7, 0, 1, 0, 2, 0, 3, 0, 4})}, 0,
       [](Outputs& o) {
         // The eight bytes behind type 7 make two entries of four, each a two-byte format and a
         // two-byte count: (1, 2) and (3, 4). The assertion leaves the lambda before index 1 is
         // read from a shorter list.
         ASSERT_EQ(o.indexed.artwork.length(), 2u);
         EXPECT_EQ(o.indexed.artwork[1].format_id, 3);
         EXPECT_EQ(o.indexed.artwork[1].count, 4);
       },
       nullptr},
      {"indexed title", [](auto& c, DaxIAP1*, Outputs& o) { return new GetIndexedPlayingTrackTitleResponse(c, &o.name); },
       0x04, 0x0020, 0x0021, {Ext(0x0021, {'S', 'o', 'n', 'g'})}, 0,
       [](Outputs& o) { EXPECT_STREQ(o.name.c_str(), "Song"); }, nullptr},
      {"pb titles status 2",
       [](auto& c, DaxIAP1*, Outputs& o) { return new GetPBTrackTitlesResponse(c, &o.titles, &o.uids); }, 0x04,
       0x0042, 0x0043, {ExtAck(0x0042, 2)}, 92, nullptr, nullptr},
      {"pb titles status 4",
       [](auto& c, DaxIAP1*, Outputs& o) { return new GetPBTrackTitlesResponse(c, &o.titles, &o.uids); }, 0x04,
       0x0042, 0x0043, {ExtAck(0x0042, 4)}, 11, nullptr, nullptr},
      {"pb info status 4", [](auto& c, DaxIAP1*, Outputs& o) { return new GetPBTrackInfoResponse(c, &o.records); },
       0x04, 0x0042, 0x0043, {ExtAck(0x0042, 4)}, 11, nullptr, nullptr},
      {"db info status 5", [](auto& c, DaxIAP1*, Outputs& o) { return new GetDBTrackInfoResponse(c, &o.records); },
       0x04, 0x0040, 0x0041, {ExtAck(0x0040, 5)}, 17, nullptr, "GetDBTrackInfoResponse: returned status 5"},
      {"prepare last section 0x13",
       [](auto& c, DaxIAP1*, Outputs& o) {
         // The current section, 0, equals the last argument, so this is the final one. Status 0x13
         // acknowledges a section in the middle of a transfer and does not finish the list, hence
         // 17.
         return new PrepareUIDListResponse(c, &o.uid_offset, &o.section, &o.remaining, 4, 0);
       },
       0x04, 0x004A, 0x0001, {ExtAck(0x004A, 0x13)}, 17, nullptr, nullptr},
      {"prepare earlier section 0",
       [](auto& c, DaxIAP1*, Outputs& o) {
         // The reverse case: section 0 with 2 as the last one still has sections to come, so a
         // plain success is the wrong acknowledgement and also gives 17.
         return new PrepareUIDListResponse(c, &o.uid_offset, &o.section, &o.remaining, 4, 2);
       },
       0x04, 0x004A, 0x0001, {ExtAck(0x004A, 0)}, 17, nullptr, nullptr},
      {"prepare next section",
       [](auto& c, DaxIAP1*, Outputs& o) {
         // Status 0x13 on an earlier section is the matching pair. Result 39 tells the caller to
         // go on with the next section rather than that the list is done.
         return new PrepareUIDListResponse(c, &o.uid_offset, &o.section, &o.remaining, 4, 2);
       },
       0x04, 0x004A, 0x0001, {ExtAck(0x004A, 0x13)}, 39,
       [](Outputs& o) {
         // With four UIDs in the section just accepted, the state moves from section 0, offset 0,
         // remaining 10 to section 1, offset 4, remaining 6.
         EXPECT_EQ(o.section, 1u);
         EXPECT_EQ(o.uid_offset, 4);
         EXPECT_EQ(o.remaining, 6u);
       },
       nullptr},
      {"launch ok", [](auto& c, DaxIAP1* e, Outputs& o) { return new RequestAppLaunchResponse(c, e, 1, &o.launch_payload, 2000); },
       0x00, 0x64, 0x02, {IAP1Ack(0x00, 0x64, 0)}, 0, nullptr, nullptr},
      {"launch refused 2", [](auto& c, DaxIAP1* e, Outputs& o) { return new RequestAppLaunchResponse(c, e, 1, &o.launch_payload, 2000); },
       0x00, 0x64, 0x02, {IAP1Ack(0x00, 0x64, 2)}, 118, nullptr, nullptr},
      {"launch 4 without retry", [](auto& c, DaxIAP1* e, Outputs& o) { return new RequestAppLaunchResponse(c, e, 0, &o.launch_payload, 2000); },
       0x00, 0x64, 0x02, {IAP1Ack(0x00, 0x64, 4)}, 11, nullptr, nullptr},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row and before the request goes out, so the counts below cover this row's
    // lines alone.
    LogCapture log;
    Outputs out;
    std::vector<VelmoraError> results = Run(c, out);
    // Guards the index below and catches a handler that completes twice. As an assertion in the
    // test body, a failure here also ends the remaining rows.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], c.result);
    if (c.check) c.check(out);
    if (c.line) {
      // The rows give a part of the line, not all of it, so the match is by substring; a count of
      // one also rules out repeated logging.
      EXPECT_EQ(log.Count(c.line), 1u) << c.line;
    }
    // Result 10 stands for an answer the handler does not know, and it must leave one such line
    // even in rows that name no line of their own.
    if (c.result == 10) {
      EXPECT_EQ(log.Count("unknown response for"), 1u);
    }
  }
}

TEST_F(DaxIAP1ResponsesTest, RecordNamesStopAtThePayload) {
  ASSERT_EQ(Start(), DAX_OK);
  // The number of wanted names is read when the handler is made, so the array has to be resized
  // before Run is called.
  auto make = [](auto& c, DaxIAP1*, Outputs& o) { return new RetrieveDBRecordsResponse(c, &o.names, o.names.length()); };
  // The engine collects one name per packet behind the 9 request bytes
  // (category, start, count) and the record counter: two records asked and
  // answered, three names wanted by the caller.
  const Bytes request = {0x01, 0, 0, 0, 0, 0, 0, 0, 2};
  Outputs out;
  ASSERT_EQ(out.names.resize(3), DAX_OK);
  // Run takes its request from this field, so the record request travels in it although no launch
  // is involved.
  out.launch_payload.append(request.data(), static_cast<uint32_t>(request.size()));
  LogCapture log;
  // Both packets answer the one request, hence the burst. The 0 inside the case is not compared;
  // the expected result is the 11 below.
  std::vector<VelmoraError> results =
      Run({"three asked, two present", make, 0x04, 0x001A, 0x001B,
           {Ext(0x001B, {0, 0, 0, 0, 'A', 'b', 0}), Ext(0x001B, {0, 0, 0, 1, 'C', 0})}, 0, nullptr, nullptr},
          out, 1, true);
  // Fewer names than wanted is an error, yet the two that came stay usable: the array is cut from
  // three entries to two instead of being emptied.
  EXPECT_EQ(results, std::vector<VelmoraError>{11});
  EXPECT_STREQ(out.names[0].c_str(), "Ab");
  EXPECT_STREQ(out.names[1].c_str(), "C");
  EXPECT_EQ(out.names.length(), 2u) << "only the names that came";
  EXPECT_EQ(log.Count("RetrieveDBRecordsResponse: invalid payload size detected"), 1u);

  // The same refusal is judged by what was wanted: with an empty array there is nothing to miss
  // and status 4 succeeds, with one name wanted it becomes 17.
  Outputs none;
  none.launch_payload.append(request.data(), static_cast<uint32_t>(request.size()));
  Case acked{"acknowledged", make, 0x04, 0x001A, 0x001B, {ExtAck(0x001A, 4)}, 0, nullptr, nullptr};
  EXPECT_EQ(Run(acked, none), std::vector<VelmoraError>{0}) << "no names asked";
  // Resizing between the runs is enough, because the second Run makes a new handler that reads the
  // new length.
  ASSERT_EQ(none.names.resize(1), DAX_OK);
  EXPECT_EQ(Run(acked, none), std::vector<VelmoraError>{17}) << "names asked";
}

/// Hands one answer packet straight to a handler, as the link does once it
/// matched it; the completion's results.
std::vector<VelmoraError> Answer(DaxIAP1Response* (*make)(const DaxSharedRef<DaxIAPResponse>&, Outputs&),
                                 Outputs& out, uint32_t command, const Bytes& payload) {
  DaxSharedRef<RecordingCompletion> completion;
  DaxSharedRef<RecordingCompletion>::Make(&completion);
  DaxIAP1Response* handler = make(DaxSharedRef<DaxIAPResponse>(completion), out);
  handler->AddRef();
  DaxIAP1Cmd* cmd = new DaxIAP1Cmd(handler);
  cmd->AddRef();
  // Ties the payload to the handler as its received answer, standing in for the link. Lingo 0x04
  // is fixed, so this helper suits extended-interface answers.
  cmd->Create(0x04, command, -1, 0, payload.data(), static_cast<uint32_t>(payload.size()));
  // The handler runs on this thread and has completed on return, so the results can be read
  // without waiting.
  handler->CallCommandResponse();
  // The packet is released first, while the test's own reference still keeps the handler alive.
  cmd->Release();
  handler->Release();
  return completion->Results();
}

TEST(DaxIAP1ResponsesDirectTest, CombinedRecordsOfHeaderOnlyAreUnexpected) {
  Outputs out;
  ASSERT_EQ(out.names.resize(1), DAX_OK);
  auto make = [](const DaxSharedRef<DaxIAPResponse>& c, Outputs& o) -> DaxIAP1Response* {
    return new RetrieveDBRecordsResponse(c, &o.names, o.names.length());
  };
  // A combined answer opens with the 9 request bytes and a four-byte record counter, 13 in total.
  // Exactly 13 bytes hold no name, so the answer is unexpected even though one was wanted.
  EXPECT_EQ(Answer(make, out, 0x001B, Bytes(13, 0)), std::vector<VelmoraError>{10});
  Bytes one(13, 0);
  // Two bytes more, a letter and its terminator, are the smallest combined answer that carries a
  // name.
  one.insert(one.end(), {'N', 0});
  EXPECT_EQ(Answer(make, out, 0x001B, one), std::vector<VelmoraError>{0});
  EXPECT_STREQ(out.names[0].c_str(), "N");
}

TEST(DaxIAP1ResponsesDirectTest, ArtworkPayloadIsHandedOverEvenWhenEmpty) {
  struct Row {
    // A plain function pointer, as Answer takes it; the lambdas below convert to one because they
    // capture nothing.
    DaxIAP1Response* (*make)(const DaxSharedRef<DaxIAPResponse>&, Outputs&);
    uint32_t answer;
  } rows[] = {
      {[](const DaxSharedRef<DaxIAPResponse>& c, Outputs& o) -> DaxIAP1Response* {
         return new GetTrackArtworkResponse(c, &o.artwork);
       },
       0x0011},
      {[](const DaxSharedRef<DaxIAPResponse>& c, Outputs& o) -> DaxIAP1Response* {
         return new GetArtworkResponse(c, &o.artwork);
       },
       0x004F},
  };
  for (const Row& r : rows) {
    Outputs out;
    const uint8_t old[] = {9, 9, 9};
    // Old content makes the empty answer meaningful: the array must end with length 0, so the
    // handler replaces what was there and does not append to it.
    out.artwork.append(old, 3);
    EXPECT_EQ(Answer(r.make, out, r.answer, {}), std::vector<VelmoraError>{0});
    EXPECT_EQ(out.artwork.length(), 0u);
    // The five bytes must arrive unchanged and from the first one on, so no part of the payload is
    // treated as a header.
    EXPECT_EQ(Answer(r.make, out, r.answer, {1, 2, 3, 4, 5}), std::vector<VelmoraError>{0});
    EXPECT_EQ(Bytes(out.artwork.data(), out.artwork.data() + out.artwork.length()), (Bytes{1, 2, 3, 4, 5}));
  }
  Outputs none;
  auto no_sink = [](const DaxSharedRef<DaxIAPResponse>& c, Outputs&) -> DaxIAP1Response* {
    return new GetArtworkResponse(c, nullptr);
  };
  EXPECT_EQ(Answer(no_sink, none, 0x004F, {1}), std::vector<VelmoraError>{0}) << "without a sink: only completed";
}

TEST_F(DaxIAP1ResponsesTest, SideEffectsPerProductSet) {
  struct Row {
    uint16_t product;
    // How much one accepted request adds to the engine's counters for this product. Requests later
    // in the row are checked against running sums of these.
    int select_arms, select_marks, play_marks, hierarchy_arms;
  } rows[] = {
      {0x1266, 1, 1, 0, 1},  // in the selection set, not in the play set
      {0x1261, 1, 1, 1, 1},
      {0x1234, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.product);
    ASSERT_EQ(Start(r.product), DAX_OK);
    Outputs out;
    Run({"select", [](auto& c, DaxIAP1* e, Outputs&) { return new SelectDBRecordResponse(c, e, 7, 2); }, 0x04,
         0x0017, 0x0001, {ExtAck(0x0017, 0)}, 0, nullptr, nullptr},
        out);
    // The counters run on through the row. For 0x1261 arms go 1, 1, 2 and marks 1, then 2; for
    // 0x1266 the play adds no mark, so marks stay at 1.
    EXPECT_EQ(engine->arms, r.select_arms);
    EXPECT_EQ(engine->marks, r.select_marks);
    Run({"select refused", [](auto& c, DaxIAP1* e, Outputs&) { return new SelectDBRecordResponse(c, e, 7, 2); },
         0x04, 0x0017, 0x0001, {ExtAck(0x0017, 2)}, 17, nullptr, nullptr},
        out);
    EXPECT_EQ(engine->arms, r.select_arms) << "no side effect on a refusal";
    Run({"play", [](auto& c, DaxIAP1* e, Outputs&) { return new PlayCurrentSelectionResponse(c, e); }, 0x04, 0x0028,
         0x0001, {ExtAck(0x0028, 0)}, 0, nullptr, nullptr},
        out);
    EXPECT_EQ(engine->marks, r.select_marks + r.play_marks);
    Run({"hierarchy", [](auto& c, DaxIAP1* e, Outputs&) { return new ResetDBSelectionHierarchyResponse(c, e, 2, 5); },
         0x04, 0x003B, 0x0001, {ExtAck(0x003B, 0)}, 0, nullptr, nullptr},
        out);
    EXPECT_EQ(engine->arms, r.select_arms + r.hierarchy_arms);
    // The next row starts an engine for another product, so this one is taken down here: the
    // transport is aborted before the engine goes, and deleted after it.
    transport.Abort();
    engine->Delete();
    transport.Delete();
    transport_made = false;
  }
}

TEST_F(DaxIAP1ResponsesTest, PlayControlFallsBackToTheOldCodeOnce) {
  ASSERT_EQ(Start(), DAX_OK);
  auto control = [](uint8_t code) {
    // The maker's signature has no room for the play code, so it is captured, and by value because
    // the outer call has returned by the time Run uses the lambda.
    return [code](auto& c, DaxIAP1* e, Outputs&) -> DaxIAP1Response* { return new PlayControlResponse(c, e, code, 2000); };
  };
  struct Row {
    const char* name;
    // Codes 8 and 9 have older equivalents, 3 and 4, tried after a refusal such as status 2 or 4.
    // Status 5 brings no second try, and a refused 14 has its own result, 163.
    uint8_t code;
    std::vector<IAP1Answer> answers;
    VelmoraError result;
    // The payloads the device must see for this row, in order, the handler's own resend included.
    std::vector<Bytes> sent;
  } rows[] = {
      {"8 refused with 2, 3 accepted", 8, {ExtAck(0x0029, 2), ExtAck(0x0029, 0)}, 0, {{8}, {3}}},
      {"9 refused with 4, 4 refused with 4", 9, {ExtAck(0x0029, 4), ExtAck(0x0029, 4)}, 17, {{9}, {4}}},
      {"8 refused with 5", 8, {ExtAck(0x0029, 5)}, 17, {{8}}},
      {"14 refused", 14, {ExtAck(0x0029, 2)}, 163, {{14}}},
      {"1 accepted", 1, {ExtAck(0x0029, 0)}, 0, {{1}}},
  };
  // The rig keeps the payloads of earlier rows, so this marks where the current row begins.
  size_t before = 0;
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    Outputs out;
    // The first request must carry the same code the handler was made with; the older code is then
    // sent by the handler itself.
    out.launch_payload.append(&r.code, 1);
    std::vector<VelmoraError> results =
        Run({r.name, control(r.code), 0x04, 0x0029, 0x0001, r.answers, r.result, nullptr, nullptr}, out);
    EXPECT_EQ(results, std::vector<VelmoraError>{r.result}) << "exactly one completion";
    std::vector<Bytes> sent = PayloadsOf(0x04, 0x0029);
    // Comparing the full tail also proves where it stops: after 9 and 4 are both refused, no third
    // request may follow.
    EXPECT_EQ(std::vector<Bytes>(sent.begin() + before, sent.end()), r.sent);
    before = sent.size();
  }
  std::vector<IAP1Seen> requests = Written();
  // The first two requests are the first row's 8 and its fallback 3.
  EXPECT_NE(requests[0].tid, requests[1].tid) << "the resend has a new transaction id";
}

TEST_F(DaxIAP1ResponsesTest, LaunchResendCompletesOnceWithTheDevicesVerdict) {
  ASSERT_EQ(Start(), DAX_OK);
  const Bytes request = {0x00, 0x01, 0x00, 'c', 'o', 'm', 0x00};
  struct Row {
    const char* name;
    // The first status 4 triggers the resend and is not reported; the second answer decides. So 4
    // then 2 gives 118, as a direct refusal with 2 does, and a second failure does not start
    // another round.
    std::vector<IAP1Answer> answers;
    VelmoraError result;
  } rows[] = {
      {"4 then 2", {IAP1Ack(0x00, 0x64, 4), IAP1Ack(0x00, 0x64, 2)}, 118},
      {"4 then 0", {IAP1Ack(0x00, 0x64, 4), IAP1Ack(0x00, 0x64, 0)}, 0},
      {"4 then 5", {IAP1Ack(0x00, 0x64, 4), IAP1Ack(0x00, 0x64, 5)}, 11},
  };
  size_t before = 0;
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    Outputs out;
    out.launch_payload.append(request.data(), static_cast<uint32_t>(request.size()));
    std::vector<VelmoraError> results =
        Run({r.name, [](auto& c, DaxIAP1* e, Outputs& o) { return new RequestAppLaunchResponse(c, e, 1, &o.launch_payload, 2000); },
             0x00, 0x64, 0x02, r.answers, r.result, nullptr, nullptr},
            out);
    EXPECT_EQ(results, std::vector<VelmoraError>{r.result});
    std::vector<Bytes> sent = PayloadsOf(0x00, 0x64);
    // Two sends per row, the request and one resend. It is an assertion because the index before +
    // 1 below depends on it.
    ASSERT_EQ(sent.size(), before + 2);
    Bytes again = request;
    // The resend repeats the request byte for byte except for the third byte, which changes from 0
    // to 1.
    again[2] = 1;
    EXPECT_EQ(sent[before + 1], again);
    before = sent.size();
  }
}

TEST_F(DaxIAP1ResponsesTest, PlayStatusRefreshNeverReportsATrackIndex) {
  // The refresh runs on the receive thread: a track-index report there
  // would wait for answers only that thread delivers.
  ASSERT_EQ(Start(), DAX_OK);
  Outputs out;
  Case track{"set track", [](auto& c, DaxIAP1* e, Outputs&) { return new SetCurrentPlayingTrackResponse(c, e); },
             0x04, 0x0037, 0x0001, {ExtAck(0x0037, 0)}, 0, nullptr, nullptr};
  // The first run uses the notification mode the engine has after its start; the same case is run
  // again below in one-byte mode.
  Run(track, out);
  EXPECT_EQ(engine->refreshes, 1);
  // The device refuses the four-byte notification mask: one-byte mode.
  Script(0x04, 0x0026, {ExtAck(0x0026, 4), ExtAck(0x0026, 0)});
  // The two scripted answers belong to this call: the four-byte form is refused with 4, then the
  // one-byte form is accepted. It has to succeed, or the second run would not test the other mode.
  ASSERT_EQ(engine->SetPlayStatusChangeNotification(0x1B0F), DAX_OK);
  Run(track, out);
  EXPECT_EQ(engine->refreshes, 2);
  // Checked after both runs, so the count covers both notification modes.
  EXPECT_EQ(engine->updates, 0);
}

TEST(DaxIAP1ResponsesDirectTest, AFailedResendCompletesOnceWithItsSendError) {
  // An engine whose link never started: every send fails at once.
  static DaxIAP1 idle;
  struct Row {
    const char* name;
    DaxIAP1Response* (*make)(const DaxSharedRef<DaxIAPResponse>&, Outputs&);
    uint32_t lingo;
    uint32_t command;
    // Laid out as status first, then the refused command, in one byte for lingo 0x00 (0x64) and in
    // two for lingo 0x04 (0x00, 0x29).
    Bytes answer;
  } rows[] = {
      {"launch refused with 4",
       [](const DaxSharedRef<DaxIAPResponse>& c, Outputs& o) -> DaxIAP1Response* {
         const uint8_t payload[] = {0, 1, 0, 'a', 0};
         // The handler resends from this array, so it needs content before the refusal is
         // delivered; no request was sent beforehand in this test.
         o.launch_payload.append(payload, sizeof payload);
         // The engine is static so that the lambda can name it without a capture and still convert
         // to the row's function pointer.
         return new RequestAppLaunchResponse(c, &idle, 1, &o.launch_payload, 1000);
       },
       0x00, 0x02, {4, 0x64}},
      {"next track refused with 2",
       [](const DaxSharedRef<DaxIAPResponse>& c, Outputs&) -> DaxIAP1Response* {
         return new PlayControlResponse(c, &idle, 8, 1000);
       },
       0x04, 0x0001, {2, 0x00, 0x29}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DaxSharedRef<RecordingCompletion> completion;
    DaxSharedRef<RecordingCompletion>::Make(&completion);
    Outputs out;
    DaxIAP1Response* handler = r.make(DaxSharedRef<DaxIAPResponse>(completion), out);
    handler->AddRef();
    DaxIAP1Cmd* cmd = new DaxIAP1Cmd(handler);
    cmd->AddRef();
    // Done by hand rather than through Answer, because the rows differ in lingo.
    cmd->Create(r.lingo, r.command, -1, 0, r.answer.data(), static_cast<uint32_t>(r.answer.size()));
    // The refusal makes the handler resend, and that send fails at once within this call, so the
    // result is already there afterwards.
    handler->CallCommandResponse();
    cmd->Release();
    handler->Release();
    std::vector<VelmoraError> results = completion->Results();
    // Both the failed send and the handler could report the failure; the caller must hear of it
    // once, and must not be left waiting either.
    ASSERT_EQ(results.size(), 1u) << "exactly one completion";
    EXPECT_NE(results[0], DAX_OK) << "the send's error, never a success";
  }
}

TEST(DaxIAP1AckTextTest, StatusTexts) {
  EXPECT_STREQ(ack_status_text(0), "Success (OK)");
  EXPECT_STREQ(ack_status_text(16), "ERROR: Command unavailable in this Apple device mode");
  // 24 is the last status of the range with a text of its own; from 25 on the function answers
  // "Reserved", also for values far beyond, such as 200.
  EXPECT_STREQ(ack_status_text(24), "ERROR: Attempt to enter iPod Out mode with incompatible video settings");
  EXPECT_STREQ(ack_status_text(25), "Reserved");
  EXPECT_STREQ(ack_status_text(200), "Reserved");
}

}  // namespace iap1_responses_test_local
