// The stand-in's transport library: the factory that resolves a port's URL
// to its transport and gives it the device side's audio channel and data
// ports named in the options.
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "DaxSocketTransport.h"
#include "DaxString.h"
#include "DaxTransport.h"
#include "DaxUsbTransport.h"

namespace {

struct Hook {
  std::mutex mutex;
  DaxTransportFactory::CreateHook hook = nullptr;
  void* context = nullptr;
};

Hook& hook() {
  static Hook h;
  return h;
}

/// The options as a URL query, so that the engine's URL parameter reads
/// apply whether or not the text begins with '?'.
VelmoraError OptionsOf(const char* options, DaxString* out) {
  if (!options || !*options) return out->assign("?");
  if (options[0] == '?') return out->assign(options);
  VelmoraError err = out->assign("?");
  return err ? err : out->append(options);
}

/// "AA:BB:CC:DD:EE:FF" (either case) into six bytes.
bool ParseAddress(const char* text, uint8_t address[6]) {
  unsigned int b[6];
  char tail = 0;
  if (strlen(text) != 17) return false;
  if (sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6) return false;
  for (int i = 0; i < 6; ++i) address[i] = static_cast<uint8_t>(b[i]);
  return true;
}

/// The transport of scheme ("usb", "bluetooth", "wifi") for the rest of
/// its URL; 23 for another scheme.
VelmoraError OpenByScheme(const std::string& scheme, const char* rest, DaxString& options, DaxTransport** out);

}  // namespace

void DaxTransportFactory::SetCreateHook(CreateHook create_hook, void* context) {
  Hook& h = hook();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.hook = create_hook;
  h.context = context;
}

VelmoraError DaxTransportFactory::CreateTransport(const ctli_create_params* params, const char* first_text,
                                                  const char* second_text, DaxTransport** out) {
  if (!params || !params->url || !out) return DAXERR_INVALID_ARG;
  *out = nullptr;
  {
    Hook& h = hook();
    CreateHook create_hook;
    void* context;
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      create_hook = h.hook;
      context = h.context;
    }
    if (create_hook) {
      VelmoraError err = create_hook(context, params, first_text, second_text, out);
      if (err != DAXERR_NOT_MINE) return err;
      *out = nullptr;
    }
  }
  // A port's URL names the port only; its endpoint details travel in the
  // options, so that the engine finds the device again by its URL alone.
  const char* url = params->url;
  if (strchr(url, '?')) return DAXERR_INVALID_ARG;
  const char* separator = strstr(url, "://");
  if (!separator) return DAXERR_NOT_MINE;
  std::string scheme(url, static_cast<size_t>(separator - url));
  const char* rest = separator + 3;
  DaxString options;
  if (OptionsOf(params->options, &options) != DAX_OK) return DAXERR_OUT_OF_MEMORY;

  DaxTransport* made = nullptr;
  VelmoraError err = OpenByScheme(scheme, rest, options, &made);
  if (err) return err;
  DaxStreamTransport* stream = static_cast<DaxStreamTransport*>(made);
  DaxString audio_socket;
  if (options.get_url_parameter("audio_socket", &audio_socket) == DAX_OK) stream->SetAudioSocket(audio_socket.c_str());
  DaxString dataport_dir;
  if (params->dataports && *params->dataports &&
      options.get_url_parameter("dataport_dir", &dataport_dir) == DAX_OK) {
    err = stream->OpenDataPorts(dataport_dir.c_str(), params->dataports);
    if (err) {
      delete made;
      return err;
    }
  }
  *out = made;
  return DAX_OK;
}

namespace {

VelmoraError OpenByScheme(const std::string& scheme, const char* rest, DaxString& options, DaxTransport** out) {
  if (scheme == "usb") return DaxUsbTransport::Open(rest, out);
  if (scheme == "bluetooth") {
    uint8_t address[6];
    if (!ParseAddress(rest, address)) return DAXERR_INVALID_ARG;
    DaxString socket_path;
    if (options.get_url_parameter("bt_socket", &socket_path) != DAX_OK) return DAXERR_INVALID_ARG;
    DaxString adapter;
    options.get_url_parameter("bt_adapter", &adapter);
    return DaxSocketTransport::OpenBluetooth(address, adapter.c_str(), socket_path.c_str(), out);
  }
  if (scheme == "wifi") {
    if (!*rest) return DAXERR_INVALID_ARG;
    DaxString port;
    if (options.get_url_parameter("wifi_port", &port) != DAX_OK) return DAXERR_INVALID_ARG;
    uint32_t number = port.atou32();
    if (number == 0 || number > 0xFFFF) return DAXERR_INVALID_ARG;
    return DaxSocketTransport::OpenWifi(static_cast<uint16_t>(number), out);
  }
  return DAXERR_NOT_MINE;
}

}  // namespace
