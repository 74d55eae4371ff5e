// The track cache component made and torn down again and again while it
// works: a provider registered and a download under way (the player stalls
// after its first bytes) at every teardown. The threads it starts (the
// server's, the purge timer, the prefetcher, the downloader and the
// player's transfer) all end with it.

#include <dirent.h>
#include <gtest/gtest.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DaxClassAttributes.h"
#include "DaxClassFactory.h"
#include "DaxCloudCache.h"
#include "DaxOptionNames.h"
#include "DaxPluginHost.h"
#include "cloudcache_origin_process.h"
#include "cloudcache_test_support.h"
#include "fake_track_provider_process.h"
#include "queue_log_capture.h"

extern "C" VelmoraError DaxCreateCloudCache(void** out, DaxClassAttributes& attributes);

namespace {

// Bounds each polling wait as well as each HTTP exchange.
const int kCyclesWaitSeconds = 20;
const int kComponentCycles = 50;

// Under valgrind each cycle costs about a second; its leak check runs a few
// cycles (CLOUDCACHE_COMPONENT_CYCLES), the normal run all of them.
int ComponentCycles() {
  const char* text = getenv("CLOUDCACHE_COMPONENT_CYCLES");
  // Unset, non-numeric, zero and negative values all end in the default of 50; "3" gives three
  // cycles.
  int n = text ? atoi(text) : 0;
  return n > 0 ? n : kComponentCycles;
}

// Polls every 5 ms until the condition holds or the time is up. The condition is tested before the
// clock, so one that already holds succeeds without a sleep.
template <class Condition>
bool CyclesWaitFor(Condition condition) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kCyclesWaitSeconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Linux lists each thread of the process as a directory under /proc/self/task, the calling one
// included. Returns 0 if the list cannot be opened.
size_t ProcessThreads() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

// An empty body makes a GET, any other a SOAP POST. The answer is the status, a space and the
// response text, as in "200 <root>...". Poco's exceptions go through to the caller.
std::string HttpText(const std::string& url, const std::string& body = "", const std::string& soapaction = "") {
  Poco::URI uri(url);
  Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
  session.setTimeout(Poco::Timespan(kCyclesWaitSeconds, 0));
  Poco::Net::HTTPRequest request(body.empty() ? "GET" : "POST", uri.getPathAndQuery(), "HTTP/1.1");
  if (!body.empty()) {
    request.setContentType("text/xml; charset=\"utf-8\"");
    request.set("SOAPACTION", "\"" + soapaction + "\"");
    request.setContentLength(static_cast<std::streamsize>(body.size()));
  }
  session.sendRequest(request) << body;
  Poco::Net::HTTPResponse response;
  std::string text;
  Poco::StreamCopier::copyToString(session.receiveResponse(response), text);
  return std::to_string(response.getStatus()) + " " + text;
}

// What an XML text holds between <name> and </name> after from.
std::string Element(const std::string& xml, const std::string& name, size_t from = 0) {
  size_t start = xml.find("<" + name + ">", from);
  if (start == std::string::npos) return "";
  // Steps over the name and its two brackets: 12 characters for "<controlURL>". A tag with
  // attributes is not matched.
  start += name.size() + 2;
  return xml.substr(start, xml.find("</" + name + ">", start) - start);
}

// Calls a cache action through the description its "cloudcache://" URL names: the HTTP status.
std::string CallCacheAction(const std::string& cache_url, const std::string& action, const std::string& arguments) {
  std::string description_url = "http://" + cache_url.substr(strlen("cloudcache://"));
  std::string description = HttpText(description_url);
  size_t service = description.find("CloudCacheService");
  // The service name sits inside the type's text, so the type runs from the last '>' before it to
  // the next '<'. From "<serviceType>urn:x:service:CloudCacheService:2</serviceType>" this takes
  // "urn:x:service:CloudCacheService:2".
  std::string type_start = description.substr(0, service);
  std::string service_type = description.substr(type_start.rfind('>') + 1);
  service_type = service_type.substr(0, service_type.find('<'));
  // The search starts at the service's own entry, so the control URL of a service listed earlier
  // is not picked up. Resolving it against the description's URL lets it be relative.
  std::string control = Poco::URI(Poco::URI(description_url), Element(description, "controlURL", service)).toString();
  std::string body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                     "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                     action + " xmlns:u=\"" + service_type + "\">" + arguments + "</u:" + action +
                     "></s:Body></s:Envelope>";
  std::string answer = HttpText(control, body, service_type + "#" + action);
  // HttpText puts the status first, so three characters are the whole status code.
  return answer.substr(0, 3);
}

TEST(CloudcacheComponentCyclesTest, ServersMadeAndTornDownDuringADownloadLeaveNoThreadBehind) {
  const DaxPluginModule* module = nullptr;
  ASSERT_EQ(DaxPluginHost::Load(DAX_TRACK_STORAGE_MODULE, &module), DAX_OK);
  ASSERT_EQ(DaxPluginHost::Load(DAX_NET_MODULE, &module), DAX_OK);
  cloudcache_test::TempFolder folder;
  const std::string origin_dir = folder.path() + "/origin";
  // Only t2 gets a file: t1 is merely the reported position, and the track after it is the one
  // downloaded.
  ASSERT_EQ(system(("mkdir -p " + origin_dir + " && head -c 200000 /dev/urandom > " + origin_dir + "/t2.mp3").c_str()),
            0);
  CloudcacheOrigin origin(origin_dir);
  ASSERT_TRUE(origin.ready());
  FakeTrackProvider provider({"t1 t1 " + origin.Url("/t1.mp3") + " online,60 1",
                              "t2 t2 " + origin.Url("/t2.mp3") + " online,60 1"});
  ASSERT_TRUE(provider.ready());
  IDaxOptions* options = g_class_factory.Options();
  // Port 0 has the system pick a free port for each server; the real one is read back through
  // GetServerURL.
  options->SetOption("cloudcache.base_url", "http://127.0.0.1:0");
  options->SetOption("engine.resource_folder", CLOUDCACHE_RESOURCE_FOLDER);
  options->SetOption("cloudcache.max_lookahead", "10");
  options->SetOption("cloudcache.prefetch_limit", "2");
  // 4096 of t2's 200000 bytes leave the download far from complete when the teardown comes.
  options->SetOption(DAXOPTION_PLAYER_STALL_AFTER, "4096");
  QueueLogCapture log;

  // ThreadSanitizer starts a thread of its own with the first thread made.
  std::thread([] {}).join();
  // Taken once the modules, helper processes and log capture are up, so threads they keep belong
  // to the baseline and only the component's own can exceed it.
  const size_t start_threads = ProcessThreads();
  const int cycles = ComponentCycles();
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    DaxClassAttributes attributes;
    memset(&attributes, 0, sizeof(attributes));
    attributes.iid = IDaxCloudCache::iid;
    void* out = nullptr;
    ASSERT_EQ(DaxCreateCloudCache(&out, attributes), DAX_OK);
    // The void pointer has to become the interface it was handed out as before the downcast; going
    // straight to the class could give a wrong address when there are several bases.
    DaxCloudCache* cache = static_cast<DaxCloudCache*>(static_cast<IDaxCloudCache*>(out));
    // A new folder each cycle, so t2 is not cached yet and has to be downloaded again.
    const std::string cache_dir = folder.path() + "/cache" + std::to_string(cycle);
    ASSERT_EQ(system(("mkdir -p " + cache_dir).c_str()), 0);
    ASSERT_EQ(cache->CreateServer(cache_dir.c_str(), 64), DAX_OK);
    DaxString url;
    ASSERT_EQ(cache->GetServerURL(&url), DAX_OK);
    ASSERT_EQ(CallCacheAction(url.c_str(), "RegisterTrackProvider",
                              "<CallbackURL>" + provider.CallbackUrl() + "</CallbackURL><ProviderID>radio</ProviderID>"),
              "200");
    ASSERT_EQ(CallCacheAction(url.c_str(), "UpdateTrackProvider",
                              "<ProviderID>radio</ProviderID><TrackID>t1</TrackID><CacheUID>t1</CacheUID>"
                              "<CacheInfo>online,60,3</CacheInfo>"),
              "200");
    // The log spans all cycles, so the count grows by one each time: 1 in cycle 0, 5 in cycle 4.
    // Without this wait the release could come before the transfer has started.
    ASSERT_TRUE(CyclesWaitFor([&] { return log.Count("Devctl(40) accepted") == static_cast<size_t>(cycle + 1); }))
        << log.All();
    // Drops the test's reference while the player is stalled, which is the teardown under test.
    cache->Release();
    // Polled rather than checked once, because a thread can stay listed in /proc for a moment
    // after it was joined.
    ASSERT_TRUE(CyclesWaitFor([&] { return ProcessThreads() == start_threads; }))
        << ProcessThreads() << " threads, " << start_threads << " at the start";
    // Removed only after the thread count is back at the baseline, when no component thread is
    // left to write there.
    ASSERT_EQ(system(("rm -rf " + cache_dir).c_str()), 0);
  }
  // These options belong to the global class factory, so a stall left set would also hit players
  // of later tests in this process.
  options->SetOption(DAXOPTION_PLAYER_STALL_AFTER, nullptr);
}

}  // namespace
