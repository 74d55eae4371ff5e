/*
 * Turns the body and SOAPACTION header of a UPnP control request into an action name and a set of
 * arguments. The body is parsed into a temporary XML tree, checked from the envelope inwards, and
 * then compared with the split header. Strings are copied out because the tree dies when the call
 * returns.
 */
#include "DaxSoapReader.h"

#include <string.h>

#include "DaxXmlDocument.h"

namespace {

constexpr int kSoapReaderInvalidAction = 401;
constexpr int kSoapReaderInvalidArgs = 402;
constexpr int kSoapReaderActionFailed = 501;

}  // namespace

// Narrows a begin/end pair over the caller's text without changing it: "urn:x:service:Y:2#Browse",
// quoted or not, gives urn:x:service:Y:2 and Browse.
bool DaxSoapSplitActionHeader(const char* header, DaxString* service_type, DaxString* action) {
  if (!header || !service_type || !action) return false;
  const char* begin = header;
  const char* end = header + strlen(header);
  while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
  while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
  // At least two characters are required, so that a lone quote is not taken as both the opening
  // and the closing one.
  if (end - begin >= 2 && *begin == '"' && end[-1] == '"') {
    ++begin;
    --end;
  }
  // The first '#' splits; a later one stays in the action.
  const char* hash = static_cast<const char*>(memchr(begin, '#', end - begin));
  if (!hash || hash == begin || hash + 1 == end) return false;
  if (service_type->assign("") || service_type->append(begin, hash - begin)) return false;
  if (action->assign("") || action->append(hash + 1, end - hash - 1)) return false;
  return true;
}

int DaxSoapReadRequest(const char* body, uint32_t length, const char* soap_action_header,
                       DaxSoapRequest* request, IDaxPool* arguments) {
  if (!request || !arguments) return kSoapReaderActionFailed;
  DaxXmlDocument document;
  VelmoraError err = document.Parse(body, length);
  if (err == DAXERR_OUT_OF_MEMORY) return kSoapReaderActionFailed;
  if (err) return kSoapReaderInvalidArgs;
  // Not null here: a successful Parse has a root element.
  const DaxXmlElement* envelope = document.Root();
  if (strcmp(envelope->LocalName(), "Envelope") != 0 || strcmp(envelope->NamespaceUri(), DAX_SOAP_ENVELOPE_NS) != 0)
    return kSoapReaderInvalidArgs;
  // Takes the first child named Body in whatever namespace, so the namespace is checked
  // separately.
  const DaxXmlElement* soap_body = envelope->FindChild("Body");
  if (!soap_body || strcmp(soap_body->NamespaceUri(), DAX_SOAP_ENVELOPE_NS) != 0) return kSoapReaderInvalidArgs;
  const DaxXmlElement* action = soap_body->FirstChild();
  if (!action || !*action->NamespaceUri()) return kSoapReaderInvalidArgs;

  DaxString header_service, header_action;
  if (!DaxSoapSplitActionHeader(soap_action_header, &header_service, &header_action)) return kSoapReaderInvalidAction;
  if (header_service.cmp(action->NamespaceUri()) != 0 || header_action.cmp(action->LocalName()) != 0)
    return kSoapReaderInvalidAction;

  for (const DaxXmlElement* arg = action->FirstChild(); arg; arg = arg->NextSibling()) {
    if (arg->FirstChild()) return kSoapReaderInvalidArgs;
    if (arguments->AddString(arg->LocalName(), 0, arg->Text())) return kSoapReaderActionFailed;
  }
  // The request is filled last, so a refused body or header leaves it untouched.
  if (request->service_type.assign(action->NamespaceUri()) || request->action.assign(action->LocalName()))
    return kSoapReaderActionFailed;
  return 0;
}
