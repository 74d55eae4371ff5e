// librodan_peer as the web engine loads it: dlopen into an executable that
// exports the web-engine layer, entry points found by name, nothing else
// exported and no web-engine library needed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "include/cef_command_line.h"
#include "velmora_player_manager.h"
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

// Symbol names of a dynamic symbol table ("nm -D" with `options`), without
// their version suffix.
std::set<std::string> SymbolNames(const std::string& options, const std::string& file) {
  std::istringstream table(CommandOutput("nm -D " + options + " " + file));
  std::set<std::string> names;
  std::string line;
  while (std::getline(table, line)) {
    // "<address> <type> <name>" or, undefined, "<type> <name>"; demangled
    // names hold blanks.
    std::istringstream fields(line);
    std::string first, second;
    fields >> first >> second;
    std::string name;
    if (first.size() == 1) {
      if (first == "w" || first == "v") continue;  // weak: may stay unresolved
      name = line.substr(line.find(second));
    } else {
      std::getline(fields >> std::ws, name);
    }
    const size_t at = name.find('@');
    if (at != std::string::npos) name.erase(at);
    if (!name.empty()) names.insert(name);
  }
  return names;
}

TEST_F(PeerExportTest, ExportsOnlyTheEngineInterfaceAndNeedsNoWebEngine) {
  // Only the NEEDED entries name libraries: the rest of the dynamic section
  // holds addresses, whose hex digits may spell anything.
  const std::string dynamic = CommandOutput("readelf -d " RODAN_PEER_PATH);
  std::istringstream dynamic_lines(dynamic);
  std::string needed;
  for (std::string line; std::getline(dynamic_lines, line);) {
    if (line.find("(NEEDED)") != std::string::npos) needed += line + "\n";
  }
  ASSERT_FALSE(needed.empty()) << dynamic;
  EXPECT_EQ(needed.find("cef"), std::string::npos) << needed;

  const std::set<std::string> names = SymbolNames("-C --defined-only", RODAN_PEER_PATH);
  const char* const allowed[] = {
      "peer::media::MediaIsSupported",
      "peer::media::Player::create(",
      "peer::media::Player::ExtractMediaMetadata(",
      "peer::media::VelmoraPlayerManager::VelmoraPlayerManager()",
      "peer::media::VelmoraPlayerManager::AddRef()",
      "peer::media::VelmoraPlayerManager::Release()",
      "peer::media::VelmoraPlayerManager::HasOneRef()",
      "peer::media::VelmoraPlayerManager::GetSingleInstance()",
      "peer::media::VelmoraPlayerManager::Set",
      "peer::media::VelmoraPlayerManager::Response",
      "peer::media::VelmoraPlayerManager::InsertLoopPlayerList(",
      "peer::media::VelmoraPlayerManager::GetProxyServer",
      "vtable for peer::media::VelmoraPlayerManager",
      "typeinfo for peer::media::",
      "typeinfo name for peer::media::",
  };
  for (const std::string& name : names) {
    bool ok = false;
    for (const char* prefix : allowed) ok = ok || name.rfind(prefix, 0) == 0;
    EXPECT_TRUE(ok) << "exported: " << name;
  }
  for (const char* required :
       {"peer::media::Player::create(peer::media::PlayerListener*, unsigned long)",
        "peer::media::VelmoraPlayerManager::VelmoraPlayerManager()",
        "peer::media::VelmoraPlayerManager::SetIviEnabled(bool)",
        "peer::media::VelmoraPlayerManager::SetAudioMgmtEnabled(bool)",
        "vtable for peer::media::VelmoraPlayerManager"}) {
    EXPECT_EQ(names.count(required), 1u) << required;
  }
  // The manager's registry and the players stay inside.
  EXPECT_EQ(names.count("peer::media::VelmoraPlayerManager::CreateVelmoraPlayer(peer::media::"
                        "PlayerListener*, unsigned long, int, bool)"),
            0u);
}

// The peer loads into browser_service's executable: every symbol it leaves
// undefined is defined by one of its needed libraries or by the executable's
// dynamic symbol table, the web engine's among them.
TEST_F(PeerExportTest, EveryUndefinedSymbolIsDefinedByANeededLibraryOrBrowserService) {
  const std::set<std::string> undefined = SymbolNames("--undefined-only", RODAN_PEER_PATH);
  EXPECT_EQ(undefined.count("_ZN14CefCommandLine20GetGlobalCommandLineEv"), 1u);
  bool conversion = false;
  for (const std::string& name : undefined) conversion = conversion || name.rfind("cef_string_", 0) == 0;
  EXPECT_TRUE(conversion);

  // One nm over the executable and every library the loader brings.
  std::string files = BROWSER_SERVICE_PATH;
  std::istringstream libraries(CommandOutput("ldd " RODAN_PEER_PATH));
  std::string line;
  int library_count = 0;
  while (std::getline(libraries, line)) {
    const size_t arrow = line.find("=> /");
    if (arrow == std::string::npos) continue;
    std::string path = line.substr(arrow + 3);
    path.erase(path.find(' '));
    files += " " + path;
    ++library_count;
  }
  const std::set<std::string> defined = SymbolNames("--defined-only", files);
  ASSERT_GT(library_count, 0);
  for (const std::string& name : undefined) {
    EXPECT_EQ(defined.count(name), 1u) << "nobody defines " << name;
  }
}

// The host's road: the manager constructed from the loaded library, an
// element's Player made through the exported factory, both ended through
// their virtual functions.
TEST_F(PeerExportTest, AHostConstructsTheManagerAndCreatesPlayers) {
  using Constructor = void (*)(void*);
  using SetFlag = void (*)(peer::media::VelmoraPlayerManager*, bool);
  using Create = peer::media::Player* (*)(peer::media::PlayerListener*, unsigned long);
  auto construct = reinterpret_cast<Constructor>(
      dlsym(peer_, "_ZN4peer5media20VelmoraPlayerManagerC1Ev"));
  auto set_ivi = reinterpret_cast<SetFlag>(
      dlsym(peer_, "_ZN4peer5media20VelmoraPlayerManager13SetIviEnabledEb"));
  auto create = reinterpret_cast<Create>(
      dlsym(peer_, "_ZN4peer5media6Player6createEPNS0_14PlayerListenerEm"));
  ASSERT_NE(construct, nullptr);
  ASSERT_NE(set_ivi, nullptr);
  ASSERT_NE(create, nullptr);
  setenv("VELMORA_PLUGIN_INIT", "/tmp", 1);

  void* memory = ::operator new(sizeof(peer::media::VelmoraPlayerManager));
  construct(memory);
  CefRefPtr<peer::media::VelmoraPlayerManager> manager(
      static_cast<peer::media::VelmoraPlayerManager*>(memory));
  set_ivi(manager.get(), false);
  struct : peer::media::PlayerListener {
    void onError(int) override {}
    void onVideoSizeChanged(int, int) override {}
    void onBufferingUpdate(int) override {}
    void onPrepared() override {}
    void onPlaybackComplete() override {}
    void onSeekComplete() override {}
    void onPlaybackStateChanged() override {}
  } listener;
  std::unique_ptr<peer::media::Player> player(create(&listener, 1));
  EXPECT_TRUE(player->setDataSource(sdk_test::Media().wav, {}));
  EXPECT_TRUE(player->prepareAsync());
  EXPECT_EQ(player->getVideoWidth(), 1280);
  EXPECT_TRUE(player->hasAudio());
  static_cast<peer::media::ResponseAudioToPEER*>(manager.get())->ResponseAudioRejected(1);
  player->release();
  EXPECT_FALSE(player->isPlaying());
  player.reset();
  EXPECT_TRUE(manager->HasOneRef());
}

}  // namespace
