// dax_host: try a media-engine plug-in from the command line.
//
//   dax_host [options] <plugin.so>... [-- <url>]
//
// Loads each plug-in with the engine's host, prints its module information
// and its factories, and, when a URL is given, offers a creation request to
// the VFS factories as the engine's class factory does (23 = "not mine",
// next factory; device factories are left to the device registry) and says
// which factory created what. The engine's options come from the file -o
// names (docs/media-engine.md).

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxModuleInfo.h"
#include "DaxPluginHost.h"

namespace {

void Usage(FILE* out = stderr) {
  fprintf(out,
          "usage: dax_host [options] <plugin.so>... [-- <url>]\n"
          "  -i <interface>   interface to request (default IDaxVfs)\n"
          "  -f <flags>       creation flags (default 0; 0x... for hex)\n"
          "  -p <prefix>      offer only to the VFS factories beginning with prefix\n"
          "  -o <file>        read the engine's options from file (name = value lines)\n"
          "  -D <class>=<factory>  make devices of class with the plug-in export factory\n"
          "  -b <file>        write the first plug-in's BuildInfo bzip2 stream to file (- = stdout)\n"
          "  -q               print nothing but the result of the request\n"
          "  -v <level>       log threshold of the engine and the plug-ins (default 3)\n"
          "  --help           this text\n");
}

// Entries are walked until the one whose key is null. The BuildInfo value is a binary header and
// not text, so it has its own branch and only its version and length are shown; other values are
// printed as C strings.
void PrintModule(const DaxPluginModule* module) {
  printf("plugin %s\n", module->Path());
  for (const DaxModuleInfoEntry* e = module->ModuleInfo(); e->key; ++e) {
    if (strcmp(e->key, DAX_MODULE_INFO_BUILDINFO) == 0) {
      const DaxBuildInfoHeader* h = static_cast<const DaxBuildInfoHeader*>(e->value);
      if (h)
        printf("  %s: version %u, %u bytes of bzip2\n", e->key, h->version, h->length);
      else
        printf("  %s: (none)\n", e->key);
    } else {
      printf("  %s: %s\n", e->key, e->value ? static_cast<const char*>(e->value) : "(null)");
    }
  }
  for (uint32_t i = 0; i < module->FactoryCount(); ++i) printf("  factory %s\n", module->FactoryName(i));
}

// Writes the h->length bytes of the stream, without the header, to path. The result is main's exit
// code: 0 when the whole stream was written, 1 when there is no BuildInfo, the file cannot be
// opened or the write comes up short.
int WriteBuildInfo(const DaxPluginModule* module, const char* path) {
  const DaxBuildInfoHeader* h = static_cast<const DaxBuildInfoHeader*>(module->ModuleValue(DAX_MODULE_INFO_BUILDINFO));
  if (!h) {
    fprintf(stderr, "dax_host: %s has no BuildInfo\n", module->Path());
    return 1;
  }
  FILE* out = strcmp(path, "-") == 0 ? stdout : fopen(path, "wb");
  if (!out) {
    fprintf(stderr, "dax_host: cannot write %s\n", path);
    return 1;
  }
  // The stream starts right behind the header: h + 1 steps over one whole DaxBuildInfoHeader, not
  // over one byte.
  const unsigned char* stream = reinterpret_cast<const unsigned char*>(h + 1);
  size_t written = fwrite(stream, 1, h->length, out);
  if (out != stdout) fclose(out); else fflush(out);
  return written == h->length ? 0 : 1;
}

}  // namespace

// Exit codes are 0 for success, 1 when a plug-in, its BuildInfo or the request fails, and 2 for a
// bad command line or options file. Arguments act in the order given: -v, -o, -D and plug-in loads
// take effect at once, while -i, -f and the URL are stored for the request after the loop. -q and
// -b silence the listing only of plug-ins named after them.
int main(int argc, char** argv) {
  // --help anywhere: the usage on standard output and nothing started.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) return Usage(stdout), 0;
  }
  const char* iid_name = "IDaxVfs";
  const char* prefix = nullptr;
  const char* buildinfo_path = nullptr;
  const char* url = nullptr;
  uint32_t flags = 0;
  bool quiet = false;
  int loaded = 0;
  const DaxPluginModule* first = nullptr;

  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_WARNING);
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // An option in last place has no value, so its own branch does not match; it falls to the '-'
    // branch below and ends with the usage.
    bool has_value = i + 1 < argc;
    if (strcmp(a, "--") == 0) {
      if (!has_value) return Usage(), 2;
      // The argument after -- is taken as the URL even if it begins with a dash.
      url = argv[++i];
    } else if (strcmp(a, "-i") == 0 && has_value) {
      iid_name = argv[++i];
    } else if (strcmp(a, "-f") == 0 && has_value) {
      // Base 0 lets the prefix choose the radix: 16, 0x10 and 020 all give 16.
      flags = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 0));
    } else if (strcmp(a, "-p") == 0 && has_value) {
      prefix = argv[++i];
    } else if (strcmp(a, "-o") == 0 && has_value) {
      const char* path = argv[++i];
      VelmoraError err = g_class_factory.LoadOptions(path);
      if (err) {
        fprintf(stderr, "dax_host: options file %s: error %d\n", path, err);
        return 2;
      }
    } else if (strcmp(a, "-D") == 0 && has_value) {
      const char* spec = argv[++i];
      const char* equals = strchr(spec, '=');
      // The spec is split at its first '=': "a=b=c" gives class "a" and factory "b=c". Without one
      // the whole text becomes the class, and the test below refuses it before RegisterClass is
      // called.
      std::string device_class(spec, equals ? static_cast<size_t>(equals - spec) : strlen(spec));
      if (!equals || g_class_factory.Devices().RegisterClass(device_class.c_str(), equals + 1) != DAX_OK) {
        fprintf(stderr, "dax_host: -D %s: expected <class>=<factory> for a class without a factory\n", spec);
        return 2;
      }
    } else if (strcmp(a, "-b") == 0 && has_value) {
      buildinfo_path = argv[++i];
    } else if (strcmp(a, "-v") == 0 && has_value) {
      DaxLogEx::SetThreshold("", atoi(argv[++i]));
    } else if (strcmp(a, "-q") == 0) {
      quiet = true;
    } else if (a[0] == '-') {
      Usage();
      return 2;
    } else {
      const DaxPluginModule* module = nullptr;
      VelmoraError err = DaxPluginHost::Load(a, &module);
      if (err) {
        fprintf(stderr, "dax_host: loading %s failed: %d\n", a, err);
        return 1;
      }
      // -b works on the first plug-in loaded, however many follow.
      if (!first) first = module;
      ++loaded;
      if (!quiet && !buildinfo_path) PrintModule(module);
    }
  }
  if (!loaded) {
    Usage();
    return 2;
  }
  // -b takes precedence over a URL: the stream is written and no request is made.
  if (buildinfo_path) return WriteBuildInfo(first, buildinfo_path);
  if (!url) return 0;

  // Requests name interfaces by their published identifier objects; a name
  // the engine does not publish is passed as its text.
  const char* iid = DaxFindInterfaceId(iid_name);
  if (!iid) iid = iid_name;
  DaxClassAttributes attributes{};
  attributes.iid = iid;
  attributes.url = url;
  attributes.flags = flags;
  attributes.io.options = g_class_factory.Options();
  void* object = nullptr;
  const char* taken_by = nullptr;
  // A prefix narrows the offer to the factories it matches. taken_by starts as null, which the
  // failure message prints as "no factory".
  VelmoraError err = prefix ? DaxPluginHost::Offer(&object, attributes, prefix, &taken_by)
                            : DaxPluginHost::OfferVfs(&object, attributes, &taken_by);
  if (err) {
    printf("request %s (%s, flags=0x%08x): %s returned %d\n", url, iid_name, flags,
           taken_by ? taken_by : "no factory", err);
    return 1;
  }
  printf("request %s (%s, flags=0x%08x): created by %s\n", url, iid_name, flags, taken_by);
  // The request only had to show that creation works, so the reference it returned is given back
  // at once.
  static_cast<IDaxUnknown*>(object)->Release();
  return 0;
}
