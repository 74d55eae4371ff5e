// iap_host: the engine's part for Apple devices, on a desk. Loads libDaxIAP
// and the authentication module with the engine's plug-in host, creates a
// device per Apple USB device that arrives (or for the Bluetooth or Wi-Fi
// port named on the command line), opens it as connector with feature
// clients that print every call, prints the open result and the
// identification metapool the device completed, and closes on removal or
// Ctrl-C. Commands typed on standard input call the device's operations
// (iap_console.h).

#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DaxAppleDeviceManager.h"
#include "DaxClassFactory.h"
#include "DaxDumpMetapool.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"
#include "DaxPluginHost.h"
#include "IDaxIAPDevice.h"
#include "checked_number.h"
#include "host_block.h"
#include "host_print.h"
#include "iap_console.h"
#include "metapool_file.h"
#include "printing_clients.h"

namespace {

std::atomic<bool> g_stop{false};
std::mutex g_print_mutex;

void OnSignal(int) { g_stop = true; }

void Format(char* buffer, size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  DaxLogEx::FormatV(buffer, size, fmt, args);
  va_end(args);
}

}  // namespace

void HostPrint(const char* fmt, ...) {
  std::lock_guard<std::mutex> lock(g_print_mutex);
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
  fflush(stdout);
}

std::string HostErrorText(VelmoraError error) {
  char text[64];
  Format(text, sizeof(text), "%e", error);
  return text;
}

namespace {

std::string ErrorText(VelmoraError error) { return HostErrorText(error); }

/// The connector's completion: prints every result the device reports.
class PrintingCompletion final : public DaxIAPOpenCompletion {
 public:
  explicit PrintingCompletion(const std::string& url) : m_url(url) {}
  VelmoraError SetResult(VelmoraError result) override {
    HostPrint("completion %s: %s\n", m_url.c_str(), HostErrorText(result).c_str());
    return DaxIAPOpenCompletion::SetResult(result);
  }

 private:
  std::string m_url;
};

/// An External Accessory protocol of the accessory: with its own data port
/// (--native-eap: the app's bundle id and whether its sessions are watched)
/// or carried on the link's External Accessory session (--eap: the
/// protocol name and its match action).
struct NativeProtocol {
  std::string bundle;
  bool watch;
  bool native = true;
  uint32_t match_action = 0;
};

/// Puts message id into the pool's list key at its first free index,
/// unless the list names it already (the identification file may).
void AddPoolMessageId(IDaxPool* pool, const char* key, uint32_t id) {
  const uint32_t kListedIndexes = 4096;  // far past the file's highest index
  for (uint32_t at = 0; at < kListedIndexes; ++at) {
    uint32_t listed = 0;
    if (pool->GetUint32(key, 0, at, &listed) == DAX_OK && listed == id) return;
  }
  uint32_t index = 1;
  while (pool->Exists(key, index) == DAX_OK) ++index;
  pool->AddUint32(key, index, id);
}

/// The External Accessory protocols of the identification, left out when
/// the command line names its own (they take indexes 1, 2, ...).
void RemovePoolProtocols(IDaxPool* pool) {
  for (const char* key : {DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, DAXMETANAME_IAP_EAP_MATCH_ACTION,
                          DAXMETANAME_IAP_EAP_NATIVE_TRANSPORT_ID, DAXMETANAME_IAP_EAP_WATCH_NATIVE_SESSION,
                          DAXMETANAME_IAP_EAP_APP_SUPPORTS_CARPLAY})
    pool->RemoveKey(key);
}

/// Tells a port's keeper that the connection has ended: the open failed,
/// or the device reported the loss of an open connection (event 15).
class PortEnd final : public IDaxEventSink {
 public:
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  // Called with the device's events mutex held: it only notes and wakes.
  VelmoraError OnEvent(IDaxUnknown*, const DaxEvent& event) override {
    if (event.code == kDeviceErrorEvent) End(static_cast<VelmoraError>(event.param[0]), true);
    return DAX_OK;
  }
  /// Notes the end (the first one counts); opened: the open had succeeded.
  void End(VelmoraError why, bool opened) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ended) return;
    m_ended = true;
    m_why = why;
    m_opened = opened;
    m_changed.notify_all();
  }
  /// Waits until the connection has ended or stop says so (checked under
  /// the keeper's wake-ups); true when it has ended.
  bool Wait(const std::function<bool()>& stop) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_ended && !stop()) m_changed.wait_for(lock, std::chrono::milliseconds(100));
    return m_ended;
  }
  bool Opened() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_opened;
  }
  VelmoraError Why() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_why;
  }

 private:
  static constexpr uint32_t kDeviceErrorEvent = 15;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_ended = false;
  bool m_opened = false;
  VelmoraError m_why = DAX_OK;
};

/// One device port: its device object, opened on a thread of its own.
class Port {
 public:
  Port(const std::string& url, IDaxIAPDevice* device, uint32_t max_probes, const std::string& transport_options,
       const std::vector<NativeProtocol>& native, const std::string& identification,
       const std::vector<uint64_t>& bt_components, PortEnd* end = nullptr)
      : m_url(url),
        m_device(device),
        m_max_probes(max_probes),
        m_transport_options(transport_options),
        m_native(native),
        m_identification(identification),
        m_bt_components(bt_components),
        m_end(end),
        m_completion(url) {
    m_completion.Create();
    m_thread = std::thread([this] {
      // Named, so that a test can tell it from the device's threads.
      pthread_setname_np(pthread_self(), "iap_host open");
      Open();
    });
  }
  /// Closes the connection (ends an open still running) and lets the
  /// device object go (the caller's reference).
  ~Port() {
    DaxIAPOpenParameters params;
    params.connector = 1;
    m_clients.Attach(&params);
    m_device->CloseIAP(params, &m_completion, nullptr);
    m_thread.join();
    if (m_end) m_device->DetachEvents(0, m_end);
    HostPrint("closed %s\n", m_url.c_str());
    m_device->Release();
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  /// The device with a new reference, for the console.
  IDaxIAPDevice* Device() {
    m_device->AddRef();
    return m_device;
  }
  PrintingClients* Clients() { return &m_clients; }

  /// Identifies the open connection again (the open parameters' re-open
  /// flag), with a fresh identification pool; its result.
  VelmoraError Reopen() {
    IDaxPool* pool = MakePool();
    DaxIAPOpenParameters params;
    params.connector = 1;
    params.reopen = 1;
    params.transport_options.assign(m_transport_options.c_str());
    params.SetPool(pool);
    m_clients.Attach(&params);
    VelmoraError result = m_device->OpenIAP(params, &m_completion, nullptr);
    if (pool) pool->Release();
    return result;
  }

 private:
  IDaxPool* MakePool() {
    // The host's own identification pool, seeded as the device seeds one it
    // makes itself, so that what the device completes can be printed.
    IDaxPool* pool = nullptr;
    if (DaxCreatePool(&pool) == DAX_OK) {
      // The identification the host was started with (read once at start).
      std::istringstream lines(m_identification);
      std::string why;
      if (ReadMetapoolText(lines, pool, &why) != DAX_OK) HostPrint("identification unreadable: %s\n", why.c_str());
      // Native protocols at pool indexes 1, 2, ... in the order given; the
      // device lists their data ports in that order.
      bool link_sessions = false;
      if (!m_native.empty()) RemovePoolProtocols(pool);
      for (uint32_t i = 0; i < m_native.size(); ++i) {
        pool->AddString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, i + 1, m_native[i].bundle.c_str());
        if (m_native[i].native) {
          pool->AddUint32(DAXMETANAME_IAP_EAP_NATIVE_TRANSPORT_ID, i + 1, i + 1);
          pool->AddUint32(DAXMETANAME_IAP_EAP_WATCH_NATIVE_SESSION, i + 1, m_native[i].watch ? 1 : 0);
        } else {
          pool->AddUint32(DAXMETANAME_IAP_EAP_MATCH_ACTION, i + 1, m_native[i].match_action);
          link_sessions = true;
        }
      }
      // Bluetooth transport components after those the identification
      // names, each with its address.
      for (uint64_t address : m_bt_components) {
        uint32_t index = 1;
        while (pool->Exists(DAXMETANAME_IAP_TRANSPORT_TYPE, index) == DAX_OK) ++index;
        pool->AddUint32(DAXMETANAME_IAP_TRANSPORT_TYPE, index, 2);
        pool->AddUint64(DAXMETANAME_IAP_BT_MAC_ADDRESS, index, address);
      }
      // Sessions on the link: the device starts and stops them, the
      // accessory answers with their status.
      if (link_sessions) {
        AddPoolMessageId(pool, DAXMETANAME_IAP_RECV_MSGS, 0xEA00);
        AddPoolMessageId(pool, DAXMETANAME_IAP_RECV_MSGS, 0xEA01);
        AddPoolMessageId(pool, DAXMETANAME_IAP_SEND_MSGS, 0xEA03);
      }
    }
    return pool;
  }

  void Open() {
    IDaxPool* pool = MakePool();
    DaxIAPOpenParameters params;
    params.connector = 1;
    params.max_probe_attempts = m_max_probes;
    params.transport_options.assign(m_transport_options.c_str());
    params.SetPool(pool);
    m_clients.Attach(&params);
    HostPrint("open %s ...\n", m_url.c_str());
    VelmoraError result = m_device->OpenIAP(params, &m_completion, nullptr);
    HostPrint("open %s: %s\n", m_url.c_str(), ErrorText(result).c_str());
    // The keeper of a Bluetooth or Wi-Fi port hears when the connection
    // ends: at once for a failed open, from the device's error event for
    // an open one.
    // A loss before the sink was attached has closed the device's state
    // already: any operation that needs an open device then answers 30.
    if (m_end && result) m_end->End(result, false);
    if (m_end && !result &&
        (m_device->AttachEvents(m_url.c_str(), 0, m_end) != DAX_OK || m_device->HasChapters() == DAXERR_NOT_CONNECTED))
      m_end->End(DAXERR_NOT_CONNECTED, true);
    if (pool) {
      HostBlock block("identification metapool of " + m_url + ":\n");
      DaxDumpMetapool(pool, &block);
      block.Print();
      pool->Release();
    }
  }

  std::string m_url;
  IDaxIAPDevice* m_device;
  uint32_t m_max_probes;
  std::string m_transport_options;
  std::vector<NativeProtocol> m_native;
  std::string m_identification;
  std::vector<uint64_t> m_bt_components;
  PortEnd* m_end;  ///< not owned; null for a USB port
  PrintingCompletion m_completion;
  PrintingClients m_clients;
  std::thread m_thread;
};

struct Host : IConsoleDevices {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Port>> ports;
  std::string last;  // the port that arrived last
  std::shared_ptr<Port> single;
  std::string single_url;
  uint32_t max_probes = 0;
  std::string transport_options;  // --transport-option, joined with "&"
  std::vector<NativeProtocol> native;
  std::string identification;  // the identification pool's lines
  std::vector<uint64_t> bt_components;  // --bt-component addresses

  IDaxIAPDevice* Current(std::string* url, PrintingClients** clients) override {
    std::lock_guard<std::mutex> lock(mutex);
    Port* port = single.get();
    if (port) {
      *url = single_url;
    } else {
      auto it = ports.find(last);
      if (it == ports.end()) return nullptr;
      port = it->second.get();
      *url = last;
    }
    if (clients) *clients = port->Clients();
    return port->Device();
  }
  VelmoraError Reopen(std::string* url) override {
    // The port is shared while the re-open runs: a removal meanwhile closes
    // it when the re-open (ended by the lost connection) lets go.
    std::shared_ptr<Port> port;
    {
      std::lock_guard<std::mutex> lock(mutex);
      port = single;
      if (port) {
        *url = single_url;
      } else {
        auto it = ports.find(last);
        if (it == ports.end()) return DAXERR_NOT_FOUND;
        port = it->second;
        *url = last;
      }
    }
    return port->Reopen();
  }
};

// The device manager's listener: a port per arrival, closed at removal.
void OnDevice(void* context, int32_t event, const char* url, IDaxDevice* device, VelmoraError result) {
  Host* host = static_cast<Host*>(context);
  if (event == DaxAppleDeviceManager::kArrived) {
    if (!device) {
      HostPrint("arrived %s: creating the device failed: %s\n", url, ErrorText(result).c_str());
      return;
    }
    void* iap = nullptr;
    if (device->QueryInterface(&iap, IDaxIAPDevice::iid) != DAX_OK) {
      HostPrint("arrived %s: not an iAP device\n", url);
      return;
    }
    HostPrint("arrived %s\n", url);
    std::lock_guard<std::mutex> lock(host->mutex);
    host->ports[url].reset(
        new Port(url, static_cast<IDaxIAPDevice*>(iap), host->max_probes, host->transport_options, host->native,
                 host->identification, host->bt_components));
    host->last = url;
  } else if (event == DaxAppleDeviceManager::kLeft) {
    HostPrint("left %s\n", url);
    std::shared_ptr<Port> port;
    {
      std::lock_guard<std::mutex> lock(host->mutex);
      auto it = host->ports.find(url);
      if (it == host->ports.end()) return;
      port = std::move(it->second);
      host->ports.erase(it);
    }
    port.reset();  // closes before the manager lets the device go
  }
}

/// The identification lines without the power entries (IAP_POWER_PROVIDING_CAP,
/// IAP_AVAILABLE_CURRENT).
std::string WithoutPowerEntries(const std::string& lines) {
  std::istringstream in(lines);
  std::string out, line;
  while (std::getline(in, line)) {
    size_t key = line.find_first_not_of(" \t");
    if (key != std::string::npos && (line.compare(key, 24, "IAP_POWER_PROVIDING_CAP[") == 0 ||
                                     line.compare(key, 22, "IAP_AVAILABLE_CURRENT[") == 0))
      continue;
    out += line;
    out += '\n';
  }
  return out;
}

/// The Bluetooth or Wi-Fi port named on the command line. No arrival
/// tells when the phone can be reached again, so after an open that failed
/// or a connection that ended the port is closed, its device object let go,
/// and a new one opened after a back-off: 0.5 s after a connection that had
/// opened, then twice as long after each failed open, at most 8 s, for as
/// long as the host runs.
class PortKeeper {
 public:
  static constexpr uint32_t kFirstDelayMs = 500;
  static constexpr uint32_t kLongestDelayMs = 8000;

  PortKeeper(Host* host, IDaxOptions* options, const std::string& url, const std::string& transport)
      : m_host(host), m_options(options), m_url(url), m_transport(transport) {
    m_thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "iap_host keeper");
      Run();
    });
  }
  /// Closes the port and ends the retries.
  ~PortKeeper() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
      m_wake.notify_all();
    }
    m_thread.join();
  }
  PortKeeper(const PortKeeper&) = delete;
  PortKeeper& operator=(const PortKeeper&) = delete;

 private:
  bool Stopping() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stop;
  }
  /// Waits ms or until the keeper stops: false when it stops.
  bool Pause(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop; });
    return !m_stop;
  }

  void Run() {
    uint32_t delay = kFirstDelayMs;
    while (!Stopping()) {
      PortEnd end;
      DaxClassIO io = {};
      io.options = m_options;
      void* made = nullptr;
      VelmoraError err =
          g_class_factory.Devices().Create(&made, m_url.c_str(), "DaxIAPDevice", IDaxIAPDevice::iid, io, 0, nullptr);
      if (err) {
        HostPrint("creating the device of %s failed: %s\n", m_url.c_str(), ErrorText(err).c_str());
      } else {
        IDaxIAPDevice* iap = static_cast<IDaxIAPDevice*>(made);
        IDaxDevice* registered = nullptr;
        void* identity = nullptr;
        if (iap->QueryInterface(&identity, IDaxDevice::iid) == DAX_OK) registered = static_cast<IDaxDevice*>(identity);
        std::shared_ptr<Port> port(new Port(m_url, iap, m_host->max_probes, m_transport, m_host->native,
                                            m_host->identification, m_host->bt_components, &end));
        {
          std::lock_guard<std::mutex> lock(m_host->mutex);
          m_host->single = port;
          m_host->single_url = m_url;
        }
        end.Wait([this] { return Stopping(); });
        {
          std::lock_guard<std::mutex> lock(m_host->mutex);
          if (m_host->single == port) m_host->single.reset();
        }
        port.reset();  // closes; a console command holding it lets go later
        if (registered) {
          g_class_factory.Devices().Disconnect(registered, nullptr);
          registered->Release();
        }
        if (end.Opened()) delay = kFirstDelayMs;
      }
      if (Stopping()) break;
      HostPrint("reconnecting %s in %u ms\n", m_url.c_str(), delay);
      if (!Pause(delay)) break;
      if (!end.Opened()) delay = delay * 2 < kLongestDelayMs ? delay * 2 : kLongestDelayMs;
    }
  }

  Host* m_host;
  IDaxOptions* m_options;
  std::string m_url;
  std::string m_transport;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::thread m_thread;
};

void Usage(FILE* out = stderr) {
  fprintf(out,
          "usage: iap_host [options] --plugin <libDaxIAP.so> --auth-module <libDaxAppleAuth.so>\n"
          "  USB devices are watched (vendor 05ac); instead of USB, one port:\n"
          "  --bluetooth <AA:BB:CC:DD:EE:FF> --bt-socket <path> [--bt-adapter <name>]\n"
          "  --wifi <name> --wifi-port <port>\n"
          "  --no-device          no device object of its own (an SDK facade opened with the\n"
          "                       lifecycle flag makes and owns it: sdk commands)\n"
          "options:\n"
          "  -o <file>            engine options file\n"
          "  --iap1 <0|1>         iAP1 enabled (default 1)\n"
          "  --iap2 <0|1>         iAP2 enabled (default 1)\n"
          "  --usb-power <1..5>   USB power setting (500, 1000, 1500, 2100, 2400 mA), in place of\n"
          "                       the identification file's power entries\n"
          "  --max-probes <n>     version probes before giving up (default 0: until unplugged)\n"
          "  --auth-url <url>     authentication component URL\n"
          "  --option <name>=<value>  any engine option\n"
          "  --transport-option <name>=<value>  a transport option of the port (repeatable),\n"
          "                       such as dataport_dir=<directory> for its native data ports\n"
          "  --native-eap <bundle id>[,unwatched]  an External Accessory protocol with its own\n"
          "                       data port in the identification pool (repeatable, in order)\n"
          "  --identification <file>  the identification pool's lines, as the metapool dump\n"
          "                       writes them (default: tools/iap_host/identification.pool)\n"
          "  --pool-entry 'KEY[index] = value'  adds or replaces one line of the identification\n"
          "  --bt-component <AA:BB:CC:DD:EE:FF>  a Bluetooth transport component of the accessory\n"
          "                       with that address (repeatable)\n"
          "  --eap <protocol>[,<match action>]  an External Accessory protocol on the link's own\n"
          "                       session (match action default 1; repeatable, in order with\n"
          "                       --native-eap)\n"
          "  -v <level>           engine log level (-1..5, default 3)\n"
          "  --help               this text\n");
}

}  // namespace

int main(int argc, char** argv) {
  // --help anywhere: the usage on standard output and nothing started.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) return Usage(stdout), 0;
  }
  std::string plugin, auth_module, bluetooth, bt_socket, bt_adapter, wifi, wifi_port;
  Host host;
  std::string identification_file = IAP_HOST_IDENTIFICATION_FILE;
  std::string pool_entries;  // --pool-entry lines, read after the file's
  IDaxOptions* options = g_class_factory.Options();
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_WARNING);
  // The accessory's identity when the pool names none (iAP1 identification
  // needs it); --option replaces any of them.
  options->SetOption(DAXOPTION_IAP_ACCESSORY_NAME, "Velmora Head Unit");
  options->SetOption(DAXOPTION_IAP_MODEL_IDENTIFIER, "HU-1");
  options->SetOption(DAXOPTION_IAP_MANUFACTURER, "Velmora");
  options->SetOption(DAXOPTION_IAP_FIRMWARE_VERSION, "1.0.0");
  options->SetOption(DAXOPTION_IAP_HARDWARE_VERSION, "1.0.0");
  bool no_device = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-device") {
      no_device = true;
      continue;
    }
    if (i + 1 >= argc) {
      Usage();
      return 2;
    }
    const char* value = argv[++i];
    if (a == "--plugin") plugin = value;
    else if (a == "--auth-module") auth_module = value;
    else if (a == "--bluetooth") bluetooth = value;
    else if (a == "--bt-socket") bt_socket = value;
    else if (a == "--bt-adapter") bt_adapter = value;
    else if (a == "--wifi") wifi = value;
    else if (a == "--wifi-port") wifi_port = value;
    else if (a == "--iap1") options->SetOption(DAXOPTION_IAP1_ENABLED, value);
    else if (a == "--iap2") options->SetOption(DAXOPTION_IAP2_ENABLED, value);
    else if (a == "--usb-power") options->SetOption(DAXOPTION_IAP_USB_POWER, value);
    else if (a == "--auth-url") options->SetOption(DAXOPTION_IAP_AUTH_URL, value);
    else if (a == "--identification") identification_file = value;
    else if (a == "--pool-entry") pool_entries += std::string("\n") + value;
    else if (a == "--eap") {
      std::string protocol = value;
      uint32_t action = 1;
      size_t comma = protocol.find(',');
      if (comma != std::string::npos) {
        if (comma == 0 || !iap_host_numbers::ParseChecked(protocol.substr(comma + 1), &action, 0u, 255u)) {
          fprintf(stderr, "iap_host: --eap %s: a protocol name and a match action from 0 to 255\n", value);
          return 2;
        }
        protocol.erase(comma);
      }
      NativeProtocol eap{protocol, false};
      eap.native = false;
      eap.match_action = action;
      host.native.push_back(eap);
    }
    else if (a == "--bt-component") {
      // A Bluetooth transport component of the accessory with its address.
      unsigned int b[6];
      char end = 0;
      if (sscanf(value, "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &end) != 6) {
        fprintf(stderr, "iap_host: --bt-component %s is not an address AA:BB:CC:DD:EE:FF\n", value);
        return 2;
      }
      uint64_t address = 0;
      for (unsigned int byte : b) address = (address << 8) | byte;
      host.bt_components.push_back(address);
    }
    else if (a == "--option") {
      const char* equals = strchr(value, '=');
      if (!equals) {
        Usage();
        return 2;
      }
      options->SetOption(std::string(value, equals).c_str(), equals + 1);
    } else if (a == "--transport-option") {
      if (!host.transport_options.empty()) host.transport_options += "&";
      host.transport_options += value;
    } else if (a == "--native-eap") {
      std::string bundle = value;
      bool watch = true;
      size_t comma = bundle.find(',');
      if (comma != std::string::npos) {
        if (bundle.substr(comma) != ",unwatched" || comma == 0) {
          Usage();
          return 2;
        }
        bundle.erase(comma);
        watch = false;
      }
      host.native.push_back({bundle, watch});
    } else if (a == "--max-probes") {
      if (!iap_host_numbers::ParseChecked(value, &host.max_probes)) {
        fprintf(stderr, "iap_host: --max-probes %s is not %s\n", value,
                iap_host_numbers::RangeText<uint32_t>().c_str());
        return 2;
      }
    } else if (a == "-v") {
      int level = 0;
      if (!iap_host_numbers::ParseChecked(value, &level, -1, 5)) {
        fprintf(stderr, "iap_host: -v %s is not %s\n", value, iap_host_numbers::RangeText(-1, 5).c_str());
        return 2;
      }
      DaxLogEx::SetThreshold("", level);
    } else if (a == "-o") {
      VelmoraError err = g_class_factory.LoadOptions(value);
      if (err) {
        fprintf(stderr, "iap_host: options file %s: error %d\n", value, err);
        return 2;
      }
    } else {
      Usage();
      return 2;
    }
  }
  if (plugin.empty() || auth_module.empty()) {
    Usage();
    return 2;
  }
  {
    // Checked here, so that a wrong file stops the host before any device opens.
    std::ifstream file(identification_file);
    std::stringstream text;
    text << file.rdbuf();
    // The device core offers the USB power setting's current (--usb-power,
    // or the option set otherwise) only to a pool without power entries of
    // its own: the setting replaces the file's (a --pool-entry of them
    // still wins, typed after it).
    int64_t usb_power = options->GetOptionInt(DAXOPTION_IAP_USB_POWER, 0);
    if (usb_power >= 1 && usb_power <= 5) text.str(WithoutPowerEntries(text.str()));
    text.seekp(0, std::ios::end);
    text << pool_entries << "\n";
    IDaxPool* check = nullptr;
    std::string why;
    std::istringstream lines(text.str());
    if (!file || DaxCreatePool(&check) != DAX_OK || ReadMetapoolText(lines, check, &why) != DAX_OK) {
      fprintf(stderr, "iap_host: identification %s unreadable %s\n", identification_file.c_str(), why.c_str());
      if (check) check->Release();
      return 2;
    }
    check->Release();
    host.identification = text.str();
  }
  for (const std::string& path : {plugin, auth_module}) {
    const DaxPluginModule* module = nullptr;
    VelmoraError err = DaxPluginHost::Load(path.c_str(), &module);
    if (err) {
      fprintf(stderr, "iap_host: loading %s failed: %s\n", path.c_str(), ErrorText(err).c_str());
      return 1;
    }
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);

  DaxClassIO io = {};
  io.options = options;
  DaxAppleDeviceManager manager;
  std::unique_ptr<PortKeeper> keeper;
  if (no_device) {
    HostPrint("no device of its own\n");
  } else if (!bluetooth.empty() || !wifi.empty()) {
    std::string url = bluetooth.empty() ? "wifi://" + wifi : "bluetooth://" + bluetooth;
    std::string transport = bluetooth.empty() ? "wifi_port=" + wifi_port : "bt_socket=" + bt_socket;
    if (!bt_adapter.empty()) transport += "&bt_adapter=" + bt_adapter;
    if (!host.transport_options.empty()) transport += "&" + host.transport_options;
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      host.single_url = url;
    }
    keeper.reset(new PortKeeper(&host, options, url, transport));
  } else {
    VelmoraError err = manager.Start("DaxIAPDevice", io, &OnDevice, &host);
    if (err) {
      fprintf(stderr, "iap_host: watching USB devices failed: %s\n", ErrorText(err).c_str());
      return 1;
    }
    HostPrint("watching Apple USB devices\n");
  }
  std::unique_ptr<IapConsole> console(new IapConsole(&host));
  while (!g_stop) usleep(50 * 1000);
  HostPrint("stopping\n");
  // The devices close and end before the console is waited for: a command
  // still waiting for data (an External Accessory read, a data-port
  // receive) returns only when its session or connection ends.
  console->Stop();
  keeper.reset();
  manager.Stop();
  std::shared_ptr<Port> single;
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    single = std::move(host.single);
  }
  single.reset();
  console.reset();
  return 0;
}
