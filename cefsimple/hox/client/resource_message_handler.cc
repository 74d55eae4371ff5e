/*
 * Turns successive complete URI lists into appeared and disappeared calls. OnHoxData extracts the
 * array, OnResourceData compares it with the set kept from the previous list, and each difference
 * goes to whatever GetResourceListener returns at that moment.
 */
#include "hox/client/resource_message_handler.h"

#include <Poco/Dynamic/Var.h>

namespace hox {

ResourceMessageHandler::ResourceMessageHandler() = default;

ResourceMessageHandler::~ResourceMessageHandler() = default;

void ResourceMessageHandler::OnHoxData(
    Poco::SharedPtr<Poco::JSON::Object> message) {
  if (message.isNull())
    return;
  Poco::JSON::Array::Ptr list = message->getArray("data");
  if (!list.isNull())
    OnResourceData(list);
}

void ResourceMessageHandler::OnResourceData(Poco::JSON::Array::Ptr list) {
  if (list.isNull())
    return;
  // Copied because element_list_ is overwritten before the comparison. Going from {a, b} to {b, c}
  // reports c as new, then a as deleted; an empty array reports every known URI as deleted.
  const std::set<std::string> old_list = element_list_;
  std::set<std::string> new_list;
  for (std::size_t i = 0; i < list->size(); ++i) {
    Poco::JSON::Object::Ptr item =
        list->get(static_cast<unsigned int>(i))
            .extract<Poco::JSON::Object::Ptr>();
    // Items without "uri" are skipped, and the set folds duplicates into one report.
    if (item->has("uri"))
      new_list.insert(item->get("uri").convert<std::string>());
  }
  element_list_ = new_list;

  // Listeners may read GetElementList() from these calls and see the new list.
  for (const std::string& uri : new_list) {
    if (old_list.count(uri) == 0)
      OnNewElement(uri);
  }
  for (const std::string& uri : old_list) {
    if (new_list.count(uri) == 0)
      OnElementDeleted(uri);
  }
}

void ResourceMessageHandler::OnNewElement(const std::string& uri) {
  if (HoxResourceListener* listener = GetResourceListener())
    listener->OnNewElement(uri);
}

void ResourceMessageHandler::OnElementDeleted(const std::string& uri) {
  if (HoxResourceListener* listener = GetResourceListener())
    listener->OnElementDeleted(uri);
}

HoxResourceListener* ResourceMessageHandler::GetResourceListener() {
  return nullptr;
}

}  // namespace hox
