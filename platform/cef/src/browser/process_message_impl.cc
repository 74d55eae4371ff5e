// CefProcessMessage: a name and an argument list. The engine runs no render
// process of its own, so messages are only built and copied here.
#include "include/cef_process_message.h"

namespace {

class ProcessMessageImpl : public CefProcessMessage {
 public:
  ProcessMessageImpl(const CefString& name, CefRefPtr<CefListValue> arguments)
      : name_(name), arguments_(arguments) {}

  bool IsValid() override { return true; }
  CefRefPtr<CefProcessMessage> Copy() override {
    return new ProcessMessageImpl(name_, arguments_->Copy());
  }
  CefString GetName() override { return name_; }
  CefRefPtr<CefListValue> GetArgumentList() override { return arguments_; }

 private:
  const CefString name_;
  const CefRefPtr<CefListValue> arguments_;

  IMPLEMENT_REFCOUNTING(ProcessMessageImpl);
};

}  // namespace

CefRefPtr<CefProcessMessage> CefProcessMessage::Create(const CefString& name) {
  return new ProcessMessageImpl(name, CefListValue::Create());
}
