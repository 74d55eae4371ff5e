// The engine's HTTP client against a raw loopback peer: the request goes
// out as written, the response comes back with its fields and body, and
// every way a peer can misbehave (refusing, stalling, flooding) ends with
// its own result instead of a hang; Cancel from another thread ends a
// stalled exchange.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <future>
#include <string>
#include <thread>

#include "DaxCloudCommon.h"
#include "DaxHTTPConnectionTracker.h"

namespace {

/// A one-connection HTTP peer on an ephemeral loopback port: it reads one
/// request (headers and Content-Length body) and then answers with the
/// given bytes, or stays silent until the client goes away.
class RawHttpPeer {
 public:
  explicit RawHttpPeer(std::string answer, bool silent = false) : m_answer(std::move(answer)), m_silent(silent) {
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    listen(m_listen, 4);
    m_thread = std::thread([this] { Serve(); });
  }
  ~RawHttpPeer() {
    m_stop = true;
    m_thread.join();
    close(m_listen);
  }
  uint16_t port() const { return m_port; }
  /// The request once it has arrived ("" when none came within 10 s).
  std::string request() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_arrived.wait_for(lock, std::chrono::seconds(10), [this] { return m_received; });
    return m_request;
  }

 private:
  bool WaitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!m_stop) {
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void Serve() {
    if (!WaitReadable(m_listen)) return;
    int fd = accept(m_listen, nullptr, nullptr);
    if (fd < 0) return;
    std::string got;
    char buf[4096];
    size_t need = std::string::npos;
    while (need == std::string::npos || got.size() < need) {
      if (!WaitReadable(fd)) break;
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      size_t end = got.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        size_t at = got.find("CONTENT-LENGTH: ");
        size_t body = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
        need = end + 4 + body;
      }
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_request = got;
      m_received = true;
    }
    m_arrived.notify_all();
    if (m_silent) {
      // Stays until the client gives up (its close wakes the poll).
      while (WaitReadable(fd) && recv(fd, buf, sizeof(buf), 0) > 0) {
      }
    } else {
      size_t sent = 0;
      while (sent < m_answer.size()) {
        ssize_t n = send(fd, m_answer.data() + sent, m_answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    close(fd);
  }

  std::string m_answer;
  bool m_silent;
  int m_listen = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_mutex;  // guards m_request and m_received
  std::condition_variable m_arrived;
  std::string m_request;
  bool m_received = false;
};

struct TrackerHolder {
  DaxHTTPConnectionTracker* tracker = nullptr;
  TrackerHolder() { EXPECT_EQ(DaxHTTPConnectionTracker::Create(&tracker), DAX_OK); }
  ~TrackerHolder() { tracker->Delete(); }
};

DaxSocketAddress Loopback(uint16_t port) {
  DaxSocketAddress address{};
  snprintf(address.host, sizeof(address.host), "127.0.0.1");
  address.port = port;
  return address;
}

/// Runs one POST of body with the given extra fields; returns the result.
VelmoraError Post(DaxHTTPConnectionTracker* tracker, uint16_t port, const std::string& body, DaxHTTPHeaders* headers,
                  DaxStreamArray* response) {
  DaxHTTPConnection* connection = nullptr;
  VelmoraError err = tracker->RequestStart(&connection, Loopback(port), 0);
  if (err) return err;
  DaxStreamArray request;
  request.Write(body.data(), static_cast<uint32_t>(body.size()));
  err = connection->Request(headers, &request, response, 0);
  connection->Release();
  return err;
}

TEST(DaxHttpClientTest, SendsTheRequestAsWrittenAndReadsTheResponse) {
  RawHttpPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Peer: yes\r\n\r\nhello");
  TrackerHolder holder;
  DaxHTTPHeaders headers;
  ASSERT_EQ(headers.SetStatusLine("POST /cb/path?x=1 HTTP/1.1"), DAX_OK);
  headers.Add("HOST", "127.0.0.1:1234");
  headers.Add("CONTENT-LENGTH", "4");
  headers.Add("CONTENT-TYPE", "text/xml; charset=\"utf-8\"");
  headers.Add("SOAPACTION", "\"urn:x#A\"");
  DaxStreamArray response;
  ASSERT_EQ(Post(holder.tracker, peer.port(), "body", &headers, &response), DAX_OK);
  EXPECT_EQ(headers.GetStatusCode(), 200);
  EXPECT_STREQ(headers.Get("x-peer"), "yes");
  EXPECT_EQ(std::string(response.data(), response.length()), "hello");
  const std::string request = peer.request();
  EXPECT_EQ(request.rfind(
                "POST /cb/path?x=1 HTTP/1.1\r\nHOST: 127.0.0.1:1234\r\nCONTENT-LENGTH: 4\r\n"
                "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"urn:x#A\"\r\n",
                0),
            0u)
      << request;
  EXPECT_EQ(request.substr(request.size() - 8), "\r\n\r\nbody") << request;
}

TEST(DaxHttpClientTest, PeersThatMisbehaveEndTheExchangeWithTheirOwnResult) {
  const std::string big = "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n" + std::string(2097152, 'x');
  struct Case {
    const char* name;
    std::string answer;
    VelmoraError expected;
  } cases[] = {
      {"server error is a status", "HTTP/1.1 500 Internal\r\nContent-Length: 0\r\n\r\n", DAX_OK},
      {"body of exactly the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(1048576, 'y'),
       DAX_OK},
      {"body over the limit", big, DAXERR_CORRUPT},
      {"chunked body over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" + std::string(0x200000, 'z') + "\r\n0\r\n\r\n",
       DAXERR_CORRUPT},
      {"not HTTP", "garbage\r\n\r\n", DAXERR_CORRUPT},
      {"closed inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", DAXERR_NOT_CONNECTED},
      {"closed before answering", "", DAXERR_NOT_CONNECTED},
  };
  for (const Case& c : cases) {
    RawHttpPeer peer(c.answer);
    TrackerHolder holder;
    DaxHTTPHeaders headers;
    headers.SetStatusLine("POST / HTTP/1.1");
    DaxStreamArray response(1048576);
    EXPECT_EQ(Post(holder.tracker, peer.port(), "", &headers, &response), c.expected) << c.name;
    EXPECT_LE(response.length(), DaxHTTPConnection::kMaxResponseBody) << c.name;
  }
}

TEST(DaxHttpClientTest, SilentPeerTimesOutAndRefusingPeerIsNotConnected) {
  RawHttpPeer peer("", /*silent=*/true);
  TrackerHolder holder;
  holder.tracker->SetReceiveTimeout(200);
  DaxHTTPHeaders headers;
  headers.SetStatusLine("POST / HTTP/1.1");
  EXPECT_EQ(Post(holder.tracker, peer.port(), "x", &headers, nullptr), DAXERR_TIMEOUT);

  // A port nobody listens on: the listening socket of a finished peer.
  uint16_t closed_port;
  {
    RawHttpPeer gone("");
    closed_port = gone.port();
  }
  DaxHTTPConnection* connection = nullptr;
  EXPECT_EQ(holder.tracker->RequestStart(&connection, Loopback(closed_port), 0), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(connection, nullptr);
}

TEST(DaxHttpClientTest, CancelEndsAStalledExchangeFromAnotherThreadAndStays) {
  RawHttpPeer peer("", /*silent=*/true);
  TrackerHolder holder;  // the default 30 s receive time-out
  auto running = std::async(std::launch::async, [&] {
    DaxHTTPHeaders headers;
    headers.SetStatusLine("POST / HTTP/1.1");
    return Post(holder.tracker, peer.port(), "x", &headers, nullptr);
  });
  // Cancel once the peer holds the request, so the exchange is inside its
  // wait for the answer.
  peer.request();
  holder.tracker->Cancel();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(running.get(), DAXERR_CANCELLED);

  DaxHTTPConnection* connection = nullptr;
  EXPECT_EQ(holder.tracker->RequestStart(&connection, Loopback(peer.port()), 0), DAXERR_CANCELLED);
}

// Cancel from another thread while connections are being made: every
// connect ends with its own result, and the socket Cancel shuts down is
// never one that is being replaced (AddressSanitizer and ThreadSanitizer
// watch the handle; it once crashed a cache server's teardown).
TEST(DaxHttpClientTest, CancelRacingConnectsEndsEachOfThem) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Never accepted: the kernel completes each connect from the backlog.
  ASSERT_EQ(listen(listener, 1024), 0);
  const uint16_t port = ntohs(addr.sin_port);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    TrackerHolder holder;
    std::atomic<bool> go{false};
    auto connecting = std::async(std::launch::async, [&] {
      while (!go) std::this_thread::yield();
      DaxHTTPConnection* connection = nullptr;
      const VelmoraError err = holder.tracker->RequestStart(&connection, Loopback(port), 0);
      if (connection != nullptr) connection->Release();
      return err;
    });
    go = true;
    // Each round cancels a little later, so that the rounds spread over the
    // whole connect.
    for (volatile int spin = 0; spin < round * 1000; spin = spin + 1) {
    }
    holder.tracker->Cancel();
    ASSERT_EQ(connecting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const VelmoraError err = connecting.get();
    ASSERT_TRUE(err == DAX_OK || err == DAXERR_CANCELLED) << err;
  }
  close(listener);
}

TEST(DaxHttpClientTest, DecodesPlainHttpUrlsOnly) {
  struct Case {
    const char* url;
    VelmoraError expected;
    const char* host;
    const char* host_text;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"http://127.0.0.1:49710/provider/cb?a=1&b=2", DAX_OK, "127.0.0.1", "127.0.0.1:49710", 49710,
       "/provider/cb?a=1&b=2"},
      {"HTTP://192.168.1.20", DAX_OK, "192.168.1.20", "192.168.1.20", 80, "/"},
      {"http://[::1]:8080/x#frag", DAX_OK, "::1", "[::1]:8080", 8080, "/x"},
      {"http://localhost:99?q", DAX_OK, "127.0.0.1", "localhost:99", 99, "/?q"},
      {"https://127.0.0.1/x", DAXERR_INVALID_ARG, "", "", 0, ""},
      {"file:///etc/passwd", DAXERR_INVALID_ARG, "", "", 0, ""},
      {"ftp://127.0.0.1/", DAXERR_INVALID_ARG, "", "", 0, ""},
      {"http://user:secret@127.0.0.1/", DAXERR_INVALID_ARG, "", "", 0, ""},
      {"http://provider.example/", DAXERR_INVALID_ARG, "", "", 0, ""},
      {"http://127.0.0.1:0/", DAXERR_INVALID_ARG, "", "", 0, ""},
      {"http://127.0.0.1:65536/", DAXERR_INVALID_ARG, "", "", 0, ""},
      {"http://127.0.0.1:/", DAXERR_INVALID_ARG, "", "", 0, ""},
      {"http:///path", DAXERR_INVALID_ARG, "", "", 0, ""},
      {"http://[::1/", DAXERR_INVALID_ARG, "", "", 0, ""},
      {"http://127.0.0.1/a b", DAXERR_INVALID_ARG, "", "", 0, ""},
      {"http://127.0.0.1/a\r\nX: y", DAXERR_INVALID_ARG, "", "", 0, ""},
      {"", DAXERR_INVALID_ARG, "", "", 0, ""},
  };
  for (const Case& c : cases) {
    DaxSocketAddress address{};
    DaxString host, path;
    ASSERT_EQ(DaxHTTPConnectionTracker::DecodeURL(c.url, &address, &host, &path), c.expected) << c.url;
    if (c.expected) continue;
    EXPECT_STREQ(address.host, c.host) << c.url;
    EXPECT_EQ(address.port, c.port) << c.url;
    EXPECT_STREQ(host.c_str(), c.host_text) << c.url;
    EXPECT_STREQ(path.c_str(), c.path) << c.url;
  }
}

TEST(DaxHttpClientTest, ResponseVariablesAreTheNamedElementsChildren) {
  struct Case {
    const char* name;
    std::string body;
    VelmoraError expected;
    uint32_t count;
  } cases[] = {
      {"envelope",
       "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
       "<u:RequestNextTrackResponse xmlns:u=\"urn:x\"><ScannedCount>2</ScannedCount><NextTrackID>a&amp;b</NextTrackID>"
       "<NextTrackID>second</NextTrackID><Empty/></u:RequestNextTrackResponse></s:Body></s:Envelope>",
       DAX_OK, 3},
      {"other prefix", "<Envelope><Body><m:RequestNextTrackResponse xmlns:m=\"urn:y\"><ScannedCount>1</ScannedCount>"
                       "</m:RequestNextTrackResponse></Body></Envelope>",
       DAX_OK, 1},
      {"no such element", "<Envelope><Body><u:Other xmlns:u=\"urn:x\"/></Body></Envelope>", DAXERR_NOT_FOUND, 0},
      {"doctype",
       "<!DOCTYPE r [<!ENTITY e \"x\">]><Envelope><u:RequestNextTrackResponse><ScannedCount>&e;</ScannedCount>"
       "</u:RequestNextTrackResponse></Envelope>",
       DAXERR_CORRUPT, 0},
      {"garbage", "not xml at all", DAXERR_CORRUPT, 0},
      {"cut short", "<Envelope><u:RequestNextTrackResponse><ScannedCount>1</Scanned", DAXERR_CORRUPT, 0},
      {"empty", "", DAXERR_CORRUPT, 0},
  };
  for (const Case& c : cases) {
    DaxStreamArray stream;
    stream.Write(c.body.data(), static_cast<uint32_t>(c.body.size()));
    stream.Write("", 1);  // the caller's terminating zero
    DaxCloudCommon::ItemMap map;
    map.Set("stale", "value");
    EXPECT_EQ(DaxCloudCommon::read_upnp_response_variables(stream, "u:RequestNextTrackResponse", &map), c.expected)
        << c.name;
    EXPECT_EQ(map.Count(), c.count) << c.name;
    if (!strcmp(c.name, "envelope")) {
      EXPECT_STREQ(map.Get("NextTrackID"), "a&b");
      EXPECT_STREQ(map.Get("ScannedCount"), "2");
      EXPECT_STREQ(map.Get("Empty"), "");
    }
  }
}

}  // namespace
