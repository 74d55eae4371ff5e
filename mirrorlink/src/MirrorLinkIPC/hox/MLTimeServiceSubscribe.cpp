#include "MLTimeServiceSubscribe.h"

MLTimeServiceSubscribe* MLTimeServiceSubscribe::getInstance() {
  static MLTimeServiceSubscribe* instance = new MLTimeServiceSubscribe();
  return instance;
}
