// The service's trace lines: qd_log_print with the service's id pair
// (0x800, 0), and (0xE00, 0x700) for the performance lines.
#pragma once

#include <zunder/qd_log.h>

#define ML_LOG_SAMPLE 32
#define ML_LOG_DETAIL 64
#define ML_LOG_NORMAL 128
#define ML_LOG_ERROR 160

#define ML_LOG(level, ...) qd_log_print(__FILE__, __func__, __LINE__, (level), 0x800, 0, __VA_ARGS__)
// A line logged on behalf of `function`, for helpers that do one step of
// several public calls: the record names the call, not the helper.
#define ML_LOG_FOR(function, level, ...) qd_log_print(__FILE__, (function), __LINE__, (level), 0x800, 0, __VA_ARGS__)
#define ML_PERF_LOG(level, ...) qd_log_print(__FILE__, __func__, __LINE__, (level), 0xE00, 0x700, __VA_ARGS__)
