/*
 * Gives the device sources one logger and a macro that tests the level before evaluating the
 * message arguments, so a suppressed message costs little.
 */
#ifndef DAX_MTP_DEVICE_LOG_H
#define DAX_MTP_DEVICE_LOG_H

// The device object's logger, shared by its three sources.

#include "DaxLogEx.h"

extern const DaxLogEx::Logger g_mtpDeviceLog;

// The level is expanded twice, so pass an expression without side effects.
#define MTPD_LOG(level, ...)                                                                                   \
  do {                                                                                                         \
    if (g_mtpDeviceLog.Admits(level))                                                                          \
      DaxLogEx::Message(g_mtpDeviceLog, (level), __LINE__, "src/DaxMTP/src/DaxMTPDevice", __func__, __VA_ARGS__); \
  } while (0)

#endif  // DAX_MTP_DEVICE_LOG_H
