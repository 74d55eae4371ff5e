#ifndef DAX_IAP_TEST_RECORDING_SCRIPT_H
#define DAX_IAP_TEST_RECORDING_SCRIPT_H

// What the recording protocol devices ask of whoever drives them: a test in
// the same process (ProtocolScript) or a driver behind the test plug-in's
// socket (SocketScript). The devices are compiled into the test plug-in as
// well, so this header and the devices use nothing of the C++ library at
// run time: calls are formatted with snprintf into a bounded text.

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <type_traits>

#include "DaxIAPProtocolDevices.h"

namespace dax_iap_test {

/// One call as the recording devices write it, "Seek(5000)": numbers in
/// decimal, texts as they are, pointers in hex, null pointers as "null".
/// A call longer than the buffer is cut.
class RecordedCall {
 public:
  RecordedCall() : m_length(0) { m_text[0] = 0; }
  void Append(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (m_length + 1 >= sizeof(m_text)) return;
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(m_text + m_length, sizeof(m_text) - m_length, fmt, args);
    va_end(args);
    if (n > 0) m_length += static_cast<size_t>(n);
    if (m_length >= sizeof(m_text)) m_length = sizeof(m_text) - 1;
  }
  const char* c_str() const { return m_text; }
  /// The text as another string type (a test's std::string); instantiated
  /// only where a conversion is asked for, never in the plug-in.
  template <class S, class = typename std::enable_if<std::is_class<S>::value>::type>
  operator S() const {
    return S(m_text);
  }

 private:
  char m_text[1024];
  size_t m_length;
};

inline void FormatArg(RecordedCall& out, const char* text) { out.Append("%s", text ? text : "null"); }
inline void FormatArg(RecordedCall& out, char* text) { FormatArg(out, static_cast<const char*>(text)); }
template <class T>
void FormatArg(RecordedCall& out, T* pointer) {
  if (pointer)
    out.Append("%p", static_cast<const void*>(pointer));
  else
    out.Append("null");
}
template <class T>
typename std::enable_if<std::is_integral<T>::value || std::is_enum<T>::value>::type FormatArg(RecordedCall& out,
                                                                                              const T& value) {
  if (std::is_signed<T>::value)
    out.Append("%lld", static_cast<long long>(value));
  else
    out.Append("%llu", static_cast<unsigned long long>(value));
}

/// "Name(a, b)" as the recording devices write a call.
template <class... A>
RecordedCall FormatCall(const char* name, const A&... args) {
  RecordedCall out;
  out.Append("%s(", name);
  bool first = true;
  ((out.Append("%s", first ? "" : ", "), FormatArg(out, args), first = false), ...);
  out.Append(")");
  return out;
}

/// The driver of the recording devices. Called on the device core's
/// threads (connection, front ends, callback executor), concurrently.
class RecordingScript {
 public:
  /// Records "<stack> <call>" ("iAP2 Release").
  virtual void Record(const char* stack, const char* call) = 0;
  /// Records "<stack> <call>" and returns the scripted answer of the
  /// operation called name (0 unless scripted).
  virtual VelmoraError Answer(const char* stack, const char* name, const char* call) = 0;
  /// A protocol device's Create: records it, keeps the sinks and components
  /// for later injections and returns the next scripted result.
  virtual VelmoraError NextCreate(const void* device, const char* stack, DaxIAPOpenParameters& params,
                                  const DaxIAPSinks& sinks, const DaxIAPComponents& components) = 0;
  /// The result of allocating a protocol device (12 to fail it).
  virtual VelmoraError Allocation() = 0;
  /// A device was made / is about to be freed (after its Release was
  /// recorded): the driver may wait until nothing of its own still calls
  /// into the device's sinks or components.
  virtual void DeviceMade(const void* device) = 0;
  virtual void DeviceGone(const void* device) = 0;
  /// An iAP2 device begins its Create (present) / is about to be freed.
  virtual void IAP2Device(DaxIAP2ProtocolDevice* device, bool present) {
    (void)device;
    (void)present;
  }
  // What the recording devices write as a stack would, each called after
  // the call was recorded and answered 0 (nothing unless scripted).
  /// GetTrackInfo's record and the attributes it adds to metapool.
  virtual void TrackInfo(DaxIAPTrackInfo* info, IDaxPool* metapool) {
    (void)info;
    (void)metapool;
  }
  /// Browse's entries, added to listing.
  virtual void Listing(IDaxPool* listing) { (void)listing; }
  /// GetContainerInfo's word.
  virtual void Container(int32_t* word) { (void)word; }
  /// GetRepeat's or GetShuffle's mode.
  virtual void Mode(bool repeat, int32_t* mode) {
    (void)repeat;
    (void)mode;
  }
  /// A notification target registered (AttachEvents) or removed.
  virtual void EventTarget(IDaxEventSink* target, bool attached) {
    (void)target;
    (void)attached;
  }
  /// Whether the script keeps the response of the operation called name
  /// to complete it later itself (true: the device must not complete it).
  virtual bool Hold(const char* name, const DaxIAPResponseRef& response) {
    (void)name;
    (void)response;
    return false;
  }
  /// The media-library client the device registered with an iAP2 device's
  /// StartMediaLibraryInformation (its holder: valid while the device
  /// lives), and null again at StopMediaLibraryInformation.
  virtual void MediaLibraryClient(IDaxIAPMediaLibraryAccess* client) { (void)client; }
  /// True when the script only counts calls instead of recording them (a
  /// benchmark's fast path); the call is then counted and answers 0.
  virtual bool CountQuietly() { return false; }

 protected:
  ~RecordingScript() {}
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_RECORDING_SCRIPT_H
