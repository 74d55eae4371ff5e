/*
 * Receives three powertrain events and passes one value on, the gear from the display values;
 * notifications and status end in the trace log. Each event has its own chain: subscribe()
 * installs a handler, the handler runs the matching event callback, and that feeds each new record
 * to the matching update method. The update methods keep no state between records, so each record
 * is judged alone.
 */
#include "powertrainProxyActivity.h"

namespace powertrain = drn::services::powertrain;

// The handlers go first: they call this activity's members, which die before
// the base class releases the proxy.
PowertrainProxyActivity::~PowertrainProxyActivity() {
  if (m_proxy) StopReceiving(m_proxy->notifications, m_proxy->displayValues, m_proxy->status);
}

void PowertrainProxyActivity::subscribe() {
  // Nothing is remembered when the proxy is missing, so the caller has to subscribe again once it
  // exists.
  if (!m_proxy) return;
  // A cache of one sample per event: if several gears arrive before the handler reads, only the
  // newest is seen.
  m_proxy->notifications.Subscribe(ara::com::EventCacheUpdatePolicy::kNewestN, 1);
  m_proxy->displayValues.Subscribe(ara::com::EventCacheUpdatePolicy::kNewestN, 1);
  m_proxy->status.Subscribe(ara::com::EventCacheUpdatePolicy::kNewestN, 1);
  m_proxy->notifications.SetReceiveHandler([this] { notificationsEventCallback(); });
  m_proxy->displayValues.SetReceiveHandler([this] { displayValuesEventCallback(); });
  m_proxy->status.SetReceiveHandler([this] { statusEventCallback(); });
}

void PowertrainProxyActivity::unSubscribe() {
  SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP][powertrain]unSubscribe");
  if (!m_proxy) return;
  // Ends the subscriptions only; the destructor deals with the receive handlers.
  m_proxy->notifications.Unsubscribe();
  m_proxy->displayValues.Unsubscribe();
  m_proxy->status.Unsubscribe();
}

void PowertrainProxyActivity::notificationsEventCallback() {
  if (!m_proxy) return;
  ForEachNewRecord(m_proxy->notifications, "notifications",
                   [this](const powertrain::DT_notifications_struct& r) { updateNotificationsMessage(r); });
}

void PowertrainProxyActivity::displayValuesEventCallback() {
  if (!m_proxy) return;
  ForEachNewRecord(m_proxy->displayValues, "displayValues",
                   [this](const powertrain::DT_displayValues_struct& r) { updateDisplayValueMessage(r); });
}

void PowertrainProxyActivity::statusEventCallback() {
  if (!m_proxy) return;
  ForEachNewRecord(m_proxy->status, "status", [this](const powertrain::DT_status_struct& r) { updateStatusMessage(r); });
}

void PowertrainProxyActivity::updateNotificationsMessage(const powertrain::DT_notifications_struct& notification) {
  // A notification is traced only when it is complete; a type without a value, or the reverse, is
  // dropped silently.
  if (!notification.type.has_value() || !notification.value.has_value()) return;
  SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP][Powertrain]type:%d value:%d\n",
                      static_cast<int>(notification.type.value()), static_cast<int>(notification.value.value()));
}

void PowertrainProxyActivity::updateDisplayValueMessage(const powertrain::DT_displayValues_struct& display) {
  // Absent fields take defaults here: id, gear and recuperation become 0, and shiftlock and active
  // become false. A missing shiftlock therefore does not hold back the gear, while a missing
  // active does.
  const std::uint32_t id = display.id.value_or(0u);
  const std::uint8_t shiftlock = display.shiftlock.value_or(false) ? 1 : 0;
  const std::uint8_t active = display.active.value_or(false) ? 1 : 0;
  const std::uint32_t gear = display.gearShiftPosition.value_or(0u);
  const std::uint32_t recuperation = display.recuperationLevel.value_or(0u);
  SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL,
                      "[SOMEIP][Powertrain] id:%d shiftlock:%d, active:%d gear:%d(p:1|R:2|N:3|D:4|S:5) recuperation:%d\n",
                      static_cast<int>(id), shiftlock, active, static_cast<int>(gear), static_cast<int>(recuperation));
  // Both operands are 0 or 1, so the comparison holds only for active 1 and shiftlock 0; 1 > 1 and
  // 0 > 0 both fail. An active record without a gear forwards 0, which lies outside the 1 to 5 of
  // the trace legend.
  if (active > shiftlock && m_pCallback != nullptr) m_pCallback->callbackGear(gear);
}

void PowertrainProxyActivity::updateStatusMessage(const powertrain::DT_status_struct& status) {
  // Each field is optional and traced on its own, so a partial status still shows what it carries.
  if (status.elementId.has_value()) {
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP][Powertrain]elementId:%d \n", static_cast<int>(status.elementId.value()));
  }
  if (status.isKickDown.has_value()) {
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP][Powertrain] isKickDown:%d\n", status.isKickDown.value() ? 1 : 0);
  }
  if (status.gearShiftPositionTarget.has_value()) {
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP][Powertrain] gearShiftPositionTarget:%d\n",
                        static_cast<int>(status.gearShiftPositionTarget.value()));
  }
  if (status.powertrainAndPropulsionState.has_value()) {
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP][Powertrain] propulsionState:%d\n",
                        static_cast<int>(status.powertrainAndPropulsionState.value()));
  }
}
