// mtp_probe: opens an MTP device of the engine's USB library through the
// plug-in's transaction engine and runs PTP operations typed on standard
// input, one per line:
//   info | storages | ls <storage> [<parent>] | props <handle>
//   get <handle> <file> [<page bytes>] | thumb <handle> <file>
//   send <code> [<param>...] | events | close | quit
// usage: mtp_probe --usb-dir <folder> <USB path>

#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxMTPLibImpl.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"

namespace {

// Runs typed commands against one DaxMTPLibImpl, so that the plug-in's own code does the protocol
// work and this code parses and prints. main creates the device, opens the session, then loops
// over input lines, calling a helper or handling thumb, send and events in place. The helpers
// borrow the library by reference and keep no state between commands. A failed command prints an
// error and the loop continues, while a failure to create or open the device ends the program with
// status 1.
constexpr uint32_t kProbeTimeoutMs = 10000;

// One checked parser for the numbers a person types.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
  // strtoull accepts a minus sign and wraps the value, so "-1" has to be refused before it is
  // called.
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  // end must have reached the terminator, which rejects "12x", and max lets callers narrow the
  // result to 32 or 16 bits without loss.
  if (!end || *end || v > max) return false;
  *out = v;
  return true;
}

std::string Codes(const DaxMTPCodeArray& a) {
  std::string out;
  // Exactly enough for a comma, "0x", four hex digits and the terminator, so it fits 16-bit codes
  // and nothing wider.
  char b[8];
  for (uint32_t i = 0; i < a.length(); ++i) {
    snprintf(b, sizeof b, "%s0x%04X", i ? "," : "", a[i]);
    out += b;
  }
  return out;
}

std::string Sha256(const std::vector<uint8_t>& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Hashes in one call and sets n to the digest length, 32 for SHA-256. Empty data still gives a
  // digest, that of no bytes.
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  std::string out;
  char b[3];
  for (unsigned int i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", digest[i]);
    out += b;
  }
  return out;
}

// The constant 1 lets main return the call as its exit status; the command helpers ignore it and
// carry on.
int Fail(const char* what, VelmoraError e) {
  printf("error %s %d\n", what, e);
  return 1;
}

void Info(DaxMTPLibImpl& lib) {
  DaxMTPDeviceInfo d;
  VelmoraError e = lib.GetDeviceInfo(kProbeTimeoutMs, &d);
  if (e != DAX_OK) {
    Fail("info", e);
    return;
  }
  printf("manufacturer %s\nmodel %s\nversion %s\nserial %s\n", d.manufacturer.c_str(), d.model.c_str(),
         d.deviceVersion.c_str(), d.serialNumber.c_str());
  printf("extension %s\noperations %s\nevents %s\nproperties %s\nplayback %s\n", d.vendorExtensionDesc.c_str(),
         Codes(d.operationsSupported).c_str(), Codes(d.eventsSupported).c_str(),
         Codes(d.devicePropertiesSupported).c_str(), Codes(d.playbackFormats).c_str());
}

void Storages(DaxMTPLibImpl& lib) {
  DaxMTPIdArray ids;
  VelmoraError e = lib.GetStorageIDs(kProbeTimeoutMs, &ids);
  if (e != DAX_OK) {
    Fail("storages", e);
    return;
  }
  for (uint32_t i = 0; i < ids.length(); ++i) {
    DaxMTPStorageInfo s;
    e = lib.GetStorageInfo(kProbeTimeoutMs, ids[i], &s);
    if (e != DAX_OK) {
      Fail("storage", e);
      // One unreadable storage gets its error line and the rest are still listed.
      continue;
    }
    printf("storage 0x%08X \"%s\" capacity %llu free %llu\n", ids[i], s.storageDescription.c_str(),
           static_cast<unsigned long long>(s.maxCapacity), static_cast<unsigned long long>(s.freeSpaceInBytes));
  }
}

void List(DaxMTPLibImpl& lib, uint32_t storage, uint32_t parent) {
  DaxMTPIdArray handles;
  // The 0 is the format filter and means objects of any format.
  VelmoraError e = lib.GetObjectHandles(kProbeTimeoutMs, storage, 0, parent, &handles);
  if (e != DAX_OK) {
    Fail("ls", e);
    return;
  }
  // One GetObjectInfo per handle, so an object that fails, for instance because it was deleted
  // meanwhile, costs its own line and not the listing.
  for (uint32_t i = 0; i < handles.length(); ++i) {
    DaxMTPObjectInfo o;
    e = lib.GetObjectInfo(kProbeTimeoutMs, handles[i], &o);
    if (e != DAX_OK) {
      Fail("object", e);
      continue;
    }
    printf("%u \"%s\" size %llu format 0x%04X parent %u storage 0x%08X date %s\n", handles[i], o.filename.c_str(),
           static_cast<unsigned long long>(o.objectCompressedSize), o.objectFormat, o.parentObject, o.storageId,
           o.modificationDate.c_str());
  }
}

void Props(DaxMTPLibImpl& lib, uint32_t handle) {
  DaxMTPObjectPropList list;
  // 0xFFFFFFFF asks for all properties, and the zeros leave out a format, a group and any depth
  // below the object.
  VelmoraError e = lib.GetObjectPropList(kProbeTimeoutMs, handle, 0, 0xFFFFFFFF, 0, 0, &list);
  if (e != DAX_OK) {
    Fail("props", e);
    return;
  }
  typedef DaxMTPObjectPropList::ElementMap Map;
  // Stops on a null node as well as on end(), so either way of marking the end of the map finishes
  // the walk.
  for (Map::Node* n = list.elements.begin(); n && n != list.elements.end(); n = Map::Next(n)) {
    const DaxMTPPropElement& el = *n->value;
    printf("0x%04X %s ", el.propertyCode, DaxMTPHelper::name_of_property(el.propertyCode));
    // Strings are picked by type and the rest by width, so signed numbers print as unsigned: a
    // 16-bit -1 shows as 65535. Widths without a branch, single bytes among them, and arrays end
    // in the last branch, which prints the type code alone.
    if (el.value.dataType == DAX_PTP_DTC_STR) {
      printf("\"%s\"\n", el.value.str.c_str());
    } else if (DaxMTPHelper::ScalarSize(el.value.dataType) == 16) {
      DaxString text;
      DaxMTPHelper::PUOIDToText(el.value.value.bytes, &text);
      printf("0x%s\n", text.c_str());
    } else if (DaxMTPHelper::ScalarSize(el.value.dataType) == 8) {
      printf("%llu\n", static_cast<unsigned long long>(el.value.value.u64()));
    } else if (DaxMTPHelper::ScalarSize(el.value.dataType) == 4) {
      printf("%u\n", el.value.value.u32());
    } else if (DaxMTPHelper::ScalarSize(el.value.dataType) == 2) {
      printf("%u\n", el.value.value.u16());
    } else {
      printf("(type 0x%04X)\n", el.value.dataType);
    }
  }
}

// Collects the whole object in memory and opens the file afterwards, so a read error leaves an
// existing file as it was. The cost is memory for the full object.
void Get(DaxMTPLibImpl& lib, uint32_t handle, const std::string& path, uint32_t page) {
  DaxMTPObjectInfo o;
  VelmoraError e = lib.GetObjectInfo(kProbeTimeoutMs, handle, &o);
  if (e != DAX_OK) {
    Fail("get", e);
    return;
  }
  std::vector<uint8_t> all;
  std::vector<uint8_t> buffer(page);
  while (all.size() < o.objectCompressedSize) {
    uint32_t got = 0;
    // Asks for a full page even at the tail and trusts got for the amount: an object of 2.5 MiB
    // read in pages of 1 MiB arrives as 1048576, 1048576 and 524288 bytes. The offset is what has
    // been collected so far, so short pages leave no gap.
    e = lib.GetPartialObject(kProbeTimeoutMs, handle, all.size(), page, buffer.data(), &got);
    if (e != DAX_OK) {
      Fail("get", e);
      return;
    }
    // The device has no more to give although the announced size is not reached. Stopping here
    // avoids an endless loop, and the printed byte count shows the shorter length.
    if (got == 0) break;
    all.insert(all.end(), buffer.begin(), buffer.begin() + got);
  }
  FILE* f = fopen(path.c_str(), "wb");
  // An empty object skips fwrite and still leaves an empty file behind.
  if (!f || (all.size() && fwrite(all.data(), 1, all.size(), f) != all.size())) {
    printf("error writing %s\n", path.c_str());
    if (f) fclose(f);
    return;
  }
  fclose(f);
  printf("bytes %zu sha256 %s\n", all.size(), Sha256(all).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = nullptr;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    // The usage on standard output and nothing started.
    if (strcmp(argv[i], "--help") == 0) {
      printf("usage: mtp_probe --usb-dir <folder> <USB path>\n       mtp_probe --help\n");
      return 0;
    }
  }
  // A second pass, so that --help wins wherever it stands, even after an argument that this loop
  // refuses. A --usb-dir without a value, an unknown option or a second path ends in the usage
  // error.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--usb-dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (!path && argv[i][0] != '-') {
      path = argv[i];
    } else {
      fprintf(stderr, "usage: mtp_probe --usb-dir <folder> <USB path>\n");
      return 2;
    }
  }
  if (!dir || !path) {
    fprintf(stderr, "usage: mtp_probe --usb-dir <folder> <USB path>\n");
    return 2;
  }
  // Set before the device is created, so the directory is in place when the USB library is first
  // needed.
  g_class_factory.Options()->SetOption(DAXOPTION_USB_DEVICE_DIR, dir);
  // Line buffering lets a program reading through a pipe see each line as it is finished, without
  // a flush per command.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string url = std::string("mtp://") + path;
  DaxMTPDevAttrs attributes;
  DaxMTPDeviceList::Lookup(0, 0, &attributes);
  DaxMTPLibImpl lib;
  VelmoraError e = lib.CreateMTPDevice(url.c_str(), attributes, nullptr);
  if (e != DAX_OK) return Fail("open", e);
  e = lib.OpenMTPDevice(nullptr, kProbeTimeoutMs);
  if (e != DAX_OK) return Fail("session", e);
  printf("session 1 open\n");
  std::string line;
  char chunk[4096];
  // A line may have 4095 characters with its newline; the remainder of a longer one would be read
  // as another command.
  while (fgets(chunk, sizeof chunk, stdin)) {
    std::istringstream words(chunk);
    std::string verb;
    words >> verb;
    std::vector<std::string> args;
    for (std::string w; words >> w;) args.push_back(w);
    uint64_t a = 0, b = 0;
    if (verb.empty()) continue;
    if (verb == "quit" || verb == "close") break;
    if (verb == "info") {
      Info(lib);
    } else if (verb == "storages") {
      Storages(lib);
    } else if (verb == "ls" && !args.empty() && ParseNumber(args[0], 0xFFFFFFFF, &a) &&
               (args.size() < 2 || ParseNumber(args[1], 0xFFFFFFFF, &b))) {
      // Without a parent, 0xFFFFFFFF asks for the objects at the root of the storage.
      List(lib, static_cast<uint32_t>(a), args.size() < 2 ? 0xFFFFFFFFu : static_cast<uint32_t>(b));
    } else if (verb == "props" && args.size() == 1 && ParseNumber(args[0], 0xFFFFFFFF, &a)) {
      Props(lib, static_cast<uint32_t>(a));
    } else if (verb == "get" && args.size() >= 2 && ParseNumber(args[0], 0xFFFFFFFF, &a) &&
               (args.size() < 3 || ParseNumber(args[2], 0x7FFFFFFF, &b))) {
      // The default page is 1 MiB. A typed 0 becomes 1, since an empty page would fetch nothing.
      Get(lib, static_cast<uint32_t>(a), args[1], args.size() < 3 ? (1u << 20) : static_cast<uint32_t>(b ? b : 1));
    } else if (verb == "thumb" && args.size() == 2 && ParseNumber(args[0], 0xFFFFFFFF, &a)) {
      DaxArray<uint8_t> thumb;
      e = lib.GetThumb(kProbeTimeoutMs, static_cast<uint32_t>(a), &thumb);
      if (e != DAX_OK) {
        Fail("thumb", e);
        continue;
      }
      std::vector<uint8_t> bytes(thumb.data(), thumb.data() + thumb.length());
      FILE* f = fopen(args[1].c_str(), "wb");
      if (f) {
        if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
      }
      printf("bytes %zu sha256 %s\n", bytes.size(), Sha256(bytes).c_str());
    } else if (verb == "send" && !args.empty() && ParseNumber(args[0], 0xFFFF, &a)) {
      std::vector<uint32_t> params;
      // The operation code plus the five parameters that a PTP command can carry.
      bool ok = args.size() <= 6;
      for (size_t i = 1; ok && i < args.size(); ++i) {
        ok = ParseNumber(args[i], 0xFFFFFFFF, &b);
        params.push_back(static_cast<uint32_t>(b));
      }
      // Checked before anything is sent, as params may hold a value from the argument that failed
      // to parse.
      if (!ok) {
        printf("error usage\n");
        continue;
      }
      // The null pointer and zero size mean that no data goes with the command. The result is
      // printed whether or not it is an error.
      e = lib.SendVendorPacket(kProbeTimeoutMs, static_cast<uint16_t>(a), params.data(),
                               static_cast<uint32_t>(params.size()), nullptr, 0);
      printf("send 0x%04X: %d\n", static_cast<unsigned>(a), e);
    } else if (verb == "events") {
      for (;;) {
        DaxMTPEvent ev;
        // Drains the events: the loop ends at the first call that returns none within 200 ms or
        // fails otherwise, and both finish with the same line.
        e = lib.ReadEvent(200, &ev);
        if (e != DAX_OK) break;
        printf("event 0x%04X %u %u %u\n", ev.code, ev.params[0], ev.params[1], ev.params[2]);
      }
      printf("events done\n");
    } else {
      printf("error unknown command %s\n", verb.c_str());
    }
  }
  // Reached by quit, close or the end of input. The session is closed first, while the device
  // object it runs on still exists.
  lib.CloseMTPDevice();
  lib.DestroyMTPDevice();
  printf("closed\n");
  return 0;
}
