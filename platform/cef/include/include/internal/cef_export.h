// Visibility of the web engine's exported entry points. The media peer loaded
// into a browser process resolves some of them from the executable, so they
// must stay in its dynamic symbol table even when a target hides by default.
#ifndef CEF_INCLUDE_INTERNAL_CEF_EXPORT_H_
#define CEF_INCLUDE_INTERNAL_CEF_EXPORT_H_

#define CEF_EXPORT __attribute__((visibility("default")))

#endif  // CEF_INCLUDE_INTERNAL_CEF_EXPORT_H_
