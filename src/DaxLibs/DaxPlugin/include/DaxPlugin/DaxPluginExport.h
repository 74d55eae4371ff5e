#ifndef DAX_PLUGIN_EXPORT_H
#define DAX_PLUGIN_EXPORT_H

/// Marks a plug-in export: DaxModuleInfo and the DaxCreate... factories, with
/// their C names. Everything else in a plug-in stays hidden.
#define DAX_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

#endif  // DAX_PLUGIN_EXPORT_H
