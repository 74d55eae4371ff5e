#include "wma_open.h"

#include "wma_core.h"
#include "wma_result.h"

int32_t wma_cfg_reset(WmaCore* core) {
  if (!core) return WMA_E_INVALIDARG;
  core->frameCounter = 0;
  core->readyStart = 0;
  core->readyEnd = 0;
  core->quantStep = 64;
  return WMA_OK;
}
