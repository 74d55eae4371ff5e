// Every header a plug-in may include, and the templates of the shared code,
// instantiated in full inside a plug-in: the plug-in ELF check then shows
// that none of it needs the C++ runtime.

#include "DaxArray.h"
#include "DaxAtomic.h"
#include "DaxAudioCodec.h"
#include "DaxCharArray.h"
#include "DaxChunk.h"
#include "DaxClass.h"
#include "DaxClassAttributes.h"
#include "DaxClassDevices.h"
#include "DaxClassFactory.h"
#include "DaxDumpMetapool.h"
#include "DaxDeviceClass.h"
#include "DaxInterfaces.h"
#include "DaxLogEx.h"
#include "DaxMap.h"
#include "DaxMetaNames.h"
#include "DaxModuleInfo.h"
#include "DaxOptionNames.h"
#include "DaxOptionPrio.h"
#include "DaxPlugin/DaxFactory.h"
#include "DaxPlugin/DaxPluginExport.h"
#include "DaxPoolUtils.h"
#include "DaxRandom.h"
#include "DaxSignal.h"
#include "DaxString.h"
#include "DaxThread.h"
#include "DaxTypes.h"
#include "DaxUnknown.h"
#include "IDaxBlob.h"
#include "IDaxEventSink.h"
#include "IDaxOptions.h"
#include "IDaxPool.h"
#include "IDaxUnknown.h"

template class DaxArray<uint8_t>;
template class DaxArray<uint64_t>;
template class DaxMap<uint8_t, uint32_t>;
template class DaxMap<uint16_t>;
template class DaxMap<uint64_t, void*>;
template class DaxMap<DaxString, uint32_t>;

// The pool readers and the signal, as a plug-in uses them.
__attribute__((used)) uint32_t DaxTestUsesPoolUtils(IDaxPool* pool) {
  DaxArray<uint16_t> messages;
  get_array_from_pool(pool, DAXMETANAME_IAP_SEND_MSGS, &messages);
  DaxArray<uint32_t> rates;
  get_array_from_pool(pool, DAXMETANAME_IAP_SAMPLE_RATES, &rates);
  DaxString name;
  get_string_from_pool(pool, DAXMETANAME_IAP_ACCESSORY_NAME, 0, &name);
  DaxSignal signal;
  if (signal.Create() == DAX_OK) signal.broadcast_bitwise_or(0x1);
  return messages.length() + rates.length() + find_entry(pool, DAXMETANAME_IAP_SEND_MSGS, uint16_t{0x5000}) +
         get_uint32_from_pool_as<uint8_t>(pool, DAXMETANAME_IAP_DEVICE_ID, 0) +
         static_cast<uint32_t>(get_uint64_from_pool(pool, DAXMETANAME_IAP_BT_MAC_ADDRESS, 0)) +
         get_entry_index(pool, DAXMETANAME_IAP_RECV_MSGS, 0x4E09) + signal.flags();
}
