#include "vdev_console.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <list>
#include <sstream>
#include <tuple>
#include <type_traits>

#include "DaxClassFactory.h"
#include "IDaxVfsIAPDevice.h"
#include "checked_number.h"
#include "console_words.h"
#include "host_print.h"

/// One "vdev <Operation>" command: the view and the words after the
/// operation's name (console_words.h).
struct VdevConsole::Call : ConsoleWords {
  IDaxVfsIAPDevice* view;
  std::string name;
  PrintingClients* clients;

  void Result(VelmoraError result) { HostPrint("vdev %s: %s\n", name.c_str(), HostErrorText(result).c_str()); }
};

namespace {

using VdevCall = VdevConsole::Call;

// Operations with byte blocks, lists, outputs or callbacks are written
// out below; the others register by their parameter types (ConsoleArg).
template <class... A>
typename std::enable_if<ConsoleTyped<A...>::value>::type VdevRegister(
    std::map<std::string, VdevConsole::Operation>* ops, const char* name,
    VelmoraError (IDaxVfsIAPDevice::*operation)(A...)) {
  (*ops)[name] = [operation](VdevCall& c) {
    // A braced list reads the words from left to right.
    std::tuple<A...> values{ConsoleArg<A>::Get(c)...};
    c.Done();
    c.Result(std::apply([&](A... a) { return (c.view->*operation)(a...); }, values));
  };
}
template <class... A>
typename std::enable_if<!ConsoleTyped<A...>::value>::type VdevRegister(
    std::map<std::string, VdevConsole::Operation>*, const char*, VelmoraError (IDaxVfsIAPDevice::*)(A...)) {}

std::string VdevHex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::map<std::string, VdevConsole::Operation> VdevOperations() {
  std::map<std::string, VdevConsole::Operation> ops;
#define VDEV_REGISTER(slot, name, params, args) VdevRegister(&ops, #name, &IDaxVfsIAPDevice::name);
  DAX_VFS_IAP_DEVICE_OPERATIONS(VDEV_REGISTER)
#undef VDEV_REGISTER
  ops["GetFileTransferSessionVersion"] = [](VdevCall& c) {
    c.Done();
    uint8_t version = 0;
    c.Result(c.view->GetFileTransferSessionVersion(&version));
    HostPrint("  version = %u\n", version);
  };
  ops["SendEAPData"] = [](VdevCall& c) {
    uint16_t session = c.Number<uint16_t>();
    size_t size = 0;
    const uint8_t* data = c.Bytes(&size);
    uint8_t flag = c.More() ? c.Number<uint8_t>() : 1;
    c.Done();
    c.Result(c.view->SendEAPData(session, data, size, flag));
  };
  ops["RecvEAPData"] = [](VdevCall& c) {
    uint16_t session = c.Number<uint16_t>();
    c.Done();
    DaxArray<uint8_t> data;
    c.Result(c.view->RecvEAPData(session, &data));
    HostPrint("  data = %s\n", VdevHex(data.data(), data.length()).c_str());
  };
  ops["AcceptEAPSession"] = [](VdevCall& c) {
    uint16_t session = c.Number<uint16_t>();
    c.Done();
    c.Result(c.view->AcceptEAPSession(session, c.clients));
  };
  ops["RemoveEAPSession"] = [](VdevCall& c) {
    uint16_t session = c.Number<uint16_t>();
    c.Done();
    c.Result(c.view->RemoveEAPSession(session, c.clients));
  };
  ops["StartMediaLibraryInformation"] = [](VdevCall& c) {
    uint32_t flags = c.More() ? c.Number<uint32_t>() : 0;
    c.Done();
    c.Result(c.view->StartMediaLibraryInformation(DaxSharedRef<IDaxIAPMediaLibraryAccess>::Plain(c.clients), flags));
  };
  ConsoleWrittenOutOperations<VdevCall>(&ops, [](VdevCall& c) { return c.view; });
  return ops;
}

}  // namespace

VdevConsole::VdevConsole() : m_operations(VdevOperations()) {}

VdevConsole::~VdevConsole() { Release(); }

void VdevConsole::Execute(const std::vector<std::string>& words) {
  const std::string verb = words.size() > 1 ? words[1] : "";
  if (verb == "open") return Open(words);
  if (verb == "openiap") return OpenIAP(words);
  if (verb == "closeiap" && words.size() == 2) return CloseIAP();
  if (verb == "release" && words.size() == 2) return Release();
  if (verb == "list") {
    for (auto& entry : m_operations) HostPrint("  %s\n", entry.first.c_str());
    return;
  }
  auto it = m_operations.find(verb);
  if (it == m_operations.end()) {
    return HostPrint("usage: vdev open <iapdevice url> [flags] | vdev openiap [lifecycle] | vdev <Operation> [args] "
                     "(vdev list) | vdev closeiap | vdev release\n");
  }
  if (!m_view) return HostPrint("vdev %s: no device view (vdev open first)\n", verb.c_str());
  Call call;
  call.view = m_view;
  call.name = verb;
  call.clients = &m_clients;
  call.args.assign(words.begin() + 2, words.end());
  try {
    it->second(call);
  } catch (const Call::BadArgument& bad) {
    HostPrint("bad arguments for vdev %s: %s; nothing called\n", verb.c_str(), bad.why.c_str());
  }
}

void VdevConsole::Open(const std::vector<std::string>& words) {
  uint32_t flags = 0;
  if (words.size() < 3 || words.size() > 4 ||
      (words.size() == 4 && !iap_host_numbers::ParseChecked(words[3], &flags)))
    return HostPrint("usage: vdev open <iapdevice url> [flags, %s]\n", iap_host_numbers::RangeText<uint32_t>().c_str());
  if (m_view) return HostPrint("vdev open: a device view is open (vdev release first)\n");
  const std::string& url = words[2];
  // A remote view needs a non-zero flag word (its proxy keeps it as the
  // id of every request); 0x18 unless one is given.
  if (words.size() == 3 && url.compare(0, 15, "ddpiapdevice://") == 0) flags = 0x18;
  void* out = nullptr;
  DaxClassIO io = {};
  io.options = g_class_factory.Options();
  VelmoraError err = g_class_factory.CreateVfs(&out, url.c_str(), nullptr, flags, IDaxVfsIAPDevice::iid, io, nullptr);
  if (err) return HostPrint("vdev open %s: %s\n", url.c_str(), HostErrorText(err).c_str());
  m_view = static_cast<IDaxVfsIAPDevice*>(out);
  HostPrint("vdev open %s: %s, type 0x%08X\n", url.c_str(), HostErrorText(DAX_OK).c_str(), m_view->GetType());
}

void VdevConsole::OpenIAP(const std::vector<std::string>& words) {
  bool lifecycle = words.size() == 3 && words[2] == "lifecycle";
  if (words.size() > 3 || (words.size() == 3 && !lifecycle)) return HostPrint("usage: vdev openiap [lifecycle]\n");
  if (!m_view) return HostPrint("vdev openiap: no device view (vdev open first)\n");
  // One open at a time: the one before must have ended (its result printed).
  if (m_opening) return HostPrint("vdev openiap: an open is under way\n");
  JoinOpen();
  m_opening = true;
  IDaxVfsIAPDevice* view = m_view;
  view->AddRef();
  HostPrint("vdev openiap ...\n");
  m_open = std::thread([this, view, lifecycle] {
    // No feature clients: the host's port holds the device's callbacks
    // (one client each), and a second one would be refused.
    DaxIAPOpenParameters params;
    params.connector = lifecycle ? 1 : 0;
    VelmoraError err = view->OpenIAP(params);
    view->Release();
    // Cleared before the result is printed: whoever reads the result may
    // type the next command at once, and must find the open ended.
    m_opening = false;
    HostPrint("vdev openiap: %s\n", HostErrorText(err).c_str());
  });
}

void VdevConsole::CloseIAP() {
  if (!m_view) return HostPrint("vdev closeiap: no device view\n");
  DaxIAPOpenParameters params;
  HostPrint("vdev closeiap: %s\n", HostErrorText(m_view->CloseIAP(params)).c_str());
}

void VdevConsole::JoinOpen() {
  if (m_open.joinable()) m_open.join();
}

void VdevConsole::Release() {
  if (!m_view) return;
  if (m_opening) HostPrint("vdev release: waiting for the open under way to end\n");
  // An open still waiting ends with the device's close or end.
  JoinOpen();
  m_view->Release();
  m_view = nullptr;
  HostPrint("vdev release: %s\n", HostErrorText(DAX_OK).c_str());
}
