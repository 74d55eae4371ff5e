#ifndef DAX_DLNA_SERVICE_H
#define DAX_DLNA_SERVICE_H

#include "DaxCharArray.h"
#include "DaxHTTPHeaders.h"
#include "DaxString.h"
#include "IDaxPool.h"

/// What a service tells the engine about itself.
struct DaxDLNAServiceRecord {
  DaxString service_type;      ///< "urn:schemas-…:service:…:N"
  DaxString service_id;        ///< "urn:…:serviceId:…"
  DaxString control_path;      ///< control URL under the device root ("/ctl/X")
  DaxString event_path;        ///< event subscription URL under the device root ("/evt/X")
  DaxString description_path;  ///< the device description under the root ("/DeviceDesc.xml")
  /// Sends to a subscriber that may fail in a row before it is dropped.
  uint32_t max_failed_sends;
  /// Messages a subscriber's queue may hold; a subscriber that falls that
  /// far behind has lost events and is dropped.
  uint32_t max_queued_messages;
  DaxString description;  ///< the SCPD document, served at "<root>/<last part of service_id>.xml"
};

/// One SOAP action request as the control URL received it.
struct DaxDLNAAction {
  DaxString name;          ///< the action's name, as the body names it
  DaxString service_type;  ///< the namespace the body put it in
  IDaxPool* arguments;     ///< the arguments as text entries (index 0), borrowed for the call
};

/// Base of a UPnP service: SOAP control, GENA eventing (subscriptions,
/// property-set messages) and the service's hooks. The engine calls the
/// hooks on its HTTP request threads, several at once, and OnNotifySubscribers
/// on the service's eventing thread.
///
/// Eventing: SignalSubscribed marks an event as waiting; the eventing thread
/// then asks OnNotifySubscribers once for a message body and queues that
/// body to every subscriber (signals that come while it builds or sends fold
/// into the next call). A new subscription also causes one call, whose body
/// goes to every subscriber, the new one getting it as its first message
/// (SEQ 0). Each subscriber has its own queue and sender, so a silent one
/// delays no one; a send times out after 5 s.
class DAX_API DaxDLNAService {
 public:
  DaxDLNAService();
  /// Runs Delete.
  virtual ~DaxDLNAService();
  DaxDLNAService(const DaxDLNAService&) = delete;
  DaxDLNAService& operator=(const DaxDLNAService&) = delete;

  /// Makes the service's state (no threads yet): 0; 13 when already created; 12.
  VelmoraError Create();
  /// Stops eventing (SignalSubscribed answers 13 from now on). Always 0; a
  /// second call does nothing. A derived class calls it in its destructor,
  /// before its hooks are gone.
  VelmoraError Delete();
  /// Starts the eventing thread (DaxDLNADevice::Create does it): 0, 13, 12.
  virtual VelmoraError Start();
  /// Ends every subscription and joins the eventing thread and the senders
  /// (a send in progress ends within its time-out). Always 0.
  virtual VelmoraError Stop();
  /// A new subscription sid with the first callback URL: 0 accepts it, any
  /// other code refuses it with HTTP 500.
  virtual VelmoraError OnSubscribe(const char* sid, const char* callback);
  /// The response to the new subscription sid has been sent.
  virtual void OnSubscribeResponseComplete(const char* sid);
  /// The subscription sid ended (UNSUBSCRIBE, expiry, failed sends, Stop).
  virtual void OnUnsubscribe(const char* sid);
  /// A GET of another path under the device root: 16 (the default) passes
  /// it on to the resource handler.
  virtual VelmoraError OnFile(const char* path, DaxHTTPHeaders* headers, DaxCharArray* body);
  /// A POST to another path under the device root: 16 (the default)
  /// answers 404.
  virtual VelmoraError OnPost(const char* path, const char* request_body, uint32_t length,
                              DaxHTTPHeaders* headers, DaxCharArray* body);
  /// Answers a SOAP action: fills headers and body (DaxDLNA::FormatSoapBody
  /// or FormatUPnPErrorResponse). Every well-formed request reaches it,
  /// also for actions the SCPD does not list.
  virtual VelmoraError OnAction(DaxDLNAAction* action, DaxHTTPHeaders* headers, DaxCharArray* body) = 0;
  /// Writes the event message body (a GENA property set) into body.
  virtual VelmoraError OnNotifySubscribers(DaxCharArray* body) = 0;
  /// The service's record; read by DaxDLNADevice::Create, stays the service's.
  virtual const DaxDLNAServiceRecord* GetServiceRecord() = 0;

  /// Tells the eventing that something is waiting (signal 2: an event for
  /// the subscribers; other values are ignored). Never blocks on a
  /// subscriber. 0; 13 before Create.
  VelmoraError SignalSubscribed(uint32_t signal);

  /// The eventing state (internal to the engine).
  struct Eventing;
  /// For the engine's tests: while held, the eventing thread asks for no
  /// message, so signals pile up and fold into one.
  void HoldEventingForTest(bool hold);

 private:
  friend struct DaxDLNAServiceAccess;
  Eventing* m_eventing;
};

#endif  // DAX_DLNA_SERVICE_H
