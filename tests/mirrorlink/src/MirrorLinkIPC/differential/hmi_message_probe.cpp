// Sends the MirrorLink service's messages to the HMI, the device-connection
// manager and the network manager with its own senders (MlIPCHOX,
// MlIPCDCManager, MlIPCNetwork)
// over kernel IPC, for a comparison with the peers' decoders
// (tools/kipc_peers). Each line of standard input names one message and the
// values it carries (texts in hex, "-" for none):
//   status <appId> <runStatus>        launch <appId> <result>
//   terminate <appId> <result>        locked|access|uncertified|guidance <0|1>
//   voice <isActive>                  audiostart <request>
//   notification <id> <appId> <actionCount> <title> <body> {<actionId> <name> <flag>}
//   btmac <text>                      yom <status>              ready
//   network <0|1> <four address bytes>
// The broker is the one KIPC_BROKER_SOCKET names; "sent <n>" follows the last.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <kipc/interface.h>
#include <zunder/qd_log.h>

#include "MirrorLinkIPCService.h"
#include "MlIPCDCManager.h"
#include "MlIPCNetwork.h"
#include "MlIPCHOX.h"

namespace {

std::string HmiProbeText(const std::string& hex) {
  std::string text;
  if (hex == "-") return text;
  for (size_t at = 0; at + 1 < hex.size(); at += 2) text += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
  return text;
}

}  // namespace

int main() {
  qd_log_set_threshold(1000);
  kipc::Interface endpoint(MirrorLinkIPCService::kOwnId);
  // The driver takes a sender's packets only once the process reads its id,
  // which a reader's first receive registers: a packet to ourselves, retried
  // until it is taken, ends that receive.
  std::thread reader([&endpoint] {
    unsigned long src = 0;
    unsigned int len = 0;
    char* data = nullptr;
    endpoint.recv_pkt(src, len, &data);
  });
  char nothing[4] = {};
  bool reading = false;
  for (int tries = 0; tries < 500 && !reading; ++tries) {
    reading = endpoint.send_pkt(MirrorLinkIPCService::kOwnId, sizeof nothing, nothing) >= 0;
    if (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!reading) {
    std::fprintf(stderr, "the broker never took a packet\n");
    reader.detach();
    return 1;
  }
  reader.join();
  MlIPCHOX hox;
  hox.setProcessInterface(&endpoint);
  MlIPCDCManager::m_process_if = &endpoint;
  MlIPCDCManager* manager = MlIPCDCManager::getInstance();
  MlIPCNetwork::m_process_if = &endpoint;
  std::string line;
  int sent = 0;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    long long a = 0, b = 0;
    words >> verb;
    if (verb == "status") {
      words >> a >> b;
      hox.update_application_status(static_cast<int>(a), 0, static_cast<int>(b), 1);
    } else if (verb == "launch") {
      words >> a >> b;
      hox.response_launch_app(static_cast<int>(a), static_cast<int>(b));
    } else if (verb == "terminate") {
      words >> a >> b;
      hox.response_terminate_app(static_cast<int>(a), static_cast<int>(b));
    } else if (verb == "locked") {
      words >> a;
      hox.update_device_locked_status(a != 0);
    } else if (verb == "access") {
      words >> a;
      hox.update_access_mode(a != 0, 1);
    } else if (verb == "uncertified") {
      words >> a;
      hox.update_uncertified_content(a != 0, 1);
    } else if (verb == "guidance") {
      words >> a;
      hox.update_guidance_active(a != 0, 1);
    } else if (verb == "voice") {
      words >> a;
      hox.update_voice_input_active(static_cast<int>(a), 1);
    } else if (verb == "audiostart") {
      words >> a;
      hox.sendMediaAudioStartRequest(static_cast<eMediaAudioStartRequest>(a));
    } else if (verb == "notification") {
      Notification notification;
      long long count = 0;
      std::string title, body;
      words >> a >> b >> count >> title >> body;
      notification.id = static_cast<int>(a);
      notification.appId = static_cast<int>(b);
      notification.actionCount = static_cast<unsigned int>(count);
      notification.title = HmiProbeText(title);
      notification.body = HmiProbeText(body);
      long long action_id = 0, flag = 0;
      std::string name;
      while (words >> action_id >> name >> flag) {
        NotificationAction action;
        action.id = static_cast<int>(action_id);
        action.name = HmiProbeText(name);
        action.flag = static_cast<unsigned char>(flag);
        notification.actions.push_back(action);
      }
      hox.update_show_notification(notification, 1);
    } else if (verb == "btmac") {
      std::string text;
      words >> text;
      manager->sendBTMACAddress(HmiProbeText(text).c_str());
    } else if (verb == "yom") {
      words >> a;
      manager->notifyMlYOMOnOffStatus(static_cast<unsigned int>(a));
    } else if (verb == "ready") {
      manager->notifyMLReadyToConnect();
    } else if (verb == "network") {
      long long bytes[4] = {};
      words >> a >> bytes[0] >> bytes[1] >> bytes[2] >> bytes[3];
      char address[4];
      for (int i = 0; i < 4; ++i) address[i] = static_cast<char>(bytes[i]);
      if (a != 0) {
        MlIPCNetwork::getInstance()->sendNetworkMLIPEnable(address, 4);
      } else {
        MlIPCNetwork::getInstance()->sendNetworkMLIPDisable(address, 4);
      }
    } else {
      std::fprintf(stderr, "unknown message %s\n", verb.c_str());
      continue;
    }
    ++sent;
  }
  std::printf("sent %d\n", sent);
  return 0;
}
