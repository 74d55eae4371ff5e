// Event latency and streaming throughput of the engine's DLNA stand-in, each
// beside a plain baseline in the same run: a NOTIFY from SignalSubscribed
// to the subscriber against a plain POST of the same body to the same
// subscriber; a 20 MB resource streamed by the stand-in against a plain Poco
// HTTPServer answering the same bytes from memory.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NullStream.h>
#include <Poco/StreamCopier.h>
#include <benchmark/benchmark.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>

#include "DaxClassFactory.h"
#include "DaxDLNA.h"
#include "DaxDLNADevice.h"
#include "DaxDLNAService.h"
#include "DaxHTTPServer.h"
#include "DaxInterfaces.h"
#include "DaxPluginHost.h"
#include "memory_http_resource.h"
#include "plain_http_bench_server.h"

namespace {

// 20,971,520 bytes; ReadWhole compares every body with this size.
constexpr size_t kDlnaBenchFileBytes = 20 * 1024 * 1024;
const std::string& BenchFile() {
  // Built on the first call and kept until the program ends, so the servers and resources can hold
  // its address. Benchmarks call it outside their timed loops.
  static const std::string bytes(kDlnaBenchFileBytes, 'x');
  return bytes;
}
/// The event body, of the size of a property set with a few events.
const std::string& BenchEventBody() {
  // The 600 filler characters give the message its bulk. Both event benchmarks send this same
  // string.
  static const std::string body = "<?xml version=\"1.0\"?>\r\n<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
                                  "<e:property><UpdateID>1</UpdateID></e:property><e:property><UpdateData>" +
                                  std::string(600, 'd') + "</UpdateData></e:property></e:propertyset>\r\n";
  return body;
}

/// A device whose event body is the fixed one and whose root serves the file.
class BenchDevice : public DaxDLNADevice, public DaxDLNAService {
 public:
  // The records are filled before the two Create calls, after which the base classes can ask for
  // them through GetDeviceRecord and GetServiceRecord.
  BenchDevice() {
    DaxString uuid;
    upnp_generate_random_uuid(&uuid);
    m_device.device_type.assign("urn:schemas-example-com:device:Bench:1");
    m_device.udn.format("uuid:%s", uuid.c_str());
    m_device.path_name.assign("/Bench");
    m_service.service_type.assign("urn:schemas-example-com:service:Bench:1");
    m_service.service_id.assign("urn:example-com:serviceId:Bench");
    m_service.control_path.assign("/ctl");
    m_service.event_path.assign("/evt");
    m_service.description_path.assign("/DeviceDesc.xml");
    const DaxPluginModule* module = nullptr;
    DaxPluginHost::Load(DAX_NET_MODULE, &module);
    DaxString settings;
    // Port 0 requests a free port, so the real one must be read back below.
    DaxDLNA::CreateSettingsUrl(&settings, 0, "", "http://127.0.0.1:0", "", "", 0, "", "bench");
    void* out = nullptr;
    g_class_factory.CreateInstance(&out, settings.c_str(), DaxDLNA::class_id, DaxDLNA::iid, DaxClassIO{}, 0);
    DaxDLNA* dlna = static_cast<DaxDLNA*>(out);
    DaxDLNAService::Create();
    DaxDLNADevice::Create(dlna, this, true);
    DaxString ip;
    // Has to come before the Release, which gives up this constructor's reference to the instance.
    dlna->GetHTTPServerAddress(&ip, &m_port);
    dlna->Release();
    // The prefix match sends any path below the root here, including the /res/file that the
    // streaming benchmark asks for.
    DaxHTTPServer::AppendHTTPClientHandler(GetRootPath(), this, &BenchDevice::OnResource, DAX_HTTP_MATCH_PREFIX);
  }
  // Undoes the constructor in reverse: the resource handler goes first so that no further request
  // is routed to it, then the device, then the service.
  ~BenchDevice() override {
    DaxHTTPServer::RemoveHTTPClientHandler(GetRootPath());
    DaxDLNADevice::Delete();
    DaxDLNAService::Delete();
  }
  uint16_t Port() const { return m_port; }
  std::string Path(const char* p) const { return std::string(GetRootPath()) + p; }

 protected:
  const DaxDLNADeviceRecord* GetDeviceRecord() override { return &m_device; }
  const DaxDLNAServiceRecord* GetServiceRecord() override { return &m_service; }
  // The benchmarks send no actions, so each one gets the UPnP error 401.
  VelmoraError OnAction(DaxDLNAAction*, DaxHTTPHeaders* headers, DaxCharArray* body) override {
    return DaxDLNA::FormatUPnPErrorResponse("401", "Invalid Action", 0, headers, body);
  }
  // Replaces whatever the array held, so that the NOTIFY carries exactly the bytes the plain POST
  // sends.
  VelmoraError OnNotifySubscribers(DaxCharArray* body) override {
    body->clear();
    return body->append(BenchEventBody().data(), static_cast<uint32_t>(BenchEventBody().size()));
  }

 private:
  // Serves the file for every path it is given. The resource goes out with a reference added for
  // the receiver, and the object pointer is unused.
  static VelmoraError OnResource(void*, const char*, const char*, IDaxVfsHttpClient** out, bool* handled) {
    *handled = true;
    *out = new MemoryHttpResource(&BenchFile(), true);
    (*out)->AddRef();
    return DAX_OK;
  }
  DaxDLNADeviceRecord m_device;
  DaxDLNAServiceRecord m_service;
  uint16_t m_port = 0;
};

// The subscriber is declared before the device and so destroyed after it, which keeps the callback
// address answering while the device shuts down.
void BM_EventSignalToNotify(benchmark::State& state) {
  PlainHttpBenchServer subscriber(&BenchFile());
  BenchDevice device;
  Poco::Net::HTTPClientSession session("127.0.0.1", device.Port());
  Poco::Net::HTTPRequest subscribe("SUBSCRIBE", device.Path("/evt"), Poco::Net::HTTPMessage::HTTP_1_1);
  // A first UPnP subscription needs both NT and CALLBACK; the angle brackets around the URL are
  // part of the header's syntax.
  subscribe.set("NT", "upnp:event");
  subscribe.set("CALLBACK", "<http://127.0.0.1:" + std::to_string(subscriber.Port()) + "/>");
  session.sendRequest(subscribe);
  Poco::Net::HTTPResponse answer;
  session.receiveResponse(answer);
  // UPnP sends an initial event after a subscription. It is awaited here so that it cannot be
  // mistaken for the first timed one, and expected starts at 1 for it.
  subscriber.WaitFor(1);  // the first message
  int expected = 1;
  for (auto _ : state) {
    device.SignalSubscribed(2);
    // The count is a running total: the first pass waits for message 2, the next for 3. Waiting
    // each time keeps one signal to one NOTIFY.
    subscriber.WaitFor(++expected);
  }
}
// Real time is needed because the delivery happens on other threads, whose work this thread's CPU
// time would miss.
BENCHMARK(BM_EventSignalToNotify)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PlainPostOfTheSameBody(benchmark::State& state) {
  PlainHttpBenchServer subscriber(&BenchFile());
  // Starts at 0, unlike the event benchmark, because no subscription sends a message beforehand.
  int expected = 0;
  for (auto _ : state) {
    // A new connection per pass, closed afterwards, so the baseline includes the connection setup.
    Poco::Net::HTTPClientSession session("127.0.0.1", subscriber.Port());
    session.setKeepAlive(false);
    Poco::Net::HTTPRequest post("POST", "/", Poco::Net::HTTPMessage::HTTP_1_1);
    post.setContentType("text/xml; charset=\"utf-8\"");
    post.setContentLength(static_cast<std::streamsize>(BenchEventBody().size()));
    session.sendRequest(post) << BenchEventBody();
    Poco::Net::HTTPResponse answer;
    session.receiveResponse(answer);
    subscriber.WaitFor(++expected);
  }
}
BENCHMARK(BM_PlainPostOfTheSameBody)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Shared by both streaming benchmarks, so client costs are equal and the difference comes from the
// servers. Each pass opens a connection and reads the body into a null stream.
void ReadWhole(benchmark::State& state, uint16_t port, const std::string& path) {
  for (auto _ : state) {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    Poco::Net::HTTPRequest get("GET", path, Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(get);
    Poco::Net::HTTPResponse answer;
    std::istream& in = session.receiveResponse(answer);
    Poco::NullOutputStream sink;
    std::streamsize n = Poco::StreamCopier::copyStream(in, sink);
    if (static_cast<size_t>(n) != kDlnaBenchFileBytes) state.SkipWithError("short body");
  }
  // Turns the time into a throughput: 10 passes count as 209,715,200 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kDlnaBenchFileBytes));
}

void BM_Stream20MBThroughTheStandIn(benchmark::State& state) {
  // Created outside the timed loop, so loading the module and starting the server are not
  // measured.
  BenchDevice device;
  ReadWhole(state, device.Port(), device.Path("/res/file"));
}
BENCHMARK(BM_Stream20MBThroughTheStandIn)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Stream20MBFromPlainPoco(benchmark::State& state) {
  PlainHttpBenchServer origin(&BenchFile());
  ReadWhole(state, origin.Port(), "/file");
}
BENCHMARK(BM_Stream20MBFromPlainPoco)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs the benchmarks registered above.
BENCHMARK_MAIN();
