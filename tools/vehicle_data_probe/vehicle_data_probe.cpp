// vehicle_data_probe [--config <application file>] <service> <field>...
// vehicle_data_probe [--config <application file>] --activity <service>
// vehicle_data_probe [--config <application file>] [--wait <ms>] --get <service>.<field>...
//
// Initialises the ara::com runtime, finds <service> (gnss, odometry,
// positioning, powertrain) for any instance, builds its proxy from the first
// handle, subscribes the fields (newest sample, cache size 1) and prints one
// JSON object per received record:
//   {"service":"gnss","field":"positions","record":{"latitude":48.1,...}}
// Present members only. With --activity it runs the service's activity
// instead and prints one JSON object per client callback:
//   {"callback":"callbackGnss","data":{"latitude":48.1,...}}
// With --get it calls the field getters one after the other and prints one
// JSON object per answer, then ends (1 when an answer did not come within
// --wait milliseconds, default 5000; SIGINT or SIGTERM while it waits ends
// it with that getter pending and 0):
//   {"get":"gnss.positionsQuality","value":[{"positionType":1,...}]}
//   {"get":"gnss.positions","exception":"std::runtime_error","what":"..."}
//   {"get":"powertrain.status","pending":true}
// SIGINT or SIGTERM unsubscribes and ends with 0.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ara/com/exceptions.h"
#include "ara/com/internal/unexpected_protocol_state_exception.h"
#include "ara/com/runtime.h"
#include "drn/services/gnss/gnss_proxy.h"
#include "drn/services/odometry/odometry_proxy.h"
#include "drn/services/positioning/positioning_proxy.h"
#include "drn/services/powertrain/powertrain_proxy.h"
#include "gnssProxyActivity.h"
#include "odometryproxyactivity.h"
#include "positioningproxyactivity.h"
#include "powertrainProxyActivity.h"

namespace {

// Held by PrintLine for one whole line, because receive handlers and activity callbacks can print
// while the main thread is busy elsewhere. Text sent to stdout around PrintLine would not be
// covered by it.
std::mutex g_output_mutex;

// The overloads of AppendValue decide how a value looks in JSON. A plain function wins over the
// template below when both match equally well, so this one catches bool; through the template true
// would come out as 1.
void AppendValue(std::ostringstream& out, bool value) { out << (value ? "true" : "false"); }
void AppendValue(std::ostringstream& out, double value) {
  // JSON has no notation for NaN or infinity, so such a value becomes null and the line stays
  // parseable.
  if (!std::isfinite(value)) {
    out << "null";
    return;
  }
  char text[40];
  // Seventeen significant digits are enough to read the same double back, at the price of longer
  // text: 48.1 prints as 48.100000000000001. The longest result, such as -1.7976931348623157e+308,
  // has 24 characters and fits the buffer.
  std::snprintf(text, sizeof text, "%.17g", value);
  out << text;
}
// Without this overload the template would be the exact match for float and cut 1.5 down to 1.
// Widening is exact, so the digits show the float's real value: 0.1f prints as
// 0.10000000149011612.
void AppendValue(std::ostringstream& out, float value) { AppendValue(out, static_cast<double>(value)); }
template <typename T>
void AppendValue(std::ostringstream& out, T value) {
  // The cast makes 8-bit integers print as numbers, since a stream would write an unsigned char of
  // 65 as the letter A. It also lets scoped enums through, which have no stream operator of their
  // own.
  out << static_cast<unsigned long long>(value);
}

// The caller supplies the newline. Write and flush happen under one lock, so lines from different
// threads do not mix, and a reader on a pipe sees a record at once instead of when the stdio
// buffer fills.
void PrintLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_output_mutex);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// Prints every callback of an activity as one JSON line.
class PrintingCallback : public ITELVOSomeipServiceCB {
 public:
  // The scalar callbacks hand their arguments to Values as name and value pairs. Everything is
  // widened to double there, so a non-finite speed ends up as null.
  bool callbackSpeed(double v) override { return Values("callbackSpeed", {{"speed", v}}); }
  bool callbackVelocity(double x, double y) override { return Values("callbackVelocity", {{"x", x}, {"y", y}}); }
  bool callbackYawRate(const double& v) override { return Values("callbackYawRate", {{"yawRate", v}}); }
  bool callbackAccelerationX(const float& v) override { return Values("callbackAccelerationX", {{"acceleration", v}}); }
  bool callbackAccelerationY(const float& v) override { return Values("callbackAccelerationY", {{"acceleration", v}}); }
  bool callbackPose2D(float x, float y, float yaw) override {
    return Values("callbackPose2D", {{"x", x}, {"y", y}, {"yawAngle", yaw}});
  }
  // The three callbacks that carry a _stDRData share Position, and the callback name in the output
  // is what tells them apart.
  bool callbackGnss(const _stDRData& d) override { return Position("callbackGnss", d); }
  bool callbackGnssDR(const _stDRData& d) override { return Position("callbackGnssDR", d); }
  bool callbackPositioning(const _stDRData& d) override { return Position("callbackPositioning", d); }
  // Streams the members straight into the line instead of going through Values, so the double
  // formatting of AppendValue does not apply here.
  bool callbackGnssQuality(const _stGnssQuality& q) override {
    std::ostringstream line;
    line << "{\"callback\":\"callbackGnssQuality\",\"data\":{\"statusFixType\":" << q.statusFixType
         << ",\"satsInView\":" << q.satsInView << ",\"satsInUse\":" << q.satsInUse
         << ",\"updateRateGNSS\":" << q.updateRateGNSS << "}}\n";
    PrintLine(line.str());
    return true;
  }
  // The data is an array here, with one object per satellite in the order of the vector. An empty
  // vector still prints a line, with "data":[].
  bool callbackSatelliteInfo(const std::vector<_stSatelliteInfo>& satellites) override {
    std::ostringstream line;
    line << "{\"callback\":\"callbackSatelliteInfo\",\"data\":[";
    for (std::size_t i = 0; i < satellites.size(); ++i) {
      const _stSatelliteInfo& s = satellites[i];
      // The comma goes before an element from the second one on, so there is none after the last.
      line << (i ? "," : "") << "{\"satelliteNo\":" << s.satelliteNo << ",\"satInfoAzimuth\":" << s.satInfoAzimuth
           << ",\"satInfoElevationAngle\":" << s.satInfoElevationAngle << ",\"satInfoGNSSID\":" << s.satInfoGNSSID
           << ",\"satInfoSNR\":" << s.satInfoSNR << ",\"satInfoSatID\":" << s.satInfoSatID << "}";
    }
    line << "]}\n";
    PrintLine(line.str());
    return true;
  }
  // A uint32_t fits a double exactly, so the detour through Values loses nothing and gear 3 prints
  // as 3.
  bool callbackGear(uint32_t gear) override { return Values("callbackGear", {{"gear", gear}}); }

 private:
  // Builds one line from the pairs in the order given, for example
  // {"callback":"callbackPose2D","data":{"x":1,"y":2,"yawAngle":0.5}}. Callback and member names
  // are written without escaping, so they have to be plain literals as in the callers above.
  bool Values(const char* callback, std::initializer_list<std::pair<const char*, double>> values) {
    std::ostringstream line;
    line << "{\"callback\":\"" << callback << "\",\"data\":{";
    bool first = true;
    for (const auto& value : values) {
      line << (first ? "" : ",") << "\"" << value.first << "\":";
      AppendValue(line, value.second);
      first = false;
    }
    line << "}}\n";
    PrintLine(line.str());
    return true;
  }
  bool Position(const char* callback, const _stDRData& d) {
    return Values(callback, {{"preciseLocalTimeSeconds", d.preciseLocalTimeSeconds}, {"latitude", d.latitude},
                             {"longitude", d.longitude}, {"altitudeWGS84", d.altitudeWGS84},
                             {"altitudeMeanSeaLevel", d.altitudeMeanSeaLevel}, {"headingYawAngle", d.headingYawAngle},
                             {"speed2D", d.speed2D}, {"speed3D", d.speed3D}, {"accuracySpeed3D", d.accuracySpeed3D},
                             {"accuracyHorizontal", d.accuracyHorizontal}, {"accuracyVertical", d.accuracyVertical},
                             {"accuracyYawAngle", d.accuracyYawAngle}});
  }
};

// A record as a JSON object of its present members.
template <typename Record>
void AppendRecord(std::ostringstream& line, const Record& record) {
  // A record with no present member still gives a valid object, {}.
  line << "{";
  bool first = true;
  // ForEachMember calls the lambda with a member's name and its optional value; the generic
  // parameter lets AppendValue be chosen by the type inside.
  ForEachMember(record, [&](const char* name, const auto& member) {
    // Returning before the comma is written keeps `first` true while members are absent. If just
    // the second of three members is present, the result is {"b":5} with no stray comma.
    if (!member.has_value()) return;
    line << (first ? "" : ",") << "\"" << name << "\":";
    AppendValue(line, member.value());
    first = false;
  });
  line << "}";
}

template <typename Record>
void PrintRecord(const char* service, const std::string& field, const Record& record) {
  std::ostringstream line;
  // Service and field go in unescaped: they come from the FIELD tables below, where the field name
  // is a C++ identifier.
  line << "{\"service\":\"" << service << "\",\"field\":\"" << field << "\",\"record\":";
  AppendRecord(line, record);
  line << "}\n";
  PrintLine(line.str());
}

// Escapes a text for a JSON string.
std::string JsonText(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Quote and backslash get a backslash in front, which is the short JSON form for both.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      // Bytes from 0x80 up arrive here unchanged, so UTF-8 text survives. The cast in the test
      // above matters for that: where char is signed these bytes are negative and would otherwise
      // count as control characters.
      out += c;
    }
  }
  return out;
}

// SIGINT and SIGTERM, blocked in every thread and taken with sigwait or
// sigtimedwait.
sigset_t EndSignals() {
  // The same set serves for blocking in main and for both ways of waiting. A signal added here has
  // to be blocked before the runtime starts its threads, which main does by calling this first.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// Whether SIGINT or SIGTERM came (taking it); remembered once seen.
bool Interrupted() {
  // sigtimedwait removes the signal it reports, so a second call would find nothing. PrintGet asks
  // twice, once to leave its loop and once to choose the outcome, and relies on this memory. The
  // flag has no lock: the function is called from the main thread.
  static bool interrupted = false;
  if (!interrupted) {
    sigset_t signals = EndSignals();
    // A zero timeout turns the wait into a poll: the call gives the signal number if one is
    // pending and -1 otherwise, without blocking.
    timespec now{0, 0};
    interrupted = sigtimedwait(&signals, nullptr, &now) > 0;
  }
  return interrupted;
}

// What RunGets does next depends on this: kAnswered goes on and leaves the exit status alone,
// kPending goes on but makes the status 1, kInterrupted stops with 0. A getter that ends in a
// caught exception counts as kAnswered, since the exception is its answer.
enum class GetOutcome { kAnswered, kPending, kInterrupted };

// Calls one field getter and prints its answer, or that none came within
// `wait` or before SIGINT/SIGTERM.
template <typename Field>
GetOutcome PrintGet(const std::string& key, Field& field, std::chrono::milliseconds wait) {
  std::ostringstream line;
  // The object is opened here and closed after the catch blocks, so each path in between adds its
  // own members: "value", "pending", or "exception" with "what".
  line << "{\"get\":\"" << key << "\",";
  GetOutcome outcome = GetOutcome::kAnswered;
  // Can follow the opened object directly, because Get(), the wait and future.get() have all run
  // before "value" is written.
  auto exception = [&line](const char* name, const std::string& what) {
    line << "\"exception\":\"" << name << "\",\"what\":\"" << JsonText(what) << "\"";
  };
  try {
    auto future = field.Get();
    // The deadline is taken after Get() returns, so time spent inside that call does not count
    // against `wait`. The steady clock keeps it unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool ready = false;
    // Waits in slices of 20 ms so that a signal is noticed soon, even with a long limit. Readiness
    // is tested before the deadline, so a wait of 0 still gives the getter one slice, and an
    // answer arriving in the last slice is taken.
    while (!(ready = future.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) &&
           std::chrono::steady_clock::now() < deadline) {
      if (Interrupted()) break;
    }
    if (!ready) {
      line << "\"pending\":true";
      // Reached after the deadline as well as after the break. A signal that comes between the
      // last poll and this line therefore still counts as an interruption.
      outcome = Interrupted() ? GetOutcome::kInterrupted : GetOutcome::kPending;
    } else {
      // Throws here if the getter ended in an error, and the catch blocks below turn that into the
      // printed answer. An empty result prints "value":[].
      auto records = future.get();
      line << "\"value\":[";
      for (std::size_t i = 0; i < records.size(); ++i) {
        if (i) line << ",";
        AppendRecord(line, records[i]);
      }
      line << "]";
    }
  } catch (const ara::com::internal::UnexpectedProtocolStateException&) {
    // No text is taken from this exception, so "what" stays in the object as an empty string.
    exception("ara::com::internal::UnexpectedProtocolStateException", "");
  } catch (const ara::com::ServiceNotAvailableException& e) {
    exception("ara::com::ServiceNotAvailableException", e.what());
  } catch (const ara::com::MalformedMessageException& e) {
    exception("ara::com::MalformedMessageException", e.what());
  } catch (const ara::com::UnspecifiedProtocolErrorException& e) {
    exception("ara::com::UnspecifiedProtocolErrorException", e.what());
  } catch (const ara::com::IamAccessDeniedException& e) {
    exception("ara::com::IamAccessDeniedException", e.what());
  } catch (const ara::com::InsufficientMemoryException& e) {
    exception("ara::com::InsufficientMemoryException", e.what());
  } catch (const ara::com::SerializationException& e) {
    exception("ara::com::SerializationException", e.what());
  } catch (const ara::com::BackendNotAvailableException& e) {
    exception("ara::com::BackendNotAvailableException", e.what());
  } catch (const std::future_error& e) {
    // std::future_error derives from std::logic_error, so the std::runtime_error handler below
    // would not catch it. An exception matching none of the handlers leaves the function without
    // printing a line and is reported by main.
    exception("std::future_error", e.what());
  } catch (const std::runtime_error& e) {
    exception("std::runtime_error", e.what());
  }
  line << "}\n";
  PrintLine(line.str());
  return outcome;
}

// Subscribes one field member and prints what its receive handler takes.
template <typename Field>
std::function<void()> Watch(const char* service, const std::string& name, Field& field) {
  // One cached sample with the newest-N policy means that a slow reader gets the latest state, not
  // a backlog.
  field.Subscribe(ara::com::EventCacheUpdatePolicy::kNewestN, 1);
  // The name is copied into the handler, while the field is held by reference and belongs to the
  // proxy. The proxy must therefore outlive the subscription, which Session sees to.
  field.SetReceiveHandler([service, name, &field] {
    // Update() comes first because it is what brings new data into the cache that the loop reads.
    // A sample is itself a list of records, so one notification can print several lines.
    field.Update();
    for (const auto& sample : field.GetCachedSamples()) {
      for (const auto& record : *sample) PrintRecord(service, name, record);
    }
  });
  // Gives the caller the means to undo the subscription without knowing the field's type. It has
  // to run while the proxy still exists.
  return [&field] { field.Unsubscribe(); };
}

// Holds what a running subscription needs, with the concrete types erased so that main can tear
// down any service in the same way. The order matters: run the unsubscribe functions, drop them,
// then release the proxy.
struct Session {
  // Either a proxy or an activity that owns one. A shared_ptr<void> made from a typed shared_ptr
  // keeps the right deleter, so the real destructor runs.
  std::shared_ptr<void> proxy;
  // One entry per subscribed field, or a single one for an activity.
  std::vector<std::function<void()>> unsubscribe;
};

// The table maps a field name to a function that subscribes this field on a given proxy and
// returns its undo function.
template <typename Proxy>
bool Start(const char* service, const std::vector<std::string>& fields,
           const std::map<std::string, std::function<std::function<void()>(Proxy&)>>& table, Session& session) {
  // Checks the names before anything is looked up or subscribed, so a misspelt second field does
  // not leave the first one running.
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
  // Stored before the first subscription. If a later one throws, the session already holds the
  // proxy and the undo functions of the earlier fields, and main can still clean up.
  session.proxy = proxy;
  for (const std::string& field : fields) session.unsubscribe.push_back(table.at(field)(*proxy));
  return true;
}

// Runs the service's activity on the proxy of the first instance found.
template <typename Activity, typename Proxy>
bool StartActivity(const char* service, ITELVOSomeipServiceCB& callback, Session& session) {
  ara::com::ServiceHandleContainer handles = Proxy::FindService(ara::com::InstanceIdentifier::Any);
  if (handles.empty()) {
    std::cerr << "vehicle_data_probe: no instance of " << service << " found\n";
    return false;
  }
  // The activity is given a plain pointer to the callback object, which therefore has to live
  // longer. main declares it before the session for that reason.
  auto activity = std::make_shared<Activity>(&callback);
  // The proxy is put in from outside and before subscribe() runs; the constructor gets just the
  // callback.
  activity->m_proxy = std::make_shared<Proxy>(handles.front());
  activity->subscribe();
  // Reached when subscribe() has returned. If it throws, the session stays empty and the activity
  // goes with the stack, before main shuts the runtime down.
  session.proxy = activity;
  // This closure owns a second reference to the activity, so clearing session.proxy alone would
  // not destroy it.
  session.unsubscribe.push_back([activity] { activity->unSubscribe(); });
  return true;
}

// Picks the activity and proxy types by name. The types are fixed at compile time, so a new
// service needs a branch here and also in StartService and RunGetsOf.
bool StartActivityOf(const std::string& service, ITELVOSomeipServiceCB& callback, Session& session) {
  if (service == "gnss") {
    return StartActivity<GnssProxyActivity, drn::services::gnss::proxy::GNSSProxy>("gnss", callback, session);
  }
  if (service == "odometry") {
    return StartActivity<OdometryProxyActivity, drn::services::odometry::proxy::OdometryProxy>("odometry", callback,
                                                                                                session);
  }
  if (service == "positioning") {
    return StartActivity<PositioningProxyActivity, drn::services::positioning::proxy::PositioningProxy>(
        "positioning", callback, session);
  }
  if (service == "powertrain") {
    return StartActivity<PowertrainProxyActivity, drn::services::powertrain::proxy::PowertrainProxy>("powertrain",
                                                                                                    callback, session);
  }
  std::cerr << "vehicle_data_probe: unknown service " << service << " (gnss, odometry, positioning, powertrain)\n";
  return false;
}

// Makes one table entry in which the member's name serves as key, as printed field name and as
// access to the proxy. FIELD(GNSSProxy, "gnss", positions) becomes the key "positions" with a
// lambda calling Watch("gnss", "positions", p.positions).
#define FIELD(proxy_type, service, member) \
  { #member, [](proxy_type& p) { return Watch(service, #member, p.member); } }

// The tables list the fields that can be watched. RunGetsOf has its own lists with the same names,
// so a new field belongs in both.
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

// Counterpart of FIELD for --get. The lambda receives the full key, such as gnss.positions,
// because that is what the output shows, while the table is searched by the part after the dot.
#define GETTER(proxy_type, member) \
  { #member, [](proxy_type& p, const std::string& key, std::chrono::milliseconds wait) { return PrintGet(key, p.member, wait); } }

template <typename Proxy>
using Getters = std::map<std::string, std::function<GetOutcome(Proxy&, const std::string&, std::chrono::milliseconds)>>;

// Runs the getters of one service, on the proxy of the first instance found.
template <typename Proxy>
int RunGets(const char* service, const std::vector<std::string>& keys, const Getters<Proxy>& getters,
            std::chrono::milliseconds wait) {
  ara::com::ServiceHandleContainer handles = Proxy::FindService(ara::com::InstanceIdentifier::Any);
  if (handles.empty()) {
    std::cerr << "vehicle_data_probe: no instance of " << service << " found\n";
    return 1;
  }
  // Lives on the stack, so it is gone before main calls Deinitialize().
  Proxy proxy(handles.front());
  int status = 0;
  for (const std::string& key : keys) {
    // RunGetsOf has made sure that there is a dot. The cut is at the first one, so gnss.a.b asks
    // for a field "a.b", which the table does not have.
    const std::string field = key.substr(key.find('.') + 1);
    if (getters.count(field) == 0) {
      std::cerr << "vehicle_data_probe: " << service << " has no field " << field << "\n";
      // Names are checked as their turn comes, unlike in Start: the getters before an unknown one
      // have already run and printed their lines.
      return 2;
    }
    const GetOutcome outcome = getters.at(field)(proxy, key, wait);
    // Ended by a signal: what was asked is left, and that is no failure.
    if (outcome == GetOutcome::kInterrupted) return 0;
    // A late answer does not stop the run. The remaining getters are still called, and the 1 stays
    // even if they answer in time.
    if (outcome == GetOutcome::kPending) status = 1;
  }
  return status;
}

// The getters of --get, all of one service.
int RunGetsOf(const std::vector<std::string>& keys, std::chrono::milliseconds wait) {
  using drn::services::gnss::proxy::GNSSProxy;
  using drn::services::odometry::proxy::OdometryProxy;
  using drn::services::positioning::proxy::PositioningProxy;
  using drn::services::powertrain::proxy::PowertrainProxy;
  // The first key sets the service. Without a dot in it, find gives npos and substr the whole
  // text; the loop below then rejects that key. The front() call relies on main coming here with
  // at least one key.
  const std::string service = keys.front().substr(0, keys.front().find('.'));
  for (const std::string& key : keys) {
    if (key.find('.') == std::string::npos || key.substr(0, key.find('.')) != service) {
      std::cerr << "vehicle_data_probe: --get takes <service>.<field>, all of one service\n";
      return 2;
    }
  }
  if (service == "gnss") {
    return RunGets<GNSSProxy>("gnss", keys,
                              {GETTER(GNSSProxy, positions), GETTER(GNSSProxy, posGnssSatInfos),
                               GETTER(GNSSProxy, positionsQuality)},
                              wait);
  }
  if (service == "odometry") {
    return RunGets<OdometryProxy>(
        "odometry", keys,
        {GETTER(OdometryProxy, speeds), GETTER(OdometryProxy, velocities), GETTER(OdometryProxy, pose2D),
         GETTER(OdometryProxy, additionalVehicleMotionInformations), GETTER(OdometryProxy, wheelCorrections),
         GETTER(OdometryProxy, accelerations), GETTER(OdometryProxy, angularRates)},
        wait);
  }
  if (service == "positioning") {
    return RunGets<PositioningProxy>("positioning", keys,
                                     {GETTER(PositioningProxy, positions), GETTER(PositioningProxy, posMapInfo)}, wait);
  }
  if (service == "powertrain") {
    return RunGets<PowertrainProxy>("powertrain", keys,
                                    {GETTER(PowertrainProxy, notifications), GETTER(PowertrainProxy, displayValues),
                                     GETTER(PowertrainProxy, status)},
                                    wait);
  }
  std::cerr << "vehicle_data_probe: unknown service " << service << " (gnss, odometry, positioning, powertrain)\n";
  return 2;
}

void Usage(std::ostream& out) {
  out << "usage: vehicle_data_probe [--config <application file>] <service> <field>...\n"
         "       vehicle_data_probe [--config <application file>] --activity <service>\n"
         "       vehicle_data_probe [--config <application file>] [--wait <ms>] --get <service>.<field>...\n"
         "       vehicle_data_probe --help\n";
}

}  // namespace

int main(int argc, char** argv) {
  // A pass of its own before the options are read, so --help wins wherever it stands, even next to
  // arguments that would be refused.
  for (int i = 1; i < argc; ++i) {
    // The usage on standard output and nothing started.
    if (std::strcmp(argv[i], "--help") == 0) return Usage(std::cout), 0;
  }
  std::string config;
  std::string activity;
  std::vector<std::string> gets;
  std::chrono::milliseconds wait(5000);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    // An option that needs a value matches just when another argument follows. As the last word it
    // falls through to the '-' branch and ends with the usage and 2.
    if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      config = argv[++i];
    } else if (std::strcmp(argv[i], "--activity") == 0 && i + 1 < argc) {
      activity = argv[++i];
    } else if (std::strcmp(argv[i], "--get") == 0 && i + 1 < argc) {
      // Repeated --get options add up, and the getters run in the order given.
      gets.push_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--wait") == 0 && i + 1 < argc) {
      wait = std::chrono::milliseconds(std::atol(argv[++i]));
    } else if (argv[i][0] == '-') {
      Usage(std::cerr);
      return 2;
    } else {
      args.push_back(argv[i]);
    }
  }
  // The three modes exclude each other: --get allows neither an activity nor plain arguments,
  // --activity allows no plain arguments, and watching needs a service and at least one field. So
  // "gnss" alone is refused and "gnss positions" is accepted.
  const bool usage_ok = !gets.empty() ? activity.empty() && args.empty()
                                       : (activity.empty() ? args.size() >= 2 : args.empty());
  if (!usage_ok) {
    Usage(std::cerr);
    return 2;
  }
  // Signals are taken by sigwait or sigtimedwait below; every thread the
  // runtime starts inherits the blocked mask.
  sigset_t signals = EndSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  if (!gets.empty()) {
    ara::com::Runtime& runtime = ara::com::Runtime::getInstance();
    // Starts as a failure, so an exception from Initialize() or a getter run gives 1 without
    // further handling.
    int status = 1;
    try {
      runtime.Initialize(config);
      status = RunGetsOf(gets, wait);
    } catch (const std::exception& error) {
      std::cerr << "vehicle_data_probe: " << error.what() << "\n";
    }
    runtime.Deinitialize();
    return status;
  }
  ara::com::Runtime& runtime = ara::com::Runtime::getInstance();
  // Declared before the session, so it is destroyed after it and an activity held there does not
  // outlive its callback.
  PrintingCallback callback;
  Session session;
  int status = 0;
  try {
    runtime.Initialize(config);
    bool started = activity.empty()
                       ? StartService(args[0], std::vector<std::string>(args.begin() + 1, args.end()), session)
                       : StartActivityOf(activity, callback, session);
    // Unknown names and missing instances both end in 1 here, whereas the --get route gives 2 for
    // a bad name.
    if (!started) status = 1;
  } catch (const std::exception& error) {
    std::cerr << "vehicle_data_probe: " << error.what() << "\n";
    status = 1;
  }
  if (status == 0) {
    std::cerr << "vehicle_data_probe: subscribed\n";
    int signal_number = 0;
    // A signal that arrived during start-up is still pending because it was blocked, so the wait
    // then returns at once. Until then the main thread sleeps and the handlers do the printing.
    sigwait(&signals, &signal_number);
  }
  // Also runs after a failed start, to undo the subscriptions made before the failure. An
  // exception is reported and does not keep the proxy and the runtime from being shut down.
  try {
    for (auto& unsubscribe : session.unsubscribe) unsubscribe();
  } catch (const std::exception& error) {
    std::cerr << "vehicle_data_probe: " << error.what() << "\n";
  }
  // Proxies go before the runtime: their bindings use its client manager.
  session.unsubscribe.clear();
  session.proxy.reset();
  runtime.Deinitialize();
  return status;
}

#undef FIELD
#undef GETTER
