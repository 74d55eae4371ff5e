// vehicle_data_probe [--config <application file>] <service> <field>...
//
// Initialises the ara::com runtime, finds <service> (gnss, odometry,
// positioning, powertrain) for any instance, builds its proxy from the first
// handle, subscribes the fields (newest sample, cache size 1) and prints one
// JSON object per received record:
//   {"service":"gnss","field":"positions","record":{"latitude":48.1,...}}
// Present members only; SIGINT or SIGTERM unsubscribes and ends with 0.
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ara/com/exceptions.h"
#include "ara/com/runtime.h"
#include "drn/services/gnss/gnss_proxy.h"
#include "drn/services/odometry/odometry_proxy.h"
#include "drn/services/positioning/positioning_proxy.h"
#include "drn/services/powertrain/powertrain_proxy.h"

namespace {

std::mutex g_output_mutex;

void AppendValue(std::ostringstream& out, bool value) { out << (value ? "true" : "false"); }
void AppendValue(std::ostringstream& out, double value) {
  if (!std::isfinite(value)) {
    out << "null";
    return;
  }
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  out << text;
}
void AppendValue(std::ostringstream& out, float value) { AppendValue(out, static_cast<double>(value)); }
template <typename T>
void AppendValue(std::ostringstream& out, T value) {
  out << static_cast<unsigned long long>(value);
}

template <typename Record>
void PrintRecord(const char* service, const std::string& field, const Record& record) {
  std::ostringstream line;
  line << "{\"service\":\"" << service << "\",\"field\":\"" << field << "\",\"record\":{";
  bool first = true;
  ForEachMember(record, [&](const char* name, const auto& member) {
    if (!member.has_value()) return;
    line << (first ? "" : ",") << "\"" << name << "\":";
    AppendValue(line, member.value());
    first = false;
  });
  line << "}}\n";
  std::lock_guard<std::mutex> lock(g_output_mutex);
  std::fputs(line.str().c_str(), stdout);
  std::fflush(stdout);
}

// Subscribes one field member and prints what its receive handler takes.
template <typename Field>
std::function<void()> Watch(const char* service, const std::string& name, Field& field) {
  field.Subscribe(ara::com::EventCacheUpdatePolicy::kNewestN, 1);
  field.SetReceiveHandler([service, name, &field] {
    field.Update();
    for (const auto& sample : field.GetCachedSamples()) {
      for (const auto& record : *sample) PrintRecord(service, name, record);
    }
  });
  return [&field] { field.Unsubscribe(); };
}

struct Session {
  std::shared_ptr<void> proxy;
  std::vector<std::function<void()>> unsubscribe;
};

template <typename Proxy>
bool Start(const char* service, const std::vector<std::string>& fields,
           const std::map<std::string, std::function<std::function<void()>(Proxy&)>>& table, Session& session) {
  for (const std::string& field : fields) {
    if (table.count(field) == 0) {
      std::cerr << "vehicle_data_probe: " << service << " has no field " << field << "\n";
      return false;
    }
  }
  ara::com::ServiceHandleContainer handles = Proxy::FindService(ara::com::InstanceIdentifier::Any);
  if (handles.empty()) {
    std::cerr << "vehicle_data_probe: no instance of " << service << " found\n";
    return false;
  }
  auto proxy = std::make_shared<Proxy>(handles.front());
  session.proxy = proxy;
  for (const std::string& field : fields) session.unsubscribe.push_back(table.at(field)(*proxy));
  return true;
}

#define FIELD(proxy_type, service, member) \
  { #member, [](proxy_type& p) { return Watch(service, #member, p.member); } }

bool StartService(const std::string& service, const std::vector<std::string>& fields, Session& session) {
  using drn::services::gnss::proxy::GNSSProxy;
  using drn::services::odometry::proxy::OdometryProxy;
  using drn::services::positioning::proxy::PositioningProxy;
  using drn::services::powertrain::proxy::PowertrainProxy;
  if (service == "gnss") {
    return Start<GNSSProxy>("gnss", fields,
                            {FIELD(GNSSProxy, "gnss", positions), FIELD(GNSSProxy, "gnss", posGnssSatInfos),
                             FIELD(GNSSProxy, "gnss", positionsQuality)},
                            session);
  }
  if (service == "odometry") {
    return Start<OdometryProxy>(
        "odometry", fields,
        {FIELD(OdometryProxy, "odometry", speeds), FIELD(OdometryProxy, "odometry", velocities),
         FIELD(OdometryProxy, "odometry", pose2D), FIELD(OdometryProxy, "odometry", additionalVehicleMotionInformations),
         FIELD(OdometryProxy, "odometry", wheelCorrections), FIELD(OdometryProxy, "odometry", accelerations),
         FIELD(OdometryProxy, "odometry", angularRates)},
        session);
  }
  if (service == "positioning") {
    return Start<PositioningProxy>(
        "positioning", fields,
        {FIELD(PositioningProxy, "positioning", positions), FIELD(PositioningProxy, "positioning", posMapInfo)},
        session);
  }
  if (service == "powertrain") {
    return Start<PowertrainProxy>("powertrain", fields,
                                  {FIELD(PowertrainProxy, "powertrain", notifications),
                                   FIELD(PowertrainProxy, "powertrain", displayValues),
                                   FIELD(PowertrainProxy, "powertrain", status)},
                                  session);
  }
  std::cerr << "vehicle_data_probe: unknown service " << service << " (gnss, odometry, positioning, powertrain)\n";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      config = argv[++i];
    } else {
      args.push_back(argv[i]);
    }
  }
  if (args.size() < 2) {
    std::cerr << "usage: vehicle_data_probe [--config <application file>] <service> <field>...\n";
    return 2;
  }
  // Signals are taken by sigwait below; every thread the runtime starts
  // inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  ara::com::Runtime& runtime = ara::com::Runtime::getInstance();
  Session session;
  int status = 0;
  try {
    runtime.Initialize(config);
    if (!StartService(args[0], std::vector<std::string>(args.begin() + 1, args.end()), session)) status = 1;
  } catch (const std::exception& error) {
    std::cerr << "vehicle_data_probe: " << error.what() << "\n";
    status = 1;
  }
  if (status == 0) {
    std::cerr << "vehicle_data_probe: subscribed\n";
    int signal_number = 0;
    sigwait(&signals, &signal_number);
  }
  try {
    for (auto& unsubscribe : session.unsubscribe) unsubscribe();
  } catch (const std::exception& error) {
    std::cerr << "vehicle_data_probe: " << error.what() << "\n";
  }
  session.proxy.reset();
  runtime.Deinitialize();
  return status;
}
