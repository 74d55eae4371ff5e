/*
 * Carries browser instances from creation to removal. A create request is turned into an element,
 * checked against available memory, given a surface and an input target, then stored, answered and
 * published under the exclusive lock; reads hold the same lock shared. Page state takes another
 * path: the pipe reader's callback passes each message through doFifoDataPublish to getFifoData,
 * which updates the named element under the exclusive lock. Since that callback uses this object,
 * the reader is started last in the constructor and dropped first in the destructor.
 */
#include "hox/service/browser/instances/instance_resource.h"

#include <cstdint>
#include <exception>

#include <Poco/Exception.h>

#include <hox/HoxErrorCode.h>

#include "hox/client/browser/engine/engine_client.h"
#include "hox/client/factoryreset/reset/reset_client.h"
#include "hox/service/browser/instances/meminfo_reader.h"
#include "hox/service/service_port.h"
#include "include/cef_values.h"

namespace hox {

const std::string InstanceResource::RESOURCE_NAME = "instances";

InstanceResource::InstanceResource(ZIB::HoxObject* parent)
    : ElementResource<InstanceElement>(RESOURCE_NAME, parent) {
  LOG(INFO) << "InstanceResource";
  MarkReady();
  fifo_reader_.reset(new fifo::FifoReadHandler());
  // A pipe that cannot be set up is not fatal: the resource still creates and serves instances,
  // but their page state no longer follows the browser processes.
  if (fifo_reader_->Init(fifo::FifoReadHandler::kDefaultFifoPathForInstances) != 0) {
    LOG(ERROR) << "InstanceResource: no page state from browser processes; "
               << fifo::FifoReadHandler::kDefaultFifoPathForInstances << " is not usable";
    return;
  }
  // Set before Start, so that the first message already finds its callback. The captured pointer
  // obliges the reader to be gone before this object is.
  fifo_reader_->on_data_changed_ = [this](const std::string& key, const std::string& message) {
    doFifoDataPublish(key, message);
  };
  fifo_reader_->Start();
}

// The reader is dropped while the lock is free, because its callback takes that lock for each
// message it applies; only then does ClearElements lock and delete.
InstanceResource::~InstanceResource() {
  LOG(INFO) << "~InstanceResource";
  // No page state may arrive for instances that are going away.
  fifo_reader_.reset();
  ClearElements();
}

void InstanceResource::onCreateElement(ZIB::HoxRequest& request, ZIB::HoxResponse& response) {
  LOG(INFO) << "onCreateElement";
  Poco::JSON::Object::Ptr body = request.getBodyAsJSON();
  std::unique_ptr<InstanceElement> element(new InstanceElement(this));
  // Read before anything is made remotely: a refused body throws while there is nothing to undo,
  // and the surface created below takes its size from the element's viewport, 1560 by 700 unless
  // changed.
  element->fromJSON(body.get());

  std::uint64_t available_kilobytes = 0;
  // Only a figure that was read and is too low refuses the creation. When meminfo is unreadable or
  // has no usable value, the first operand is false and the instance is created.
  if (MemInfoReader::ReadAvailableKilobytes(MemInfoReader::kMemInfoPath, &available_kilobytes) &&
      !MemInfoReader::IsEnoughForInstance(available_kilobytes)) {
    LOG(ERROR) << "available memory limit is reached";
    response.sendErr(ZIB::HOX_ERROR_SERVICE_UNAVAILABLE, "Not enough resources", element.get());
    return;
  }

  {
    // Held across the calls to the other services, so that no reader sees
    // an instance without its surface and input target.
    ZIB::Util::ScopedWriteLock lock(lock_);
    const std::string surface = element->CreateRenderingSurface();
    // An empty URI means nothing was created; a false setter means the reference could not be
    // made. Either way the element is never stored, and the unique_ptr destroys it on return,
    // after the error answer has used it.
    if (surface.empty() ||
        !element->SetRederingSurface(surface, InstanceElement::Remote::kOwned)) {
      LOG(ERROR) << "==Didn't get a rendering surface uri==";
      response.sendErr(ZIB::HOX_ERROR_GONE, "Failed to create renderingSurface element",
                       element.get());
      return;
    }
    const std::string input_target = element->CreateInputTarget();
    if (input_target.empty() ||
        !element->SetInputTarget(input_target, InstanceElement::Remote::kOwned)) {
      LOG(ERROR) << "==Didn't get a input target uri==";
      response.sendErr(ZIB::HOX_ERROR_GONE, "Failed to create inputTarget element",
                       element.get());
      return;  // the element's destruction deletes the surface made above
    }

    // From here the resource's collection is responsible for the element, so no early return may
    // follow that counts on the unique_ptr to clean up.
    InstanceElement* stored = element.release();
    Store(stored);
    // The calls to this service's own elements follow the answer.
    if (!engine_uri_.empty()) response.closeConnectionAfterAnswer();
    response.sendCreated(stored);
    publishList();
    KeepListCurrent();
  }
  // The instance is stored, answered and published: the round trips to
  // this service's own engine and reset elements hold up no reader.
  LeaveFactoryDefault();
}

// Works in two steps: it reads the engine element to learn the URI of its reset entry, then posts
// false to that entry's factory-default property. Call it without the resource's lock, as both are
// blocking round trips.
void InstanceResource::LeaveFactoryDefault() {
  if (engine_uri_.empty()) return;  // factory reset not enabled
  // The creation has been answered: what fails here is only logged.
  try {
    EngineClient engine_client(ServicePort::FromEnvironment(kBrowserServicePort));
    Poco::JSON::Object::Ptr engine = engine_client.SendHttpRequestAndGetDataJson(engine_uri_);
    if (engine.isNull()) {
      LOG(ERROR) << "onCreateElement engine uri: " << engine_uri_;
      return;
    }
    // An engine without a reset entry is a normal case and ends quietly, unlike an entry without a
    // URI, which is logged below.
    if (!engine->has(EngineClient::kReset)) return;
    Poco::JSON::Object::Ptr reset = engine->getObject(EngineClient::kReset);
    // getObject yields null when the value is not a JSON object, so that case and a missing "uri"
    // both end as an empty string and share one error path.
    const std::string reset_uri =
        (reset.isNull() || !reset->has("uri")) ? std::string() : reset->getValue<std::string>("uri");
    if (reset_uri.empty()) {
      LOG(ERROR) << "onCreateElement reset uri: " << reset_uri;
      return;
    }
    LOG(INFO) << "PostProperty: " << reset_uri << " " << ResetClient::kIsFactoryDefault
              << " false";
    ResetClient reset_client(ServicePort::FromEnvironment(kBrowserServicePort));
    const bool posted = reset_client.PostProperty(reset_uri, ResetClient::kIsFactoryDefault, false);
    // The creation's answer went out before this post: the line tells when
    // the browser has left its factory default.
    LOG(INFO) << "left factory default: " << reset_uri << (posted ? "" : " failed");
  } catch (const Poco::Exception& e) {
    LOG(ERROR) << "onCreateElement reset entry: " << e.displayText();
  }
}

void InstanceResource::onReadElement(const std::string& id, ZIB::HoxRequest& request,
                                     ZIB::HoxResponse& response) {
  LOG(INFO) << "onReadElement" << " id: " << id;
  ZIB::Util::ScopedReadLock lock(lock_);
  // An unknown id leaves by exception, which also releases the lock. The shared lock stays held
  // until the answer is sent, so the element can be neither changed nor deleted while it is being
  // serialised.
  InstanceElement* element = FindOrThrow(id);
  const ZIB::HoxQueryOption& option = request.getQueryOption();
  if (option.getFields().empty()) {
    response.sendOk(element);
    return;
  }
  Poco::JSON::Object object;
  element->toJSON(object, option, 1);
  response.sendOk(object);
}

void InstanceResource::publishElement(const ZIB::HoxElement* element) {
  LOG(INFO) << "publishElement";
  ElementResource<InstanceElement>::publishElement(element);
}

void InstanceResource::ClearElements() {
  LOG(INFO) << "ClearElements";
  ZIB::Util::ScopedWriteLock lock(lock_);
  // Deleting an element also deletes its owned remote objects through synchronous calls, so the
  // lock may be held for several round trips.
  DeleteAll();
  publishList();
}

bool InstanceResource::getFifoData(const std::string& message) {
  LOG(INFO) << "getFifoData" << " : " << message;
  try {
    CefRefPtr<CefDictionaryValue> data = PipeMessageData(message);
    if (!data) return false;
    std::string id;
    // Without an "id" the string stays empty and is looked up like any other id.
    if (data->HasKey("id")) {
      id = data->GetString("id").ToString();
      LOG(INFO) << "id: " << id;
    }
    // Exclusive: the update changes attribute values that request threads
    // read while they hold the lock shared. The publication is only queued.
    ZIB::Util::ScopedWriteLock lock(lock_);
    // A report may name an instance that is not stored, for example one already deleted. It is
    // then ignored, yet the result is true, because that tells only whether the message was well
    // formed.
    InstanceElement* element = Find(id);
    if (element != nullptr) element->updatePropViaIPC(message);
    return true;
  } catch (const std::exception& e) {
    // The reader thread must go on with the next message.
    LOG(ERROR) << "getFifoData dropped a message: " << e.what();
    return false;
  }
}

void InstanceResource::doFifoDataPublish(const std::string& key, const std::string& message) {
  (void)key;
  getFifoData(message);
}

const InstanceResource::Sorter& InstanceResource::sorter() const {
  using E = InstanceElement;
  using Less = Sorter::Less;
// Pairs a sort key with a strict less-than on one getter. Numbers compare by value, but texts
// compare character by character, so "10" sorts before "9".
#define HOX_INSTANCE_ORDER(key, getter) \
  { key, Less([](const E& a, const E& b) { return a.getter() < b.getter(); }) }
  // Built once, on the first call, and shared by all later ones; the comparators capture nothing,
  // so they depend on no particular resource.
  static const Sorter kSorter = MakeElementSorter<E>({
      HOX_INSTANCE_ORDER("audioinfo_", audio_info_uri),
      HOX_INSTANCE_ORDER("browserState_", browser_state),
      HOX_INSTANCE_ORDER("engine_", engine_uri),
      HOX_INSTANCE_ORDER("inputTarget_", input_target_uri),
      HOX_INSTANCE_ORDER("service_uri_", service_uri),
      HOX_INSTANCE_ORDER("instance_state_", instance_state),
      HOX_INSTANCE_ORDER("page_content_height_", page_content_height),
      HOX_INSTANCE_ORDER("page_content_width_", page_content_width),
      HOX_INSTANCE_ORDER("page_title_", page_title),
      HOX_INSTANCE_ORDER("scroll_position_x_", scroll_position_x),
      HOX_INSTANCE_ORDER("scroll_position_y_", scroll_position_y),
      HOX_INSTANCE_ORDER("url_", url),
      HOX_INSTANCE_ORDER("renderingSurface_", rendering_surface_uri),
      HOX_INSTANCE_ORDER("viewportHeight", viewport_height),
      HOX_INSTANCE_ORDER("viewportWidth", viewport_width),
  });
#undef HOX_INSTANCE_ORDER
  return kSorter;
}

}  // namespace hox
