#include "HoxLog.h"

#include <atomic>

namespace {
// Read by every thread that logs; written once at start.
std::atomic<int> g_category{0xA00};
std::atomic<int> g_subcategory{0x300};
}  // namespace

namespace ZIB {
namespace hox_log {
int category() { return g_category.load(std::memory_order_relaxed); }
int subcategory() { return g_subcategory.load(std::memory_order_relaxed); }
void set(int category, int subcategory) {
  g_category.store(category, std::memory_order_relaxed);
  g_subcategory.store(subcategory, std::memory_order_relaxed);
}
}  // namespace hox_log
}  // namespace ZIB
