// Fuzz target of the subscription message path: any text a service may send
// must either fail to parse or pass every family's handlers, with nothing
// but the JSON library's exceptions (which the client catches and logs)
// leaving them. A libFuzzer program in the fuzz flavour; otherwise the
// replay driver (tests/support/fuzz) mutates the seeds of its seed folder.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "hox/client/audioinfo/audio_info_element_message_handler.h"
#include "hox/client/browser/engine/engine_element_message_handler.h"
#include "hox/client/browser/engine/engine_resource_message_handler.h"
#include "hox/client/browser/instance/instance_element_message_handler.h"
#include "hox/client/browser/matchlist/matchlist_element_message_handler.h"
#include "hox/client/browser/speller/speller_element_message_handler.h"
#include "hox/client/displaymanagement/rendering_surfaces/rendering_surface_element_message_handler.h"
#include "hox/client/factoryreset/reset/reset_element_message_handler.h"
#include "hox/client/factoryresetcontroller/resettable/resettable_element_message_handler.h"
#include "hox/client/hox_client.h"
#include "hox/client/hox_message_handler_impl.h"
#include "include/base/cef_logging.h"
#include "recording_listeners.h"

namespace {

using namespace hox_test;

// One router per family, each with its element handler and listener, and a
// resource handler.
struct Routers {
  template <class Handler, class Listener>
  void Add(Listener* listener) {
    auto* handler = new Handler();
    handler->listener_ = listener;
    auto* resources = new hox::EngineResourceMessageHandler();
    resources->listener_ = &resource_listener;
    std::unique_ptr<hox::HoxMessageHandlerImpl> router(new hox::HoxMessageHandlerImpl());
    router->SetElementMessageHandler(handler);
    router->SetResourceMessageHandler(resources);
    routers.push_back(std::move(router));
  }

  Routers() {
    Add<hox::AudioInfoElementMessageHandler>(&audio);
    Add<hox::EngineElementMessageHandler>(&engine);
    Add<hox::InstanceElementMessageHandler>(&instance);
    Add<hox::MatchlistElementMessageHandler>(&matchlist);
    Add<hox::SpellerElementMessageHandler>(&speller);
    Add<hox::RenderingSurfaceElementMessageHandler>(&surface);
    Add<hox::ResettableElementMessageHandler>(&resettable);
    Add<hox::ResetElementMessageHandler>(&reset);
  }

  RecordingResourceListenerOf<hox::EngineResourceListener> resource_listener;
  RecordingAudioInfoListener audio;
  RecordingEngineListener engine;
  RecordingInstanceListener instance;
  RecordingMatchlistListener matchlist;
  RecordingSpellerListener speller;
  RecordingRenderingSurfaceListener surface;
  RecordingResettableListener resettable;
  RecordingResetListener reset;
  std::vector<std::unique_ptr<hox::HoxMessageHandlerImpl>> routers;
};

void CheckOne(const std::string& input) {
  static Routers* routers = [] {
    // The handlers' error lines would drown the run.
    cef::logging::SetMinLogLevel(cef::logging::LOG_FATAL);
    return new Routers();
  }();
  Poco::JSON::Object::Ptr message;
  try {
    message = hox::HoxClient::ExtractPocoObjFromHoxString(input);
  } catch (const std::exception&) {
    return;  // the client logs "Data Error" and drops it
  }
  if (message.isNull()) {
    std::fprintf(stderr, "parse gave a null object for: %s\n", input.c_str());
    std::abort();
  }
  for (const auto& router : routers->routers) {
    try {
      router->OnHoxData(message);
    } catch (const std::exception&) {
      // Caught and logged by the client's data callback.
    }
  }
  for (CallLog* log : {&routers->resource_listener.log, &routers->audio.log,
                       &routers->engine.log, &routers->instance.log,
                       &routers->matchlist.log, &routers->speller.log,
                       &routers->surface.log, &routers->resettable.log,
                       &routers->reset.log})
    log->Clear();
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(CheckOne)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  Corpus corpus;
  corpus.alphabet = "{}[],:\"\\ 0123456789.eE-+tfnul\xc3\xa9\xff\x80";
  corpus.rounds = 20000;
  return corpus;
}
