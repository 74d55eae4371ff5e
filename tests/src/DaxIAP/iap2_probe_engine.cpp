// iap2_probe --engine: the iAP2 protocol engine over one accessory port,
// started as the device object starts it, for a person or a script to watch.
//
//   iap2_probe --engine <url> [<options>] --auth-url <url> [--identification <file>]
//              [--option <name>=<value>]...
//
// The identification pool is read from the file (the lines DaxDumpMetapool
// writes, metapool_file.h), else it is the device core's default iAP2
// identification.
// Feature callbacks go to printing clients ("callback <Method>(...)"), the
// engine's listener calls print "listener <Operation> ...", a link failure
// "link error <n>". The start-up steps print "identification: <n>",
// "authentication: <n>", "power source: <n>" and "device name: timeout" or
// "received", stopping at the first failure. Commands, each answered
// "result <n>":
//   start-power <parameter id>...     stop-power [async]
//   power-source <mA|-> <0|1|->       identification-update <7 texts, - for none>
// (a malformed word answers 11).
//   quit

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxIAP2.h"
#include "DaxIAPDeviceEntries.h"
#include "DaxInterfaces.h"
#include "DaxPluginHost.h"
#include "checked_number.h"
#include "IDaxOptions.h"
#include "iap2_describing_listener.h"
#include "metapool_file.h"
#include "printing_clients.h"
#include "transport/DaxIAPTransport.h"

namespace {

std::mutex g_engine_probe_output;

void EngineProbeSay(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_engine_probe_output);
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

/// The device object's side: one line per call ("listener OnIdentifyHID 0"),
/// a link failure as "link error <n>".
class EngineProbeListener final : public dax_iap_test::Iap2DescribingListener {
 public:
  VelmoraError OnDeviceError(VelmoraError error) override {
    EngineProbeSay("link error " + std::to_string(error));
    return DAX_OK;
  }
  VelmoraError OnDeviceName(const char* name) override {
    named = true;
    return Iap2DescribingListener::OnDeviceName(name);
  }

  bool named = false;

 protected:
  VelmoraError Note(const std::string& line) override {
    EngineProbeSay("listener " + line);
    return DAX_OK;
  }
};

int EngineProbeUsage(const char* program) {
  fprintf(stderr,
          "usage: %s --engine <url> [<options>] --auth-url <url> [--identification <file>]"
          " [--option <name>=<value>]...\n",
          program);
  return 2;
}

/// "-" stands for a text left out.
const char* EngineProbeWord(const std::string& word) { return word == "-" ? nullptr : word.c_str(); }

VelmoraError EngineProbeCommand(DaxIAP2& engine, const std::string& verb, std::istringstream& words) {
  if (verb == "start-power") {
    VelmoraIAPPowerUpdate request = {};
    std::string word;
    while (words >> word) {
      uint8_t id = 0;
      if (!iap_host_numbers::ParseChecked<uint8_t>(word, &id, 0, 6)) return DAXERR_INVALID_ARG;
      if (id == 0) request.Parameter0Present = 1;
      if (id == 1) request.Parameter1Present = 1;
      if (id == 2) request.Parameter2Present = 1;
      if (id == 4) request.Parameter4Present = 1;
      if (id == 5) request.Parameter5Present = 1;
      if (id == 6) request.Parameter6Present = 1;
    }
    return engine.StartPowerUpdates(request);
  }
  if (verb == "stop-power") {
    std::string mode;
    words >> mode;
    return engine.StopPowerUpdates(mode != "async");
  }
  if (verb == "power-source") {
    std::string current, charge;
    words >> current >> charge;
    VelmoraIAPPowerSourceUpdate update = {};
    if (current != "-") {
      if (!iap_host_numbers::ParseChecked<uint16_t>(current, &update.availableCurrent)) return DAXERR_INVALID_ARG;
      update.hasAvailableCurrent = 1;
    }
    if (charge != "-") {
      if (!iap_host_numbers::ParseChecked<uint8_t>(charge, &update.shouldCharge, 0, 1)) return DAXERR_INVALID_ARG;
      update.hasShouldCharge = 1;
    }
    return engine.SendPowerSourceUpdate(update);
  }
  if (verb == "identification-update") {
    std::vector<std::string> t(7, "-");
    for (auto& text : t) words >> text;
    return engine.IdentificationInformationUpdate(EngineProbeWord(t[0]), EngineProbeWord(t[1]), EngineProbeWord(t[2]),
                                                  EngineProbeWord(t[3]), EngineProbeWord(t[4]), EngineProbeWord(t[5]),
                                                  EngineProbeWord(t[6]));
  }
  return DAXERR_INVALID_ARG;
}

}  // namespace

int RunEngineProbe(int argc, char** argv) {
  if (argc < 3) return EngineProbeUsage(argv[0]);
  std::string url = argv[2];
  std::string options, auth_url, identification;
  IDaxOptions* engine_options = nullptr;
  if (DaxCreateOptions(&engine_options) != DAX_OK) return 1;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--auth-url" && i + 1 < argc) {
      auth_url = argv[++i];
    } else if (arg == "--identification" && i + 1 < argc) {
      identification = argv[++i];
    } else if (arg == "--option" && i + 1 < argc) {
      std::string setting = argv[++i];
      size_t eq = setting.find('=');
      if (eq == std::string::npos || eq == 0) return EngineProbeUsage(argv[0]);
      engine_options->SetOption(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str());
    } else if (arg.compare(0, 2, "--") != 0 && options.empty()) {
      options = arg;
    } else {
      return EngineProbeUsage(argv[0]);
    }
  }
  if (auth_url.empty()) return EngineProbeUsage(argv[0]);
  IDaxPool* pool = nullptr;
  if (DaxCreatePool(&pool) != DAX_OK) return 1;
  std::string why;
  if (identification.empty() ? add_to_metapool(pool, iAP2_meta_entries, iAP2_meta_entries_count) != DAX_OK
                             : ReadMetapoolFile(identification.c_str(), pool, &why) != DAX_OK) {
    EngineProbeSay("identification unreadable: " + why);
    pool->Release();
    engine_options->Release();
    return 1;
  }

  // The authentication provider as the device core makes it.
  const DaxPluginModule* module = nullptr;
  VelmoraError rc = DaxPluginHost::Load(DAX_APPLE_AUTH_MODULE, &module);
  void* made = nullptr;
  DaxClassIO io = {};
  io.options = engine_options;
  if (rc == DAX_OK)
    rc = g_class_factory.Devices().Create(&made, auth_url.c_str(), "DaxAppleAuth", IDaxAppleAuth::iid, io, 0, nullptr);
  if (rc != DAX_OK || !made) {
    EngineProbeSay("authentication provider failed " + std::to_string(rc));
    pool->Release();
    engine_options->Release();
    return 1;
  }
  IDaxAppleAuth* auth = static_cast<IDaxAppleAuth*>(made);

  DaxIAPTransport transport;
  ctli_create_params create{};
  create.url = url.c_str();
  create.options = options.empty() ? nullptr : options.c_str();
  rc = transport.Create(&create, nullptr);
  if (rc != DAX_OK) {
    EngineProbeSay("transport failed " + std::to_string(rc));
    pool->Release();
    auth->Release();
    engine_options->Release();
    return 1;
  }

  PrintingClients clients;
  DaxIAPOpenParameters open;
  open.SetPool(pool);
  clients.Attach(&open);
  EngineProbeListener listener;
  DaxIAP2TransportRecord record = {&transport, nullptr, auth};
  DaxIAP2 engine;
  rc = engine.Create(&open, record, engine_options, &listener);
  if (rc != DAX_OK) {
    EngineProbeSay("engine failed " + std::to_string(rc));
  } else {
    EngineProbeSay("link up");
    // The start-up steps in the device object's order, up to the first failure.
    VelmoraError step = engine.WaitIdentification();
    EngineProbeSay("identification: " + std::to_string(step));
    if (step == DAX_OK) {
      step = engine.WaitAuthentication();
      EngineProbeSay("authentication: " + std::to_string(step));
    }
    if (step == DAX_OK) {
      step = engine.InitialPowerSourceUpdate();
      EngineProbeSay("power source: " + std::to_string(step));
    }
    if (step == DAX_OK) {
      engine.WaitDeviceName();
      EngineProbeSay(std::string("device name: ") + (listener.named ? "received" : "timeout"));
    }
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string verb;
      words >> verb;
      if (verb == "quit") break;
      if (verb.empty()) continue;
      EngineProbeSay("result " + std::to_string(EngineProbeCommand(engine, verb, words)));
    }
  }
  transport.Abort();
  engine.Delete();
  transport.Delete();
  open.Clear();
  pool->Release();
  auth->Release();
  engine_options->Release();
  return rc == DAX_OK ? 0 : 1;
}
