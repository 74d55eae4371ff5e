/*
 * Reduces one element's JSON to a single listener call carrying its URI and both lists as sets.
 * The lists are gathered completely before the listener is called, so a conversion error in either
 * one means no call at all rather than a partial one.
 */
#include "hox/client/browser/matchlist/matchlist_element_message_handler.h"

#include <set>
#include <string>

#include <Poco/JSON/Array.h>

#include "hox/client/browser/matchlist/matchlist_client.h"
#include "hox/client/hox_log.h"

namespace hox {

MatchlistElementMessageHandler::MatchlistElementMessageHandler()
    : listener_(nullptr) {}

MatchlistElementMessageHandler::~MatchlistElementMessageHandler() {
  LOG(INFO) << "MatchlistElementMessageHandler"
            << "::" << "~MatchlistElementMessageHandler" << " "
            << static_cast<const void*>(this);
}

void MatchlistElementMessageHandler::OnElementData(
    Poco::SharedPtr<Poco::JSON::Object> data) {
  LOG(INFO) << "MatchlistElementMessageHandler" << "::" << "OnElementData";
  if (data.isNull() || !data->has("uri"))
    return;
  const std::string uri = data->get("uri").convert<std::string>();

  // A member that is not an array gives a null pointer, whose use throws the
  // JSON library's null-pointer error.
  std::set<std::string> match_texts;
  // The set drops duplicates and sorts: ["b","a","b"] arrives as {"a","b"}.
  if (data->has(MatchlistClient::kKeyMatchTexts)) {
    Poco::JSON::Array::Ptr texts =
        data->getArray(MatchlistClient::kKeyMatchTexts);
    for (std::size_t i = 0; i < texts->size(); ++i)
      match_texts.insert(texts->get(static_cast<unsigned int>(i))
                             .convert<std::string>());
  }
  std::set<int> text_ids;
  if (data->has(MatchlistClient::kKeyTextIdsHmi)) {
    Poco::JSON::Array::Ptr ids =
        data->getArray(MatchlistClient::kKeyTextIdsHmi);
    for (std::size_t i = 0; i < ids->size(); ++i)
      text_ids.insert(ids->get(static_cast<unsigned int>(i)).convert<int>());
  }
  // An absent list and an empty array both arrive as an empty set, so the listener cannot tell
  // them apart.
  if (listener_)
    listener_->OnMatchlistChange(uri, match_texts, text_ids);
}

}  // namespace hox
