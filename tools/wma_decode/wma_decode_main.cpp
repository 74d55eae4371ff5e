// wma_decode: decodes a WMA stream from a file through the WMA plug-in, as
// the media engine would, and writes the PCM as a WAV file.
//
//   wma_decode [options] <input.wav|input.wma> [<output.wav>]
//
// The input is a RIFF/WAVE file (format block and block-aligned packets, as
// `ffmpeg -f wav` writes it) or an ASF file. The plug-in is loaded with the
// engine's host (dlopen, DaxModuleInfo, factories) and the codec is created
// by its factory DaxCreateCodecWMA; the packets go to Decode, the PCM comes
// back through DeliverPCM. --info prints the format block, the packet
// count, and from the decoder core linked into the tool the configuration
// and every frame's header (docs/guides/decoding-wma-by-hand.md).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "DaxAudioCodec.h"
#include "DaxClassAttributes.h"
#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"
#include "DaxPluginHost.h"
#include "DaxTypes.h"
#include "IDaxOptions.h"
#include "stream_info.h"
#include "wav_writer.h"
#include "wma_stream_file.h"

#ifndef WMA_DECODE_DEFAULT_PLUGIN
// Used when the build does not define a name of its own; --plugin replaces it at run time.
#define WMA_DECODE_DEFAULT_PLUGIN "libDaxAudioWMA.so"
#endif

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: wma_decode [options] <input.wav|input.wma> [<output.wav>]\n"
               "  Decodes a WMA stream (RIFF/WAVE or ASF file) through the WMA plug-in and\n"
               "  writes 16-bit PCM as a WAV file.\n"
               "  --tables <file>          code-table file (the engine option \"wma.tables_file\")\n"
               "  --info                   print the format block, the packet count, the stream's\n"
               "                           configuration and every frame's header (no output needed)\n"
               "  --plugin <file>          the plug-in to load (default %s)\n"
               "  --buffer-packets <n>     packets handed to each Decode call (default 1)\n"
               "  -v <level>               log threshold of the engine and the plug-in (default 3)\n"
               "  --help                   this text\n",
               WMA_DECODE_DEFAULT_PLUGIN);
}

// The plug-in's log lines, each distinct one written once: a stream the
// plug-in cannot decode is refused again after every reset.
struct LogLines {
  // Counts by text. The map sorts its keys, so the order of first appearance is kept separately in
  // order.
  std::map<std::string, unsigned long> seen;
  std::vector<std::string> order;
  // Static, so that it can be handed over as a plain function; context is the LogLines given to
  // SetCaptureHook.
  static void Hook(void* context, int32_t, const char*, const char* line) {
    LogLines* self = static_cast<LogLines*>(context);
    // The engine's lines carry source and function first; the text decides.
    auto& count = self->seen[line];
    // A line not seen before starts at a count of 0 and is printed at once. Repeats only raise the
    // count, which Summarise reports at the end.
    if (count++ == 0) {
      self->order.push_back(line);
      std::fprintf(stderr, "%s\n", line);
    }
  }
  void Summarise() const {
    for (const std::string& line : order) {
      unsigned long n = seen.at(line);
      if (n > 1) std::fprintf(stderr, "wma_decode: %lu times in all: %s\n", n, line.c_str());
    }
  }
};

// Receives the codec's PCM. The WAV file is opened at the first delivery, because rate and
// channels arrive with the media type; a stream that yields no PCM therefore creates no file.
// Without a path it only counts.
class PcmSink : public DaxAudioCodecCallback {
 public:
  // Only the pointer is kept, so the text must outlive the sink.
  explicit PcmSink(const char* path) : path_(path) {}
  VelmoraError DeliverPCM(const void* data, uint64_t bytes, const VelmoraMediaType* type, int64_t timestamp,
                          uint32_t) override {
    // Also keeps the division by the channel count below from dividing by zero.
    if (!type || type->channels == 0) return DAXERR_INVALID_ARG;
    if (deliveries_ == 0) {
      first_time_ = timestamp;
      rate_ = type->sample_rate;
      channels_ = type->channels;
      if (path_ && !wav_.Open(path_, rate_, channels_)) {
        std::fprintf(stderr, "wma_decode: cannot write %s: %s\n", path_, std::strerror(errno));
        // Stays set once a write has failed, and the packet loop in Decode stops on it.
        failed_ = true;
        return DAXERR_UNEXPECTED;
      }
    }
    ++deliveries_;
    // Samples per channel at 2 bytes each: 8192 bytes of stereo are 2048.
    samples_ += bytes / (2u * type->channels);
    if (path_ && !wav_.Write(data, static_cast<size_t>(bytes))) {
      failed_ = true;
      return DAXERR_UNEXPECTED;
    }
    return DAX_OK;
  }
  bool Close() { return wav_.Close(); }
  uint64_t samples() const { return samples_; }
  uint64_t deliveries() const { return deliveries_; }
  uint32_t rate() const { return rate_; }
  int64_t first_time() const { return first_time_; }
  bool failed() const { return failed_; }

 private:
  const char* path_;
  WavWriter wav_;
  uint64_t deliveries_ = 0;
  uint64_t samples_ = 0;
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  int64_t first_time_ = 0;
  bool failed_ = false;
};

// A count typed by a person: 1 to limit, decimal.
bool ParseCount(const char* text, unsigned long limit, unsigned long* out) {
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so an old value would be
  // taken for an error.
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  // The end pointer catches empty text and trailing characters such as "12x". The minus sign is
  // checked separately because strtoul accepts it and wraps the value around.
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v == 0 || v > limit) return false;
  *out = v;
  return true;
}

// Takes the plug-in through its whole life: load, create the codec, initialize, feed the packets,
// stop and release. Returns the exit status, 0 or 1.
int Decode(const WmaStreamFile& file, const char* plugin, const char* output, unsigned long buffer_packets) {
  const DaxPluginModule* module = nullptr;
  VelmoraError err = DaxPluginHost::Load(plugin, &module);
  if (err) {
    std::fprintf(stderr, "wma_decode: loading the plug-in %s failed: %d\n", plugin, err);
    return 1;
  }
  DaxClassAttributes attributes{};
  attributes.iid = IDaxAudioCodec::iid;
  // The options carry the table file that main stored for --tables, so the plug-in gets it along
  // with the request.
  attributes.io.options = g_class_factory.Options();
  void* object = nullptr;
  err = DaxPluginHost::OfferTo(&object, attributes, "DaxCreateCodecWMA");
  // A null object counts as a failure even when no error was returned.
  if (err || !object) {
    std::fprintf(stderr, "wma_decode: DaxCreateCodecWMA of %s returned %d\n", plugin, err);
    return 1;
  }
  IDaxAudioCodec* codec = static_cast<IDaxAudioCodec*>(object);
  // The codec is given this sink's address, so the sink has to live until the codec is released.
  PcmSink sink(output);
  const std::vector<uint8_t>& block = file.format_block();
  err = codec->Initialize(&sink, DAX_FORMAT_BLOCK_WAVE, block.data(), static_cast<uint32_t>(block.size()),
                          file.block_align());
  if (err) {
    std::fprintf(stderr, "wma_decode: the codec refused the stream: Initialize returned %d\n", err);
    codec->Release();
    return 1;
  }
  const size_t packets = file.packet_count();
  for (size_t i = 0; i < packets && !sink.failed();) {
    // The last call takes what remains: 10 packets with a buffer of 4 go out as 4, 4 and 2.
    size_t n = packets - i < buffer_packets ? packets - i : buffer_packets;
    // The engine's time of the buffer: 70560 units a millisecond.
    DaxTime t = file.packet_time_ms(i) * DAX_TIME_UNITS_PER_MS;
    err = codec->Decode(file.packet(i), static_cast<uint64_t>(n) * file.block_align(), t, 1);
    if (err) {
      std::fprintf(stderr, "wma_decode: Decode of packets %zu to %zu returned %d\n", i, i + n - 1, err);
      // Leaves the loop without returning, so the codec is still released and the PCM written so
      // far gets its final header. The error then makes the exit status 1.
      break;
    }
    i += n;
  }
  // The codec still holds the sink's address, so it is stopped and released before the sink closes
  // its file.
  codec->Stop();
  codec->Release();
  bool closed = sink.Close();
  if (sink.failed() || !closed) {
    if (output) std::fprintf(stderr, "wma_decode: writing %s failed\n", output);
    return 1;
  }
  // Packets may be accepted without yielding a sample; that counts as a failure too.
  if (sink.samples() == 0) {
    std::fprintf(stderr, "wma_decode: no PCM came out of %zu packets\n", packets);
    return 1;
  }
  std::fprintf(stderr, "wma_decode: %zu packets, %llu samples per channel (%.3f s) in %llu blocks%s%s\n", packets,
               static_cast<unsigned long long>(sink.samples()),
               sink.rate() ? static_cast<double>(sink.samples()) / sink.rate() : 0.0,
               static_cast<unsigned long long>(sink.deliveries()), output ? " written to " : "",
               output ? output : "");
  return err ? 1 : 0;
}

}  // namespace

// The exit status is 0 for success, 1 when a file, the plug-in or the decoding fails, and 2 for
// wrong arguments.
int main(int argc, char** argv) {
  // Looked for before the other arguments are read, so --help is answered even beside a wrong
  // option.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) return Usage(stdout), 0;
  }
  const char* tables = nullptr;
  const char* plugin = WMA_DECODE_DEFAULT_PLUGIN;
  bool info = false;
  unsigned long buffer_packets = 1;
  std::vector<const char*> files;
  // Set before the arguments are read, so that -v can replace it.
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_WARNING);
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // An option that lacks its value matches none of the value branches and ends in the usage
    // text.
    bool has_value = i + 1 < argc;
    if (std::strcmp(a, "--tables") == 0 && has_value) {
      tables = argv[++i];
    } else if (std::strcmp(a, "--plugin") == 0 && has_value) {
      plugin = argv[++i];
    } else if (std::strcmp(a, "--info") == 0) {
      info = true;
    } else if (std::strcmp(a, "--buffer-packets") == 0 && has_value) {
      if (!ParseCount(argv[++i], 1u << 16, &buffer_packets)) {
        std::fprintf(stderr, "wma_decode: --buffer-packets %s: a count of 1 to 65536 is expected\n", argv[i]);
        return 2;
      }
    } else if (std::strcmp(a, "-v") == 0 && has_value) {
      unsigned long level = 0;
      const char* text = argv[++i];
      // ParseCount does not accept 0, so the text "0" is let through by comparison; level then
      // keeps its initial 0.
      if (!ParseCount(text, 5, &level) && std::strcmp(text, "0") != 0) {
        std::fprintf(stderr, "wma_decode: -v %s: a level of 0 to 5 is expected\n", text);
        return 2;
      }
      DaxLogEx::SetThreshold("", static_cast<int32_t>(level));
    } else if (a[0] == '-' && a[1] != '\0') {
      // Reached by unknown options and by those without their value. A lone "-" is not caught here
      // and counts as a file name.
      Usage(stderr);
      return 2;
    } else {
      files.push_back(a);
    }
  }
  // An output file is optional with --info and required without it.
  if (files.empty() || files.size() > 2 || (!info && files.size() != 2)) {
    Usage(stderr);
    return 2;
  }
  if (tables) {
    // Opened only to report an unreadable path at once with the system's reason. The option itself
    // is set before a codec or the walk's decoder exists.
    FILE* f = std::fopen(tables, "rb");
    if (!f) {
      std::fprintf(stderr, "wma_decode: --tables %s: %s\n", tables, std::strerror(errno));
      return 1;
    }
    std::fclose(f);
    g_class_factory.Options()->SetOption(DAXOPTION_WMA_TABLES, tables);
  }
  WmaStreamFile file;
  if (!file.Open(files[0])) {
    std::fprintf(stderr, "wma_decode: %s\n", file.error().c_str());
    return 1;
  }
  LogLines log;
  DaxLogEx::SetCaptureHook(LogLines::Hook, &log);
  int status = 0;
  // What the walk returns does not enter the exit status, so with --info alone a refused stream
  // still ends with 0.
  if (info) {
    PrintFormatBlock(file, stdout);
    PrintStreamWalk(file, stdout);
    // Brings the report out before Decode writes its messages to stderr.
    std::fflush(stdout);
  }
  if (files.size() == 2) status = Decode(file, plugin, files[1], buffer_packets);
  // The hook points at the local log, so it is removed before log goes out of scope.
  DaxLogEx::SetCaptureHook(nullptr, nullptr);
  log.Summarise();
  return status;
}
