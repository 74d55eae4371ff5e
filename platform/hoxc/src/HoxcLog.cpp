#include "HoxcLog.h"

#include <hoxc/hoxc.h>

#include <atomic>

namespace {
// Read by every thread that logs; written once at start.
std::atomic<int> g_category{0x800};
std::atomic<int> g_subcategory{0};
}  // namespace

namespace ZIB {
namespace hoxc_log {
int category() { return g_category.load(std::memory_order_relaxed); }
int subcategory() { return g_subcategory.load(std::memory_order_relaxed); }
}  // namespace hoxc_log
}  // namespace ZIB

void hoxc_log_id(int category, int subcategory) {
  g_category.store(category, std::memory_order_relaxed);
  g_subcategory.store(subcategory, std::memory_order_relaxed);
}
