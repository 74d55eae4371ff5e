// The test device of the DLNA stand-in's tests: a device with one service
// and a resource handler on loopback, with the processes and sockets the
// tests talk to it through.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DaxClassFactory.h"
#include "DaxDLNA.h"
#include "DaxDLNADevice.h"
#include "DaxDLNAService.h"
#include "DaxHTTPServer.h"
#include "DaxInterfaces.h"
#include "DaxPluginHost.h"
#include "memory_http_resource.h"


namespace dax_dlna_testing {

constexpr char kTestServiceType[] = "urn:schemas-example-com:service:TestService:1";
constexpr char kTestScpd[] =
    "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major>"
    "<minor>0</minor></specVersion><actionList><action><name>Echo</name></action></actionList>"
    "<serviceStateTable><stateVariable sendEvents=\"yes\"><name>UpdateID</name><dataType>ui4</dataType>"
    "</stateVariable></serviceStateTable></scpd>";

/// The folder the tests write their files into (made by the fixture).
inline std::string g_tmp;

struct ProcessResult {
  int status = -1;
  std::string out;
};

inline ProcessResult RunProcess(const std::string& command) {
  ProcessResult r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline size_t ThreadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') ++n;
  if (d) closedir(d);
  return n;
}

/// The thread count once it has come down to `expected` (or after 30 s): a
/// joined thread can stay listed in /proc for a moment after the join, so a
/// count taken at the start may be one higher too; compare with <=.
inline size_t SettledThreadCount(size_t expected) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  size_t n = ThreadCount();
  while (n > expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = ThreadCount();
  }
  return n;
}

/// The thread count to compare with at a test's end: one thread is started
/// and joined first, so that a helper thread a runtime starts with the
/// process's first new thread (ThreadSanitizer's background thread) is
/// already counted.
inline size_t BaselineThreadCount() {
  std::thread([] {}).join();
  return ThreadCount();
}

/// A device with one service: the actions Echo (answers its Text argument
/// and the number of arguments), Fail (UPnP 701) and Raw (a body without
/// envelope, as a handler may write it); events are texts joined into
/// UpdateData under a counting UpdateID; resources under "<root>/res/".
class TestDevice : public DaxDLNADevice, public DaxDLNAService {
 public:
  TestDevice() {
    std::string uuid = Uuid();
    m_device.device_type.assign("urn:schemas-example-com:device:TestDevice:1");
    m_device.friendly_name.assign("Test & device");
    m_device.model_description.assign("A device for tests");
    m_device.model_name.assign("Tester");
    m_device.manufacturer.assign("Example");
    m_device.manufacturer_url.assign("http://example.com/");
    m_device.udn.format("uuid:%s", uuid.c_str());
    m_device.path_name.assign("/TestDevice");
    m_service.service_type.assign(kTestServiceType);
    m_service.service_id.assign("urn:example-com:serviceId:TestService");
    m_service.control_path.assign("/ctl/Test");
    m_service.event_path.assign("/evt/Test");
    m_service.description_path.assign("/DeviceDesc.xml");
    m_service.max_failed_sends = 3;
    m_service.max_queued_messages = 2000;
    m_service.description.assign(kTestScpd);
    m_file = std::string(300000, '\0');
    std::mt19937 random(7);
    for (char& c : m_file) c = static_cast<char>(random());
  }
  ~TestDevice() override { Close(); }

  static std::string Uuid() {
    DaxString uuid;
    upnp_generate_random_uuid(&uuid);
    return uuid.c_str();
  }

  VelmoraError Open(const char* base_url = "http://127.0.0.1:0") {
    DaxString settings;
    VelmoraError err = DaxDLNA::CreateSettingsUrl(&settings, 0, "", base_url, "", "", 0, "", "test");
    void* out = nullptr;
    if (!err) err = g_class_factory.CreateInstance(&out, settings.c_str(), DaxDLNA::class_id, DaxDLNA::iid, DaxClassIO{}, 0);
    if (err) return err;
    DaxDLNA* dlna = static_cast<DaxDLNA*>(out);
    err = DaxDLNAService::Create();
    if (!err) err = DaxDLNADevice::Create(dlna, this, true);
    DaxString ip;
    uint16_t port = 0;
    if (!err) err = dlna->GetHTTPServerAddress(&ip, &port);
    dlna->Release();
    if (err) return err;
    m_base = "http://" + std::string(ip.empty() ? "127.0.0.1" : ip.c_str()) + ":" + std::to_string(port);
    m_port = port;
    m_root = GetRootPath();
    return DaxHTTPServer::AppendHTTPClientHandler(m_root.c_str(), this, &TestDevice::OnResource, DAX_HTTP_MATCH_PREFIX);
  }

  void Close() {
    if (!m_root.empty()) DaxHTTPServer::RemoveHTTPClientHandler(m_root.c_str());
    m_root.clear();
    DaxDLNADevice::Delete();
    closed = true;
    DaxDLNAService::Delete();
  }

  std::string Url(const std::string& path) const { return m_base + m_root + path; }
  std::string Base() const { return m_base; }
  uint16_t Port() const { return m_port; }
  const std::string& File() const { return m_file; }

  void Event(const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_pending.push_back(text);
    }
    SignalSubscribed(2);
  }

  std::atomic<int> actions{0};
  /// Set once Close has unpublished the device; calls after it are counted.
  std::atomic<bool> closed{false};
  std::atomic<int> calls_after_close{0};

 protected:
  const DaxDLNADeviceRecord* GetDeviceRecord() override { return &m_device; }
  const DaxDLNAServiceRecord* GetServiceRecord() override { return &m_service; }

  VelmoraError OnAction(DaxDLNAAction* action, DaxHTTPHeaders* headers, DaxCharArray* body) override {
    ++actions;
    if (closed) ++calls_after_close;
    if (action->name.cmp("Fail") == 0)
      return DaxDLNA::FormatUPnPErrorResponse("701", "No such object", DAXERR_NOT_FOUND, headers, body);
    if (action->name.cmp("Raw") == 0) {
      body->write("not <xml> &");
      headers->RemoveAll();
      headers->SetStatusLine("HTTP/1.1 200 OK");
      headers->Add("CONTENT-TYPE", "text/xml;charset=\"utf-8\"");
      headers->AddFormat("CONTENT-LENGTH", "%d", static_cast<int>(body->length()));
      return headers->SetDate();
    }
    if (action->name.cmp("Echo") != 0)
      return DaxDLNA::FormatUPnPErrorResponse("402", "Invalid arguments", DAXERR_INVALID_ARG, headers, body);
    DaxString text;
    action->arguments->GetString("Text", 0, 0, &text);
    text.xml_escape();
    uint32_t count = 0;
    action->arguments->GetItemCount(&count);
    DaxCharArray fragment;
    fragment.write("<u:EchoResponse xmlns:u=\"%s\"><Text>%s</Text><Count>%u</Count></u:EchoResponse>", kTestServiceType,
                   text.c_str(), count);
    return DaxDLNA::FormatSoapBody(headers, body, fragment.data(), nullptr);
  }

  VelmoraError OnNotifySubscribers(DaxCharArray* body) override {
    if (closed) ++calls_after_close;
    std::vector<std::string> events;
    uint32_t id;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      id = m_updateId++;
      events.swap(m_pending);
    }
    body->clear();
    body->write("<?xml version=\"1.0\"?>\r\n<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property>"
                "<UpdateID>%u</UpdateID></e:property>", id);
    if (!events.empty()) {
      DaxString joined;
      for (const auto& e : events) {
        if (!joined.empty()) joined.append(",");
        joined.append(e.c_str());
      }
      joined.xml_escape();
      body->write("<e:property><UpdateData>%s</UpdateData></e:property>", joined.c_str());
    }
    return body->write("</e:propertyset>\r\n");
  }

 private:
  static VelmoraError OnResource(void* context, const char* url, const char*, IDaxVfsHttpClient** out,
                                 bool* handled) {
    auto* self = static_cast<TestDevice*>(context);
    if (self->closed) ++self->calls_after_close;
    *handled = true;
    std::string u = url;
    if (u.find("/res/file") != std::string::npos) *out = new MemoryHttpResource(&self->m_file, true);
    else if (u.find("/res/stream") != std::string::npos) *out = new MemoryHttpResource(&self->m_file, false);
    else if (u.find("/res/uncached") != std::string::npos) *out = new MemoryHttpResource(&self->m_file, true, DAXERR_NOT_FOUND);
    else return DAXERR_NOT_FOUND;
    (*out)->AddRef();
    return DAX_OK;
  }

  DaxDLNADeviceRecord m_device;
  DaxDLNAServiceRecord m_service;
  std::string m_base;
  std::string m_root;
  uint16_t m_port = 0;
  std::string m_file;
  std::mutex m_mutex;  // guards m_pending and m_updateId
  std::vector<std::string> m_pending;
  uint32_t m_updateId = 1;
};

inline std::string SoapBody(const std::string& action, const std::string& args) {
  return std::string("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                     "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:") +
         action + " xmlns:u=\"" + kTestServiceType + "\">" + args + "</u:" + action + "></s:Body></s:Envelope>";
}

/// POSTs body to the control URL with curl; returns the status line's code
/// and the response (headers and body, as curl -i prints them).
inline ProcessResult PostAction(const TestDevice& device, const std::string& body, const std::string& action) {
  std::string file = g_tmp + "/request.xml";
  WriteFile(file, body);
  return RunProcess("curl -s -i --max-time 5 -H 'Expect:' -H 'Content-Type: text/xml; charset=\"utf-8\"' "
                    "-H 'SOAPACTION: \"" + std::string(kTestServiceType) + "#" + action + "\"' --data-binary @" + file +
                    " " + device.Url("/ctl/Test"));
}

/// A program run as a process (its arguments, the program first), its
/// output lines read on a thread; terminated when the object goes.
class ScriptProcess {
 public:
  explicit ScriptProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (args.empty() || pipe(fds) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    m_fd = fds[0];
    m_reader = std::thread([this] {
      std::string pending;
      char buffer[4096];
      ssize_t n;
      while ((n = read(m_fd, buffer, sizeof buffer)) > 0) {
        pending.append(buffer, static_cast<size_t>(n));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_lines.push_back(pending.substr(0, eol));
          pending.erase(0, eol + 1);
          m_more.notify_all();
        }
      }
    });
  }
  ~ScriptProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_reader.joinable()) m_reader.join();
    if (m_fd >= 0) close(m_fd);
  }
  /// The next line; "" when none came within the timeout (its default a
  /// bound only a fault reaches, for a loaded machine).
  std::string Next(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_more.wait_for(lock, timeout, [&] { return !m_lines.empty(); })) return "";
    std::string l = m_lines.front();
    m_lines.pop_front();
    return l;
  }

 private:
  pid_t m_pid = -1;
  int m_fd = -1;
  std::thread m_reader;
  std::mutex m_mutex;  // guards m_lines
  std::condition_variable m_more;
  std::deque<std::string> m_lines;
};

/// Follows gupnp_control_point.py's "events" step after its "SUBSCRIBED"
/// line and checks the UpdateID values GUPnP hands its user; signal raises
/// one event on the device.
///
/// GUPnP 1.6 answers 200 to an event that reaches it before it has read the
/// answer to its SUBSCRIBE, and then drops it (seen on a loaded machine):
/// our initial message is sent as soon as that answer is out, as UPnP
/// allows. At the next event the SEQ shows GUPnP the gap and it subscribes
/// again, getting the values then current. So: when the initial event
/// arrives, it carries 1 and one signal gives exactly 2; when it does not
/// come within 3 s, the device signals until GUPnP has handed over two
/// values, which must rise.
inline void ExpectGupnpFollowsUpdateIds(ScriptProcess& control_point, const std::function<void()>& signal) {
  auto value_of = [](const std::string& line) -> long {
    return line.compare(0, 9, "UPDATEID ") == 0 ? std::strtol(line.c_str() + 9, nullptr, 10) : -1;
  };
  std::string first = control_point.Next(std::chrono::seconds(3));
  if (!first.empty()) {
    EXPECT_EQ(first, "UPDATEID 1");
    signal();
    EXPECT_EQ(control_point.Next(), "UPDATEID 2");
    return;
  }
  std::vector<long> seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen.size() < 2 && std::chrono::steady_clock::now() < until) {
    signal();
    std::string line = control_point.Next(std::chrono::seconds(2));
    if (line.empty()) continue;
    EXPECT_GT(value_of(line), 0) << line;
    seen.push_back(value_of(line));
  }
  ASSERT_EQ(seen.size(), 2u) << "GUPnP handed over no two UpdateID values in 30 s";
  EXPECT_LT(seen[0], seen[1]);
}

/// The python GENA subscriber (gena_subscriber.py) of an event URL.
class Subscriber : public ScriptProcess {
 public:
  explicit Subscriber(const std::string& event_url, int seconds = 20)
      : ScriptProcess({DAX_E2E_PYTHON, DAX_GENA_SUBSCRIBER, event_url, std::to_string(seconds)}) {}
};

/// A subscriber's HTTP side in the test: answers every request 200, or,
/// when silent, takes connections, reads them and never answers, counting
/// those the sender gave up on (closed from its side). With refuse_first it
/// answers that many requests first with 412, as a subscriber that does not
/// know its SID yet. It keeps the requests it answered 200.
class NotifySink {
 public:
  explicit NotifySink(bool silent, int refuse_first = 0) : m_silent(silent), m_refuse_first(refuse_first) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(m_fd, 64);
    socklen_t len = sizeof addr;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] {
      if (m_silent)
        HoldSilently();
      else
        Serve();
    });
  }
  ~NotifySink() {
    m_stop = true;
    shutdown(m_fd, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    close(m_fd);
  }
  std::string Callback() const { return "<http://127.0.0.1:" + std::to_string(m_port) + "/>"; }
  int Requests() const { return m_requests.load(); }
  std::vector<std::string> Accepted() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accepted;
  }
  /// Silent: connections the sender closed without an answer so far.
  int GivenUp() const { return m_given_up.load(); }

 private:
  void HoldSilently() {
    std::vector<pollfd> fds{{m_fd, POLLIN, 0}};
    while (!m_stop) {
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = fds.size(); i-- > 1;) {
        if (!fds[i].revents) continue;
        char buffer[4096];
        if (recv(fds[i].fd, buffer, sizeof buffer, 0) > 0) continue;
        close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
        ++m_given_up;
      }
      if (fds[0].revents & POLLIN) {
        int c = accept(m_fd, nullptr, nullptr);
        if (c >= 0) fds.push_back({c, POLLIN, 0});
      }
      for (pollfd& p : fds) p.revents = 0;
    }
    for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
  }

  void Serve() {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(m_fd, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buffer[4096];
      ssize_t n;
      size_t end = std::string::npos;
      while (end == std::string::npos && (n = recv(c, buffer, sizeof buffer, 0)) > 0) {
        request.append(buffer, static_cast<size_t>(n));
        end = request.find("\r\n\r\n");
      }
      const char* length = strcasestr(request.c_str(), "Content-Length:");
      size_t want = end + 4 + (length ? strtoul(length + 15, nullptr, 10) : 0);
      while (request.size() < want && (n = recv(c, buffer, sizeof buffer, 0)) > 0)
        request.append(buffer, static_cast<size_t>(n));
      const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      const char kRefused[] = "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      if (m_requests++ < m_refuse_first) {
        send(c, kRefused, sizeof kRefused - 1, MSG_NOSIGNAL);
      } else {
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_accepted.push_back(request);
        }
        send(c, kOk, sizeof kOk - 1, MSG_NOSIGNAL);
      }
      close(c);
    }
  }

  bool m_silent;
  int m_refuse_first;
  std::atomic<int> m_requests{0};
  std::mutex m_mutex;  // guards m_accepted
  std::vector<std::string> m_accepted;
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_given_up{0};
  std::thread m_thread;
};

/// One HTTP exchange over a fresh connection: the status, 0 when the server
/// closed (or reset) the connection without a full answer, -1 when nothing
/// came for 5 s.
inline int Exchange(uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string answer;
    char buffer[65536];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
    if (n == 0 && answer.size() > 12 && answer.compare(0, 9, "HTTP/1.1 ") == 0) status = atoi(answer.c_str() + 9);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) status = -1;  // no answer within 5 s: a hang
  }
  close(fd);
  return status;
}

}  // namespace dax_dlna_testing
