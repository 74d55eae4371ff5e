#include <stdlib.h>

#include <map>
#include <mutex>
#include <new>
#include <string>

#include "DaxSingleInterfaceObject.h"
#include "IDaxOptions.h"

namespace {

class DaxOptions final : public DaxSingleInterfaceObject<IDaxOptions> {
 public:
  VelmoraError GetOption(const char* name, DaxString* value) override {
    if (!name || !value) return DAXERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_values.find(name);
    if (it == m_values.end()) return DAXERR_NOT_FOUND;
    return value->assign(it->second.c_str());
  }
  int64_t GetOptionInt(const char* name, int64_t fallback) override {
    if (!name) return fallback;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_values.find(name);
    if (it == m_values.end()) return fallback;
    return strtoll(it->second.c_str(), nullptr, 10);
  }
  VelmoraError SetOption(const char* name, const char* value) override {
    if (!name) return DAXERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
      if (value)
        m_values[name] = value;
      else
        m_values.erase(name);
    } catch (const std::bad_alloc&) {
      return DAXERR_OUT_OF_MEMORY;
    }
    return DAX_OK;
  }

 private:
  std::mutex m_mutex;  // guards m_values
  std::map<std::string, std::string> m_values;
};

}  // namespace

VelmoraError DaxCreateOptions(IDaxOptions** options) {
  if (!options) return DAXERR_INVALID_ARG;
  *options = new (std::nothrow) DaxOptions;
  return *options ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}
