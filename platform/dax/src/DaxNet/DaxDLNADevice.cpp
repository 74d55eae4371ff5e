/*
 * Publishes one UPnP device with one service: Create checks both records, works out the paths,
 * writes the device description XML, registers them with the HTTP router, starts the service if
 * asked and announces the device by SSDP. What has been published hangs on one pointer,
 * m_published, which is null before Create and after Delete and which the getters read. Delete
 * takes the steps back, and both the destructor and a failed start use it.
 */
#include "DaxDLNADevice.h"

#include <string.h>

#include <new>
#include <string>

#include "DaxDLNAService.h"
#include "DaxHttpRouter.h"
#include "DaxLogEx.h"
#include "DaxSsdp.h"

namespace {

const DaxLogEx::Description kDlnaDeviceLogDescription = {"Velmora/engine/dlna", "DaxDLNADevice", 0};
const DaxLogEx::Logger s_dlnaDeviceLog(kDlnaDeviceLogDescription);

std::string XmlEscapedText(const DaxString& text) {
  std::string out;
  for (const char* p = text.c_str(); *p; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += *p;
    }
  }
  return out;
}

// An empty optional value leaves the element out, while an empty required one still writes an
// empty element. The name is not escaped, so it must be a valid element name.
void AppendDeviceElement(std::string* xml, const char* name, const DaxString& value, bool optional) {
  if (optional && value.empty()) return;
  *xml += "<";
  *xml += name;
  *xml += ">" + XmlEscapedText(value) + "</" + name + ">";
}

/// A path under the device root, with exactly one '/' in front.
std::string UnderRoot(const std::string& root, const DaxString& path) {
  const char* p = path.c_str();
  while (*p == '/') ++p;
  return root + "/" + p;
}

}  // namespace

// State kept from Create to Delete. dlna holds a reference that Delete releases; service is a
// plain pointer, so the service must still exist when Delete runs. root is both the key for
// RemoveDevice and the storage behind GetRootPath's pointer, which therefore ends with Delete.
struct DaxDLNADevice::Published {
  DaxDLNA* dlna = nullptr;
  DaxDLNAService* service = nullptr;
  std::string root;
  DaxSsdpAnnouncer ssdp;
};

DaxDLNADevice::DaxDLNADevice() : m_published(nullptr) {}

DaxDLNADevice::~DaxDLNADevice() { Delete(); }

DaxDLNA* DaxDLNADevice::GetDLNA() const { return m_published ? m_published->dlna : nullptr; }

const char* DaxDLNADevice::GetRootPath() const { return m_published ? m_published->root.c_str() : ""; }

VelmoraError DaxDLNADevice::Create(DaxDLNA* dlna, DaxDLNAService* service, bool start) {
  if (!dlna || !service) return DAXERR_INVALID_ARG;
  // The service's own Create must have run first. A second Create without a Delete is refused too,
  // as it would overwrite the pointer to the first Published.
  if (m_published || !DaxDLNAServiceAccess::IsCreated(service)) return DAXERR_NOT_AVAILABLE;
  const DaxDLNADeviceRecord* device = GetDeviceRecord();
  const DaxDLNAServiceRecord* record = service->GetServiceRecord();
  // A length of 5 means a UDN that is the "uuid:" prefix and nothing more.
  if (!device || !record || device->device_type.empty() || device->udn.cmpn("uuid:", 5) != 0 ||
      device->udn.length() == 5 || record->control_path.empty() || record->event_path.empty() ||
      record->description_path.empty() || record->service_type.empty() || record->service_id.empty())
    return DAXERR_INVALID_ARG;
  try {
    // Keeps letters, digits and hyphens so that the text can stand in a URL path: "uuid:12-{ab}"
    // becomes "12-ab".
    std::string uuid;
    for (const char* p = device->udn.c_str() + 5; *p; ++p)
      if ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '-') uuid += *p;
    std::string name = device->path_name.c_str();
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    while (!name.empty() && name.back() == '/') name.pop_back();
    // Slashes inside the name stay, so "/media/box/" becomes "media/box"; a name with a character
    // that would change how the URL is read gives way to "upnp".
    if (name.empty() || name.find_first_of("?#% ") != std::string::npos) name = "upnp";

    DaxHttpDeviceSite site;
    site.root = "/" + name + "/" + uuid;
    site.service = service;
    site.description_path = UnderRoot(site.root, record->description_path);
    site.control_path = UnderRoot(site.root, record->control_path);
    site.event_path = UnderRoot(site.root, record->event_path);
    std::string service_id = record->service_id.c_str();
    // Takes what follows the last colon: "urn:upnp-org:serviceId:Media" gives "Media". Without a
    // colon rfind returns npos, npos + 1 wraps to 0 and the whole id is used.
    std::string service_name = service_id.substr(service_id.rfind(':') + 1);
    if (service_name.empty()) service_name = "service";
    site.scpd_path = site.root + "/" + service_name + ".xml";
    site.scpd_xml = record->description.c_str();

    std::string& xml = site.description_xml;
    xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
          "<specVersion><major>1</major><minor>0</minor></specVersion><device>";
    AppendDeviceElement(&xml, "deviceType", device->device_type, false);
    AppendDeviceElement(&xml, "friendlyName", device->friendly_name, false);
    AppendDeviceElement(&xml, "manufacturer", device->manufacturer, false);
    AppendDeviceElement(&xml, "manufacturerURL", device->manufacturer_url, true);
    AppendDeviceElement(&xml, "modelDescription", device->model_description, true);
    AppendDeviceElement(&xml, "modelName", device->model_name, false);
    AppendDeviceElement(&xml, "modelNumber", device->model_number, true);
    AppendDeviceElement(&xml, "serialNumber", device->serial_number, true);
    AppendDeviceElement(&xml, "UDN", device->udn, false);
    xml += "<serviceList><service>";
    AppendDeviceElement(&xml, "serviceType", record->service_type, false);
    AppendDeviceElement(&xml, "serviceId", record->service_id, false);
    DaxString path;
    path.assign(site.scpd_path.c_str());
    AppendDeviceElement(&xml, "SCPDURL", path, false);
    path.assign(site.control_path.c_str());
    AppendDeviceElement(&xml, "controlURL", path, false);
    path.assign(site.event_path.c_str());
    AppendDeviceElement(&xml, "eventSubURL", path, false);
    xml += "</service></serviceList></device></root>\r\n";

    Published* published = new Published;
    published->dlna = dlna;
    published->service = service;
    published->root = site.root;
    VelmoraError err = DaxHttpRouter::Instance().AddDevice(site);
    if (err) {
      delete published;
      return err;
    }
    // From here on Delete can undo the work: the reference is taken and m_published set before
    // Start, so that a failed Start gives back the route and the reference in one call.
    dlna->AddRef();
    m_published = published;
    if (start && (err = service->Start())) {
      Delete();
      return err;
    }
    // Control points (and other units) find the device by SSDP. A server
    // on every address is announced on the default interface, with the
    // loopback address its URLs name.
    DaxString ip;
    uint16_t port = 0;
    // An address with a colon is IPv6 and is not announced; the device stays published all the
    // same.
    if (dlna->GetHTTPServerAddress(&ip, &port) == DAX_OK && !strchr(ip.c_str(), ':')) {
      DaxSsdpDevice announced;
      announced.uuid = device->udn.c_str();
      announced.device_type = device->device_type.c_str();
      announced.service_type = record->service_type.c_str();
      announced.interface_ip = ip.c_str();
      announced.location = "http://" + std::string(ip.empty() ? "127.0.0.1" : ip.c_str()) + ":" +
                           std::to_string(port) + site.description_path;
      published->ssdp.Start(announced);
    }
    DAXLOG(s_dlnaDeviceLog, DaxLogEx::LEVEL_INFO, "device %s published at %s", device->udn.c_str(),
           site.description_path.c_str());
    return DAX_OK;
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
}

VelmoraError DaxDLNADevice::Delete() {
  Published* published = m_published;
  if (!published) return DAX_OK;
  // Announcing ends first, so that control points are not pointed to paths that are about to go.
  published->ssdp.Stop();
  // No new request reaches the service once this returns, and none is
  // running: the service can go now.
  DaxHttpRouter::Instance().RemoveDevice(published->root);
  published->service->Stop();
  published->dlna->Release();
  m_published = nullptr;
  delete published;
  return DAX_OK;
}
