// librodan_peer as the web engine loads it: dlopen into an executable that
// exports the web-engine layer, entry points found by name, nothing else
// exported and no web-engine library needed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "include/cef_command_line.h"
#include "include/media/peer_media_player.h"
#include "media_files.h"

namespace {

using sdk_test::CommandOutput;

// The exported names as the Itanium C++ ABI mangles the declarations of
// "include/media/peer_media_player.h".
const char* const kEntryPoints[] = {
    "_ZN4peer5media35MediaIsSupportedMediaSourceTypePeerERKNSt7__cxx1112basic_stringIcSt11char_"
    "traitsIcESaIcEEERKSt6vectorIS6_SaIS6_EEjjjjjS8_PNS0_10ParserTypeEPbSG_",
    "_ZN4peer5media33MediaIsSupportedMediaMimeTypePeerERKNSt7__cxx1112basic_stringIcSt11char_"
    "traitsIcESaIcEEE",
    "_ZN4peer5media31MediaIsSupportedMediaFormatPeerERKNSt7__cxx1112basic_stringIcSt11char_"
    "traitsIcESaIcEEERKSt6vectorIS6_SaIS6_EE",
    "_ZN4peer5media40MediaIsSupportedEncryptedMediaFormatPeerERKNSt7__cxx1112basic_stringIcSt11"
    "char_traitsIcESaIcEEERKSt6vectorIS6_SaIS6_EE",
};

class PeerExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = dlopen(RODAN_PEER_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(peer_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (peer_ != nullptr) dlclose(peer_);
  }
  void* peer_ = nullptr;
};

TEST_F(PeerExportTest, QueriesAnswerThroughTheLoadedLibrary) {
  using SourceType = bool (*)(const std::string&, const std::vector<std::string>&, unsigned int,
                              unsigned int, unsigned int, unsigned int, unsigned int,
                              const std::string&, peer::media::ParserType*, bool*, bool*);
  using MimeType = bool (*)(const std::string&);
  using Format = bool (*)(const std::string&, const std::vector<std::string>&);
  auto source = reinterpret_cast<SourceType>(dlsym(peer_, kEntryPoints[0]));
  auto mime = reinterpret_cast<MimeType>(dlsym(peer_, kEntryPoints[1]));
  auto format = reinterpret_cast<Format>(dlsym(peer_, kEntryPoints[2]));
  auto encrypted = reinterpret_cast<Format>(dlsym(peer_, kEntryPoints[3]));
  ASSERT_NE(source, nullptr);
  ASSERT_NE(mime, nullptr);
  ASSERT_NE(format, nullptr);
  ASSERT_NE(encrypted, nullptr);

  peer::media::ParserType parser = peer::media::kParserDefault;
  bool audio = true, video = false;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(source("video/webm", {"vp9"}, 1280, 720, 0, 0, 0, "", &parser, &audio, &video));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "video/webm; codecs=\"vp9\"; width=1280; height=720");
  EXPECT_EQ(parser, peer::media::kParserWebM);
  EXPECT_FALSE(audio);
  EXPECT_TRUE(video);
  EXPECT_TRUE(mime(""));
  EXPECT_TRUE(format("audio/ogg", {"vorbis"}));
  EXPECT_FALSE(format("audio/mp4", {"ec-3"}));
  EXPECT_FALSE(encrypted("video/mp4", {"avc1"}));
}

TEST_F(PeerExportTest, ExportsOnlyTheEntryPointsAndNeedsNoWebEngine) {
  std::string needed = CommandOutput("readelf -d " RODAN_PEER_PATH);
  ASSERT_NE(needed.find("NEEDED"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("cef"), std::string::npos) << needed;

  std::istringstream defined(CommandOutput("nm -D --defined-only " RODAN_PEER_PATH));
  std::set<std::string> names;
  std::string line;
  while (std::getline(defined, line)) {
    std::string address, type, name;
    std::istringstream(line) >> address >> type >> name;
    if (!name.empty()) names.insert(name);
  }
  std::set<std::string> expected(std::begin(kEntryPoints), std::end(kEntryPoints));
  EXPECT_EQ(names, expected);
}

}  // namespace
