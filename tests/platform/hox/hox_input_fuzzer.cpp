// Fuzz target of what peers send the service-interface libraries: request
// URIs with their query options, request bodies, and WebSocket message
// texts with the callback adapter's dispatch. Any bytes must give a value or
// one of the documented exceptions, never a crash. A libFuzzer program in
// the fuzz flavour; otherwise the replay driver (tests/support/fuzz) mutates
// the seeds of its seed folder.
#include <hox/HoxException.h>
#include <hox/HoxQueryOption.h>
#include <hox/HoxRequest.h>
#include <hox/HoxResponse.h>
#include <hoxc/WsClientMessage.h>
#include <hoxc/WsClientMessageCallback.h>
#include <hoxc/WsSubscribeClient.h>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_target.h"

namespace {

struct Sink {
  void handle(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage& message) { (void)message.getText().size(); }
};

void CheckOne(const std::string& input) {
  // As a request: the first line is the URI, the rest the body.
  const std::size_t newline = input.find('\n');
  const std::string uri = input.substr(0, newline);
  const std::string body = newline == std::string::npos ? std::string() : input.substr(newline + 1);
  try {
    ZIB::HoxRequest request("POST", uri, body);
    const ZIB::HoxQueryOption& option = request.getQueryOption();
    option.includeField("name");
    option.match("name", body);
    option.textSearch(body);
    std::string value;
    option.getParam("name", value);
    Poco::JSON::Array array;
    array.add(body);
    array.add(7);
    if (option.getPaging() != nullptr) ZIB::HoxQueryOption::findOffset(array, option.getPaging()->offset);
    for (const auto& page : option.getNestedPaging()) ZIB::HoxQueryOption::findOffset(array, page.second.offset);
    // What the server reads it writes back as JSON that reads again.
    Poco::JSON::Object::Ptr object = request.getBodyAsJSON();
    ZIB::HoxResponse response;
    response.sendOk(*object);
    Poco::JSON::Parser parser;
    if (parser.parse(response.getBody()).extract<Poco::JSON::Object::Ptr>().isNull()) {
      std::fprintf(stderr, "answer does not read back: %s\n", response.getBody().c_str());
      std::abort();
    }
  } catch (const ZIB::HoxBadRequestException&) {
    // The documented answer to a malformed request (400).
  }

  // As a WebSocket message: parsing never throws; the dispatch throws only
  // the JSON library's exceptions, which the library catches.
  static ZIB::WsSubscribeClient client(ZIB::HoxClientConnectOption(1));
  Sink sink;
  ZIB::WsClientMessageCallback<Sink> callback(&sink, &Sink::handle, &Sink::handle, &Sink::handle);
  const ZIB::WsClientMessage message(input);
  try {
    callback.onMessage(client, message);
  } catch (const Poco::Exception&) {
  }
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(CheckOne)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  Corpus corpus;
  corpus.alphabet = "{}[],:\"\\ 0123456789.eE-+tfnul?&=%#/$\xc3\xa9\xff\x80\n";
  corpus.rounds = 30000;
  return corpus;
}
