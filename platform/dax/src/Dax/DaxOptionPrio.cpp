/*
 * Keeps one process-wide priority, 0 at first, in an atomic.
 */
#include "DaxOptionPrio.h"

#include <atomic>

namespace {

std::atomic<int32_t> g_priority{0};

}  // namespace

int32_t DaxOptionPrio::get() { return g_priority.load(); }

void DaxOptionPrio::set(int32_t priority) { g_priority.store(priority); }
