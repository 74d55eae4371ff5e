/*
 * Turns a notification id from the phone into a call on the HMI service, using the core manager to
 * fetch the details and to remember which ids were seen. An empty id closes the last notification,
 * a disabled HMI gets nothing, and otherwise the details are copied into a Notification and shown
 * once.
 */
#include "MLNotiListener.h"

#include <cstring>
#include <string>

#include "MLCoreManager.h"
#include "MLHMI_Factory.h"
#include "MLLog.h"
#include "MlUtils.h"

MLNotiListener::MLNotiListener() = default;
MLNotiListener::~MLNotiListener() = default;

void MLNotiListener::activeNotiEvent(char* notiId) {
  MLCoreManager* core = MLCoreManager::getInstance();
  // The core's id is bounded before use: a null id counts as empty.
  std::string id = notiId ? std::string(notiId, strnlen(notiId, ML_ID_LEN - 1)) : std::string();
  if (id.empty()) {
    ML_LOG(ML_LOG_NORMAL, "[ML#][NotiListener] notid = empty");
    MLHMI_Factory::get_instance()->update_close_notification(m_lastNotiId, 1);
    core->clearNotificationMap();
    return;
  }
  if (!core->getNotificationEnabled()) {
    ML_LOG(ML_LOG_NORMAL, "[ML#][NotiListener] Notification is in disabled");
    int n = MlUtils::hexToInt(core->actgetNotiInfo(id.c_str())->notiId);
    // The id is recorded first, since the action call is given only the number.
    core->insertNotiID(n, id);
    core->actInvokeNotiAction(n, 0);
    return;
  }
  ML_LOG(ML_LOG_NORMAL, "[ML#][NotiListener] %s notiid = %s", __func__, id.c_str());
  Notification notification;
  {
    MlUserNotiInfo info = *core->actgetNotiInfo(id.c_str());
    notification.id = MlUtils::hexToInt(info.notiId);
    notification.title = info.title;
    notification.body = info.body;
    notification.appId = MlUtils::hexToInt(info.appId);
    notification.actionCount = static_cast<unsigned int>(info.actionCount);
    // The actions pointer serves only as a presence test; the entries are read from actionStore.
    for (int i = 0; info.actions != nullptr && i < info.actionCount; ++i) {
      NotificationAction action;
      action.id = MlUtils::hexToInt(info.actionStore[i].actionId);
      // A name that fills its array without a terminator is cut at the array's size.
      action.name.assign(info.actionStore[i].actionName,
                         strnlen(info.actionStore[i].actionName, sizeof info.actionStore[i].actionName));
      action.flag = info.actionStore[i].launchApp;
      notification.actions.push_back(action);
    }
  }
  // Set before the duplicate test, so a repeated id also becomes the one an empty id closes.
  m_lastNotiId = notification.id;
  if (core->insertNotiID(notification.id, id)) {
    MLHMI_Factory::get_instance()->update_show_notification(notification, 1);
  } else {
    ML_LOG(ML_LOG_ERROR, "[ML#][NotiListener] duplicated notiId, will not updated to show notification");
  }
}
