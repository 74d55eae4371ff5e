// The engine's media-library messages on an engine linked to a scripted
// device, delivered as the control thread delivers them: the libraries the
// device announces reach the listener in order, and what cannot be read
// gets its result.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DaxIAP2.h"
#include "DaxIAP2Packet.h"
#include "iap2_engine_rig.h"
#include "log_capture.h"

namespace dax_iap_test {
namespace {

Bytes LibraryTestGroup(const std::vector<Iap2Param>& params) {
  Bytes message = Iap2ControlMessage(0, params);
  return Bytes(message.begin() + 6, message.end());
}
Bytes LibraryTestText(const std::string& text, bool nul = true) {
  Bytes out(text.begin(), text.end());
  if (nul) out.push_back(0);
  return out;
}
Bytes LibraryTestLibrary(const std::string& name, const std::string& id, std::vector<uint8_t> type) {
  return LibraryTestGroup({{0, LibraryTestText(name)}, {1, LibraryTestText(id)}, {2, type}});
}

VelmoraError LibraryTestDeliver(Iap2EngineRig& rig, const Bytes& message) {
  DaxIAP2Packet* p = new DaxIAP2Packet();
  p->Create(0x40, 1, DaxWeakRef<DaxIAPResponse>(), message.data(), static_cast<uint32_t>(message.size()));
  VelmoraError result = rig.engine.OnPacket(p);
  p->Release();
  return result;
}

TEST(Iap2MediaLibraryTest, InformationTable) {
  const struct {
    const char* name;
    std::vector<Iap2Param> params;
    VelmoraError listener_answer;
    VelmoraError result;
    std::vector<std::string> calls;
  } kCases[] = {
      {"two libraries, in order",
       {{0, LibraryTestLibrary("iPhone", "LOCAL-1", {1})}, {0, LibraryTestLibrary("Radio", "R-2", {2})}},
       DAX_OK,
       DAX_OK,
       {"OnMediaLibraryInformation iPhone LOCAL-1 1", "OnMediaLibraryInformation Radio R-2 2"}},
      {"an unknown parameter is skipped",
       {{5, {1, 2}}, {0, LibraryTestLibrary("iPhone", "LOCAL-1", {1})}},
       DAX_OK,
       DAX_OK,
       {"OnMediaLibraryInformation iPhone LOCAL-1 1"}},
      {"a repeated sub-parameter: the first counts",
       {{0, LibraryTestGroup({{0, LibraryTestText("A")}, {0, LibraryTestText("B")}, {1, LibraryTestText("U")},
                              {2, {1}}, {2, {2}}})}},
       DAX_OK,
       DAX_OK,
       {"OnMediaLibraryInformation A U 1"}},
      {"a name without its NUL is read within its length",
       {{0, LibraryTestGroup({{0, LibraryTestText("Phone", false)}, {1, LibraryTestText("U")}, {2, {1}}})}},
       DAX_OK,
       DAX_OK,
       {"OnMediaLibraryInformation Phone U 1"}},
      {"the first library reported, the second without type: 38",
       {{0, LibraryTestLibrary("iPhone", "LOCAL-1", {1})},
        {0, LibraryTestGroup({{0, LibraryTestText("B")}, {1, LibraryTestText("U")}})}},
       DAX_OK,
       DAXERR_CORRUPT,
       {"OnMediaLibraryInformation iPhone LOCAL-1 1"}},
      {"an empty identifier parameter: 38",
       {{0, LibraryTestGroup({{0, LibraryTestText("A")}, {1, {}}, {2, {1}}})}},
       DAX_OK,
       DAXERR_CORRUPT,
       {}},
      {"a 2-byte type: 38", {{0, LibraryTestLibrary("A", "U", {0, 1})}}, DAX_OK, DAXERR_CORRUPT, {}},
      {"an undecodable group: 38", {{0, {0, 9, 0}}}, DAX_OK, DAXERR_CORRUPT, {}},
      {"the listener's error ends the message",
       {{0, LibraryTestLibrary("iPhone", "LOCAL-1", {1})}, {0, LibraryTestLibrary("Radio", "R-2", {2})}},
       DAXERR_OUT_OF_MEMORY,
       DAXERR_OUT_OF_MEMORY,
       {"OnMediaLibraryInformation iPhone LOCAL-1 1"}},
      {"no parameters", {}, DAX_OK, DAX_OK, {}},
  };
  for (const auto& c : kCases) {
    Iap2EngineRig rig;
    ASSERT_EQ(rig.Create(), DAX_OK) << c.name;
    rig.listener.answer = c.listener_answer;
    EXPECT_EQ(LibraryTestDeliver(rig, Iap2ControlMessage(0x4C01, c.params)), c.result) << c.name;
    std::vector<std::string> calls;
    for (const std::string& call : rig.listener.Calls())
      if (call.compare(0, 25, "OnMediaLibraryInformation") == 0) calls.push_back(call);
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

}  // namespace
}  // namespace dax_iap_test
