/*
 * Turns a shared library into a set of typed function pointers, found by hand-written mangled
 * names. Load opens the file and fills the pointers through dlsym; ConstructManager then runs the
 * looked-up constructor on fresh memory, and callers use the public pointers directly. All of this
 * rests on handle_, so Load has to succeed first, and no pointer may be used after Unload, which
 * does not clear them.
 */
#include "peer_library.h"

#include <dlfcn.h>

#include <new>
#include <type_traits>

namespace media_host {

namespace {

// The entry points under the names the Itanium C++ ABI gives the declarations
// of "include/media/peer_media_player.h" and the manager's header.
const char kConstructor[] = "_ZN4peer5media20VelmoraPlayerManagerC1Ev";
const char kSetAudioMgmtEnabled[] = "_ZN4peer5media20VelmoraPlayerManager19SetAudioMgmtEnabledEb";
const char kSetIviEnabled[] = "_ZN4peer5media20VelmoraPlayerManager13SetIviEnabledEb";
// The mangled text carries the parameter types: 19 is the length of SetOnAudioRequested, and
// St8functionIFvmEE is std::function<void(unsigned long)>. A changed signature needs a new string
// here and a matching pointer type in the class.
const char kSetOnAudioRequested[] =
    "_ZN4peer5media20VelmoraPlayerManager19SetOnAudioRequestedESt8functionIFvmEE";
const char kSetOnJavascriptAudioRequested[] =
    "_ZN4peer5media20VelmoraPlayerManager29SetOnJavascriptAudioRequestedESt8functionIFvmNS1_"
    "26JavascriptAudioRequestTypeEEE";
const char kSetOnAudioInactivate[] =
    "_ZN4peer5media20VelmoraPlayerManager20SetOnAudioInactivateESt8functionIFvmEE";
const char kSetGetDisplayId[] =
    "_ZN4peer5media20VelmoraPlayerManager15SetGetDisplayIdESt8functionIFimEE";
const char kCreate[] = "_ZN4peer5media6Player6createEPNS0_14PlayerListenerEm";
// St7__cxx1112basic_string is libstdc++'s newer std::string. The host must be built with the same
// string layout, since dlsym compares names and knows nothing of types.
const char kExtractMediaMetadata[] =
    "_ZN4peer5media6Player20ExtractMediaMetadataERKNSt7__cxx1112basic_stringIcSt11char_"
    "traitsIcESaIcEEERKSt3mapIS7_S7_St4lessIS7_ESaISt4pairIS8_S7_EEEPlPiSK_";
const char kSourceType[] =
    "_ZN4peer5media35MediaIsSupportedMediaSourceTypePeerERKNSt7__cxx1112basic_stringIcSt11char_"
    "traitsIcESaIcEEERKSt6vectorIS6_SaIS6_EEjjjjjS8_PNS0_10ParserTypeEPbSG_";
const char kMimeType[] =
    "_ZN4peer5media33MediaIsSupportedMediaMimeTypePeerERKNSt7__cxx1112basic_stringIcSt11char_"
    "traitsIcESaIcEEE";
const char kFormat[] =
    "_ZN4peer5media31MediaIsSupportedMediaFormatPeerERKNSt7__cxx1112basic_stringIcSt11char_"
    "traitsIcESaIcEEERKSt6vectorIS6_SaIS6_EE";
const char kEncryptedFormat[] =
    "_ZN4peer5media40MediaIsSupportedEncryptedMediaFormatPeerERKNSt7__cxx1112basic_stringIcSt11"
    "char_traitsIcESaIcEEERKSt6vectorIS6_SaIS6_EE";

}  // namespace

bool PeerLibrary::Load(const std::string& path, std::string* error) {
  // RTLD_NOW binds undefined functions here, so a missing one fails this call and not a later one
  // in mid-use.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* text = dlerror();
    *error = text != nullptr ? text : path + ": cannot be loaded";
    return false;
  }
  bool complete = true;
  // Goes on after a miss but reports only the first: with two names absent, error holds the
  // earlier one and both pointers are null.
  auto resolve = [&](const char* name, auto* pointer) {
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr && complete) {
      complete = false;
      *error = path + " does not export " + name;
    }
    *pointer = reinterpret_cast<std::remove_reference_t<decltype(*pointer)>>(symbol);
  };
  resolve(kConstructor, &construct_manager_);
  resolve(kSetAudioMgmtEnabled, &set_audio_mgmt_enabled);
  resolve(kSetIviEnabled, &set_ivi_enabled);
  resolve(kSetOnAudioRequested, &set_on_audio_requested);
  resolve(kSetOnJavascriptAudioRequested, &set_on_javascript_audio_requested);
  resolve(kSetOnAudioInactivate, &set_on_audio_inactivate);
  resolve(kSetGetDisplayId, &set_get_display_id);
  resolve(kCreate, &create);
  resolve(kExtractMediaMetadata, &extract_media_metadata);
  resolve(kSourceType, &is_supported_source_type);
  resolve(kMimeType, &is_supported_mime_type);
  resolve(kFormat, &is_supported_format);
  resolve(kEncryptedFormat, &is_supported_encrypted_format);
  return complete;
}

void PeerLibrary::Unload() {
  if (handle_ == nullptr) return;
  dlclose(handle_);
  handle_ = nullptr;
}

CefRefPtr<Manager> PeerLibrary::ConstructManager() {
  // The header gives the object's size; its constructor, members and
  // virtual functions all live in the library. The manager deletes itself
  // at its last Release, as an object of the library's making.
  void* memory = ::operator new(sizeof(Manager));
  // The constructor is called as a plain function whose one argument is the object's address,
  // which is how the Itanium ABI passes this.
  construct_manager_(memory);
  return CefRefPtr<Manager>(static_cast<Manager*>(memory));
}

}  // namespace media_host
