// The diagnosis peer over kernel IPC (0x800000000000000): vehicle coding
// (brand), adaptation (MirrorLink enabled, pixel format, country) and the
// data set (speed threshold) go to the connection-state manager. Packets
// arrive on the kernel IPC loop thread.
#pragma once

#include <kipc/interface.h>

class MLCoreManager;

class MlIPCDiag {
 public:
  static constexpr unsigned int kHeaderBytes = 5;  // the id in bytes 3 and 4, data from 5

  static MlIPCDiag* getInstance();
  virtual ~MlIPCDiag() = default;

  // Packets and data shorter than their id needs are refused with a line.
  void receive_message(char* data, unsigned int len);
  // The manufacturer text of coding byte `c` (the brand table).
  static const char* brandOf(unsigned char c);

  static kipc::Interface* m_process_if;
  static MLCoreManager* m_ml_engine_if;

 private:
  MlIPCDiag() = default;
  void parse_adaptationData_funcCofig(const unsigned char* data, unsigned int len);
  void parse_codingData(const unsigned char* data, unsigned int len);
  void parse_dataSetData(const unsigned char* data, unsigned int len);
};
