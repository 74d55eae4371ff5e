// mirrorlink_service: the MirrorLink connection of a smartphone. The command
// line takes only --help. SIGTERM or SIGINT stops it in order (status 0), during start-up too.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include <pthread.h>

#include <Poco/Exception.h>

#include <hoxc/hoxc.h>

#include "MLCoreManager.h"
#include "MLHMI_Factory.h"
#include "MLInitializer.h"
#include "MLLog.h"
#include "MLTrustRoots.h"
#include "MirrorLinkIPCService.h"
#include "MlUtils.h"

void* thread_mirrorlink(MLInitializer initializer) {
  MLCoreManager* core = initializer.m_pCoreMgr;
  while (!MlUtils::stopRequested()) {
    if (core->getStatus() == 0) {
      ML_LOG(ML_LOG_NORMAL, "[ML#][Main] Connected");
      // Moved on before anything slow, so the cycle runs once per connection.
      core->setStatus(3);
      core->actGetServerInfo();
      if (core->getAppListSize() < 1) {
        core->setStatus(1);
        // The day/night mode reached the manager while the connection was
        // not ready and was only stored: the core hears it now.
        core->actDayNightMode(core->getDayNightMode());
        MLHMI_Factory::get_instance()->update_available_applications_list(0, 1);
        MLInitializer::notifyConnectStatusToDCM();
      }
      if (core->actAudioAttach() != 0) {
        ML_LOG(ML_LOG_NORMAL, "[ML#][Main] update DEVICESTATUS_AUDIO_ERROR");
        MLHMI_Factory::get_instance()->update_device_status(6, 1);
      }
    }
    MlUtils::sleepMs(100);
  }
  return nullptr;
}

int main(int argc, char** argv) {
  // No arguments: --help gives the usage on standard output, any other the
  // usage on standard error; neither starts anything.
  if (argc > 1) {
    static const char usage[] =
        "usage: mirrorlink_service [--help]\n"
        "  runs the MirrorLink connection of a smartphone; SIGINT or SIGTERM ends it\n";
    const bool help = argc == 2 && std::string(argv[1]) == "--help";
    std::fputs(usage, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  // Stop signals are taken by one thread with sigwait; every other thread
  // (created after this) has them blocked. That thread starts before
  // anything else, so a stop is heard during start-up too, and the request
  // ends start-up's waits for absent neighbours.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::thread stopper([&stopSignals] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    MlUtils::requestStop();
  });

  hoxc_log_id(0x800, 0);
  ML_PERF_LOG(ML_LOG_NORMAL, "[ML#][Main][PERF] MirrorLink - Start\n");
  ML_LOG(ML_LOG_NORMAL, "[ML#][Main] version information %s", "E17X.00");
  MLTrustRoots::load();

  MLInitializer initializer;
  initializer.initialize();

  auto* ipc = new MirrorLinkIPCService(MirrorLinkIPCService::kOwnId);
  ipc->create_service_module(initializer.m_pCoreMgr);
  ipc->run();

  try {
    initializer.startHoxClients();
  } catch (const Poco::SystemException&) {
    ML_LOG(ML_LOG_ERROR, "[ML#][Main] Poco::SystemException !!");
  } catch (const Poco::NullPointerException&) {
    ML_LOG(ML_LOG_ERROR, "[ML#][Main] Poco::NullPointerException !!");
  }

  if (!MlUtils::stopRequested()) {
    ML_PERF_LOG(ML_LOG_NORMAL, "[ML#][Main] MirrorLink ready\n");
    std::thread watch(thread_mirrorlink, initializer);
    watch.join();
  }
  stopper.join();

  // The loop waits in the driver: packets to ourselves let it see the stop.
  std::atomic<bool> joined{false};
  std::thread waker([ipc, &joined] {
    char none = 0;
    while (!joined) {
      ipc->send(MirrorLinkIPCService::kOwnId, 0, &none);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  ipc->frame::Frame::join();
  joined = true;
  waker.join();
  // The phone's events, subscribers' deliveries and timers still run: none
  // may be sending through the endpoint when it goes.
  ipc->close_endpoint();
  delete ipc;
  ML_LOG(ML_LOG_NORMAL, "[ML#][Main] MirrorLink Application Exit");
  ML_LOG(ML_LOG_NORMAL, "[ML#][Main] MirrorLink Application Terminate");
  std::fflush(stderr);
  return 0;
}
