// The iAP navigator playing a track another process serves: the navigator
// made on a "ddpiaptrack" object (now playing) against the simulated
// serving process, its output collecting what it delivers, which must be
// the served PCM byte for byte while the serving process's track answers 13
// (status and metadata to collect), 106 (a format) and finally 50 (the
// end).
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "DaxClassAttributes.h"
#include "DaxNavEngine.h"
#include "IDaxOptions.h"
#include "DaxVfsDDPIAPTrack.h"
#include "ddp_iap_server_process.h"
#include "eventually.h"

extern "C" VelmoraError DaxCreateVfsDDPIAPTrack(void** out, DaxClassAttributes& attributes);
extern "C" VelmoraError DaxCreateNavIAP(void** out, DaxClassAttributes& attributes);

namespace {

// Keeps the delivered PCM; its clock stands at 0 and its end-of-stream
// wait returns at once.
class ServedTrackOutput final : public IDaxNavOutput {
 public:
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void** out, const char* iid) override {
    if (iid != IDaxNavOutput::iid) return DAXERR_NOT_MINE;
    *out = static_cast<IDaxNavOutput*>(this);
    return DAX_OK;
  }
  VelmoraError OnNavFormat(const DaxNavStream*, uint32_t) override { return DAX_OK; }
  VelmoraError OnNavSelect(uint32_t, uint32_t) override { return DAX_OK; }
  VelmoraError OnNavBegin(uint32_t, uint32_t, uint32_t, uint32_t) override { return DAX_OK; }
  VelmoraError Deliver(DaxNavLiveSample* sample) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (sample->flags & 0x80) {
      m_ended = true;
      return DAX_OK;
    }
    m_pcm.insert(m_pcm.end(), sample->payload().data(), sample->payload().data() + sample->payload().size());
    return DAX_OK;
  }
  DaxTime GetCurrentTime() override { return 0; }
  VelmoraError WaitEndOfStream(DaxTime) override { return DAX_OK; }
  VelmoraError WaitTime(DaxTime) override { return DAX_OK; }
  void Unblock() override {}
  void Reset() override {}
  void Revert() override {}
  void SetStreamState(uint32_t, uint32_t) override {}
  void SetPlayspeed(int32_t) override {}
  std::vector<uint8_t> Pcm() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pcm;
  }
  bool Ended() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ended;
  }

 private:
  std::mutex m_mutex;
  std::vector<uint8_t> m_pcm;
  bool m_ended = false;
};

class ServedTrackEvents final : public IDaxEventSink {
 public:
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError OnEvent(IDaxUnknown*, const DaxEvent& event) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_codes.push_back(event.code);
    return DAX_OK;
  }
  bool Has(uint32_t code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (uint32_t c : m_codes)
      if (c == code) return true;
    return false;
  }

 private:
  std::mutex m_mutex;
  std::vector<uint32_t> m_codes;
};

TEST(DDPTrackNavigatorTest, TheNavigatorPlaysTheServedPcmWithTheCodesActedOn) {
  char dir[] = "/tmp/ddp-nav-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/tone.pcm";
  // A second of 44.1 kHz stereo, a ramp no lost or doubled chunk keeps.
  std::vector<uint8_t> pcm(176400);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(pcm.data(), 1, pcm.size(), f);
  fclose(f);
  DDPIAPServerProcess server(DDPIAPServerProcess::kUnix, {"--track-pcm", file});
  remove(file.c_str());
  rmdir(dir);
  ASSERT_FALSE(server.Url().empty());
  // Media type 1: the navigator plays now playing (a track-by-track track
  // judges its item's start and end in the serving process).
  ASSERT_TRUE(server.Command(R"(rule GetIAPMediaType 0 [["u32", 1]])"));
  ASSERT_TRUE(server.Command("read-code 40000 13"));
  // A format change on a frame boundary: the chunker delivers whole frames.
  ASSERT_TRUE(server.Command("read-code 100000 106"));

  std::string url = server.Url();
  url = "ddpiaptrack" + url.substr(url.find("://")) + "?PATH=iaptrack%3A%2F%2Fwifi%3A%2F%2Fphone%3Fuid%3D7";
  DaxClassAttributes a = {};
  a.iid = IDaxVfsIAPTrack::iid;
  a.url = url.c_str();
  a.flags = 0x18;
  void* out = nullptr;
  ASSERT_EQ(DaxCreateVfsDDPIAPTrack(&out, a), DAX_OK);
  IDaxVfsIAPTrack* track = static_cast<IDaxVfsIAPTrack*>(out);

  ServedTrackOutput output;
  ServedTrackEvents events;
  IDaxOptions* options = nullptr;
  ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
  DaxClassAttributes n{};
  n.iid = "IDaxNav";
  n.source = track;
  n.io.events = &events;
  n.io.options = options;
  ASSERT_EQ(DaxCreateNavIAP(&out, n), DAX_OK);
  options->Release();
  IDaxNav* nav = static_cast<IDaxNav*>(out);
  ASSERT_EQ(nav->SetAudioRenderer(&output), DAX_OK);
  ASSERT_EQ(nav->InitThread(), DAX_OK);
  ASSERT_EQ(nav->Play(), DAX_OK);
  EXPECT_TRUE(dax_iap_test::Eventually([&] { return output.Ended(); }));
  EXPECT_TRUE(output.Pcm() == pcm) << output.Pcm().size() << " bytes of " << pcm.size();
  nav->ExitThread();
  nav->Release();
  track->Release();
  // What the navigator asked of the served track, in the server's log.
  bool status = false, format_again = false;
  int formats = 0;
  for (std::string line = server.WaitEvent("message", 1); !line.empty(); line = server.WaitEvent("message", 1)) {
    std::string request = DDPIAPServerProcess::Field(line, "request");
    status = status || request == "ReadPlayStatus";
    if (request == "ReadFormat") format_again = ++formats > 1;
  }
  EXPECT_TRUE(status) << "13 collected no play status";
  EXPECT_TRUE(format_again) << "106 collected no format";
}

}  // namespace
