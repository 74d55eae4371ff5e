// Fuzz target of the two message paths of the factory reset that take
// outside input: the status messages of browser processes on
// "/tmp/fifo_io_bs" and the publications of the service registry. Any text
// must be read or refused without a crash and without an exception leaving
// the listener. In the fuzz flavour this is a libFuzzer program
// (scripts/fuzz.sh); otherwise the replay driver (tests/support/fuzz) mutates
// the seeds of its seed folder, as a test.

#include <cstddef>
#include <cstdlib>
#include <string>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "fuzz/fuzz_target.h"
#include "hox/service/browser/factoryreset_listener.h"
#include "hox/service/browser/service_registry_listener.h"
#include "include/base/cef_logging.h"

namespace {

// Counts the delegate calls, so that they are made on whatever was read.
class CountingDelegate : public hox::ServiceRegistryDelegate {
 public:
  void OnNewService(const hox::ServiceRegistry& service) override {
    calls += 1 + service.name.size() % 2;
  }
  void OnServiceListEnd() override { ++calls; }
  std::size_t calls = 0;
};

void FuzzOne(const std::string& text) {
  cef::logging::SetMinLogLevel(cef::logging::LOG_FATAL);
  std::string process_id;
  std::string status;
  const auto result = hox::FactoryResetListener::ParseProcessStatus(text, &process_id, &status);
  if (result != hox::FactoryResetListener::StatusMessage::kStatus &&
      (!process_id.empty() || !status.empty())) {
    std::abort();  // a refused message must not yield a status
  }

  Poco::JSON::Object::Ptr message;
  try {
    Poco::Dynamic::Var parsed = Poco::JSON::Parser().parse(text);
    if (parsed.type() == typeid(Poco::JSON::Object::Ptr))
      message = parsed.extract<Poco::JSON::Object::Ptr>();
  } catch (const Poco::Exception&) {
    return;  // the client library drops what does not parse
  }
  if (message.isNull()) return;
  static CountingDelegate delegate;
  // One listener for all inputs, as the service keeps one: its table grows
  // with what earlier inputs recorded.
  static hox::ServiceRegistryListener listener(&delegate);
  listener.OnHoxData(message);  // must not throw
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(FuzzOne)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  Corpus corpus;
  corpus.alphabet = "{}[],:\"\\ 0123456789.eE-+tfnul\xc3\xa9\xff";
  corpus.rounds = 20000;
  return corpus;
}
