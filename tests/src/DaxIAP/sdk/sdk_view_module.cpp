// A test module standing in for the engine's VFS factories on the facade's
// road: its one factory hands each request to the factory whose address
// the test process wrote into the engine option "test.sdk.view_factory",
// so that the facade's CreateVfs reaches device views the test chooses and
// observes. Plug-in code: no exceptions, no C++ library.

#include <stdio.h>

#include "DaxClassAttributes.h"
#include "DaxClassFactory.h"
#include "DaxPlugin/DaxPluginExport.h"
#include "DaxString.h"
#include "DaxTypes.h"
#include "IDaxOptions.h"

typedef VelmoraError (*DaxSdkTestViewFactory)(void** out, DaxClassAttributes& attributes);

DAX_PLUGIN_EXPORT VelmoraError DaxCreateVfsSdkTestView(void** out, DaxClassAttributes& attributes) {
  IDaxOptions* options = g_class_factory.Options();
  DaxString text;
  void* address = nullptr;
  if (!options || options->GetOption("test.sdk.view_factory", &text) != DAX_OK ||
      sscanf(text.c_str(), "%p", &address) != 1 || !address)
    return DAXERR_NOT_MINE;
  DaxSdkTestViewFactory factory = reinterpret_cast<DaxSdkTestViewFactory>(address);
  return factory(out, attributes);
}
