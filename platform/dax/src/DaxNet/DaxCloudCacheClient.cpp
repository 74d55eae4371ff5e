// The engine's client of a track cache server: its description, control
// URL and the Reset and PausePrefetching actions over SOAP.

#include "DaxCloudCacheClient.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <string.h>

#include <mutex>
#include <new>
#include <string>

#include "DaxCloudCommon.h"
#include "DaxCloudUrls.h"
#include "DaxHTTPConnectionTracker.h"
#include "DaxLogEx.h"
#include "DaxXmlDocument.h"
#include "IDaxCallbackRegistry.h"

namespace {

const DaxLogEx::Description kCacheClientLogDescription = {"Velmora/engine/DaxCloudCacheClient", "DaxCloudCacheClient",
                                                          0};
const DaxLogEx::Logger s_cacheClientLog(kCacheClientLogDescription);

const uint32_t kCacheClientTimeoutMs = 10000;

// Searches depth first for the first cache service that has both a serviceType and a controlURL.
// ConnectToCache relies on this and uses both children without a null test. The type is matched in
// its middle, so any version number after the last colon is accepted.
const DaxXmlElement* FindCacheService(const DaxXmlElement* e) {
  for (; e; e = e->NextSibling()) {
    const DaxXmlElement* type = e->FindChild("serviceType");
    if (!strcmp(e->LocalName(), "service") && type && strstr(type->Text(), ":service:CloudCacheService:") &&
        e->FindChild("controlURL"))
      return e;
    if (const DaxXmlElement* inside = FindCacheService(e->FirstChild())) return inside;
  }
  return nullptr;
}

// The IDs go between XML tags, where a bare "<" or "&" would break the envelope.
void AppendClientXmlEscaped(std::string* out, const char* text) {
  DaxString escaped;
  if (escaped.assign(text) == DAX_OK && escaped.xml_escape() == DAX_OK) out->append(escaped.c_str());
}

// A tracker for one exchange with the server, its waits bounded.
DaxHTTPConnectionTracker* NewCacheClientTracker() {
  // The caller owns the tracker and must call Delete on it. A null return is reported by both
  // callers as out of memory.
  DaxHTTPConnectionTracker* tracker = nullptr;
  if (DaxHTTPConnectionTracker::Create(&tracker)) return nullptr;
  tracker->SetConnectTimeout(kCacheClientTimeoutMs);
  tracker->SetReceiveTimeout(kCacheClientTimeoutMs);
  tracker->SetSendTimeout(kCacheClientTimeoutMs);
  return tracker;
}

}  // namespace

// Allocated by Create. An empty controlUrl means that no connect has succeeded yet, and CallAction
// refuses to send in that state.
struct DaxCloudCacheClient::Impl {
  std::string url;          // the "cloudcache://" URL
  std::string controlUrl;   // found by ConnectToCache
  std::string serviceType;  // of the cache service
  // Mutable so that the const LastControlCall can lock it.
  mutable std::mutex mutex;  // guards lastControl
  std::string lastControl;
};

DaxCloudClient::DaxCloudClient() : m_registry(nullptr) {}

DaxCloudClient::~DaxCloudClient() {
  if (m_registry) m_registry->Release();
}

// The name is copied first, so if that fails the old registry stays in place with its reference.
VelmoraError DaxCloudClient::SetCallbackRegistry(IDaxCallbackRegistry* registry, const DaxString& name) {
  if (!registry) return DAXERR_INVALID_ARG;
  VelmoraError err = m_registryName.assign(name);
  if (err) return err;
  // The new reference is taken before the old one is dropped. If the same registry is set again,
  // the reverse order could release its last reference.
  registry->AddRef();
  if (m_registry) m_registry->Release();
  m_registry = registry;
  return DAX_OK;
}

// Null when memory runs out. The new object has no Impl, so Create must come before
// ConnectToCache.
DaxCloudCacheClient* DaxCloudCacheClient::New() { return new (std::nothrow) DaxCloudCacheClient; }

DaxCloudCacheClient::DaxCloudCacheClient() : m_impl(nullptr) {}

DaxCloudCacheClient::~DaxCloudCacheClient() { delete m_impl; }

// Stores the URL without touching the network; a malformed one shows up in ConnectToCache. A
// repeated call keeps the Impl and replaces the URL. The bool is ignored.
VelmoraError DaxCloudCacheClient::Create(const char* url, bool) {
  if (!url || !*url) return DAXERR_INVALID_ARG;
  if (!m_impl) m_impl = new (std::nothrow) Impl;
  if (!m_impl) return DAXERR_OUT_OF_MEMORY;
  try {
    m_impl->url = url;
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

// Reads the server's description with one GET and stores the control URL and service type that
// CallAction needs, so it must succeed before Reset or PausePrefetching. Failures of the exchange,
// the parse or the search all come back as DAXERR_NOT_CONNECTED.
VelmoraError DaxCloudCacheClient::ConnectToCache() {
  if (!m_impl) return DAXERR_NOT_CONNECTED;
  std::string description;
  DaxSocketAddress address;
  DaxString host, path;
  VelmoraError read = DaxReadCacheUrl(m_impl->url.c_str(), &description, &address, &host, &path);
  if (read) return read;
  DaxHTTPConnectionTracker* tracker = NewCacheClientTracker();
  if (!tracker) return DAXERR_OUT_OF_MEMORY;
  DaxHTTPConnection* connection = nullptr;
  DaxHTTPHeaders headers;
  DaxStreamArray body;
  DaxString line;
  line.format("GET %s HTTP/1.1", path.c_str());
  headers.SetStatusLine(line.c_str());
  headers.Add("HOST", host.c_str());
  VelmoraError err = tracker->RequestStart(&connection, address, 0);
  if (!err) {
    err = connection->Request(&headers, nullptr, &body, 0);
    connection->Release();
  }
  // The status and the body are held in local objects, so the tracker can go before they are
  // examined, and no later return has to delete it.
  tracker->Delete();
  if (err || headers.GetStatusCode() != 200) {
    DAXLOG(s_cacheClientLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ConnectToCache() %s unreadable: %e, status %d",
           static_cast<void*>(this), m_impl->url.c_str(), err, headers.GetStatusCode());
    return DAXERR_NOT_CONNECTED;
  }
  DaxXmlDocument doc;
  // The full length is parsed here, since no zero byte was appended to this body.
  if (doc.Parse(body.data(), body.length())) return DAXERR_NOT_CONNECTED;
  const DaxXmlElement* service = FindCacheService(doc.Root());
  if (!service) return DAXERR_NOT_CONNECTED;
  try {
    m_impl->serviceType = service->FindChild("serviceType")->Text();
    // A relative control URL is resolved against the description's address; an absolute one is
    // taken as it is.
    m_impl->controlUrl = Poco::URI(Poco::URI(description), service->FindChild("controlURL")->Text()).toString();
  } catch (const Poco::Exception&) {
    return DAXERR_NOT_CONNECTED;
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

// Sends one SOAP action on a connection of its own. The action name and arguments are put into the
// envelope unchanged, so the caller must pass well-formed XML with its texts already escaped.
// Success means status 200; the response body is received but not examined.
VelmoraError DaxCloudCacheClient::CallAction(const char* action, const char* arguments) {
  if (!m_impl || m_impl->controlUrl.empty()) return DAXERR_NOT_CONNECTED;
  DaxSocketAddress address;
  DaxString host, path;
  VelmoraError err = DaxHTTPConnectionTracker::DecodeURL(m_impl->controlUrl.c_str(), &address, &host, &path);
  if (err) return DAXERR_NOT_CONNECTED;
  // For PausePrefetching the body element becomes u:PausePrefetching, bound to the service type as
  // its namespace, with the Pause element inside.
  std::string envelope = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                         std::string(action) + " xmlns:u=\"" + m_impl->serviceType + "\">" + arguments + "</u:" +
                         action + "></s:Body></s:Envelope>";
  DaxHTTPHeaders headers;
  DaxString line;
  line.format("POST %s HTTP/1.1", path.c_str());
  headers.SetStatusLine(line.c_str());
  headers.Add("HOST", host.c_str());
  // Counts the bytes of the envelope, exactly what is written to the request below.
  headers.AddFormat("CONTENT-LENGTH", "%u", static_cast<unsigned>(envelope.size()));
  headers.Add("CONTENT-TYPE", "text/xml; charset=\"utf-8\"");
  // The header repeats the service type and action in quotes, matching the element in the body.
  headers.AddFormat("SOAPACTION", "\"%s#%s\"", m_impl->serviceType.c_str(), action);
  DaxStreamArray request, response;
  request.Write(envelope.data(), static_cast<uint32_t>(envelope.size()));
  DaxHTTPConnectionTracker* tracker = NewCacheClientTracker();
  if (!tracker) return DAXERR_OUT_OF_MEMORY;
  DaxHTTPConnection* connection = nullptr;
  err = tracker->RequestStart(&connection, address, 0);
  if (!err) {
    err = connection->Request(&headers, &request, &response, 0);
    connection->Release();
  }
  tracker->Delete();
  if (!err && headers.GetStatusCode() != 200) err = DAXERR_INVALID_REQUEST;
  DAXLOG(s_cacheClientLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->%s() -> %e", static_cast<void*>(this), action, err);
  return err;
}

// Mode 1 asks for "incomplete"; any other value, 0 included, asks for "all". Both IDs are escaped,
// since CallAction does not do it.
VelmoraError DaxCloudCacheClient::Reset(const DaxString& service_id, const DaxString& user_id, uint32_t mode) {
  std::string arguments = "<ServiceID>";
  AppendClientXmlEscaped(&arguments, service_id.c_str());
  arguments += "</ServiceID><UserID>";
  AppendClientXmlEscaped(&arguments, user_id.c_str());
  arguments += std::string("</UserID><Mode>") + (mode == 1 ? "incomplete" : "all") + "</Mode>";
  return CallAction("Reset", arguments.c_str());
}

// Any nonzero value is sent as 1.
VelmoraError DaxCloudCacheClient::PausePrefetching(uint32_t pause) {
  return CallAction("PausePrefetching", pause ? "<Pause>1</Pause>" : "<Pause>0</Pause>");
}

// Sends nothing to the server. It records the call as text for LastControlCall, so Control2(3, 7)
// is kept as "Control2(3, 7)" and replaces the call before it. Without an Impl it succeeds and
// records nothing.
VelmoraError DaxCloudCacheClient::Control2(uint64_t first, uint64_t second) {
  if (!m_impl) return DAX_OK;
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  m_impl->lastControl = "Control2(" + std::to_string(first) + ", " + std::to_string(second) + ")";
  return DAX_OK;
}

// Shares the single record with Control2, so the later of the two calls is the one kept.
VelmoraError DaxCloudCacheClient::Control3(uint64_t first, uint64_t second, uint64_t third) {
  if (!m_impl) return DAX_OK;
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  m_impl->lastControl = "Control3(" + std::to_string(first) + ", " + std::to_string(second) + ", " +
                        std::to_string(third) + ")";
  return DAX_OK;
}

// Copies the text out under the lock, so a control on another thread cannot change it midway.
// Before Create, or before the first control, the text is empty.
VelmoraError DaxCloudCacheClient::LastControlCall(DaxString* out) const {
  if (!out) return DAXERR_INVALID_ARG;
  if (!m_impl) return out->assign("");
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return out->assign(m_impl->lastControl.c_str());
}
