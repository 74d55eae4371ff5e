// SilentServer: a listening socket on an ephemeral loopback port that never
// accepts: the kernel takes connections from its backlog, so a client
// connects, sends its request and then waits for an answer that never
// comes, until its time-out or until it gives up by itself.
#ifndef TESTS_SUPPORT_NET_NET_SILENT_SERVER_H_
#define TESTS_SUPPORT_NET_NET_SILENT_SERVER_H_

#include <string>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

class SilentServer {
 public:
  SilentServer() : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {}
  // "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(socket_.address().port()) + path;
  }

 private:
  Poco::Net::ServerSocket socket_;
};

#endif  // TESTS_SUPPORT_NET_NET_SILENT_SERVER_H_
