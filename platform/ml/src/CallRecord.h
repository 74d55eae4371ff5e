// The JSON-lines record of every call to the core and its services.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>

namespace ml_stand_in {

// JSON encodings of call arguments.
std::string JsonText(const char* text);  // null for a null pointer
std::string JsonInt(long long value);
std::string JsonBool(bool value);
std::string JsonDouble(double value);

class CallRecord {
 public:
  // Opens ML_CORE_RECORD (default "/tmp/ml_core/calls.jsonl") for appending,
  // creating its folder.
  CallRecord();
  ~CallRecord();
  // Appends {"op":op,"args":[...],"ms":<monotonic milliseconds>} and flushes.
  void Add(const std::string& op, std::initializer_list<std::string> args);

 private:
  std::mutex m_mutex;  // guards m_file
  FILE* m_file = nullptr;
};

// Creates every folder above `path`.
void MakeParentFolders(const std::string& path);

}  // namespace ml_stand_in
