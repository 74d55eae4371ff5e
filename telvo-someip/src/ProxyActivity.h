// The common base of the activities: one service proxy, assigned by the
// creator once it found the service, and the client's callback object
// (never owned). The installed receive handlers refer to the activity: its
// destruction unsets them first and waits for one still running, so an
// owner may destroy it subscribed or not, from any thread but a handler's.
#pragma once

#include <memory>
#include <stdexcept>

#include "ITELVOSomeipServiceCB.h"
#include "zunder/qd_log.h"

// Trace lines of the activities: ids 0x800 and 0.
#define SOMEIP_ACTIVITY_LOG(level, ...) qd_log_print(__FILE__, __func__, __LINE__, level, 0x800, 0, __VA_ARGS__)

template <typename Proxy>
class ProxyActivity {
 public:
  explicit ProxyActivity(ITELVOSomeipServiceCB* callback) : m_pCallback(callback) {}
  // Releases the proxy, whose members wait for a receive handler that is
  // still running before they go. A derived activity has stopped its
  // handlers by then (StopReceiving): they call its own members.
  virtual ~ProxyActivity() { m_proxy.reset(); }
  virtual void unSubscribe() {}
  virtual void subscribe() {}

  std::shared_ptr<Proxy> m_proxy;
  ITELVOSomeipServiceCB* m_pCallback;

 protected:
  // For the derived activity's destructor: unsets the receive handlers of
  // `members` and releases the proxy. Unsetting waits for a handler of that
  // member running on another thread, and the next notification runs none,
  // so no handler reaches the activity while its members go. Not from
  // within a handler of these members.
  template <typename... Members>
  void StopReceiving(Members&... members) {
    (members.UnsetReceiveHandler(), ...);
    m_proxy.reset();
  }

  // The common receive handler: takes the new samples of `field` and hands
  // each record to `update`. A record missing a member the update requires
  // ("bad_optional_access") is logged with `field_name` and skipped; the
  // batch goes on, and nothing leaves the handler.
  template <typename Field, typename Update>
  void ForEachNewRecord(Field& field, const char* field_name, Update&& update) {
    if (!m_proxy) return;
    if (!field.Update()) return;
    for (const auto& sample : field.GetCachedSamples()) {
      for (const auto& record : *sample) {
        try {
          update(record);
        } catch (const std::runtime_error& error) {
          qd_log_print(__FILE__, "ForEachNewRecord", __LINE__, QD_LOG_LEVEL_ERROR, 0x800, 0,
                       "[SOMEIP]%s record without a required member dropped: %s\n", field_name, error.what());
        }
      }
    }
  }
};
