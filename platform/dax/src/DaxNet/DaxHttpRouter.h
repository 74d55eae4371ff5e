#ifndef DAX_HTTP_ROUTER_H
#define DAX_HTTP_ROUTER_H

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "DaxCharArray.h"
#include "DaxHTTPHeaders.h"
#include "DaxHTTPServer.h"

class DaxDLNAService;

/// What a published device serves under its root path.
struct DaxHttpDeviceSite {
  std::string root;              ///< "/CloudCacheServer/<uuid>"
  std::string description_path;  ///< full paths under root
  std::string scpd_path;
  std::string control_path;
  std::string event_path;
  std::string description_xml;
  std::string scpd_xml;
  DaxDLNAService* service = nullptr;
};

/// The paths every HTTP server of the process answers: published devices
/// and resource handlers, each under its own root. Entries count the
/// requests they are serving, so that removing one waits for them; a
/// removed resource handler's streams end at their next read. Leaked on
/// purpose: server threads may look at it until the process ends.
class DaxHttpRouter {
 public:
  static DaxHttpRouter& Instance();

  /// 0, 13 when the root is taken, 12.
  VelmoraError AddDevice(const DaxHttpDeviceSite& site);
  /// Returns once no request is using the device; nothing when unknown.
  void RemoveDevice(const std::string& root);
  /// See DaxHTTPServer::AppendHTTPClientHandler.
  VelmoraError AddHandler(const std::string& root, void* context, DaxHTTPClientCallback callback, uint32_t mode);
  /// See DaxHTTPServer::RemoveHTTPClientHandler.
  VelmoraError RemoveHandler(const std::string& root);

  /// Answers one request that reached the server at origin ("http://ip:port").
  void Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
              const std::string& origin);

  /// Sends headers (first line and fields as set) and body as the response.
  static void Send(const DaxHTTPHeaders& headers, const DaxCharArray& body, Poco::Net::HTTPServerResponse& response);

 private:
  struct Site;
  struct Handler;
  template <class Entry>
  struct Use;

  void HandleDevice(Site& site, const std::string& path, Poco::Net::HTTPServerRequest& request,
                    Poco::Net::HTTPServerResponse& response, bool* pass_on);
  void HandleControl(Site& site, Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
  void HandleResource(Handler& handler, Poco::Net::HTTPServerRequest& request,
                      Poco::Net::HTTPServerResponse& response, const std::string& origin);
  template <class Entry>
  void Release(Entry& entry);

  std::mutex m_mutex;                 // guards the two tables and the entries' counts
  std::condition_variable m_idle;     // an entry's count went down
  std::map<std::string, std::shared_ptr<Site>> m_sites;
  std::map<std::string, std::shared_ptr<Handler>> m_handlers;
};

/// The service's side of the event URL (DaxDLNAService.cpp).
struct DaxDLNAServiceAccess {
  /// Answers SUBSCRIBE and UNSUBSCRIBE at the service's event URL.
  static void HandleEventRequest(DaxDLNAService* service, Poco::Net::HTTPServerRequest& request,
                                 Poco::Net::HTTPServerResponse& response);
  /// Whether DaxDLNAService::Create has run.
  static bool IsCreated(DaxDLNAService* service);
};

#endif  // DAX_HTTP_ROUTER_H
