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
#include "DaxDeviceClass.h"
#include "DaxInterfaces.h"
#include "DaxLogEx.h"
#include "DaxMap.h"
#include "DaxMetaNames.h"
#include "DaxModuleInfo.h"
#include "DaxOptionPrio.h"
#include "DaxPlugin/DaxFactory.h"
#include "DaxPlugin/DaxPluginExport.h"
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
