/*
 * Decodes diagnosis packets and hands the settings in them to the connection-state manager.
 * receive_message logs the packet, takes a 16-bit id from its header and passes the bytes after
 * the header to one of three parsers. Each parser checks the length through Refuse, then calls a
 * setter on the core that DiagCore returns. Nothing from a packet is kept here, so a repeated
 * packet simply calls the setter again.
 */
#include "MlIPCDiag.h"

#include "MLCoreManager.h"
#include "MLLog.h"
#include "MlUtils.h"

kipc::Interface* MlIPCDiag::m_process_if = nullptr;
MLCoreManager* MlIPCDiag::m_ml_engine_if = nullptr;

namespace {

enum : unsigned int { kAdaptation = 0x555, kIgnored = 0x52A, kCoding = 0x600, kDataSet = 0x720D };

// The pointer is read on each call, so a core installed later takes over from the singleton.
MLCoreManager* DiagCore() {
  return MlIPCDiag::m_ml_engine_if != nullptr ? MlIPCDiag::m_ml_engine_if : MLCoreManager::getInstance();
}

// Returns true when the data is too short, and the caller must then return before indexing. `need`
// is one more than the highest index the caller reads.
bool Refuse(const char* what, unsigned int len, unsigned int need) {
  if (len >= need) return false;
  ML_LOG(ML_LOG_ERROR, "[ML#][IPCDiag] %s of %u data bytes refused: it needs %u", what, len, need);
  return true;
}

}  // namespace

MlIPCDiag* MlIPCDiag::getInstance() {
  static MlIPCDiag* instance = new MlIPCDiag();
  return instance;
}

void MlIPCDiag::receive_message(char* data, unsigned int len) {
  if (data == nullptr) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  // Zero-filled so that the log line can print eleven values for a short packet; absent bytes show
  // as 0.
  unsigned int shown[11] = {};
  for (unsigned int i = 0; i < 11 && i < len; ++i) shown[i] = bytes[i];
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDiag][len: %d]%x|%x|%x|%x|%x|%x|%x|%x|%x|%x|%x \n", len, shown[0], shown[1],
         shown[2], shown[3], shown[4], shown[5], shown[6], shown[7], shown[8], shown[9], shown[10]);
  if (len < kHeaderBytes) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCDiag] packet of %u bytes refused: no diagnosis id", len);
    return;
  }
  // High byte first: 0x72 and 0x0D give 0x72 * 256 + 0x0D = 0x720D. Reading through unsigned char
  // keeps bytes above 0x7F from turning negative here.
  unsigned long id = bytes[3] * 256UL + bytes[4];
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDiag] diag_id:%lx [%02x%02x]\n", id, bytes[3], bytes[4]);
  const unsigned char* payload = bytes + kHeaderBytes;
  // Cannot wrap below zero, because shorter packets have already returned.
  unsigned int payloadLen = len - kHeaderBytes;
  switch (id) {
    case kAdaptation:
      parse_adaptationData_funcCofig(payload, payloadLen);
      break;
    case kCoding:
      parse_codingData(payload, payloadLen);
      break;
    case kDataSet:
      parse_dataSetData(payload, payloadLen);
      break;
    default:
      break;  // 0x52A and every other id: nothing to do
  }
}

void MlIPCDiag::parse_adaptationData_funcCofig(const unsigned char* data, unsigned int len) {
  if (Refuse("adaptation data", len, 3)) return;
  MLAdeptation_Config config;
  config.ml_enabled = data[1] & 3;
  // One byte carries two settings: 0x0B gives country 5 from the upper seven bits and ARGB888 from
  // the lowest bit.
  config.country_code = data[2] >> 1;
  MlUtils::getInstance()->xstrncpy(config.pixel_format, (data[2] & 1) ? "ARGB888" : "RGB565",
                                   sizeof config.pixel_format);
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDiag][CONFIG] ml_enabled:%d country_code:%d, RGB:%s\n", config.ml_enabled,
         config.country_code, config.pixel_format);
  DiagCore()->setMLAdeptation_Config(config);
}

const char* MlIPCDiag::brandOf(unsigned char c) {
  static const char* const kBrands[13] = {nullptr,          "DRNA_HENDRA",   "DRNA_DARNHOLT", "DRNA_BREVIK",
                                          "DRNA_ILSAND",    "DRNA_CORWALL",  nullptr,         "DRNA_FALKOR",
                                          "DRNA_QUARTEL",   "DRNA_ESTAVELLO", "DRNA_TORVASK", "DRNA_OLVENA",
                                          "DRNA_PELMIRO"};
  // Only the high nibble selects: 0x2F gives entry 2, DRNA_DARNHOLT. Nibbles 0 and 6 have no entry
  // and 13 to 15 lie past the table, so they get the fallback text.
  unsigned int nibble = c >> 4;
  if (c > 15 && nibble < 13 && kBrands[nibble] != nullptr) return kBrands[nibble];
  return "DRNA_DARNHOLT_GRAVHOLT";
}

void MlIPCDiag::parse_codingData(const unsigned char* data, unsigned int len) {
  if (Refuse("coding data", len, 1)) return;
  DiagCore()->setManufacturer(brandOf(data[0]));
  unsigned int shown[6] = {};
  for (unsigned int i = 0; i < 6 && i < len; ++i) shown[i] = data[i];
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDiag][CAR] %d, %d, %d, %d, %d, %d", shown[0], shown[1], shown[2], shown[3],
         shown[4], shown[5]);
}

void MlIPCDiag::parse_dataSetData(const unsigned char* data, unsigned int len) {
  // The log line reads data[23], so 24 bytes are required although only data[22] reaches the core.
  if (Refuse("data set", len, 24)) return;
  DiagCore()->setSpeedThreshold(data[22]);
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDiag] threshold:%d threshold_hys:%d \n", data[22], data[23]);
}
