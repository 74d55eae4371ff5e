// The answer a resource gives to one REST request.
#ifndef HOX_HOX_RESPONSE_H
#define HOX_HOX_RESPONSE_H

#include <hox/HoxErrorCode.h>
#include <hox/HoxPagingParam.h>
#include <hox/HoxQueryOption.h>

#include <Poco/JSON/Object.h>
#include <Poco/Net/NameValueCollection.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ZIB {

class HoxElement;

/// A resource's answer. Served by a server, the answer goes to the
/// connection the moment the resource sends it, so a handler may go on
/// working (publishing, calling other services) after its client has the
/// answer; publications made after the answer reach subscribers after it.
/// Without a writer (a response made by hand) the answer is only kept.
/// Every answer is a JSON object:
///   ok:      200 {"status":"ok"} or {"status":"ok","data":<element|object|list>}
///   created: 201 {"status":"ok","data":<element>} with "Location: <element URI>"
///   error:   4xx/5xx {"status":"err","code":<code>,"message":"<text>"[,"uri":"<element URI>"]}
/// Elements are written with their toJSON at level 0 and the request's query
/// option. The first answer counts; later ones are ignored (and logged).
class HoxResponse {
 public:
  /// An unanswered response whose elements are written with `option`.
  explicit HoxResponse(const HoxQueryOption& option = HoxQueryOption::NO_FILTER);
  ~HoxResponse();

  /// 200 without data.
  void sendOk();
  /// 200 with the element.
  void sendOk(const HoxElement* element);
  void sendOk(const HoxElement& element);
  /// 200 with the object as data.
  void sendOk(const Poco::JSON::Object& object);
  void sendOk(const Poco::JSON::Object::Ptr& object);
  /// 200 with the list of elements, in the given order. With paging, only
  /// that page is sent and "paging" ({"offset","limit","total"}) is added;
  /// with null paging the whole list.
  void sendOk(const std::vector<const HoxElement*>& elements, const HoxPagingParam* paging);
  /// The same for any container of pointers to elements (vector, list...).
  template <class Container>
  void sendOk(const Container& elements, const HoxPagingParam* paging) {
    std::vector<const HoxElement*> list;
    for (const auto& element : elements) list.push_back(element);
    sendOk(list, paging);
  }
  /// 201 with the element and its URI in the "Location" header.
  void sendCreated(const HoxElement* element);
  void sendCreated(const HoxElement& element);
  /// An answer with a body text made before (such as a resource's kept
  /// list answer); the text is shared, not copied.
  void sendPrepared(int status, std::shared_ptr<const std::string> body);
  /// An error answer: the code as HTTP status (500 when outside 400 to 599)
  /// and in the body, the text as "message", the element's URI as "uri".
  void sendErr(E_HOX_ERROR_CODE code, const std::string& text, const HoxElement* element = nullptr);

  /// Said before the answer by a handler that goes on working after it
  /// (calls other services, its own server among them): the answer then
  /// carries "Connection: close" and the connection ends after the
  /// handler. A client's next request could otherwise go to the kept-alive
  /// connection whose server thread is still in this handler, and wait for
  /// it (for ever, if the handler waits for that request).
  void closeConnectionAfterAnswer();
  /// Whether an answer was given.
  bool isSent() const;
  /// HTTP status of the answer (0 before one).
  int getStatus() const;
  /// Body text of the answer.
  const std::string& getBody() const;
  /// The same, shared (null before an answer).
  std::shared_ptr<const std::string> getSharedBody() const;
  /// Headers of the answer ("Location" for a created element).
  const Poco::Net::NameValueCollection& getHeaders() const;
  /// The query option elements are written with.
  const HoxQueryOption& getQueryOption() const;

  /// Writes an answer to its connection: status, body, headers.
  using Writer = std::function<void(int status, const std::string& body,
                                    const Poco::Net::NameValueCollection& headers)>;
  /// Set by the server before the resource runs; called once, with the
  /// first answer, on the resource's thread.
  void setWriter(Writer writer);
  /// Whether the answer has gone to the writer.
  bool isWritten() const;

 private:
  bool begin(int status);
  void finish(const Poco::JSON::Object& body);
  void finish(std::string body);

  HoxQueryOption _option;
  bool _sent;
  int _status;
  std::shared_ptr<const std::string> _body;
  Poco::Net::NameValueCollection _headers;
  Writer _writer;
  bool _written;
};

}  // namespace ZIB

#endif
