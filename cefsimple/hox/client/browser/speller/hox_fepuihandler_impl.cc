#include "hox/client/browser/speller/hox_fepuihandler_impl.h"

#include "include/base/cef_bind.h"
#include "include/base/cef_logging.h"
#include "include/wrapper/cef_closure_task.h"

namespace hox {

namespace {

// The browser service's port; the speller client applies its override.
const unsigned short kBrowserServicePort = 49585;

std::string AttributeText(CefRefPtr<CefDictionaryValue> attributes, const char* key) {
  if (!attributes || attributes->GetType(key) != VTYPE_STRING) return std::string();
  return attributes->GetString(key).ToString();
}

}  // namespace

const int HoxFEPUIHandler::kAnswerDelayMs;

HoxFEPUIHandler::HoxFEPUIHandler(const std::string& instanceUri)
    : SpellerClientManager(kBrowserServicePort), instance_uri_(instanceUri) {
  LOG(INFO) << "HoxFEPUIHandler";
}

HoxFEPUIHandler::~HoxFEPUIHandler() {
  // The update wait calls OnRequestFinished of this class: it must end
  // while this part of the object lives.
  Shutdown();
}

std::string HoxFEPUIHandler::SpellerType(cef_fep_ui_type_t type, const std::string& element_type) {
  switch (type) {
    case FEP_UI_TYPE_TEXT: {
      const std::string speller_type = element_type == "pin" ? "pin" : "text";
      LOG(INFO) << " speller type: " << speller_type;
      return speller_type;
    }
    case FEP_UI_TYPE_SEARCH: return "search";
    case FEP_UI_TYPE_TEL: return "tel";
    case FEP_UI_TYPE_URL: return "url";
    case FEP_UI_TYPE_EMAIL: return "email";
    case FEP_UI_TYPE_PASSWORD: return "password";
    case FEP_UI_TYPE_DATE:
    case FEP_UI_TYPE_MONTH:
    case FEP_UI_TYPE_WEEK: return "date";
    case FEP_UI_TYPE_TIME:
    case FEP_UI_TYPE_DATE_TIME:
    case FEP_UI_TYPE_DATE_TIME_LOCAL: return "time";
    case FEP_UI_TYPE_NUMBER: return "number";
    default: return "text";
  }
}

bool HoxFEPUIHandler::OnOpenFEPUI(CefRefPtr<CefBrowser> /*browser*/, cef_fep_ui_type_t type,
                                  const CefString& value,
                                  CefRefPtr<CefDictionaryValue> attributes,
                                  CefRefPtr<CefFEPUICallback> callback) {
  LOG(INFO) << "OnOpenFEPUI";
  // A request still open is over: the keyboard moves to the new field, and
  // its speller must not linger at the service.
  if (!GetActiveSpeller().empty()) DeleteActiveSpeller();

  SpellerConfig request;
  request.enabledCharacters = AttributeText(attributes, "accept-charset");
  request.instance = instance_uri_;
  request.placeholder = AttributeText(attributes, "placeholder");
  request.title = AttributeText(attributes, "title");
  request.type = SpellerType(type, type == FEP_UI_TYPE_TEXT ? AttributeText(attributes, "type")
                                                             : std::string());
  request.useEnabledCharacters = !request.enabledCharacters.empty();
  request.useMatchlist = false;
  request.value = value.ToString();
  // A confirmation without typing gives the field its own text back.
  SetFieldValue(request.value);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The previous callback, if any, goes unanswered.
    callback_ = callback;
  }
  const std::string uri = CreateSpeller(request);
  if (uri.empty()) return false;
  if (SubscribeToSpeller(uri)) return true;
  // Not followed, the request could never end: remove it now.
  AbandonRequest(uri);
  return false;
}

bool HoxFEPUIHandler::OnOpenSelectionFEPUI(CefRefPtr<CefBrowser> /*browser*/,
                                           const std::vector<CefSelectionFEPUIItem>& /*items*/,
                                           bool /*multiple*/, bool /*is_list_box*/,
                                           CefRefPtr<CefSelectionFEPUICallback> /*callback*/) {
  LOG(INFO) << "OnOpenSelectionFEPUI";
  return false;
}

void HoxFEPUIHandler::OnCloseFEPUI(CefRefPtr<CefBrowser> /*browser*/) {
  LOG(INFO) << "OnCloseFEPUI";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = nullptr;
  }
  AbortCurrentSpeller();
}

void HoxFEPUIHandler::WaitSpellerUpdateAndProcessThread() {
  SpellerClientManager::WaitSpellerUpdateAndProcessThread();
}

const char* HoxFEPUIHandler::WaitLogName() const { return "HoxFEPUIHandler"; }

void HoxFEPUIHandler::OnRequestFinished(bool positive, const std::string& value, bool secret) {
  if (!callback_) return;
  if (!positive) {
    LOG(INFO) << "post task CefFEPUICallback::Continue " << "not update";
  } else if (secret) {
    LOG(INFO) << "post task CefFEPUICallback::Continue <" << value.size()
              << " characters, hidden>";
  } else {
    LOG(INFO) << "post task CefFEPUICallback::Continue " << value;
  }
  // The task holds its own reference to the callback.
  CefPostDelayedTask(TID_UI,
                     base::Bind(&CefFEPUICallback::Continue, callback_, positive,
                                CefString(positive ? value : std::string())),
                     kAnswerDelayMs);
}

}  // namespace hox
