/*
 * Keeps one UPnP device visible to control points over SSDP multicast. Start opens the UDP socket
 * and an eventfd, sends the first alive messages and leaves both descriptors to a thread in Run.
 * That thread sleeps in poll until a datagram, a due reply, the next alive round or the stop
 * signal, and queues answers to searches so that they go out after a random delay. Stop wakes and
 * joins the thread before it says byebye and closes the descriptors, so two threads do not use the
 * socket at once. Start and Stop take no lock, so their callers must not overlap.
 */
#include "DaxSsdp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <vector>

#include "DaxHTTPHeaders.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kSsdpLogDescription = {"Velmora/engine/dlna", "DaxSsdp", 0};
const DaxLogEx::Logger s_ssdpLog(kSsdpLogDescription);

const char kSsdpGroup[] = "239.255.255.250";
constexpr uint16_t kSsdpPort = 1900;
/// A datagram of ours or a search never comes near this.
constexpr size_t kSsdpDatagramBytes = 2048;
/// UDA 1.1: an MX above 5 is read as 5.
constexpr int kSsdpMaxDelaySeconds = 5;

// A steady clock, so that setting the wall clock neither delays nor hastens replies and alive
// rounds.
uint64_t SsdpSteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

/// The notification types of a device with one service, each with its USN.
std::vector<std::pair<std::string, std::string>> SsdpTargets(const DaxSsdpDevice& d) {
  // Four pairs of type and USN; for the bare uuid both are the same. Announce sends a NOTIFY for
  // each, and a search matches against the first of each pair.
  return {{"upnp:rootdevice", d.uuid + "::upnp:rootdevice"},
          {d.uuid, d.uuid},
          {d.device_type, d.uuid + "::" + d.device_type},
          {d.service_type, d.uuid + "::" + d.service_type}};
}

std::string SsdpDate() {
  char text[64];
  time_t now = time(nullptr);
  struct tm tm;
  // HTTP dates are in GMT. The _r form fills a local struct, since the threads of several
  // announcers may get here together.
  gmtime_r(&now, &tm);
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

/// The value of a header of a request's head (names compared without
/// case, the value trimmed); "" when it is absent.
std::string SsdpHeader(const std::string& head, const char* name) {
  size_t name_length = strlen(name);
  // Starting at the first line break skips the request line. From here on, at is the break before
  // the line being looked at.
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    size_t start = at + 2;
    size_t end = head.find("\r\n", start);
    // The last line has no break of its own, because Run cuts the head at the blank line.
    if (end == std::string::npos) end = head.size();
    size_t colon = head.find(':', start);
    // The colon may belong to a later line, hence the test against end. The exact length keeps
    // "ST" from matching "STX:". For "MX: 3" the colon is at 2, the length of "MX", and the
    // trimmed value is "3".
    if (colon != std::string::npos && colon < end && colon - start == name_length &&
        strncasecmp(head.c_str() + start, name, name_length) == 0) {
      size_t v = colon + 1;
      while (v < end && (head[v] == ' ' || head[v] == '\t')) ++v;
      size_t e = end;
      while (e > v && (head[e - 1] == ' ' || head[e - 1] == '\t')) --e;
      return head.substr(v, e - v);
    }
    at = end;
  }
  return "";
}

// An answer waiting for its time. due_ms counts on the clock of SsdpSteadyMs; the text is complete
// when queued, so its DATE is that of the search.
struct SsdpReply {
  uint64_t due_ms;
  struct sockaddr_in to;
  std::string text;
};

}  // namespace

bool DaxSsdpAnnouncer::Start(const DaxSsdpDevice& device) {
  // While a thread is unjoined the new device is ignored; call Stop first to announce another one.
  if (m_thread.joinable()) return true;
  m_device = device;
  m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  m_wake = eventfd(0, EFD_CLOEXEC);
  // Each later step runs only while ok holds, so none of them works on a bad descriptor and the
  // errno of a failed system call is still there for the log.
  bool ok = m_socket >= 0 && m_wake >= 0;
  int on = 1;
  // Every device of the unit listens on the one SSDP port.
  ok = ok && setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
       setsockopt(m_socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
  struct sockaddr_in any = {};
  any.sin_family = AF_INET;
  any.sin_port = htons(kSsdpPort);
  // Bound to any address, so that the socket takes multicast searches as well as unicast ones.
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  ok = ok && bind(m_socket, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  struct in_addr interface_address = {};
  interface_address.s_addr = htonl(INADDR_ANY);
  // An address that does not parse fails the start instead of falling back to the default
  // interface.
  if (!device.interface_ip.empty()) ok = ok && inet_pton(AF_INET, device.interface_ip.c_str(), &interface_address) == 1;
  struct ip_mreq membership = {};
  membership.imr_interface = interface_address;
  ok = ok && inet_pton(AF_INET, kSsdpGroup, &membership.imr_multiaddr) == 1 &&
       setsockopt(m_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
  // A TTL of 2 lets the messages cross one router. The loop option lets control points on this
  // same host hear them.
  unsigned char ttl = 2, loop = 1;
  ok = ok && setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_IF, &interface_address, sizeof interface_address) == 0 &&
       setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
       setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
  if (!ok) {
    DAXLOG(s_ssdpLog, DaxLogEx::LEVEL_WARNING, "%s: no SSDP here (errno %d): only its URL finds it",
           device.uuid.c_str(), errno);
    if (m_socket >= 0) close(m_socket);
    if (m_wake >= 0) close(m_wake);
    m_socket = m_wake = -1;
    return false;
  }
  // Sent before the thread exists, because Run plans its first alive round half a max-age after it
  // starts.
  Announce("ssdp:alive");
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // Closed here because Stop returns at once when there is no thread to join.
    close(m_socket);
    close(m_wake);
    m_socket = m_wake = -1;
    return false;
  }
  DAXLOG(s_ssdpLog, DaxLogEx::LEVEL_INFO, "%s announced at %s", device.uuid.c_str(), device.location.c_str());
  return true;
}

void DaxSsdpAnnouncer::Stop() {
  if (!m_thread.joinable()) return;
  // An eventfd takes its value as exactly eight bytes, hence the uint64_t.
  uint64_t one = 1;
  if (write(m_wake, &one, sizeof one) != sizeof one) {
  }
  // Join first: an alive message sent after the byebye would bring the device back for the control
  // points.
  m_thread.join();
  Announce("ssdp:byebye");
  close(m_socket);
  close(m_wake);
  m_socket = m_wake = -1;
}

void DaxSsdpAnnouncer::Announce(const char* nts) {
  struct sockaddr_in group = {};
  group.sin_family = AF_INET;
  group.sin_port = htons(kSsdpPort);
  inet_pton(AF_INET, kSsdpGroup, &group.sin_addr);
  bool alive = strcmp(nts, "ssdp:alive") == 0;
  for (const auto& target : SsdpTargets(m_device)) {
    std::string text = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n";
    // A byebye goes without lifetime, location and server fields; it needs only the type and USN
    // it withdraws.
    if (alive)
      text += "CACHE-CONTROL: max-age=" + std::to_string(kMaxAgeSeconds) + "\r\nLOCATION: " + m_device.location +
              "\r\nSERVER: " + DaxHTTPHeaders::ProductTokens() + "\r\n";
    text += "NT: " + target.first + "\r\nNTS: " + nts + "\r\nUSN: " + target.second + "\r\n\r\n";
    // UDP may drop one: each goes out twice, as UDA advises.
    for (int copy = 0; copy < 2; ++copy)
      if (sendto(m_socket, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) < 0)
        DAXLOG(s_ssdpLog, DaxLogEx::LEVEL_DEBUG, "%s: %s not sent (errno %d)", m_device.uuid.c_str(), nts, errno);
  }
}

void DaxSsdpAnnouncer::Run() {
  std::minstd_rand jitter(static_cast<unsigned>(SsdpSteadyMs()));
  std::vector<SsdpReply> replies;
  // 1800 * 1000 / 2 = 900000 ms, so control points hear of the device twice within each max-age.
  uint64_t next_alive = SsdpSteadyMs() + kMaxAgeSeconds * 1000ull / 2;
  char datagram[kSsdpDatagramBytes];
  for (;;) {
    uint64_t now = SsdpSteadyMs();
    uint64_t due = next_alive;
    // Poll sleeps until the earliest of the next alive round and the queued replies.
    for (const SsdpReply& r : replies) due = r.due_ms < due ? r.due_ms : due;
    struct pollfd fds[2] = {{m_wake, POLLIN, 0}, {m_socket, POLLIN, 0}};
    // A time already past gives a timeout of 0: poll then only looks for input and the due work
    // follows at once.
    int ready = poll(fds, 2, due > now ? static_cast<int>(due - now) : 0);
    // An interrupted poll goes on to the due work below. Any other error ends the thread, which
    // Stop can still join.
    if (ready < 0 && errno != EINTR) return;
    // The stop signal is looked at before the socket; replies still queued are dropped. The
    // eventfd is not read back, as Start makes a new one.
    if (ready > 0 && fds[0].revents) return;
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      struct sockaddr_in from = {};
      socklen_t from_length = sizeof from;
      // MSG_DONTWAIT, because the kernel may discard a datagram after poll reported it; a blocking
      // read would then hold up replies and Stop.
      ssize_t n = recvfrom(m_socket, datagram, sizeof datagram, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &from_length);
      // Only searches are answered; our own and others' NOTIFYs come in
      // here too.
      static const char kSearch[] = "M-SEARCH * HTTP/1.1\r\n";
      // The length is checked first, so memcmp does not compare bytes left over from an earlier
      // datagram.
      if (n > 0 && static_cast<size_t>(n) >= sizeof kSearch - 1 && memcmp(datagram, kSearch, sizeof kSearch - 1) == 0) {
        std::string head(datagram, static_cast<size_t>(n));
        size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) head.resize(end);
        std::string man = SsdpHeader(head, "MAN"), st = SsdpHeader(head, "ST"), mx = SsdpHeader(head, "MX");
        int delay_s = 0;
        // At most three digits, so atoi cannot overflow. "120" becomes 5, "0" means no delay, and
        // "-1" or "3s" is unreadable.
        bool mx_ok = !mx.empty() && mx.size() <= 3 && mx.find_first_not_of("0123456789") == std::string::npos;
        if (mx_ok) delay_s = atoi(mx.c_str()) > kSsdpMaxDelaySeconds ? kSsdpMaxDelaySeconds : atoi(mx.c_str());
        // A multicast search without a readable MX is not answered (UDA);
        // a unicast one (no MX) is answered at once.
        if (man == "\"ssdp:discover\"" && !st.empty() && (mx_ok || mx.empty())) {
          for (const auto& target : SsdpTargets(m_device)) {
            // ssdp:all gets one reply per target, each carrying that target as its ST rather than
            // the text searched for.
            if (st != "ssdp:all" && st != target.first) continue;
            SsdpReply reply;
            // The delay keeps many devices from answering at the same moment. MX 3 adds 0 to 2999
            // ms to now, the time this round began.
            reply.due_ms = now + (delay_s ? jitter() % (delay_s * 1000u) : 0);
            reply.to = from;
            reply.text = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=" + std::to_string(kMaxAgeSeconds) +
                         "\r\nDATE: " + SsdpDate() + "\r\nEXT:\r\nLOCATION: " + m_device.location +
                         "\r\nSERVER: " + DaxHTTPHeaders::ProductTokens() + "\r\nST: " + target.first +
                         "\r\nUSN: " + target.second + "\r\n\r\n";
            // Bounds the memory a flood of searches can take: 64 searches for ssdp:all fill the
            // queue, and further replies are dropped.
            if (replies.size() < 256) replies.push_back(reply);
          }
        }
      }
    }
    // Read again because poll may have slept since the last reading.
    now = SsdpSteadyMs();
    for (size_t i = 0; i < replies.size();) {
      if (replies[i].due_ms <= now) {
        sendto(m_socket, replies[i].text.data(), replies[i].text.size(), 0,
               reinterpret_cast<sockaddr*>(&replies[i].to), sizeof replies[i].to);
        // The next reply moves into slot i, so i advances only when a reply is kept.
        replies.erase(replies.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
    if (now >= next_alive) {
      Announce("ssdp:alive");
      // Counted from now and not from the missed time, so a late round is followed by a full
      // interval instead of a burst.
      next_alive = now + kMaxAgeSeconds * 1000ull / 2;
    }
  }
}
