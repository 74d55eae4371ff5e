// The transport library's Bluetooth and Wi-Fi transports over real sockets,
// the factory's URL forms and the test hook. (USB over a pseudo-terminal is
// tried end to end with the fake Apple device.)

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DaxTransport.h"

namespace {

/// A listening socket and the one peer it accepted.
class Listener {
 public:
  /// Listens on 127.0.0.1, any port.
  static Listener Tcp() {
    Listener l;
    l.m_fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one; getsockname below reads back which.
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT is used here because a gtest ASSERT returns without a value, which does not compile
    // in a function returning a Listener.
    EXPECT_EQ(bind(l.m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    getsockname(l.m_fd, reinterpret_cast<sockaddr*>(&a), &length);
    l.m_port = ntohs(a.sin_port);
    // From here the kernel completes connections into the backlog. A test can therefore open the
    // transport first and call Accept afterwards on the same thread without a deadlock.
    EXPECT_EQ(listen(l.m_fd, 4), 0);
    return l;
  }
  /// Listens on a socket file in a fresh directory.
  static Listener Unix() {
    Listener l;
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/dax_transport_XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    l.m_dir = dir;
    l.m_path = l.m_dir + "/bt.sock";
    l.m_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // Copying one byte less than the field holds keeps the zero at its end from the initializer.
    strncpy(a.sun_path, l.m_path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(bind(l.m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(l.m_fd, 4), 0);
    return l;
  }
  // The source gives up its descriptors and its directory. Otherwise its destructor would close
  // the sockets and delete the socket file that the new object uses.
  Listener(Listener&& o) noexcept
      : m_fd(o.m_fd), m_peer(o.m_peer), m_port(o.m_port), m_dir(o.m_dir), m_path(o.m_path) {
    o.m_fd = o.m_peer = -1;
    o.m_dir.clear();
  }
  ~Listener() {
    ClosePeer();
    if (m_fd >= 0) close(m_fd);
    // Empty for a TCP listener and for a moved-from one. The socket file goes first, since rmdir
    // removes only an empty directory.
    if (!m_dir.empty()) {
      unlink(m_path.c_str());
      rmdir(m_dir.c_str());
    }
  }
  // Blocks until a connection is there. A failure leaves -1 in m_peer, which the tests catch by
  // requiring a result of at least 0.
  int Accept() { return m_peer = accept(m_fd, nullptr, nullptr); }
  void ClosePeer() {
    if (m_peer >= 0) close(m_peer);
    // Reset so that the destructor, which calls this again, does not close a descriptor number
    // that may have been reused since.
    m_peer = -1;
  }
  int peer() const { return m_peer; }
  uint16_t port() const { return m_port; }
  const std::string& path() const { return m_path; }

 private:
  Listener() = default;
  int m_fd = -1;
  int m_peer = -1;
  uint16_t m_port = 0;
  std::string m_dir;
  std::string m_path;
};

/// The transport of url with options, owned by the test.
struct Opened {
  VelmoraError result = -1;
  DaxTransport* transport = nullptr;
  // The factory and the parameter record are gone when the constructor returns, so the transport
  // has to work without them afterwards.
  Opened(const char* url, const std::string& options) {
    ctli_create_params params = {url, options.c_str(), nullptr, nullptr, 0};
    DaxTransportFactory factory;
    result = factory.CreateTransport(&params, "", "", &transport);
  }
  // After a failed creation the pointer is null and the delete does nothing.
  ~Opened() { delete transport; }
};

// Collects chunks until at_least bytes are there, because a stream may split or join what the peer
// wrote. The result can be longer than asked, or shorter if Recv fails, which the caller's
// comparison then shows.
std::vector<uint8_t> RecvSome(DaxTransport* t, size_t at_least) {
  std::vector<uint8_t> got;
  DaxArray<uint8_t> chunk;
  while (got.size() < at_least) {
    if (t->Recv(chunk) != DAX_OK) break;
    got.insert(got.end(), chunk.data(), chunk.data() + chunk.length());
  }
  return got;
}

TEST(DaxTransportFactoryTest, PortsOfUnknownOrMalformedForm) {
  uint16_t closed_port;
  {
    // Closed again at the end of the block, which leaves a port number nobody listens on, so a
    // connection to it is refused.
    Listener gone = Listener::Tcp();
    closed_port = gone.port();
  }
  struct Case {
    const char* url;
    std::string options;
    VelmoraError expected;
  };
  // NOT_MINE is expected for a form the factory does not take, INVALID_ARG for a known scheme with
  // a bad address or option, and NOT_CONNECTED where the form is right but nothing can be opened.
  // The case with a leading '?' belongs to the last group: its port must have been parsed for the
  // connection to be tried.
  const Case kCases[] = {
      {"wifi://phone?wifi_port=1", "", DAXERR_INVALID_ARG},  // parameters belong to the options
      {"phone", "", DAXERR_NOT_MINE},
      {"mtp://1-1", "", DAXERR_NOT_MINE},
      {"bluetooth://00:11:22:33:44", "bt_socket=/tmp/x", DAXERR_INVALID_ARG},
      {"bluetooth://00:11:22:33:44:GG", "bt_socket=/tmp/x", DAXERR_INVALID_ARG},
      {"bluetooth://00:11:22:33:44:55", "bt_adapter=hci0", DAXERR_INVALID_ARG},
      {"bluetooth://00:11:22:33:44:55", "bt_socket=" + std::string(200, 'x'), DAXERR_INVALID_ARG},
      {"bluetooth://00:11:22:33:44:55", "bt_socket=/nonexistent/bt.sock", DAXERR_NOT_CONNECTED},
      {"wifi://phone", "", DAXERR_INVALID_ARG},
      {"wifi://phone", "wifi_port=70000", DAXERR_INVALID_ARG},
      {"wifi://", "wifi_port=5000", DAXERR_INVALID_ARG},
      {"wifi://phone", "?wifi_port=" + std::to_string(closed_port), DAXERR_NOT_CONNECTED},
      {"usb://no-such-port", "", DAXERR_NOT_CONNECTED},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.options);
    Opened o(c.url, c.options);
    EXPECT_EQ(o.result, c.expected);
    EXPECT_EQ(o.transport, nullptr);
  }
  DaxTransportFactory factory;
  DaxTransport* out = nullptr;
  EXPECT_EQ(factory.CreateTransport(nullptr, "", "", &out), DAXERR_INVALID_ARG);
}

TEST(DaxTransportTest, WifiCarriesBytesBothWaysAndEndsWith30) {
  Listener listener = Listener::Tcp();
  // The port is the second option, so it has to be found behind another one.
  Opened o("wifi://phone", "enable_carplay=0&wifi_port=" + std::to_string(listener.port()));
  ASSERT_EQ(o.result, DAX_OK);
  ASSERT_GE(listener.Accept(), 0);
  const uint8_t probe[] = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};
  size_t sent = 0;
  ASSERT_EQ(o.transport->Send(probe, sizeof probe, &sent), DAX_OK);
  EXPECT_EQ(sent, sizeof probe);
  uint8_t got[6] = {};
  // MSG_WAITALL waits for all six bytes, which a stream could otherwise deliver in pieces.
  ASSERT_EQ(recv(listener.peer(), got, sizeof got, MSG_WAITALL), 6);
  EXPECT_EQ(memcmp(got, probe, 6), 0);
  ASSERT_EQ(write(listener.peer(), "\xFF\x5A", 2), 2);
  EXPECT_EQ(RecvSome(o.transport, 2), (std::vector<uint8_t>{0xFF, 0x5A}));

  ctli_params value = {};
  ASSERT_EQ(o.transport->GetParam(CTLI_PARAM_PROTOCOL, &value), DAX_OK);
  EXPECT_EQ(value.u32, CTLI_PROTOCOL_WIFI);
  // A parameter the Wi-Fi transport does not have is refused with its own error, distinct from the
  // one for a null record below.
  EXPECT_EQ(o.transport->GetParam(CTLI_PARAM_STATE, &value), DAXERR_NOT_IMPLEMENTED);
  EXPECT_EQ(o.transport->GetParam(CTLI_PARAM_BLUETOOTH_BT_ADDRESS, &value), DAXERR_NOT_IMPLEMENTED);
  EXPECT_EQ(o.transport->GetParam(CTLI_PARAM_PROTOCOL, nullptr), DAXERR_INVALID_ARG);

  listener.ClosePeer();
  DaxArray<uint8_t> chunk;
  EXPECT_EQ(o.transport->Recv(chunk), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(chunk.length(), 0u);
  // Writing into a closed connection ends with 30 as well (once the reset
  // came back), without a signal.
  VelmoraError err = DAX_OK;
  // The first writes may still succeed, as the kernel takes them before the reset is seen. The
  // limit of 100 keeps a failing run from looping forever.
  for (int i = 0; i < 100 && err == DAX_OK; ++i) err = o.transport->Send(probe, sizeof probe, &sent);
  EXPECT_EQ(err, DAXERR_NOT_CONNECTED);
}

TEST(DaxTransportTest, BluetoothParametersAndAbortReleasesABlockedRecv) {
  Listener listener = Listener::Unix();
  std::string adapter(300, 'a');  // longer than the record: cut to 255 bytes
  // The address mixes upper and lower case on purpose of the check below: both must parse to the
  // same bytes, in the order of the URL.
  Opened o("bluetooth://00:1b:DC:0f:aa:01", "bt_adapter=" + adapter + "&bt_socket=" + listener.path());
  ASSERT_EQ(o.result, DAX_OK);
  ASSERT_GE(listener.Accept(), 0);

  ctli_params value;
  memset(&value, 0, sizeof value);
  ASSERT_EQ(o.transport->GetParam(CTLI_PARAM_PROTOCOL, &value), DAX_OK);
  EXPECT_EQ(value.u32, CTLI_PROTOCOL_BLUETOOTH);
  memset(&value, 0, sizeof value);
  ASSERT_EQ(o.transport->GetParam(CTLI_PARAM_BLUETOOTH_BT_ADDRESS, &value), DAX_OK);
  EXPECT_EQ(std::vector<uint8_t>(value.bytes, value.bytes + 6), (std::vector<uint8_t>{0x00, 0x1B, 0xDC, 0x0F, 0xAA, 0x01}));
  // Filled with 0xEE, not zeros, so that the end of the text must come from GetParam. Without a
  // terminator after the 255 characters, strnlen would count further and the comparison would
  // fail.
  memset(&value, 0xEE, sizeof value);
  ASSERT_EQ(o.transport->GetParam(CTLI_PARAM_BLUETOOTH_ADAPTER_NAME, &value), DAX_OK);
  EXPECT_EQ(std::string(value.text, strnlen(value.text, sizeof value.text)), std::string(255, 'a'));
  EXPECT_EQ(o.transport->GetParam(CTLI_PARAM_DEVICE_VID, &value), DAXERR_NOT_IMPLEMENTED);

  std::atomic<VelmoraError> result{-1};
  std::thread reader([&] {
    DaxArray<uint8_t> chunk;
    result = o.transport->Recv(chunk);
  });
  // The reader is blocked: nothing was sent.
  o.transport->Abort();
  // Abort may run before the reader has reached Recv. The result is the same, because the aborted
  // state stays, as the next calls check.
  reader.join();
  EXPECT_EQ(result.load(), DAXERR_CANCELLED);
  DaxArray<uint8_t> chunk;
  EXPECT_EQ(o.transport->Recv(chunk), DAXERR_CANCELLED) << "abort is for good";
  size_t sent = 0;
  EXPECT_EQ(o.transport->Send(reinterpret_cast<const uint8_t*>("x"), 1, &sent), DAXERR_CANCELLED);
}

TEST(DaxTransportTest, ALargeSendMovesPartsThatArriveWhole) {
  Listener listener = Listener::Unix();
  Opened o("bluetooth://00:1B:DC:0F:AA:01", "bt_socket=" + listener.path());
  ASSERT_EQ(o.result, DAX_OK);
  ASSERT_GE(listener.Accept(), 0);
  ctli_params value = {};
  EXPECT_EQ(o.transport->GetParam(CTLI_PARAM_BLUETOOTH_ADAPTER_NAME, &value), DAXERR_NOT_IMPLEMENTED)
      << "no adapter name was given";

  std::vector<uint8_t> data(1 << 20);
  // The values run 0, 31, 62 and so on, wrapping at 256, so index 9 holds 279 - 256 = 23.
  // Neighbours differ, and swapped or lost bytes show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  std::vector<uint8_t> received;
  // Reads while the main thread sends; without it Send could make no progress once the socket
  // buffers were full. The vector needs no lock, since the main thread looks at its contents only
  // after the join.
  std::thread peer([&] {
    uint8_t buffer[65536];
    while (received.size() < data.size()) {
      ssize_t n = read(listener.peer(), buffer, sizeof buffer);
      if (n <= 0) break;
      received.insert(received.end(), buffer, buffer + n);
    }
  });
  size_t at = 0;
  int calls = 0;
  // Send may take only a part and reports its size in sent, so the next call starts behind it. A
  // size of 0 is ruled out because the loop would then never end.
  while (at < data.size()) {
    size_t sent = 0;
    ASSERT_EQ(o.transport->Send(data.data() + at, data.size() - at, &sent), DAX_OK);
    ASSERT_GT(sent, 0u);
    ASSERT_LE(sent, data.size() - at);
    at += sent;
    ++calls;
  }
  peer.join();
  EXPECT_EQ(received, data);
  EXPECT_GT(calls, 1) << "a megabyte does not fit a socket buffer at once";
}

TEST(DaxTransportTest, SendRecvParametersAndAbortOnFourThreadsAtOnce) {
  Listener listener = Listener::Tcp();
  Opened o("wifi://phone", "wifi_port=" + std::to_string(listener.port()));
  ASSERT_EQ(o.result, DAX_OK);
  ASSERT_GE(listener.Accept(), 0);
  // The peer echoes whatever comes until the transport goes.
  std::thread echo([&] {
    uint8_t buffer[4096];
    for (;;) {
      ssize_t n = read(listener.peer(), buffer, sizeof buffer);
      if (n <= 0 || write(listener.peer(), buffer, static_cast<size_t>(n)) != n) break;
    }
  });
  std::atomic<size_t> received{0};
  std::atomic<VelmoraError> recv_end{-1}, send_end{-1};
  // Reader and writer both run until their call fails, which Abort is expected to cause, and keep
  // that last error for the checks after the join.
  std::thread reader([&] {
    DaxArray<uint8_t> chunk;
    VelmoraError err;
    while ((err = o.transport->Recv(chunk)) == DAX_OK) received += chunk.length();
    recv_end = err;
  });
  std::thread writer([&] {
    const uint8_t probe[] = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};
    size_t sent = 0;
    VelmoraError err;
    while ((err = o.transport->Send(probe, sizeof probe, &sent)) == DAX_OK) {
    }
    send_end = err;
  });
  // Parameters are asked while bytes flow both ways (bounded, in case they
  // do not flow).
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Runs at least 200 rounds, then goes on until 6000 bytes, a thousand probes of six, have come
  // back or 20 seconds have passed.
  for (int i = 0; i < 200 || (received.load() < 6000 && std::chrono::steady_clock::now() < give_up); ++i) {
    ctli_params value = {};
    ASSERT_EQ(o.transport->GetParam(CTLI_PARAM_PROTOCOL, &value), DAX_OK);
    EXPECT_EQ(value.u32, CTLI_PROTOCOL_WIFI);
  }
  EXPECT_GE(received.load(), 6000u);
  o.transport->Abort();
  reader.join();
  writer.join();
  EXPECT_EQ(recv_end.load(), DAXERR_CANCELLED);
  EXPECT_EQ(send_end.load(), DAXERR_CANCELLED);
  // Wakes the echo thread if it is blocked in read or write. The descriptor itself stays open
  // until the listener is destroyed, after the join, so the thread never works on a closed one.
  shutdown(listener.peer(), SHUT_RDWR);
  echo.join();
}

/// A transport the hook hands out.
class NullTransport final : public DaxTransport {
 public:
  // Reports the whole size as sent, so a caller that loops over partial sends would finish.
  VelmoraError Send(const uint8_t*, size_t size, size_t* sent) override {
    *sent = size;
    return DAX_OK;
  }
  VelmoraError Recv(DaxArray<uint8_t>&) override { return DAXERR_NOT_CONNECTED; }
  VelmoraError Abort() override { return DAX_OK; }
  VelmoraError GetParam(CTLI_PARAM, ctli_params*) override { return DAXERR_NOT_IMPLEMENTED; }
};

TEST(DaxTransportFactoryTest, ATestHookIsAskedFirstAndMayPassAPortOn) {
  struct Seen {
    std::string url, first, second;
  } seen;
  // The lambda captures nothing and reaches seen through the context pointer. The strings are
  // copied there, so they can be checked after the call.
  DaxTransportFactory::SetCreateHook(
      [](void* context, const ctli_create_params* params, const char* first, const char* second,
         DaxTransport** out) -> VelmoraError {
        Seen* s = static_cast<Seen*>(context);
        s->url = params->url;
        s->first = first;
        s->second = second;
        // NOT_MINE makes the factory go on to its own URL forms; out is left untouched then.
        if (strncmp(params->url, "script://", 9) != 0) return DAXERR_NOT_MINE;
        *out = new NullTransport;
        return DAX_OK;
      },
      &seen);
  ctli_create_params params = {"script://one", nullptr, nullptr, nullptr, 0};
  DaxTransportFactory factory;
  DaxTransport* out = nullptr;
  EXPECT_EQ(factory.CreateTransport(&params, "t1", "t2", &out), DAX_OK);
  ASSERT_NE(out, nullptr);
  delete out;
  EXPECT_EQ(seen.first, "t1");
  EXPECT_EQ(seen.second, "t2");
  params.url = "wifi://phone";
  params.options = "wifi_port=0";
  // Port 0 is refused by the factory's own Wi-Fi parsing, so INVALID_ARG instead of NOT_MINE
  // proves that the port was passed on. The URL recorded in seen proves that the hook was asked
  // before.
  EXPECT_EQ(factory.CreateTransport(&params, "", "", &out), DAXERR_INVALID_ARG) << "passed on to the stand-in";
  EXPECT_EQ(seen.url, "wifi://phone");
  // The hook is set for the whole process and points to the local seen, so it has to be removed
  // before this test returns.
  DaxTransportFactory::SetCreateHook(nullptr, nullptr);
}

}  // namespace
