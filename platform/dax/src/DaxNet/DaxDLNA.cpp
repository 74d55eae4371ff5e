#include "DaxDLNA.h"

#include <Poco/Exception.h>
#include <Poco/UUIDGenerator.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "DaxClassAttributes.h"
#include "DaxDLNADevice.h"
#include "DaxHttpHost.h"
#include "DaxLogEx.h"
#include "DaxModuleInfo.h"
#include "DaxSoapReader.h"

#define DAX_DLNA_EXPORT extern "C" __attribute__((visibility("default")))

const char DaxDLNA::class_id[] = "DaxDLNA";
const char DaxDLNA::iid[] = "DaxDLNA";

namespace {

const DaxLogEx::Description kDlnaLogDescription = {"Velmora/engine/dlna", "DaxDLNA", 0};
const DaxLogEx::Logger s_dlnaLog(kDlnaLogDescription);

/// Request threads and queue a settings text may ask for.
constexpr uint32_t kDlnaMaxThreads = 512;
constexpr uint32_t kDlnaMaxQueue = 1024;
constexpr uint32_t kDlnaMaxWaiting = 4096;
constexpr uint32_t kDlnaMaxIdleMs = 600000;
constexpr uint32_t kDlnaMaxKeepAliveMs = 60000;

/// A DLNA instance: a share of the HTTP server of its address.
class DaxDLNAInstance : public DaxDLNA {
 public:
  explicit DaxDLNAInstance(std::shared_ptr<DaxHttpHost> host) : m_host(std::move(host)) {}

  int32_t AddRef() override { return ++m_references; }
  int32_t Release() override {
    int32_t left = --m_references;
    if (left == 0) delete this;
    return left;
  }
  VelmoraError QueryInterface(void** out, const char* id) override {
    if (!out) return DAXERR_INVALID_ARG;
    // Compares addresses, not text: the caller must pass the iid array itself, and an equal string
    // stored elsewhere gets DAXERR_NOT_MINE.
    if (id != DaxDLNA::iid && id != IDaxUnknown::iid) return DAXERR_NOT_MINE;
    *out = static_cast<DaxDLNA*>(this);
    AddRef();
    return DAX_OK;
  }
  VelmoraError GetHTTPServerAddress(DaxString* ip, uint16_t* port) override {
    if (!ip || !port) return DAXERR_INVALID_ARG;
    *port = m_host->Port();
    return ip->assign(m_host->Ip().c_str());
  }

 private:
  std::atomic<int32_t> m_references{0};
  std::shared_ptr<DaxHttpHost> m_host;
};

/// Reads "http://ip:port[/]" into its parts: a missing ip reads as empty
/// (the loopback address), a missing port as 0 (a free one); false for
/// anything else (user info, a path, a port over 65535).
bool ReadBaseUrl(const std::string& base, std::string* ip, uint16_t* port) {
  if (base.compare(0, 7, "http://") != 0) return false;
  std::string rest = base.substr(7);
  // Takes off one trailing slash at most: "host:8080/" goes on as "host:8080", while a second
  // slash is left for the next test to refuse.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find_first_of("/?#@") != std::string::npos) return false;
  std::string port_text;
  // Brackets hold an IPv6 address, whose own colons must not be taken for the port separator:
  // "[::1]:8080" gives ip "::1" and port text "8080".
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    *ip = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    port_text = rest.empty() ? "" : rest.substr(1);
  } else {
    // Without a colon, substr(0, npos) takes the whole rest as the ip. An IPv6 address without
    // brackets splits at its first colon and fails the digit test below: "::1" leaves ":1" as port
    // text.
    size_t colon = rest.find(':');
    *ip = rest.substr(0, colon);
    port_text = colon == std::string::npos ? "" : rest.substr(colon + 1);
  }
  uint32_t value = 0;
  // Five digits at most keep the sum within 99999, so the uint32_t cannot overflow before the
  // range test. An empty text skips the loop and leaves 0.
  if (port_text.size() > 5) return false;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// Treats an unreadable value and 0 alike as unset, so a settings text cannot ask for zero threads,
// and cuts larger values down to most: threads=1000 gives 512, threads=0 gives the fallback. The
// fallback itself is returned unclamped.
uint32_t ReadDlnaSetting(const DaxString& url, const char* key, uint32_t fallback, uint32_t most) {
  uint32_t value = 0;
  if (url.get_url_parameter_uint(key, &value) || value == 0) return fallback;
  return value > most ? most : value;
}

// header and fragment go in as they are, so callers pass finished, escaped XML. A null header
// writes three empty strings, which leaves out the Header element altogether.
VelmoraError AppendSoapEnvelope(DaxCharArray* body, const char* header, const char* fragment) {
  return body->write("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                     "<s:Envelope xmlns:s=\"" DAX_SOAP_ENVELOPE_NS
                     "\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">%s%s%s<s:Body>%s</s:Body>"
                     "</s:Envelope>\r\n",
                     header ? "<s:Header>" : "", header ? header : "", header ? "</s:Header>" : "", fragment);
}

// Starts from an empty header set so that nothing the caller left there survives. The first
// failing step skips the rest and gives the result.
VelmoraError SetSoapHeaders(DaxHTTPHeaders* headers, const char* status, uint32_t length) {
  headers->RemoveAll();
  VelmoraError err = headers->SetStatusLine(status);
  if (!err) err = headers->Add("CONTENT-TYPE", "text/xml; charset=\"utf-8\"");
  if (!err) err = headers->AddFormat("CONTENT-LENGTH", "%u", length);
  if (!err) err = headers->Add("EXT", "");
  if (!err) err = headers->SetServer();
  if (!err) err = headers->SetDate();
  return err;
}

}  // namespace

// Builds in a local URL and swaps it into out only on success, so a failure leaves the caller's
// string unchanged. The unnamed parameters have no effect.
VelmoraError DaxDLNA::CreateSettingsUrl(DaxString* out, uint32_t, const char*, const char* base_url, const char*,
                                        const char*, uint32_t, const char* settings, const char* name) {
  if (!out || !base_url) return DAXERR_INVALID_ARG;
  DaxString url;
  VelmoraError err = url.format("dlna://%s", name && *name ? name : "dlna");
  if (!err) err = url.set_url_parameter("base", base_url);
  if (!err && settings && *settings) {
    // The settings text is a parameter list of its own; its parameters
    // join the URL's one by one.
    DaxString text;
    err = text.format("x://?%s", settings);
    // Only these five names are carried over, the same ones DaxCreateDLNA reads; another name in
    // the settings text is dropped without an error.
    for (const char* key : {"threads", "queue", "waiting", "idle_ms", "keepalive_ms"}) {
      DaxString value;
      if (!err && text.get_url_parameter(key, &value) == DAX_OK) err = url.set_url_parameter(key, value.c_str());
    }
  }
  if (!err) out->swap(url);
  return err;
}

VelmoraError DaxDLNA::GetDeviceRootURL(DaxDLNADevice* device, DaxString* root) {
  if (!device || !root) return DAXERR_INVALID_ARG;
  if (!*device->GetRootPath()) return DAXERR_NOT_AVAILABLE;
  return root->assign(device->GetRootPath());
}

VelmoraError DaxDLNA::FormatSoapBody(DaxHTTPHeaders* headers, DaxCharArray* body, const char* fragment,
                                     const char* extra) {
  if (!headers || !body || !fragment) return DAXERR_INVALID_ARG;
  body->clear();
  VelmoraError err = AppendSoapEnvelope(body, extra && *extra ? extra : nullptr, fragment);
  if (!err) err = SetSoapHeaders(headers, "HTTP/1.1 200 OK", body->length());
  return err;
}

VelmoraError DaxDLNA::FormatUPnPErrorResponse(const char* code, const char* description, VelmoraError,
                                              DaxHTTPHeaders* headers, DaxCharArray* body) {
  if (!code || !description || !headers || !body) return DAXERR_INVALID_ARG;
  // code and description are plain text, unlike the fragment of FormatSoapBody, so a character
  // such as an ampersand must be escaped before it goes into the fault.
  DaxString escaped_code, escaped_description;
  VelmoraError err = escaped_code.assign(code);
  if (!err) err = escaped_code.xml_escape();
  if (!err) err = escaped_description.assign(description);
  if (!err) err = escaped_description.xml_escape();
  DaxCharArray fault(512);
  if (!err)
    err = fault.write("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>%s</errorCode>"
                      "<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault>",
                      escaped_code.c_str(), escaped_description.c_str());
  if (err) return err;
  // The fault is complete in its own buffer by now, so an earlier failure returns with the
  // caller's body untouched.
  body->clear();
  err = AppendSoapEnvelope(body, nullptr, fault.data());
  if (!err) err = SetSoapHeaders(headers, "HTTP/1.1 500 Internal Server Error", body->length());
  return err;
}

// Writes the bare UUID; a caller that needs the "uuid:" prefix adds it, as the SUBSCRIBE handler
// does.
VelmoraError upnp_generate_random_uuid(DaxString* out) {
  if (!out) return DAXERR_INVALID_ARG;
  try {
    return out->assign(Poco::UUIDGenerator::defaultGenerator().createRandom().toString().c_str());
  } catch (const std::exception&) {
    return DAXERR_OUT_OF_MEMORY;
  }
}

namespace {

const DaxModuleInfoEntry kDlnaModuleInfo[] = {
    {"Name", "DaxDLNA"},
    {"Version", "1.0.0"},
    {nullptr, nullptr},
};

}  // namespace

DAX_DLNA_EXPORT const DaxModuleInfoEntry* DaxModuleInfo() { return kDlnaModuleInfo; }

/// CreateInstance's factory of class "DaxDLNA": the URL is a settings URL.
DAX_DLNA_EXPORT VelmoraError DaxCreateDLNA(void** out, DaxClassAttributes& attributes) {
  if (!out || !attributes.url) return DAXERR_INVALID_ARG;
  DaxString url;
  if (url.assign(attributes.url)) return DAXERR_OUT_OF_MEMORY;
  // A second copy, because url_protocol cuts the string down to its scheme in place, while url is
  // still needed for its parameters.
  DaxString protocol;
  if (protocol.assign(attributes.url) || protocol.url_protocol()) return DAXERR_OUT_OF_MEMORY;
  if (protocol.cmp("dlna") != 0) return DAXERR_NOT_MINE;
  DaxString base;
  if (url.get_url_parameter("base", &base)) {
    DAXLOG(s_dlnaLog, DaxLogEx::LEVEL_ERROR, "CreateInstance(%s): no base URL: %e", attributes.url, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  std::string ip;
  uint16_t port = 0;
  if (!ReadBaseUrl(base.c_str(), &ip, &port)) {
    DAXLOG(s_dlnaLog, DaxLogEx::LEVEL_ERROR, "CreateInstance(%s): base URL is not http://address:port: %e",
           attributes.url, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  DaxHttpHost::Limits limits;
  limits.threads = static_cast<int>(ReadDlnaSetting(url, "threads", limits.threads, kDlnaMaxThreads));
  limits.queue = static_cast<int>(ReadDlnaSetting(url, "queue", limits.queue, kDlnaMaxQueue));
  limits.waiting = static_cast<int>(ReadDlnaSetting(url, "waiting", limits.waiting, kDlnaMaxWaiting));
  limits.idle_ms = static_cast<int>(ReadDlnaSetting(url, "idle_ms", limits.idle_ms, kDlnaMaxIdleMs));
  limits.keepalive_ms =
      static_cast<int>(ReadDlnaSetting(url, "keepalive_ms", limits.keepalive_ms, kDlnaMaxKeepAliveMs));
  std::shared_ptr<DaxHttpHost> host;
  VelmoraError err = DaxHttpHost::Acquire(ip, port, limits, &host);
  if (err) return err;
  DaxDLNAInstance* instance = new (std::nothrow) DaxDLNAInstance(host);
  if (!instance) return DAXERR_OUT_OF_MEMORY;
  // The count starts at 0, so one reference is held during QueryInterface. On success the caller's
  // reference remains after the Release; on failure that Release takes the count from 1 to 0 and
  // deletes the instance, and with it its share of the host.
  instance->AddRef();
  err = instance->QueryInterface(out, attributes.iid);
  instance->Release();
  return err;
}

#undef DAX_DLNA_EXPORT
