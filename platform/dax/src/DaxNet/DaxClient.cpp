// The engine's player as a hidden client of the track cache: controls
// checked byte for byte, an open through the cache server's UpsertTrack
// action and a transfer that reads the cache URL to its end.

#include "DaxClient.h"

#include <stdlib.h>
#include <string.h>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <new>
#include <istream>
#include <mutex>
#include <string>
#include <thread>

#include "DaxClassFactory.h"
#include "DaxCloudCommon.h"
#include "DaxCloudUrls.h"
#include "DaxHTTPConnectionTracker.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"
#include "DaxXmlDocument.h"
#include "IDaxOptions.h"

namespace {

const DaxLogEx::Description kDaxClientLogDescription = {"Velmora/engine/DaxClient", "DaxClient", 0};
const DaxLogEx::Logger s_daxClientLog(kDaxClientLogDescription);

#define PLAYER_LOG(level, ...) DAXLOG(s_daxClientLog, level, __VA_ARGS__)

const char kPlayerClientName[] = "shadow-player-cloudcache";
// Each wait of the player on the cache server; cancellation ends it sooner.
const int kPlayerHttpTimeoutMs = 10000;

// Gives 1 and the option's text when an options object exists and has the name; otherwise 0 with
// *text left as it was, so the result must be tested before the text is parsed.
uint32_t PlayerOption(const char* name, std::string* text) {
  IDaxOptions* options = g_class_factory.Options();
  DaxString value;
  if (!options || options->GetOption(name, &value) != DAX_OK) return 0;
  text->assign(value.c_str());
  return 1;
}

// "a:b[:c]" split at colons.
int SplitPlayerSpec(const std::string& text, std::string parts[3]) {
  int n = 0;
  size_t start = 0;
  // Stops after three parts and drops what follows: "7:5:once:x" gives "7", "5" and "once". Text
  // without a colon comes back whole as one part, so the count is at least 1 even for empty text.
  while (n < 3) {
    size_t colon = text.find(':', start);
    parts[n++] = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return n;
}

// Takes decimal digits alone, with no sign or space. *value is written on success only, and
// Transfer relies on that: a bad number leaves its limits at UINT64_MAX, which means no limit.
bool ParsePlayerNumber(const std::string& text, uint64_t* value) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the multiplication
  // in the loop cannot wrap.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

}  // namespace

// State shared by the thread that issues controls, a thread waiting in Read and the transfer
// thread. Waiters sleep on changed until cancelled is set or, in Read, an event is queued, so code
// that sets either must notify.
struct DaxClient::Impl {
  std::mutex mutex;  // guards every member below
  std::condition_variable changed;
  // Stays set until SET_LOCAL_OPTIONS or CLOSE resets it. While it is set, Read reports the cancel
  // even when events are queued.
  bool cancelled = false;
  std::deque<DaxClientEvent> events;
  DaxHTTPConnectionTracker* openTracker = nullptr;  // the open's exchanges, while they run
  Poco::Net::StreamSocket transferSocket;           // the transfer's connection, while it runs
  bool transferConnected = false;
  std::thread transfer;
  // Empty until an open succeeds, and emptied again by CLOSE; PLAY refuses to start without it. A
  // failed open leaves an earlier URL in place.
  std::string cacheUrl;  // where the open put the track
  // Marks the controls whose "once" failure has been used up, indexed by the low byte of the code.
  // Neither CLOSE nor a new attempt resets it, so such a failure happens one time in the life of
  // the Impl.
  uint32_t onceFired[256] = {};

  void Post(uint32_t code, uint32_t result) {
    DaxClientEvent event = {code, result, {0, 0, 0, 0, 0, 0, 0}};
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    changed.notify_all();
  }
  bool Cancelled() {
    std::lock_guard<std::mutex> lock(mutex);
    return cancelled;
  }
  // Sets the flag and interrupts what is registered under a single lock. An exchange registered
  // earlier is broken off here, and one registered later finds the flag set and stops itself, so
  // no exchange slips between the two.
  void CancelAll() {
    std::lock_guard<std::mutex> lock(mutex);
    cancelled = true;
    if (openTracker) openTracker->Cancel();
    if (transferConnected) {
      // Poco throws when the peer has already dropped the connection; by then there is nothing
      // left to interrupt.
      try {
        transferSocket.shutdown();
      } catch (const Poco::Exception&) {
      }
    }
    changed.notify_all();
  }
  // Must be called without the mutex, because the transfer thread takes it in its last steps and
  // the join would never return. It is also needed before transfer is assigned or destroyed:
  // std::thread terminates the process if it is still joinable then.
  void JoinTransfer() {
    if (transfer.joinable()) transfer.join();
  }
  VelmoraError InjectedFailure(uint32_t code);
  VelmoraError Open(const char* track_url, const char* cache_url);
  void Transfer(std::string url);
};

namespace {

// Compares a control's record with the one the player expects; logs the
// first differing byte.
VelmoraError CheckPlayerRecord(uint32_t code, const void* input, uint32_t in_size, const void* expected,
                               uint32_t expected_size) {
  // With an expected size of 0 the pointer is not looked at, so a control without a record may
  // pass null. Any other size needs the exact length and a pointer, and this test returns before
  // expected is read.
  if (in_size != expected_size || (expected_size && !input)) {
    PLAYER_LOG(DaxLogEx::LEVEL_ERROR, "Devctl(%u) record of %u bytes, expected %u", code, in_size, expected_size);
    return DAXERR_INVALID_ARG;
  }
  const unsigned char* got = static_cast<const unsigned char*>(input);
  const unsigned char* want = static_cast<const unsigned char*>(expected);
  for (uint32_t i = 0; i < expected_size; ++i) {
    if (got[i] != want[i]) {
      PLAYER_LOG(DaxLogEx::LEVEL_ERROR, "Devctl(%u) record byte %u is 0x%02x, expected 0x%02x", code, i, got[i],
                 want[i]);
      return DAXERR_INVALID_ARG;
    }
  }
  return DAX_OK;
}

// Expects zeros everywhere except one 32-bit word in host byte order. For SET_OUTPUT that is 264
// bytes with the value 1 at offset 256. Neither size nor word_at + 4 may pass the 600 bytes of the
// buffer; the largest record in use has 588.
VelmoraError CheckZeroRecordWithWord(uint32_t code, const void* input, uint32_t in_size, uint32_t size,
                                     uint32_t word_at, uint32_t word) {
  unsigned char expected[600] = {};
  memcpy(expected + word_at, &word, sizeof(word));
  return CheckPlayerRecord(code, input, in_size, expected, size);
}

std::string CacheDescriptionHttpUrl(const char* cache_url) {
  std::string url = cache_url;
  // rfind from position 0 matches at the very start or not at all. The 13 characters of the prefix
  // are swapped for the HTTP scheme; a URL of another scheme passes unchanged.
  if (url.rfind("cloudcache://", 0) == 0) url = "http://" + url.substr(13);
  return url;
}

// One exchange of the open, on the open's tracker: 0 with the status and body.
VelmoraError PlayerExchange(DaxHTTPConnectionTracker* tracker, const std::string& url, const char* method,
                            const std::string& body, const char* soapaction, int* status, DaxStreamArray* response) {
  DaxSocketAddress address;
  DaxString host, path;
  VelmoraError err = DaxHTTPConnectionTracker::DecodeURL(url.c_str(), &address, &host, &path);
  if (err) return err;
  DaxHTTPHeaders headers;
  DaxString line;
  line.format("%s %s HTTP/1.1", method, path.c_str());
  headers.SetStatusLine(line.c_str());
  headers.Add("HOST", host.c_str());
  // A null soapaction marks a plain GET, which gets neither the body headers nor a body.
  if (soapaction) {
    headers.AddFormat("CONTENT-LENGTH", "%u", static_cast<unsigned>(body.size()));
    headers.Add("CONTENT-TYPE", "text/xml; charset=\"utf-8\"");
    headers.Add("SOAPACTION", soapaction);
  }
  DaxHTTPConnection* connection = nullptr;
  // On failure there is no connection to release, so the early return comes before the Release
  // below.
  if ((err = tracker->RequestStart(&connection, address, 0))) return err;
  DaxStreamArray request;
  request.Write(body.data(), static_cast<uint32_t>(body.size()));
  // The same headers object carries the request and is then read for the response status.
  err = connection->Request(&headers, soapaction ? &request : nullptr, response, 0);
  connection->Release();
  *status = headers.GetStatusCode();
  // Ends the body with a zero byte, which is counted in the length. Open takes it off again before
  // it parses the description, and read_upnp_response_variables stops at it.
  if (!err) err = response->Write("", 1);
  return err;
}

// The values are URLs and free text; a bare "&" between query parameters would make the envelope
// invalid XML.
void AppendPlayerXmlEscaped(std::string* out, const std::string& text) {
  DaxString escaped;
  if (escaped.assign(text.c_str()) == DAX_OK && escaped.xml_escape() == DAX_OK) out->append(escaped.c_str());
}

}  // namespace

// The option reads "control:error" or "control:error:once". With "19:7" control 19 fails with
// error 7 on each call, with "19:7:once" on the first alone. Malformed text, another control or
// error 0 means no failure. Devctl asks after the record check and before the control takes
// effect, so an injected failure leaves the player's state unchanged.
VelmoraError DaxClient::Impl::InjectedFailure(uint32_t code) {
  std::string spec, parts[3];
  if (!PlayerOption(DAXOPTION_PLAYER_FAIL_CONTROL, &spec)) return DAX_OK;
  int n = SplitPlayerSpec(spec, parts);
  uint64_t fail_code = 0, error = 0;
  if (n < 2 || !ParsePlayerNumber(parts[0], &fail_code) || !ParsePlayerNumber(parts[1], &error) ||
      fail_code != code || error == 0)
    return DAX_OK;
  if (n == 3 && parts[2] == "once") {
    // The test and the mark share one lock, so two threads cannot both use up the single failure.
    std::lock_guard<std::mutex> lock(mutex);
    if (onceFired[code & 0xff]) return DAX_OK;
    onceFired[code & 0xff] = 1;
  }
  PLAYER_LOG(DaxLogEx::LEVEL_INFO, "Devctl(%u) fails with %e as the options ask", code,
             static_cast<VelmoraError>(error));
  return static_cast<VelmoraError>(error);
}

// Makes two exchanges on one tracker: a GET of the server's description to find the cache service,
// then a POST of UpsertTrack to its control URL. After the tracker exists no step returns early;
// each runs only while err is 0, so control always reaches the block that withdraws and deletes
// the tracker.
VelmoraError DaxClient::Impl::Open(const char* track_url, const char* cache_url) {
  std::map<std::string, std::string> values;
  VelmoraError err = DaxReadTrackUrl(track_url, &values);
  if (err) return err;
  DaxHTTPConnectionTracker* tracker = nullptr;
  err = DaxHTTPConnectionTracker::Create(&tracker);
  if (err) return err;
  tracker->SetConnectTimeout(kPlayerHttpTimeoutMs);
  tracker->SetReceiveTimeout(kPlayerHttpTimeoutMs);
  tracker->SetSendTimeout(kPlayerHttpTimeoutMs);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A cancel that came before this point found no tracker to stop, so it is passed on here. One
    // that comes later finds openTracker.
    if (cancelled) tracker->Cancel();
    openTracker = tracker;
  }
  std::string description_url = CacheDescriptionHttpUrl(cache_url);
  int status = 0;
  DaxStreamArray description;
  err = PlayerExchange(tracker, description_url, "GET", "", nullptr, &status, &description);
  std::string control_url, service_type;
  if (!err && status != 200) err = DAXERR_NOT_CONNECTED;
  if (!err) {
    DaxXmlDocument doc;
    // Leaves out the zero byte that PlayerExchange appended.
    err = doc.Parse(description.data(), description.length() ? description.length() - 1 : 0);
    // Walks siblings and children depth first and stops at the first cache service, in document
    // order, that has a non-empty control URL. It is a std::function because a lambda cannot call
    // itself by name.
    std::function<void(const DaxXmlElement*)> find = [&](const DaxXmlElement* e) {
      for (; e && control_url.empty(); e = e->NextSibling()) {
        const DaxXmlElement* type = e->FindChild("serviceType");
        const DaxXmlElement* control = e->FindChild("controlURL");
        if (!strcmp(e->LocalName(), "service") && type && control && strstr(type->Text(), "CloudCacheService")) {
          service_type = type->Text();
          control_url = control->Text();
        }
        find(e->FirstChild());
      }
    };
    if (!err) find(doc.Root());
    if (!err && control_url.empty()) err = DAXERR_NOT_CONNECTED;
  }
  DaxCloudCommon::ItemMap results;
  if (!err) {
    try {
      Poco::URI base(description_url);
      // The description may give a relative control URL. Against a description at /xml/desc.xml,
      // "/ctl" resolves to /ctl and "ctl" to /xml/ctl, on the same host and port.
      control_url = Poco::URI(base, control_url).toString();
    } catch (const Poco::Exception&) {
      err = DAXERR_NOT_CONNECTED;
    }
  }
  if (!err) {
    std::string arguments;
    // Each pair is the SOAP argument and the track URL field that fills it. A null field means a
    // fixed or empty value. The arguments are sent in the order of this table.
    const char* names[][2] = {{"AdapterID", nullptr},         {"CacheOnly", nullptr},
                              {"CacheUID", "cacheuid"},       {"RemoteURL", "remoteurl"},
                              {"CacheInfo", "cacheinfo"},     {"ServiceID", "service"},
                              {"UserID", "user"},             {"PlayerParams", "playerparams"},
                              {"Options", nullptr}};
    for (const auto& name : names) {
      std::string value = !strcmp(name[0], "AdapterID") ? kPlayerClientName
                          : !strcmp(name[0], "CacheOnly") ? "0"
                          : name[1] ? values[name[1]] : "";
      arguments += std::string("<") + name[0] + ">";
      AppendPlayerXmlEscaped(&arguments, value);
      arguments += std::string("</") + name[0] + ">";
    }
    std::string body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:UpsertTrack xmlns:u=\"" +
                       service_type + "\">" + arguments + "</u:UpsertTrack></s:Body></s:Envelope>";
    // The double quotes belong to the header value: SOAP 1.1 over HTTP sends the action as a
    // quoted URI.
    std::string soapaction = "\"" + service_type + "#UpsertTrack\"";
    DaxStreamArray response;
    err = PlayerExchange(tracker, control_url, "POST", body, soapaction.c_str(), &status, &response);
    if (!err && status != 200) err = DAXERR_INVALID_REQUEST;
    if (!err) err = DaxCloudCommon::read_upnp_response_variables(response, "UpsertTrackResponse", &results);
    // A reply that parses but names no cache URL is of no use to PLAY, so the open fails.
    if (!err && !results.Get("CacheUrl")) err = DAXERR_CORRUPT;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Withdrawn under the lock before the Delete below; otherwise CancelAll could call a tracker
    // that is already gone.
    openTracker = nullptr;
    if (!err) cacheUrl = results.Get("CacheUrl");
    // A cancel replaces whatever the broken exchange returned, and a success too, so Devctl can
    // tell it apart and post no event.
    if (cancelled) err = DAXERR_CANCELLED;
  }
  tracker->Delete();
  return err;
}

// Runs on the transfer thread with its own copy of the URL. The body is read and counted but not
// kept. The outcome is one event, an error or the end of the stream, or none at all after a
// cancel.
void DaxClient::Impl::Transfer(std::string url) {
  VelmoraError err = DAX_OK;
  uint64_t error_after = UINT64_MAX, stall_after = UINT64_MAX, injected = 0;
  std::string spec, parts[3];
  // The option reads "bytes:error": "100000:7" ends the transfer with error 7 once 100000 bytes
  // have been read. Without exactly two parts and a nonzero error, error_after keeps UINT64_MAX
  // and never triggers.
  if (PlayerOption(DAXOPTION_PLAYER_ERROR_AFTER, &spec) && SplitPlayerSpec(spec, parts) == 2 &&
      ParsePlayerNumber(parts[1], &injected) && injected != 0)
    ParsePlayerNumber(parts[0], &error_after);
  if (PlayerOption(DAXOPTION_PLAYER_STALL_AFTER, &spec)) ParsePlayerNumber(spec, &stall_after);
  uint64_t total = 0;
  try {
    Poco::URI uri(url);
    if (uri.getScheme() != "http") throw Poco::Exception("not http");
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (cancelled) throw Poco::Exception("cancelled");
    }
    // The connection is made here so that Cancel can shut it down while
    // the request and the body are under way.
    Poco::Net::StreamSocket socket;
    // CancelAll cannot reach this socket yet, so a cancel during the connect is noticed after it
    // returns, at most about ten seconds later.
    socket.connect(Poco::Net::SocketAddress(uri.getHost(), uri.getPort()),
                   Poco::Timespan(kPlayerHttpTimeoutMs / 1000, 0));
    socket.setReceiveTimeout(Poco::Timespan(kPlayerHttpTimeoutMs / 1000, 0));
    socket.setSendTimeout(Poco::Timespan(kPlayerHttpTimeoutMs / 1000, 0));
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Copies of a Poco socket share one underlying connection, so a shutdown of this member also
      // ends the session's blocked send or read.
      transferSocket = socket;
      transferConnected = true;
      // Catches a cancel that arrived while the connect was under way; the request below then
      // fails and the thread ends.
      if (cancelled) transferSocket.shutdown();
    }
    Poco::Net::HTTPClientSession session(socket);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery(),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost(uri.getHost(), uri.getPort());
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    // Makes a failed read throw the network error. Without it a broken connection would look like
    // the end of the body.
    in.exceptions(std::ios::badbit);
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK &&
        response.getStatus() != Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT)
      err = DAXERR_NOT_FOUND_OBJECT;
    char chunk[65536];
    while (!err && in) {
      uint64_t want = sizeof(chunk);
      uint64_t limit = error_after < stall_after ? error_after : stall_after;
      // Shortens the read so that total lands exactly on the nearer limit, which the equality
      // tests below need. With a limit of 100000 the first read takes 65536 bytes and the second
      // 34464, and the next round triggers.
      if (limit != UINT64_MAX && limit - total < want) want = limit - total;
      if (total == error_after) {
        err = static_cast<VelmoraError>(injected);
        break;
      }
      // Stands still with the connection open until a cancel wakes it. If both limits are equal,
      // the error above wins.
      if (total == stall_after) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return cancelled; });
        break;
      }
      in.read(chunk, static_cast<std::streamsize>(want));
      if (in.gcount() <= 0) break;
      total += static_cast<uint64_t>(in.gcount());
    }
    // A body shorter than its Content-Length means the connection was lost. Without that header
    // the length cannot be checked, and the end of the stream counts as success.
    if (!err && response.hasContentLength() && total != static_cast<uint64_t>(response.getContentLength64()) &&
        !Cancelled())
      err = DAXERR_NOT_CONNECTED;
  } catch (const Poco::Exception&) {
    err = DAXERR_NOT_CONNECTED;
  } catch (const std::exception&) {
    err = DAXERR_NOT_CONNECTED;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // From here on a cancel no longer touches the finished connection.
    transferConnected = false;
  }
  if (Cancelled()) return;  // the reader hears of the cancel itself
  PLAYER_LOG(DaxLogEx::LEVEL_DEBUG, "transfer of %s ended after %llu bytes: %e", url.c_str(),
             static_cast<unsigned long long>(total), err);
  if (err) Post(DAXEVENT_ERROR, static_cast<uint32_t>(err));
  else Post(DAXEVENT_END_OF_STREAM, 0);
}

DaxClient::DaxClient() : m_impl(nullptr) {}

DaxClient::~DaxClient() { Delete(); }

// Allowed once until Delete, and with no flags; a second call leaves the existing state alone.
VelmoraError DaxClient::Create(uint32_t flags) {
  if (m_impl) return DAXERR_NOT_AVAILABLE;
  if (flags) return DAXERR_INVALID_ARG;
  m_impl = new (std::nothrow) Impl;
  return m_impl ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}

// The order matters: the cancel wakes a transfer that is stalled or blocked on its socket, the
// join waits for it, and only then is the Impl it uses freed. Threads in Read or Devctl are not
// waited for, so the caller must have them out first. A repeated call does nothing.
VelmoraError DaxClient::Delete() {
  if (!m_impl) return DAX_OK;
  m_impl->CancelAll();
  m_impl->JoinTransfer();
  delete m_impl;
  m_impl = nullptr;
  return DAX_OK;
}

// A control passes three stages: its record is checked in the first switch, an injected failure
// may stop it, and the second switch applies it. Controls absent from the second switch, such as
// SET_OUTPUT, are checked and accepted without further effect. OPEN_CLOUDCACHE goes through all
// its stages in its own case and returns there.
VelmoraError DaxClient::Devctl(uint32_t code, const void* input, uint32_t in_size, void*, uint32_t) {
  if (!m_impl) return DAXERR_NOT_AVAILABLE;
  VelmoraError err = DAX_OK;
  switch (code) {
    case DAXCTL_SET_LOCAL_OPTIONS:
    case DAXCTL_PLAY:
    case DAXCTL_STREAM_END:
    case DAXCTL_CLOSE:
    case DAXCTL_CANCEL:
      err = CheckPlayerRecord(code, input, in_size, nullptr, 0);
      break;
    case DAXCTL_SET_AUDIO_PARAMS:
      err = CheckZeroRecordWithWord(code, input, in_size, 552, 260, 1);
      break;
    case DAXCTL_SET_VIDEO_PARAMS:
      err = CheckZeroRecordWithWord(code, input, in_size, 588, 260, 1);
      break;
    case DAXCTL_SET_OUTPUT:
      err = CheckZeroRecordWithWord(code, input, in_size, 264, 256, 1);
      break;
    case DAXCTL_SET_ACCESS_FLAGS:
      err = CheckZeroRecordWithWord(code, input, in_size, 4, 0, 0x200008);
      break;
    case DAXCTL_INIT_PLAYBACK:
      err = CheckZeroRecordWithWord(code, input, in_size, 20, 0, 1);
      break;
    case DAXCTL_PLAY_START_MS:
      err = CheckZeroRecordWithWord(code, input, in_size, 4, 0, 1000);
      break;
    case DAXCTL_OPEN_CLOUDCACHE: {
      if (in_size != sizeof(DaxOpenCloudCacheRecord) || !input) {
        // Called for its log line and error. The size test fails before the null expected pointer
        // would be read.
        err = CheckPlayerRecord(code, input, in_size, nullptr, sizeof(DaxOpenCloudCacheRecord));
        break;
      }
      DaxOpenCloudCacheRecord record;
      // Copied because input need not be aligned for the record's fields. The fields hold
      // addresses of the caller's texts, which must stay valid until this call returns.
      memcpy(&record, input, sizeof(record));
      const char* name = reinterpret_cast<const char*>(record.clientName);
      if (record.reserved != 0) {
        // Finds the first nonzero byte for the log. The scan starts at the offset of reserved and
        // must end inside it, since the field is known to be nonzero.
        uint32_t at = 8;
        while (static_cast<const unsigned char*>(input)[at] == 0) ++at;
        PLAYER_LOG(DaxLogEx::LEVEL_ERROR, "Devctl(19) record byte %u is 0x%02x, expected 0x00", at,
                   static_cast<const unsigned char*>(input)[at]);
        err = DAXERR_INVALID_ARG;
      } else if (!record.trackUrl || !record.cacheUrl || !name || strcmp(name, kPlayerClientName) != 0) {
        PLAYER_LOG(DaxLogEx::LEVEL_ERROR, "Devctl(19) record byte %u: a text pointer missing or not the client name",
                   !record.trackUrl ? 0u : !record.cacheUrl ? 16u : 24u);
        err = DAXERR_INVALID_ARG;
      }
      if (!err) err = m_impl->InjectedFailure(code);
      if (err) return err;
      PLAYER_LOG(DaxLogEx::LEVEL_DEBUG, "Devctl(%u) accepted", code);
      // Waits for an earlier transfer to finish without cancelling it; a stalled one holds this
      // call until another thread cancels.
      m_impl->JoinTransfer();
      // Runs on the caller's thread, so this control blocks for both exchanges.
      VelmoraError opened = m_impl->Open(reinterpret_cast<const char*>(record.trackUrl),
                                         reinterpret_cast<const char*>(record.cacheUrl));
      std::string injected;
      uint64_t value = 0;
      // The option overrides a successful open alone. The cache URL is already stored by then, so
      // PLAY would still find it.
      if (!opened && PlayerOption(DAXOPTION_PLAYER_OPEN_RESULT, &injected) && ParsePlayerNumber(injected, &value))
        opened = static_cast<VelmoraError>(value);
      PLAYER_LOG(DaxLogEx::LEVEL_DEBUG, "Devctl(19) opened %s: %e", reinterpret_cast<const char*>(record.trackUrl),
                 opened);
      // A player may also report its open as an error event (15).
      uint32_t open_event = DAXEVENT_OPENED;
      if (PlayerOption(DAXOPTION_PLAYER_OPEN_EVENT, &injected) && ParsePlayerNumber(injected, &value) &&
          value == DAXEVENT_ERROR)
        open_event = DAXEVENT_ERROR;
      // After a cancel nothing is posted, because Read already reports it from the flag. Any other
      // outcome reaches the reader as an event, and the control itself returns DAX_OK even if the
      // open failed.
      if (opened != DAXERR_CANCELLED) m_impl->Post(open_event, static_cast<uint32_t>(opened));
      return DAX_OK;
    }
    default:
      return DAXERR_NOT_IMPLEMENTED;
  }
  if (err) return err;
  if ((err = m_impl->InjectedFailure(code))) return err;
  PLAYER_LOG(DaxLogEx::LEVEL_DEBUG, "Devctl(%u) accepted", code);
  switch (code) {
    case DAXCTL_SET_LOCAL_OPTIONS: {
      // A new attempt starts: a cancel of the last one is spent.
      std::lock_guard<std::mutex> lock(m_impl->mutex);
      m_impl->cancelled = false;
      // Events of the last attempt must not be read as part of this one. The cache URL is kept.
      m_impl->events.clear();
      break;
    }
    case DAXCTL_CANCEL:
      m_impl->CancelAll();
      break;
    case DAXCTL_PLAY: {
      m_impl->JoinTransfer();
      std::string url;
      {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        url = m_impl->cacheUrl;
      }
      if (url.empty()) return DAXERR_NOT_AVAILABLE;
      // The thread captures its own copy of the URL, so a later open or close can change cacheUrl
      // while the transfer runs.
      m_impl->transfer = std::thread([this, url] { m_impl->Transfer(url); });
      break;
    }
    case DAXCTL_CLOSE: {
      {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        // Stops the transfer as CancelAll does but does not touch the open's tracker.
        m_impl->cancelled = true;
        if (m_impl->transferConnected) {
          try {
            m_impl->transferSocket.shutdown();
          } catch (const Poco::Exception&) {
          }
        }
        m_impl->changed.notify_all();
      }
      m_impl->JoinTransfer();
      std::lock_guard<std::mutex> lock(m_impl->mutex);
      // Reset only after the join: cleared earlier, the flag could be missed by the transfer
      // thread, which would then post an event into the emptied queue or stay in its stall.
      m_impl->cancelled = false;
      m_impl->events.clear();
      m_impl->cacheUrl.clear();
      break;
    }
    default:
      break;
  }
  return DAX_OK;
}

// Hands out one event in the order posted. A negative timeout waits without limit, and 0 returns
// at once with DAXERR_TIMEOUT if nothing is ready. The size must match DaxClientEvent exactly.
VelmoraError DaxClient::Read(void* event, uint32_t size, int32_t timeout_ms) {
  if (!m_impl) return DAXERR_NOT_AVAILABLE;
  if (!event || size != sizeof(DaxClientEvent)) return DAXERR_INVALID_ARG;
  std::unique_lock<std::mutex> lock(m_impl->mutex);
  auto ready = [this] { return m_impl->cancelled || !m_impl->events.empty(); };
  if (timeout_ms < 0) {
    m_impl->changed.wait(lock, ready);
  } else if (!m_impl->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
    return DAXERR_TIMEOUT;
  }
  // Tested before the queue, which may be empty when the cancel ended the wait; front() on an
  // empty deque is undefined.
  if (m_impl->cancelled) return DAXERR_CANCELLED;
  memcpy(event, &m_impl->events.front(), sizeof(DaxClientEvent));
  m_impl->events.pop_front();
  return DAX_OK;
}
