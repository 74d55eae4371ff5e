// The engine's DLNA stand-in over real sockets: a device with one service
// and a resource handler, published on loopback and checked from outside
// with curl, xmllint and python GENA subscribers (processes), and with
// plain sockets where a client must misbehave.


#include <gtest/gtest.h>

#include "dlna_test_device.h"

namespace {

using namespace dax_dlna_testing;


class DaxDlnaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const DaxPluginModule* module = nullptr;
    ASSERT_EQ(DaxPluginHost::Load(DAX_NET_MODULE, &module), DAX_OK);
    char dir[] = "/tmp/dax_dlna_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    g_tmp = dir;
  }
  static void TearDownTestSuite() { RunProcess("rm -rf " + g_tmp); }

  void SetUp() override { ASSERT_EQ(device.Open(), DAX_OK); }

  TestDevice device;
};

TEST_F(DaxDlnaTest, ServesDescriptionsThatXmllintReads) {
  std::string desc = g_tmp + "/desc.xml";
  ASSERT_EQ(RunProcess("curl -s -f -o " + desc + " " + device.Url("/DeviceDesc.xml")).status, 0);
  EXPECT_EQ(RunProcess("xmllint --noout " + desc).status, 0);
  auto xpath = [&](const std::string& element) {
    std::string value = RunProcess("xmllint --xpath \"string(//*[local-name()='" + element + "'])\" " + desc).out;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  };
  EXPECT_EQ(xpath("deviceType"), "urn:schemas-example-com:device:TestDevice:1");
  EXPECT_EQ(xpath("friendlyName"), "Test & device");
  std::string udn = xpath("UDN");
  EXPECT_EQ(udn.compare(0, 5, "uuid:"), 0);
  EXPECT_EQ(udn.size(), 41u);
  EXPECT_EQ(xpath("serviceType"), kTestServiceType);
  EXPECT_EQ(xpath("serviceId"), "urn:example-com:serviceId:TestService");
  EXPECT_EQ(xpath("controlURL"), std::string(device.GetRootPath()) + "/ctl/Test");
  EXPECT_EQ(xpath("eventSubURL"), std::string(device.GetRootPath()) + "/evt/Test");
  std::string scpd = g_tmp + "/scpd.xml";
  ASSERT_EQ(RunProcess("curl -s -f -o " + scpd + " " + device.Base() + xpath("SCPDURL")).status, 0);
  EXPECT_EQ(ReadFile(scpd), kTestScpd);
}

TEST_F(DaxDlnaTest, AnswersActionsAndUPnPFaults) {
  ProcessResult echo = PostAction(device, SoapBody("Echo", "<Text>a&amp;b&lt;c&#x22;</Text><Other/>"), "Echo");
  EXPECT_NE(echo.out.find("HTTP/1.1 200 OK"), std::string::npos) << echo.out;
  EXPECT_NE(echo.out.find("<Text>a&amp;b&lt;c&quot;</Text><Count>2</Count>"), std::string::npos) << echo.out;
  EXPECT_NE(echo.out.find("CONTENT-TYPE: text/xml; charset=\"utf-8\""), std::string::npos) << echo.out;

  ProcessResult fail = PostAction(device, SoapBody("Fail", ""), "Fail");
  EXPECT_NE(fail.out.find("HTTP/1.1 500"), std::string::npos) << fail.out;
  EXPECT_NE(fail.out.find("<errorCode>701</errorCode><errorDescription>No such object</errorDescription>"),
            std::string::npos)
      << fail.out;
  std::string fault = g_tmp + "/fault.xml";
  WriteFile(fault, fail.out.substr(fail.out.find("\r\n\r\n") + 4));
  EXPECT_EQ(RunProcess("xmllint --noout " + fault).status, 0);

  // A handler's own headers and body go out as it wrote them.
  ProcessResult raw = PostAction(device, SoapBody("Raw", ""), "Raw");
  EXPECT_EQ(raw.out.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << raw.out;
  EXPECT_NE(raw.out.find("CONTENT-TYPE: text/xml;charset=\"utf-8\"\r\n"), std::string::npos) << raw.out;
  EXPECT_NE(raw.out.find("CONTENT-LENGTH: 11\r\n"), std::string::npos) << raw.out;
  EXPECT_EQ(raw.out.substr(raw.out.size() - 11), "not <xml> &");
}

TEST_F(DaxDlnaTest, RefusesBadRequestsAndKeepsServing) {
  std::string hostname = ReadFile("/etc/hostname");
  while (!hostname.empty() && hostname.back() == '\n') hostname.pop_back();
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY a \"aaaaaaaaaa\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&a" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    laughs += "\">";
  }
  laughs += "]>" + SoapBody("Echo", "<Text>&a9;</Text>").substr(21);
  const struct {
    const char* name;
    std::string body;
    std::string action;
    const char* code;
  } cases[] = {
      {"not XML", "this is not xml", "Echo", "402"},
      {"no Envelope", "<Body/>", "Echo", "402"},
      {"wrong envelope namespace",
       "<s:Envelope xmlns:s=\"urn:x\"><s:Body><u:Echo xmlns:u=\"" + std::string(kTestServiceType) +
           "\"/></s:Body></s:Envelope>",
       "Echo", "402"},
      {"argument with children", SoapBody("Echo", "<Text><b>x</b></Text>"), "Echo", "402"},
      {"header and body differ", SoapBody("Echo", ""), "Fail", "401"},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>" +
           SoapBody("Echo", "<Text>&x;</Text>").substr(21),
       "Echo", "402"},
      {"billion laughs", laughs, "Echo", "402"},
      {"unknown action", SoapBody("Nothing", ""), "Nothing", "402"},
  };
  for (const auto& c : cases) {
    ProcessResult r = PostAction(device, c.body, c.action);
    EXPECT_NE(r.out.find("HTTP/1.1 500"), std::string::npos) << c.name << ": " << r.out;
    EXPECT_NE(r.out.find(std::string("<errorCode>") + c.code + "</errorCode>"), std::string::npos)
        << c.name << ": " << r.out;
    if (!hostname.empty()) {
      EXPECT_EQ(r.out.find(hostname), std::string::npos) << c.name;
    }
    ProcessResult next = PostAction(device, SoapBody("Echo", "<Text>next</Text>"), "Echo");
    EXPECT_NE(next.out.find("<Text>next</Text>"), std::string::npos) << "after " << c.name;
  }
}

/// Sends raw bytes to the server and reads what comes back until it
/// closes the connection or 3 s pass.
std::string RawExchange(uint16_t port, const std::string& bytes, bool* closed) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  *closed = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        *closed = true;
        break;
      }
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

TEST_F(DaxDlnaTest, RefusesAnOversizedBodyUnreadAndClosesTheConnection) {
  std::string request = "POST " + std::string(device.GetRootPath()) + "/ctl/Test HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "SOAPACTION: \"" + kTestServiceType + "#Echo\"\r\nContent-Length: 2097152\r\n\r\n" +
                        std::string(1000, 'x');
  bool closed = false;
  std::string answer = RawExchange(device.Port(), request, &closed);
  EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 500"), 0) << answer;
  EXPECT_NE(answer.find("<errorCode>402</errorCode>"), std::string::npos) << answer;
  EXPECT_TRUE(closed);
  int before = device.actions;
  ProcessResult next = PostAction(device, SoapBody("Echo", "<Text>next</Text>"), "Echo");
  EXPECT_NE(next.out.find("<Text>next</Text>"), std::string::npos);
  EXPECT_EQ(device.actions, before + 1);
}

TEST_F(DaxDlnaTest, AnswersWhileManyIdleConnectionsAreOpen) {
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(device.Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
  }
  std::string file = g_tmp + "/idle.xml";
  WriteFile(file, SoapBody("Echo", "<Text>busy</Text>"));
  // Idle connections keep their threads until the 10 s receive time-out;
  // the action must not wait for that.
  ProcessResult r = RunProcess("curl -s --max-time 5 -H 'SOAPACTION: \"" + std::string(kTestServiceType) +
                               "#Echo\"' --data-binary @" + file + " " + device.Url("/ctl/Test"));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("<Text>busy</Text>"), std::string::npos);
  for (int fd : idle) close(fd);
}

TEST_F(DaxDlnaTest, StreamsResourcesWithByteRanges) {
  const std::string& file = device.File();
  const uint64_t size = file.size();
  const struct {
    const char* name;
    std::string curl_options;
    const char* status;
    uint64_t first;
    uint64_t count;
    std::string content_range;
  } cases[] = {
      {"first 64 KiB", "-r 0-65535", "206", 0, 65536, "bytes 0-65535/" + std::to_string(size)},
      {"from 1000", "-r 1000-", "206", 1000, size - 1000,
       "bytes 1000-" + std::to_string(size - 1) + "/" + std::to_string(size)},
      {"last 500", "-r -500", "206", size - 500, 500,
       "bytes " + std::to_string(size - 500) + "-" + std::to_string(size - 1) + "/" + std::to_string(size)},
      {"past the end", "-r " + std::to_string(size) + "-", "416", 0, 0, "bytes */" + std::to_string(size)},
      {"two ranges", "-r 0-10,20-30", "200", 0, size, ""},
      {"whole", "", "200", 0, size, ""},
  };
  for (const auto& c : cases) {
    std::string out = g_tmp + "/body";
    std::string headers = g_tmp + "/headers";
    ProcessResult r = RunProcess("curl -s -D " + headers + " -o " + out + " " + c.curl_options + " " +
                                 device.Url("/res/file?x=1"));
    ASSERT_EQ(r.status, 0) << c.name;
    std::string h = ReadFile(headers);
    EXPECT_EQ(h.compare(9, 3, c.status), 0) << c.name << ": " << h;
    if (!c.content_range.empty()) {
      EXPECT_NE(h.find("Content-Range: " + c.content_range + "\r\n"), std::string::npos) << c.name << ": " << h;
    }
    if (std::string(c.status) != "416") {
      EXPECT_TRUE(ReadFile(out) == file.substr(c.first, c.count)) << c.name;
    }
  }
  ProcessResult head = RunProcess("curl -s -I " + device.Url("/res/file"));
  EXPECT_NE(head.out.find("Content-Length: " + std::to_string(size)), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("Content-Type: audio/mpeg"), std::string::npos) << head.out;

  std::string out = g_tmp + "/chunked";
  ProcessResult chunked = RunProcess("curl -s -D - -o " + out + " -r 0-9 " + device.Url("/res/stream"));
  EXPECT_NE(chunked.out.find("Transfer-Encoding: chunked"), std::string::npos) << chunked.out;
  EXPECT_TRUE(ReadFile(out) == file);
  EXPECT_NE(RunProcess("curl -s -D - -o /dev/null " + device.Url("/res/missing")).out.find(" 404 "), std::string::npos);
  EXPECT_NE(RunProcess("curl -s -D - -o /dev/null " + device.Url("/res/uncached")).out.find(" 404 "), std::string::npos);
  EXPECT_NE(RunProcess("curl -s -D - -o /dev/null " + device.Base() + "/elsewhere").out.find(" 404 "),
            std::string::npos);
}


struct Notify {
  std::string seq, sid, nt, nts, content_type, body;
};

std::string Base64Decode(const std::string& text) {
  DaxCharArray bytes;
  if (DaxString::base64_decode(text.data(), text.size(), &bytes)) return "<bad base64>";
  return std::string(bytes.data() ? bytes.data() : "", bytes.length());
}

bool ParseNotify(const std::string& line, Notify* n) {
  char seq[32], sid[64], nt[64], nts[64];
  std::vector<char> type(line.size() + 1), body(line.size() + 1);
  if (sscanf(line.c_str(), "NOTIFY %31s %63s %63s %63s %s %s", seq, sid, nt, nts, type.data(), body.data()) != 6)
    return false;
  *n = Notify{seq, sid, nt, nts, Base64Decode(type.data()), Base64Decode(body.data())};
  return true;
}

std::string SidOf(const std::string& line) {
  char sid[64];
  return sscanf(line.c_str(), "SID %63s", sid) == 1 ? sid : "";
}

TEST_F(DaxDlnaTest, EventsReachEverySubscriberInOneMessagePerDrain) {
  Subscriber first(device.Url("/evt/Test"));
  std::string sid1 = SidOf(first.Next());
  ASSERT_FALSE(sid1.empty());
  Notify n;
  ASSERT_TRUE(ParseNotify(first.Next(), &n));
  EXPECT_EQ(n.seq, "0");
  EXPECT_EQ(n.sid, sid1);
  EXPECT_EQ(n.nt, "upnp:event");
  EXPECT_EQ(n.nts, "upnp:propchange");
  EXPECT_EQ(n.content_type, "text/xml; charset=\"utf-8\"");
  EXPECT_NE(n.body.find("<UpdateID>1</UpdateID>"), std::string::npos) << n.body;
  EXPECT_EQ(n.body.find("UpdateData"), std::string::npos) << n.body;

  Subscriber second(device.Url("/evt/Test"));
  std::string sid2 = SidOf(second.Next());
  ASSERT_FALSE(sid2.empty());
  // One body for everybody: the newcomer's first message is the others' next.
  ASSERT_TRUE(ParseNotify(second.Next(), &n));
  EXPECT_EQ(n.seq, "0");
  EXPECT_NE(n.body.find("<UpdateID>2</UpdateID>"), std::string::npos);
  ASSERT_TRUE(ParseNotify(first.Next(), &n));
  EXPECT_EQ(n.seq, "1");
  EXPECT_NE(n.body.find("<UpdateID>2</UpdateID>"), std::string::npos);

  device.HoldEventingForTest(true);
  device.Event("one<&");
  device.Event("two");
  device.HoldEventingForTest(false);
  for (Subscriber* s : {&first, &second}) {
    ASSERT_TRUE(ParseNotify(s->Next(), &n));
    EXPECT_NE(n.body.find("<UpdateID>3</UpdateID>"), std::string::npos) << n.body;
    EXPECT_NE(n.body.find("<UpdateData>one&lt;&amp;,two</UpdateData>"), std::string::npos) << n.body;
    std::string body = g_tmp + "/notify.xml";
    WriteFile(body, n.body);
    EXPECT_EQ(RunProcess("xmllint --noout " + body).status, 0);
  }
  EXPECT_EQ(n.seq, "1");

  // Renewal keeps the SID; UNSUBSCRIBE ends it, a second one is refused.
  std::string evt = device.Url("/evt/Test");
  ProcessResult renew = RunProcess("curl -s -i -X SUBSCRIBE -H 'SID: " + sid1 + "' -H 'TIMEOUT: Second-60' " + evt);
  EXPECT_NE(renew.out.find("200 OK"), std::string::npos) << renew.out;
  EXPECT_NE(renew.out.find("SID: " + sid1), std::string::npos) << renew.out;
  EXPECT_NE(renew.out.find("TIMEOUT: Second-60"), std::string::npos) << renew.out;
  EXPECT_NE(RunProcess("curl -s -i -X UNSUBSCRIBE -H 'SID: " + sid1 + "' " + evt).out.find("200 OK"),
            std::string::npos);
  EXPECT_NE(RunProcess("curl -s -i -X UNSUBSCRIBE -H 'SID: " + sid1 + "' " + evt).out.find(" 412 "),
            std::string::npos);
  device.Event("three");
  ASSERT_TRUE(ParseNotify(second.Next(), &n));
  EXPECT_NE(n.body.find("three"), std::string::npos);
  EXPECT_EQ(first.Next(std::chrono::milliseconds(300)), "");
}

// A subscriber busy elsewhere may read the answer to its SUBSCRIBE well
// after its first message came, and refuse that message for an unknown SID
// meanwhile: the message is tried again until it is taken (here after more
// refusals than half a second of tries holds), and keeps its SEQ 0.
TEST_F(DaxDlnaTest, AFirstMessageRefusedForAnUnknownSidIsTriedUntilTaken) {
  NotifySink slow(false, 8);
  ProcessResult s = RunProcess("curl -s -i -X SUBSCRIBE -H 'NT: upnp:event' -H 'CALLBACK: " + slow.Callback() + "' " +
                               device.Url("/evt/Test"));
  ASSERT_NE(s.out.find("200 OK"), std::string::npos) << s.out;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (slow.Accepted().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<std::string> accepted = slow.Accepted();
  ASSERT_EQ(accepted.size(), 1u) << slow.Requests() << " requests";
  EXPECT_EQ(slow.Requests(), 9);
  EXPECT_NE(accepted[0].find("SEQ: 0\r\n"), std::string::npos) << accepted[0];
  EXPECT_NE(accepted[0].find("<UpdateID>1</UpdateID>"), std::string::npos) << accepted[0];
}

TEST_F(DaxDlnaTest, RefusesSubscriptionsUPnPRefuses) {
  std::string evt = device.Url("/evt/Test");
  const struct {
    const char* name;
    std::string headers;
    const char* status;
  } cases[] = {
      {"no NT", "-H 'CALLBACK: <http://127.0.0.1:9/>'", " 412 "},
      {"wrong NT", "-H 'NT: upnp:other' -H 'CALLBACK: <http://127.0.0.1:9/>'", " 412 "},
      {"no CALLBACK", "-H 'NT: upnp:event'", " 412 "},
      {"file CALLBACK", "-H 'NT: upnp:event' -H 'CALLBACK: <file:///etc/passwd>'", " 412 "},
      {"SID and NT", "-H 'SID: uuid:x' -H 'NT: upnp:event'", " 400 "},
      {"unknown SID", "-H 'SID: uuid:00000000-0000-4000-8000-000000000000'", " 412 "},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunProcess("curl -s -i -X SUBSCRIBE " + c.headers + " " + evt);
    EXPECT_NE(r.out.find(c.status), std::string::npos) << c.name << ": " << r.out;
  }
  ProcessResult r = RunProcess("curl -s -i -X UNSUBSCRIBE " + evt);
  EXPECT_NE(r.out.find(" 412 "), std::string::npos) << r.out;
  NotifySink sink(false);
  int accepted = 0;
  for (int i = 0; i < 33; ++i) {
    ProcessResult s = RunProcess("curl -s -i -X SUBSCRIBE -H 'NT: upnp:event' -H 'CALLBACK: " + sink.Callback() +
                                 "' " + evt);
    if (s.out.find("200 OK") != std::string::npos) ++accepted;
  }
  EXPECT_EQ(accepted, 32);
}

TEST_F(DaxDlnaTest, SilentSubscribersDelayNoOneAndFailingOnesAreDropped) {
  // A subscriber whose port takes connections and never answers.
  NotifySink silent(true);
  std::string evt = device.Url("/evt/Test");
  ProcessResult s = RunProcess("curl -s -i -X SUBSCRIBE -H 'NT: upnp:event' -H 'CALLBACK: " + silent.Callback() +
                               "' " + evt);
  ASSERT_NE(s.out.find("200 OK"), std::string::npos);
  // One whose port refuses: three failed sends drop it.
  ProcessResult refused = RunProcess("curl -s -i -X SUBSCRIBE -H 'NT: upnp:event' -H 'CALLBACK: <http://127.0.0.1:9/>' " +
                                     evt);
  ASSERT_NE(refused.out.find("200 OK"), std::string::npos);
  char refused_sid[64] = "";
  const char* at = strstr(refused.out.c_str(), "SID: ");
  ASSERT_NE(at, nullptr);
  sscanf(at, "SID: %63s", refused_sid);

  Subscriber listener(evt);
  std::string line = listener.Next();
  ASSERT_FALSE(SidOf(line).empty()) << line;
  Notify n;
  line = listener.Next();
  ASSERT_TRUE(ParseNotify(line, &n)) << "first message: [" << line << "]";
  for (int i = 0; i < 3; ++i) {
    device.Event("e" + std::to_string(i));
    line = listener.Next();
    ASSERT_TRUE(ParseNotify(line, &n)) << "event " << i << ": [" << line << "]";
  }
  // Had the listener shared a sender with the silent subscriber, each of
  // its messages would have waited for the silent one's messages queued
  // before it to time out: its first message for two of them, its events
  // for the third, which drops the silent subscriber. Sending alone, the
  // listener had everything while the silent one was still being waited
  // for (each wait lasts 5 s: a false alarm needs 15 s for this much).
  EXPECT_LT(silent.GivenUp(), 3);
  // The refusing subscriber is dropped: renewing its SID fails.
  bool dropped = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!dropped && std::chrono::steady_clock::now() < deadline) {
    ProcessResult renew = RunProcess("curl -s -i -X SUBSCRIBE -H 'SID: " + std::string(refused_sid) + "' " + evt);
    dropped = renew.out.find(" 412 ") != std::string::npos;
    if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(dropped);
}

TEST(DaxDlnaLifecycleTest, CyclesLeaveNoThreadsAndTwoDevicesShareAFixedPort) {
  const DaxPluginModule* module = nullptr;
  ASSERT_EQ(DaxPluginHost::Load(DAX_NET_MODULE, &module), DAX_OK);
  size_t threads = BaselineThreadCount();
  {
    NotifySink sink(false);
    size_t with_sink = ThreadCount();
    // Ten cycles, each with a subscription, an event and a ranged read.
    for (int i = 0; i < 10; ++i) {
      TestDevice device;
      ASSERT_EQ(device.Open(), DAX_OK);
      ProcessResult s = RunProcess("curl -s -i -X SUBSCRIBE -H 'NT: upnp:event' -H 'CALLBACK: " + sink.Callback() +
                                   "' " + device.Url("/evt/Test"));
      ASSERT_NE(s.out.find("200 OK"), std::string::npos);
      device.Event("x");
      ASSERT_EQ(RunProcess("curl -s -f -o /dev/null -r 0-99 " + device.Url("/res/file")).status, 0);
      device.Close();
    }
    EXPECT_LE(SettledThreadCount(with_sink), with_sink);
  }
  EXPECT_LE(SettledThreadCount(threads), threads);

  // Two devices on one fixed port, each under its own root.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  close(probe);
  std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  TestDevice a, b;
  ASSERT_EQ(a.Open(base.c_str()), DAX_OK);
  ASSERT_EQ(b.Open(base.c_str()), DAX_OK);
  EXPECT_EQ(a.Port(), b.Port());
  EXPECT_STRNE(a.GetRootPath(), b.GetRootPath());
  for (TestDevice* d : {&a, &b})
    EXPECT_EQ(RunProcess("curl -s -f -o /dev/null " + d->Url("/DeviceDesc.xml")).status, 0);
  a.Close();
  EXPECT_EQ(RunProcess("curl -s -f -o /dev/null " + b.Url("/DeviceDesc.xml")).status, 0);
  EXPECT_NE(RunProcess("curl -s -f -o /dev/null " + a.Url("/DeviceDesc.xml")).status, 0);
}

TEST(DaxDlnaConcurrencyTest, TeardownWhileClientsAndEventsRun) {
  const DaxPluginModule* module = nullptr;
  ASSERT_EQ(DaxPluginHost::Load(DAX_NET_MODULE, &module), DAX_OK);
  TestDevice device;
  ASSERT_EQ(device.Open(), DAX_OK);
  NotifySink sink(false);
  ProcessResult s = RunProcess("curl -s -i -X SUBSCRIBE -H 'NT: upnp:event' -H 'CALLBACK: " + sink.Callback() + "' " +
                               device.Url("/evt/Test"));
  ASSERT_NE(s.out.find("200 OK"), std::string::npos);
  const std::string body = SoapBody("Echo", "<Text>t</Text>");
  const std::string action = "POST " + std::string(device.GetRootPath()) + "/ctl/Test HTTP/1.1\r\nHost: x\r\n"
                             "Connection: close\r\nSOAPACTION: \"" + kTestServiceType + "#Echo\"\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string range = "GET " + std::string(device.GetRootPath()) +
                            "/res/file HTTP/1.1\r\nHost: x\r\nConnection: close\r\nRange: bytes=1000-\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<int> hangs{0}, answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&, i] {
      while (!stop) {
        int status = Exchange(device.Port(), i % 2 ? action : range);
        if (status < 0) ++hangs;
        if (status > 0) ++answered;
      }
    });
  std::thread events([&] {
    while (!stop) {
      device.Event("e");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (answered < 50) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  device.Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  for (auto& t : clients) t.join();
  events.join();
  EXPECT_EQ(hangs, 0);
  EXPECT_EQ(device.calls_after_close, 0);
}

TEST_F(DaxDlnaTest, PlainClientToolCallsActionsAndPrintsEvents) {
  const std::string tool = std::string(DAX_E2E_PYTHON) + " " + DAX_UPNP_CLIENT + " ";
  const std::string desc = device.Url("/DeviceDesc.xml");
  ProcessResult echo = RunProcess(tool + "call " + desc + " Echo 'Text=a&b<c'");
  EXPECT_EQ(echo.status, 0);
  EXPECT_EQ(echo.out, "Text a&b<c\nCount 1\n");
  ProcessResult fail = RunProcess(tool + "call " + desc + " Fail");
  EXPECT_EQ(fail.status, 1);
  EXPECT_EQ(fail.out, "UPnPError 701 No such object\n");
  ProcessResult raw = RunProcess(tool + "call " + desc + " Raw");
  EXPECT_EQ(raw.out, "not <xml> &");

  ScriptProcess listener({DAX_E2E_PYTHON, DAX_UPNP_CLIENT, "listen", desc, "--seconds", "20"});
  EXPECT_EQ(listener.Next(), "SEQ 0 UpdateID 1");
  device.Event("<list><Event><Name>ResourceState</Name><CacheUID>t&lt;&amp;1</CacheUID></Event></list>");
  EXPECT_EQ(listener.Next(), "SEQ 1 UpdateID 2");
  EXPECT_EQ(listener.Next(), "  Event Name=ResourceState CacheUID=t<&1");
}

}  // namespace
