/*
 * Pins down the answers of the media capability queries with tables of inputs and expected
 * results. The source-type query is checked for its numeric limits, the parser and flags it
 * reports, and the text it writes to standard error. That text is why its calls are wrapped in a
 * stderr capture, which is compared in one test and discarded elsewhere. The format, MIME-type and
 * encrypted-format queries need only their boolean answers checked.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/media/peer_media_player.h"

namespace peer {
namespace media {
namespace {

// One call and its expected outcome. The parser and flag expectations count only when answer is
// true; in refused rows they are fillers.
struct SourceCase {
  const char* name;
  std::string mime;
  unsigned int width, height, frame_rate, bit_rate, channels;
  bool answer;
  ParserType parser;  // expected when answered true
  bool audio, video;
};

TEST(CapabilityQueries, SourceTypeLimitsParsersAndFlags) {
  // Limits are inclusive, and each "over" row exceeds just one of them: width 4096 passes, 4097
  // does not. A zero passes every limit. 0xFFFFFFFF would be -1 as a signed int and slip under the
  // width limit. A true answer does not mean the type was recognised: "video/x-unknown" gets true
  // with kParserDefault and both flags false.
  const SourceCase cases[] = {
      {"limits equal pass", "video/mp4", 4096, 2160, 60, 1999999999, 10, true, kParserMp4, false, true},
      {"width over", "video/mp4", 4097, 0, 0, 0, 0, false, kParserDefault, false, false},
      {"height over", "video/mp4", 0, 2161, 0, 0, 0, false, kParserDefault, false, false},
      {"frame rate over", "video/mp4", 0, 0, 61, 0, 0, false, kParserDefault, false, false},
      {"bit rate over", "video/mp4", 0, 0, 0, 2000000000, 0, false, kParserDefault, false, false},
      {"channels over", "audio/mp4", 0, 0, 0, 0, 11, false, kParserDefault, false, false},
      {"huge width stays unsigned", "video/mp4", 0xFFFFFFFFu, 0, 0, 0, 0, false, kParserDefault, false, false},
      {"video/mp4", "video/mp4", 0, 0, 0, 0, 0, true, kParserMp4, false, true},
      {"audio/mp4", "audio/mp4", 0, 0, 0, 0, 2, true, kParserMp4, true, false},
      {"audio/webm", "audio/webm", 0, 0, 0, 0, 0, true, kParserWebM, true, false},
      {"video/webm", "video/webm", 640, 360, 30, 0, 0, true, kParserWebM, false, true},
      {"application/ogg", "application/ogg", 0, 0, 0, 0, 0, true, kParserDefault, false, false},
      {"unlisted type", "video/x-unknown", 0, 0, 0, 0, 0, true, kParserDefault, false, false},
      {"capital letter", "Video/mp4", 0, 0, 0, 0, 0, true, kParserDefault, false, false},
      {"capital subtype", "audio/WEBM", 0, 0, 0, 0, 0, true, kParserDefault, false, false},
      {"empty type", "", 0, 0, 0, 0, 0, true, kParserDefault, false, false},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Sentinels show which out-parameters were written.
    ParserType parser = kParserMp3;  // never answered: shows an untouched value
    // No accepted row expects both flags true, so a call that answered true without writing them
    // would fail.
    bool audio = true, video = true;
    // GoogleTest allows one stderr capture at a time, so each start needs its matching
    // GetCapturedStderr before the next.
    testing::internal::CaptureStderr();
    bool answer = MediaIsSupportedMediaSourceTypePeer(c.mime, {}, c.width, c.height, c.frame_rate,
                                                      c.bit_rate, c.channels, "", &parser, &audio,
                                                      &video);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, c.answer);
    if (c.answer) {
      EXPECT_EQ(parser, c.parser);
      EXPECT_EQ(audio, c.audio);
      EXPECT_EQ(video, c.video);
    } else {
      // A refusal must leave all three out-parameters as the caller set them.
      EXPECT_EQ(parser, kParserMp3);
      EXPECT_TRUE(audio);
      EXPECT_TRUE(video);
    }
    // Null out-pointers are skipped and change nothing in the answer.
    testing::internal::CaptureStderr();
    EXPECT_EQ(MediaIsSupportedMediaSourceTypePeer(c.mime, {}, c.width, c.height, c.frame_rate,
                                                  c.bit_rate, c.channels, "", nullptr, nullptr,
                                                  nullptr),
              c.answer);
    testing::internal::GetCapturedStderr();
  }
}

// The text is the MIME type followed by the fields that are set; zeros and empty strings are left
// out. Codecs are joined without a separator, so "ac-3" and "ec-3" give "ac-3ec-3". The row with
// width 4097 shows that a refused query writes its text too.
TEST(CapabilityQueries, SourceTypeDiagnosticText) {
  const struct {
    std::string mime;
    std::vector<std::string> codecs;
    unsigned int width, height, frame_rate, bit_rate, channels;
    std::string eotf;
    std::string text;
  } cases[] = {
      {"video/mp4", {"ac-3", "ec-3"}, 1920, 1080, 30, 0, 0, "",
       "video/mp4; codecs=\"ac-3ec-3\"; width=1920; height=1080; framerate=30"},
      {"audio/mp4", {}, 0, 0, 0, 128000, 2, "", "audio/mp4; bitrate=128000; channels=2"},
      {"video/webm", {"vp9"}, 0, 0, 0, 0, 0, "smpte2084", "video/webm; codecs=\"vp9\"; eotf=smpte2084"},
      {"video/mp4", {}, 4097, 0, 0, 0, 0, "", "video/mp4; width=4097"},
      {"", {}, 0, 0, 0, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::internal::CaptureStderr();
    MediaIsSupportedMediaSourceTypePeer(c.mime, c.codecs, c.width, c.height, c.frame_rate,
                                        c.bit_rate, c.channels, c.eotf, nullptr, nullptr, nullptr);
    // Compares the whole output, so even an added line break at the end would fail.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
  }
  // Codecs do not change the source-type answer.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(MediaIsSupportedMediaSourceTypePeer("video/mp4", {"ac-3", "ec-3"}, 1920, 1080, 30, 0,
                                                  0, "", nullptr, nullptr, nullptr));
  testing::internal::GetCapturedStderr();
}

// One refused codec anywhere in the list is enough: "mp4a.40.2" with "ec-3" gives false, with
// "opus" true. Matching is case-sensitive both ways, so "AC-3" passes as an unlisted codec while
// "Audio/mp4" fails as an unlisted type.
TEST(CapabilityQueries, FormatMimeAndEncrypted) {
  const struct {
    std::string mime;
    std::vector<std::string> codecs;
    bool answer;
  } formats[] = {
      {"audio/aac", {}, true},        {"audio/mpeg", {}, true},      {"audio/pcm", {}, true},
      {"audio/vorbis", {}, true},     {"audio/opus", {}, true},      {"audio/x-wav", {}, true},
      {"audio/mp4", {}, true},        {"audio/webm", {}, true},      {"audio/wave", {}, true},
      {"audio/wav", {}, true},        {"audio/x-pn-wav", {}, true},  {"audio/ogg", {}, true},
      {"application/ogg", {}, true},  {"audio/mp4", {"mp4a.40.2", "opus"}, true},
      {"audio/mp4", {"mp4a.40.2", "ec-3"}, false},                   {"audio/mp4", {"ac-3"}, false},
      {"audio/mp4", {"AC-3"}, true},  {"video/mp4", {}, false},      {"video/webm", {"vp8"}, false},
      {"Audio/mp4", {}, false},       {"audio/MPEG", {}, false},     {"", {}, false},
  };
  for (const auto& c : formats) {
    SCOPED_TRACE(c.mime);
    EXPECT_EQ(MediaIsSupportedMediaFormatPeer(c.mime, c.codecs), c.answer);
  }
  // The MIME-type query accepts even an empty or malformed string, so its answer says nothing
  // about playability; the encrypted query refuses the same strings with and without codecs.
  for (const std::string mime : {"", "video/mp4", "x/y", "AUDIO/WEBM"}) {
    EXPECT_TRUE(MediaIsSupportedMediaMimeTypePeer(mime)) << mime;
    EXPECT_FALSE(MediaIsSupportedEncryptedMediaFormatPeer(mime, {})) << mime;
    EXPECT_FALSE(MediaIsSupportedEncryptedMediaFormatPeer(mime, {"avc1", "mp4a"})) << mime;
  }
}

}  // namespace
}  // namespace media
}  // namespace peer
