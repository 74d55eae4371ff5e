#!/usr/bin/env python3
"""Generates, from the member table, the per-service units of the vehicle-data
library: field notifiers (event manager), proxy bindings, proxies, resource
managers, and the runtime hooks with the proxy factories.

usage: generate_vehicle_proxies.py <member_table.json> <out dir>
    <out dir>/drn/services/<service>/<service>_proxy_someip_event_manager.h
    <out dir>/drn/services/<service>/<service>_proxy_someip_binding.{h,cpp}
    <out dir>/drn/services/<service>/<service>_proxy_someip_binding_getters.cpp
    <out dir>/drn/services/<service>/<service>_proxy.{h,cpp}
    <out dir>/drn/services/<service>/<service>_resource_manager.h
    <out dir>/drn/services/runtime_hooks.{h,cpp}
"""

import os

from generate_vehicle_records import read_command_line, upper_first, write_if_changed

HEADER = "// Generated from member_table.json by generate_vehicle_proxies.py; do not edit.\n"


def names(service):
    s = service["service"]
    return {
        "S": s, "ns": service["namespace"], "sid": service["service_id"], "major": service["major_version"],
        "binding": s + "ProxySomeIpBinding", "iface": s + "ProxyImplInterface", "proxy": s + "Proxy",
        "prm": s + "ProxyResourceManager", "rm": s + "ResourceManager",
    }


def fields(service):
    for k, field in enumerate(service["fields"], start=1):
        f = field["field"]
        yield {"k": k, "f": f, "F": upper_first(f), "record": "DT_%s_struct" % f,
               "event": "0x%04X" % (0xC000 + 0x10 * k), "method": "0x%04X" % (0x4000 + 0x10 * k),
               "notifier": "%sProxySomeIpFieldNotifier%s" % (service["service"], upper_first(f))}


def event_manager(service):
    n = names(service)
    out = [HEADER, "// Field notifiers of the %(S)s service." % n, "#pragma once", "",
           '#include "drn/services/field_notifier.h"', '#include "drn/services/%(ns)s/%(ns)s_types.h"' % n, "",
           "namespace drn {", "namespace services {", "namespace %(ns)s {" % n, "namespace internal {",
           "namespace someip_binding {", "", "class %(binding)s;" % n, ""]
    for f in fields(service):
        out += ["struct %(notifier)sTraits {" % f,
                "  static constexpr std::uint16_t kEventId = %(event)s;" % f,
                '  static constexpr const char* kServiceName = "%s";' % n["S"],
                '  static constexpr const char* kFieldName = "%(f)s";' % f,
                '  static constexpr const char* kFieldNameUpper = "%(F)s";' % f,
                '  static constexpr const char* kClassName = "%(notifier)s";' % f,
                "};",
                "class %s : public ::drn::services::FieldNotifier<%s, %s, %sTraits> {" % (f["notifier"], n["binding"], f["record"], f["notifier"]),
                " public:",
                "  using FieldNotifier::FieldNotifier;",
                "};", ""]
    out += ["}  // namespace someip_binding", "}  // namespace internal", "}  // namespace %(ns)s" % n,
            "}  // namespace services", "}  // namespace drn", ""]
    return "\n".join(out)


def resource_manager(service):
    n = names(service)
    out = [HEADER, "// Buffer allocators of the %(S)s proxies: per field, getter then notifier." % n, "#pragma once", "",
           '#include "ara_common/memory/flexible/flexible_unique_memory_buffer_allocator.h"', "",
           "namespace drn {", "namespace services {", "namespace %(ns)s {" % n, "namespace resources {", "",
           "class %(prm)s {" % n, " public:", "  using Allocator = ara_common::memory::flexible::FlexibleUniqueMemoryBufferAllocator;"]
    for f in fields(service):
        out += ["  Allocator& GetField%(F)sGetTxBufferAllocator() { return %(f)s_get_; }" % f,
                "  Allocator& GetField%(F)sNotifierTxBufferAllocator() { return %(f)s_notifier_; }" % f]
    out += ["", " private:"]
    for f in fields(service):
        out += ["  Allocator %(f)s_get_;" % f, "  Allocator %(f)s_notifier_;" % f]
    out += ["};", "", "class %(rm)s {" % n, " public:", "  %(prm)s& GetProxyResourceManager() { return proxy_; }" % n, "",
            " private:", "  %(prm)s proxy_;" % n, "};", "",
            "}  // namespace resources", "}  // namespace %(ns)s" % n, "}  // namespace services", "}  // namespace drn", ""]
    return "\n".join(out)


def proxy_header(service):
    n = names(service)
    out = [HEADER, "// The %(S)s service proxy and its implementation interface." % n, "#pragma once", "", "#include <vector>", "",
           '#include "ara/com/future.h"', '#include "ara/com/internal/proxy.h"', '#include "ara/com/runtime.h"', '#include "ara/com/types.h"',
           '#include "drn/services/%(ns)s/%(ns)s_resource_manager.h"' % n, '#include "drn/services/%(ns)s/%(ns)s_types.h"' % n, "",
           "namespace drn {", "namespace services {", "namespace %(ns)s {" % n, "",
           "// The service tag type.", "struct %(S)s {" % n, '  static constexpr char kServiceName[] = "%(S)s";' % n,
           "  using ResourceManager = resources::%(rm)s;" % n, "};", "",
           "namespace internal {", "", "class %(iface)s : public ara::com::internal::ProxyImplInterface {" % n, " public:"]
    for f in fields(service):
        out.append("  virtual ara::com::internal::ProxyImplEvent<std::vector<%(record)s>>* GetFieldNotifier%(F)s() = 0;" % f)
        out.append("  virtual ara::com::Future<std::vector<%(record)s>> Field%(F)sMethodGet() = 0;" % f)
    out += ["};", "", "}  // namespace internal", "", "namespace proxy {", "namespace fields {"]
    for f in fields(service):
        out += ['struct %(f)sName {' % f, '  static constexpr const char* kName = "%(f)s";' % f, "};",
                "using %s = ara::com::internal::fields::ProxyField<" % upper_first(f["f"]),
                "    %s, std::vector<%s>," % (n["S"], f["record"]),
                "    ara::com::internal::fields::ProxyFieldConfig<internal::%s, ara::com::internal::ProxyImplEvent<std::vector<%s>>," % (n["iface"], f["record"]),
                "                                                  &internal::%s::GetFieldNotifier%s, %sName," % (n["iface"], f["F"], f["f"]),
                "                                                  &internal::%s::Field%sMethodGet>," % (n["iface"], f["F"]),
                "    ara::com::Runtime>;"]
    out += ["}  // namespace fields", "",
            "class %(proxy)s : public ara::com::internal::Proxy<%(S)s, internal::%(iface)s, ara::com::Runtime> {" % n,
            " public:",
            "  // Builds the backend through the handle's factory and registers it;",
            "  // std::bad_cast for a handle of another service.",
            "  explicit %(proxy)s(const ara::com::HandleType& handle);" % n,
            "  // Deregisters the backend first.",
            "  ~%(proxy)s() override;" % n, "",
            " private:", "  ara_common::logging::AraComLogger proxy_logger_;", "", " public:"]
    for f in fields(service):
        out.append("  fields::%s %s;" % (upper_first(f["f"]), f["f"]))
    out += ["};", "", "}  // namespace proxy", "}  // namespace %(ns)s" % n, "}  // namespace services", "}  // namespace drn", ""]
    return "\n".join(out)


def proxy_source(service):
    n = names(service)
    inits = ",\n".join(["      proxy_logger_(\"vcso\", \"Logger for SOME/IP libraries\", \"%(proxy)s\")" % n] +
                       ["      %s(this)" % f["f"] for f in fields(service)])
    return HEADER + """#include "drn/services/%(ns)s/%(ns)s_proxy.h"

namespace drn {
namespace services {
namespace %(ns)s {
namespace proxy {

%(proxy)s::%(proxy)s(const ara::com::HandleType& handle)
    : Proxy(handle),
%(inits)s {
  GetImpl()->Initialize();
}

%(proxy)s::~%(proxy)s() { GetImpl()->DeInitialize(); }

}  // namespace proxy
}  // namespace %(ns)s
}  // namespace services
}  // namespace drn
""" % dict(n, inits=inits)


def getter_types(service):
    """Per field: the getter's input record, name, request serializer,
    response decoder and method manager type."""
    n = names(service)
    out = ["namespace internal {", "namespace fields {"]
    for f in fields(service):
        out.append("struct %(F)sGet {" % f)
        out.append("  struct Input {};")
        out.append("};")
    out += ["}  // namespace fields", "", "namespace someip_binding {", "", "class %(binding)s;" % n, "", "namespace fields {", ""]
    for f in fields(service):
        out += ["namespace %(f)sget {" % f,
                "struct ProxyConfiguration {",
                '  static constexpr char kName[] = "%(f)sGet";' % f,
                "};",
                "}  // namespace %(f)sget" % f, "",
                "// Writes the getter's 16-byte request; adds nothing to the kit's serializer.",
                "class %(F)sGetRequestSerializer" % f,
                "    : public someip_posix_common::someip::serialization::SerializerBase<",
                "          someip_posix_common::someip::serialization::SomeIpHeaderSerializer> {",
                " public:",
                "  using SerializerBase::SerializerBase;",
                "  ~%(F)sGetRequestSerializer() override = default;" % f,
                "};", "",
                "// Decodes out_val of a positive response into the field's records.",
                "template <typename Vector, typename PayloadReader>",
                "class %(F)sGetResponseOkDeserializer {" % f,
                " public:",
                '  static constexpr const char* kLoggerName = "Deserialize%(F)sGetResponseOkout_val";' % f,
                "  // (records, success); the records decoded before a failure.",
                "  std::pair<Vector, bool> Deserialize(PayloadReader& payload) const {",
                "    return ::drn::services::DecodeGetterOutVal<typename Vector::value_type>(payload, kLoggerName);",
                "  }",
                "};", "",
                "using %(F)sGetter = ara::com::internal::someip_binding::methods::ProxyMethodManager<" % f,
                "    ara::com::internal::someip_binding::methods::ProxyMethodManagerConfiguration<",
                "        %(method)s, %(f)sget::ProxyConfiguration::kName, %%(binding)s, internal::fields::%(F)sGet::Input," % f % n,
                "        %(F)sGetRequestSerializer, std::vector<%(record)s>," % f,
                "        %(F)sGetResponseOkDeserializer<std::vector<%(record)s>, ara::com::internal::someip_binding::Deserializer>," % f,
                "        ara::com::internal::methods::NoApplicationErrorDeserializer<ara::com::internal::someip_binding::Deserializer>,",
                "        ara::com::Runtime>>;", ""]
    out += ["}  // namespace fields", "}  // namespace someip_binding", "}  // namespace internal", ""]
    return out


def binding_header(service):
    n = names(service)
    out = [HEADER, "// The SOME/IP binding of the %(S)s proxy: identity, event and method routing, and" % n,
           "// per field its notifier and its getter with the getter's request and response types.",
           "#pragma once", "", "#include <cstdint>", "#include <memory>", "#include <utility>", "#include <vector>", "",
           '#include "ara/com/future.h"',
           '#include "ara/com/internal/methods/no_application_error_deserializer.h"',
           '#include "ara/com/internal/someip_binding/methods/proxy_method_manager.h"',
           '#include "ara/com/internal/someip_binding/methods/proxy_method_manager_configuration.h"',
           '#include "ara/com/internal/someip_binding/someip_binding_interfaces.h"',
           '#include "ara_common/logging/ara_com_logger.h"', '#include "drn/services/event_routing.h"',
           '#include "drn/services/getter_decoding.h"',
           '#include "drn/services/%(ns)s/%(ns)s_proxy.h"' % n,
           '#include "drn/services/%(ns)s/%(ns)s_proxy_someip_event_manager.h"' % n,
           '#include "someip_posix_common/someip/serialization/serializer.h"', "",
           "namespace drn {", "namespace services {", "namespace %(ns)s {" % n, ""]
    out += getter_types(service)
    out += ["namespace internal {", "namespace someip_binding {", "",
           "class %(binding)s : public %(iface)s," % n,
           "                    public ara::com::internal::someip_binding::AraComSomeIpProxyInterface,",
           "                    public std::enable_shared_from_this<%(binding)s> {" % n,
           " public:",
           "  using ClientManager = ara::com::internal::someip_binding::AraComSomeIpBindingClientManagerInterface;",
           "  using Identity = ara::com::internal::someip_binding::ProxyBindingIdentity;",
           "  using Header = ara::com::internal::someip_binding::SomeIpMessageHeader;",
           "  using Payload = ara::com::internal::someip_binding::Deserializer;",
           "  static constexpr std::uint16_t kServiceId = %(sid)s;" % n,
           "  static constexpr std::uint8_t kMajorVersion = %(major)d;" % n, "",
           "  // Asks the client manager for a client id first; registers nothing.",
           "  %(binding)s(std::uint16_t instance_id, ClientManager& client_manager," % n,
           "  %s           resources::%s& resource_manager);" % (" " * len(n["binding"]), n["prm"]),
           "  // Gives the client id back; then per field, last first: the getter (its",
           "  // queued response tasks withdrawn, its pending promises broken), then the",
           "  // notifier.",
           "  ~%(binding)s() override;" % n, "",
           "  const ara::com::internal::ProxyIdObject* GetProxyIdObject() const override;",
           "  // Registers with the client manager; std::bad_weak_ptr when not owned",
           "  // by a shared pointer.",
           "  void Initialize() override;", "  void DeInitialize() override;"]
    for f in fields(service):
        out.append("  %(notifier)s* GetFieldNotifier%(F)s() override;" % f)
        out.append("  // Sends the getter's request; the future carries the value or the failure.")
        out.append("  ara::com::Future<std::vector<%(record)s>> Field%(F)sMethodGet() override;" % f)
    out += ["", "  std::uint16_t GetClientId() const { return client_id_; }",
            "  Identity GetIdentity() const { return Identity(kServiceId, instance_id_, client_id_); }", "",
            "  // From the notifiers, on the subscribing thread.",
            "  void SubscribeEvent(std::uint16_t event_id, ara::com::internal::someip_binding::ServiceProxySomeIpEventInterface* notifier);",
            "  void UnsubscribeEvent(std::uint16_t event_id);", "",
            "  // From the getters, on the caller's thread: hands the request to the",
            "  // client manager; its answer (or exception) unchanged.",
            "  bool SendMethodRequest(ara_common::memory::MemoryBufferPtr buffer);", "",
            "  // From the client manager, on its receiving thread.",
            "  void HandleMethodResponse(const Header& header, Payload&& payload) override;",
            "  void HandleEventNotification(const Header& header, Payload&& payload) override;",
            "  void HandleEventSubscriptionStateUpdate(std::uint16_t event_id, ara::com::SubscriptionState state) override;",
            "  void HandleMethodResponseBufferOverflow(const Header& header) override;",
            "  void HandleEventNotificationBufferOverflow(const Header& header) override;", ""]
    for f in fields(service):
        out.append("  fields::%(F)sGetter& Get%(F)sGetter() { return getter_%(f)s_; }" % f)
    out += ["", " private:",
            "  std::uint16_t instance_id_;", "  std::uint16_t client_id_;", "  ClientManager& client_manager_;",
            "  [[maybe_unused]] resources::%(prm)s& resource_manager_;  // services without a field getter keep it unused" % n, "  ara_common::logging::AraComLogger logger_;",
            "  ::drn::services::EventRouting routing_;"]
    for f in fields(service):
        out.append("  %(notifier)s notifier_%(f)s_;" % f)
        out.append("  fields::%(F)sGetter getter_%(f)s_;" % f)
    out += ["};", "", "}  // namespace someip_binding", "}  // namespace internal", "}  // namespace %(ns)s" % n,
            "}  // namespace services", "}  // namespace drn", ""]
    return "\n".join(out)


def binding_unit(n, body):
    """A source of the binding: its header, then body in its namespaces."""
    return HEADER + ("""#include "drn/services/%(ns)s/%(ns)s_proxy_someip_binding.h"

namespace drn {
namespace services {
namespace %(ns)s {
namespace internal {
namespace someip_binding {

""" % n) + body + ("""
}  // namespace someip_binding
}  // namespace internal
}  // namespace %(ns)s
}  // namespace services
}  // namespace drn
""" % n)


def binding_source(service):
    n = names(service)
    inits = ",\n".join(["      notifier_%(f)s_(*this),\n      getter_%(f)s_(*this, resource_manager.GetField%(F)sGetTxBufferAllocator())" % f
                         for f in fields(service)])
    accessors = "\n".join(["%(notifier)s* %%(binding)s::GetFieldNotifier%(F)s() { return &notifier_%(f)s_; }" % f
                           for f in fields(service)]) % n
    return binding_unit(n, """%(binding)s::%(binding)s(std::uint16_t instance_id, ClientManager& client_manager,
%(pad)s resources::%(prm)s& resource_manager)
    : instance_id_(instance_id),
      client_id_(client_manager.RequestClientId()),
      client_manager_(client_manager),
      resource_manager_(resource_manager),
      logger_("vcso", "Logger for SOME/IP libraries", "%(binding)s"),
%(inits)s {}

%(binding)s::~%(binding)s() { client_manager_.ReleaseClientId(client_id_); }

const ara::com::internal::ProxyIdObject* %(binding)s::GetProxyIdObject() const {
  return &ara::com::internal::Proxy<%(S)s, %(iface)s, ara::com::Runtime>::proxy_id_;
}

void %(binding)s::Initialize() {
  std::shared_ptr<ara::com::internal::someip_binding::AraComSomeIpProxyInterface> self = shared_from_this();
  client_manager_.RegisterProxyBinding(GetIdentity(), std::move(self));
}

void %(binding)s::DeInitialize() { client_manager_.DeRegisterProxyBinding(GetIdentity()); }

%(accessors)s

void %(binding)s::SubscribeEvent(std::uint16_t event_id,
%(pad)s                     ara::com::internal::someip_binding::ServiceProxySomeIpEventInterface* notifier) {
  routing_.SubscribeEvent(kServiceId, instance_id_, client_manager_, logger_, event_id, notifier);
}

void %(binding)s::UnsubscribeEvent(std::uint16_t event_id) {
  routing_.UnsubscribeEvent(kServiceId, instance_id_, client_manager_, logger_, event_id);
}

bool %(binding)s::SendMethodRequest(ara_common::memory::MemoryBufferPtr buffer) {
  return client_manager_.SendMethodRequest(instance_id_, std::move(buffer));
}

void %(binding)s::HandleEventNotification(const Header& header, Payload&& payload) {
  if (auto* notifier = routing_.Find(header.method_id_)) notifier->HandleEventNotification(std::move(payload));
}

void %(binding)s::HandleEventSubscriptionStateUpdate(std::uint16_t event_id, ara::com::SubscriptionState state) {
  if (auto* notifier = routing_.Find(event_id)) notifier->HandleEventSubscriptionStateUpdate(state);
}

void %(binding)s::HandleEventNotificationBufferOverflow(const Header& header) {
  if (auto* notifier = routing_.Find(header.method_id_)) notifier->HandleBufferOverflow(header);
}
""" % dict(n, inits=inits, accessors=accessors, pad=" " * (2 * len(n["binding"]) + 2)))


def binding_getters_source(service):
    """The binding's field getters: their requests, answers and overflows.
    They instantiate the SOME/IP method templates for every field's record,
    the larger half of the binding's compile time, so they are a source of
    their own and the two compile side by side."""
    n = names(service)
    requests = "\n".join(["ara::com::Future<std::vector<%(record)s>> %%(binding)s::Field%(F)sMethodGet() {\n"
                          "  return getter_%(f)s_.HandleMethodRequest(internal::fields::%(F)sGet::Input{});\n}" % f
                          for f in fields(service)]) % n
    responses = "\n".join(["    case %(method)s:\n      getter_%(f)s_.HandleMethodResponse(header, std::move(payload));\n      return;" % f
                            for f in fields(service)])
    overflows = "\n".join(["    case %(method)s:\n      getter_%(f)s_.HandleBufferOverflow(header);\n      return;" % f
                            for f in fields(service)])
    return binding_unit(n, """%(requests)s

void %(binding)s::HandleMethodResponse(const Header& header, Payload&& payload) {
  switch (header.method_id_) {
%(responses)s
    default:
      break;
  }
  logger_.LogError("HandleMethodResponse", 52, [&header](ara::log::LogStream& s) {
    s << "Method response handling implementation for SOME/IP method ID " << header.method_id_
      << " is missing. Please re-configure.";
  });
}

void %(binding)s::HandleMethodResponseBufferOverflow(const Header& header) {
  switch (header.method_id_) {
%(overflows)s
    default:
      break;
  }
  logger_.LogError("HandleMethodResponseBufferOverflow", 68, [&header](ara::log::LogStream& s) {
    s << "Method response handling implementation for SOME/IP method ID " << header.method_id_
      << " is missing. Please re-configure.";
  });
}
""" % dict(n, requests=requests, responses=responses, overflows=overflows))


def hooks(table):
    services = [names(s) for s in table["services"]]
    includes = "\n".join('#include "drn/services/%(ns)s/%(ns)s_proxy_someip_binding.h"' % n for n in services)
    members = "\n".join("  drn::services::%(ns)s::%(S)s::ResourceManager %(ns)s_;" % n for n in services)
    specializations = "\n".join("""template <>
inline drn::services::%(ns)s::%(S)s::ResourceManager& ResourceManager::GetResourceManager<drn::services::%(ns)s::%(S)s>() {
  return %(ns)s_;
}""" % n for n in services)
    factories = "\n".join("""using %(S)sProxyFactory = AraComSomeIpProxyFactory<drn::services::%(ns)s::resources::%(prm)s,
                                             drn::services::%(ns)s::proxy::%(proxy)s,
                                             drn::services::%(ns)s::internal::someip_binding::%(binding)s>;
extern std::optional<%(S)sProxyFactory> %(S)s_someip_proxy_factory_;""" % n for n in services)
    header = HEADER + """// The process-wide objects the runtime hooks fill: the resource manager of
// the four services, the SOME/IP binding and the four proxy factories.
#pragma once

#include <optional>

#include "ara/com/internal/someip_binding/ara_com_someip_binding.h"
#include "ara/com/internal/someip_binding/ara_com_someip_proxy_factory.h"
#include "ara/com/internal/someip_resource_manager.h"
%(includes)s

namespace ara {
namespace com {
namespace internal {

class ResourceManager {
 public:
  template <typename Service>
  typename Service::ResourceManager& GetResourceManager();
  SomeIpResourceManager& GetSomeIpResourceManager() { return someip_; }

 private:
%(members)s
  SomeIpResourceManager someip_;
};

%(specializations)s

namespace someip_binding {

using ProcessBinding =
    AraComSomeIpBinding<ResourceManager, someip_posix::SomeIpPosix<someip_posix::SomeIpPosixDefaultTemplateConfiguration>>;

%(factories)s

}  // namespace someip_binding
}  // namespace internal

extern std::optional<internal::ResourceManager> aracom_resource_manager_;
extern std::optional<internal::someip_binding::ProcessBinding> aracom_someip_binding_;

}  // namespace com
}  // namespace ara
""" % dict(includes=includes, members=members, specializations=specializations, factories=factories)
    factory_defs = "\n".join("std::optional<%(S)sProxyFactory> %(S)s_someip_proxy_factory_;" % n for n in services)
    creates = "\n".join("""  {
    auto& resources = GetResourceManager().GetResourceManager<drn::services::%(ns)s::%(S)s>().GetProxyResourceManager();
    %(S)s_someip_proxy_factory_.reset();
    %(S)s_someip_proxy_factory_.emplace(GetClientManager(), resources);
    GetClientManager().GetProxyFactories().push_back(*%(S)s_someip_proxy_factory_);
  }""" % n for n in services)
    source = HEADER + """#include "drn/services/runtime_hooks.h"

#include <stdexcept>

#include "ara/com/runtime.h"

namespace ara {
namespace com {
namespace internal {
namespace someip_binding {

// Destroyed at exit by their own static destructors; a factory detached by
// an earlier binding teardown unlinks nothing.
%(factory_defs)s

template <>
bool ProcessBinding::Initialize() {
%(creates)s
  return ConnectToDaemon();
}

}  // namespace someip_binding
}  // namespace internal

std::optional<internal::ResourceManager> aracom_resource_manager_;
std::optional<internal::someip_binding::ProcessBinding> aracom_someip_binding_;

void Runtime::InitializeResourceManager() {
  aracom_resource_manager_.reset();
  aracom_resource_manager_.emplace();
}

void Runtime::InitializeBindings() {
  std::function<void()> process_packet = [this] { ProcessNextPacket(); };
  if (!aracom_resource_manager_.has_value()) throw std::runtime_error("bad_optional_access");
  aracom_someip_binding_.reset();
  aracom_someip_binding_.emplace(GetConfiguration(), *aracom_resource_manager_, process_packet, *this);
  aracom_someip_binding_->Initialize();
  GetBindingPool().AddBinding(*aracom_someip_binding_);
}

void Runtime::DeinitializeBindings() {
  if (!aracom_someip_binding_.has_value()) throw std::runtime_error("bad_optional_access");
  GetBindingPool().RemoveBinding(*aracom_someip_binding_);
  aracom_someip_binding_.reset();
}

}  // namespace com
}  // namespace ara
""" % dict(factory_defs=factory_defs, creates=creates)
    return header, source


def main():
    table, out = read_command_line(__doc__)
    for service in table["services"]:
        ns = service["namespace"]
        base = os.path.join(out, "drn", "services", ns, ns)
        write_if_changed(base + "_proxy_someip_event_manager.h", event_manager(service))
        write_if_changed(base + "_resource_manager.h", resource_manager(service))
        write_if_changed(base + "_proxy.h", proxy_header(service))
        write_if_changed(base + "_proxy.cpp", proxy_source(service))
        write_if_changed(base + "_proxy_someip_binding.h", binding_header(service))
        write_if_changed(base + "_proxy_someip_binding.cpp", binding_source(service))
        write_if_changed(base + "_proxy_someip_binding_getters.cpp", binding_getters_source(service))
    header, source = hooks(table)
    write_if_changed(os.path.join(out, "drn", "services", "runtime_hooks.h"), header)
    write_if_changed(os.path.join(out, "drn", "services", "runtime_hooks.cpp"), source)


if __name__ == "__main__":
    main()
