// Fuzz target of the dataset decoders, the value and array decoders (both
// byte orders), the date-time decoder and the URL parser. The first byte
// chooses the decoder (low 3 bits) and the byte order (bit 3); for a value
// the next two bytes are its data type. Decoders must stay inside the input
// and allocate no more than it could fill.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DaxLogEx.h"
#include "DaxMTPDevCommon.h"
#include "fuzz/fuzz_target.h"

namespace {

void CheckMtpDataset(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "MTP datasets: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  if (size < 1) return 0;
  uint8_t order = (data[0] & 8) ? 0 : kDaxPTPLittleEndian;
  const uint8_t* p = data + 1;
  size_t n = size - 1;
  switch (data[0] & 7) {
    case 0: {
      DaxMTPDeviceInfo d;
      DaxMTPHelper::UnpackDeviceInfo(order, p, n, &d);
      CheckMtpDataset(d.operationsSupported.capacity() * 2 <= n, "DeviceInfo grew beyond its data");
      break;
    }
    case 1: {
      DaxMTPStorageInfo s;
      DaxMTPHelper::UnpackStorageInfo(order, p, n, &s);
      break;
    }
    case 2: {
      DaxMTPObjectInfo o;
      DaxMTPHelper::UnpackObjectInfo(order, p, n, &o);
      break;
    }
    case 3: {
      DaxMTPObjectPropDesc d;
      DaxMTPHelper::UnpackObjectPropDesc(order, p, n, &d);
      CheckMtpDataset(d.factoryDefault.array.length() <= n, "PropDesc array beyond its data");
      break;
    }
    case 4: {
      DaxMTPObjectPropList l;
      DaxMTPHelper::UnpackObjectProps(order, p, n, &l);
      CheckMtpDataset(l.elements.size() <= n / 8 + 1, "PropList elements beyond its data");
      break;
    }
    case 5: {
      if (n < 2) break;
      uint16_t type = static_cast<uint16_t>(p[0] | (p[1] << 8));
      DaxMTPPropValue v;
      size_t pos = 0;
      VelmoraError e = DaxMTPHelper::UnpackPropValue(order, type, p + 2, n - 2, &pos, &v);
      CheckMtpDataset(pos <= n - 2, "value read past its data");
      CheckMtpDataset(e != DAX_OK || v.array.length() <= n, "array beyond its data");
      break;
    }
    case 6:
      DaxMTPHelper::DateTimeToSeconds(std::string(reinterpret_cast<const char*>(p), n).c_str());
      break;
    default: {
      DaxString url, path;
      url.assign(std::string(reinterpret_cast<const char*>(p), n).c_str());
      uint32_t s, h, l;
      bool ne, z;
      DaxMTPHelper::ParseUrl(url, &s, &h, &ne, &z, &path, &l);
      CheckMtpDataset(s != 0 || h == 0, "storage 0 with a handle");
      break;
    }
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x04\x05\x06\x07\x08\x0A\x0F\xFF\x40\xDC\x30ZT+-.", 20) + "0123456789z&=?";
  corpus.rounds = 20000;
  return corpus;
}
