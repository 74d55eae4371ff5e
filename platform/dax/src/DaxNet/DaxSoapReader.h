#ifndef DAX_SOAP_READER_H
#define DAX_SOAP_READER_H

#include "DaxString.h"
#include "IDaxPool.h"

/// The SOAP 1.1 envelope namespace.
#define DAX_SOAP_ENVELOPE_NS "http://schemas.xmlsoap.org/soap/envelope/"

/// What the control URL of a service was asked: service type, action and
/// the action's arguments.
struct DaxSoapRequest {
  DaxString service_type;  ///< namespace of the action element
  DaxString action;        ///< local name of the action element
};

/// Reads a SOAP 1.1 action request: the body (length bytes, parsed by
/// DaxXmlDocument with its limits) must be an Envelope in the SOAP 1.1
/// namespace with a Body whose first child element is the action; the
/// SOAPACTION header (quoted or not, "service-type#action") must name the
/// same service type and action. Each child element of the action becomes a
/// text entry of arguments under its local name (index 0), entities and
/// character references decoded; an argument with child elements is
/// refused. Returns the UPnP error code to answer: 0 when read, 401 when
/// header and body disagree or the header is missing, 402 for anything
/// unreadable, 501 when memory runs out. On failure the arguments may hold
/// some entries.
int DaxSoapReadRequest(const char* body, uint32_t length, const char* soap_action_header,
                       DaxSoapRequest* request, IDaxPool* arguments);

/// Splits a SOAPACTION header value into service type and action: false
/// when it has no '#' or an empty part. Surrounding blanks and one pair of
/// double quotes are removed first.
bool DaxSoapSplitActionHeader(const char* header, DaxString* service_type, DaxString* action);

#endif  // DAX_SOAP_READER_H
