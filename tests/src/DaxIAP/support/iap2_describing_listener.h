/*
 * Turns listener callbacks into text so that a derived class has a single function to supply. Each
 * override builds a line from its own name and the arguments it reports, separated by single
 * spaces, and returns whatever Note returns, so the derived class also decides the result the
 * caller sees. Nothing is stored here; RecordingDeviceListener, for one, keeps the lines under its
 * own lock and compares them whole, so changing a word, a space or the field order breaks the
 * matching expectations.
 */
#ifndef DAX_IAP_TEST_IAP2_DESCRIBING_LISTENER_H
#define DAX_IAP_TEST_IAP2_DESCRIBING_LISTENER_H

// The engine's listener as one line of text per call ("OnIdentifyHID 0"),
// handed to Note: what the tests record and the probe prints.

#include <string>

#include "DaxIAP2Interfaces.h"

namespace dax_iap_test {

class Iap2DescribingListener : public IDaxIAP2DeviceListener {
 public:
  VelmoraError OnDeviceError(VelmoraError error) override { return Note("OnDeviceError " + std::to_string(error)); }
  VelmoraError OnNowPlayingAppName(const char* name, const char* bundle) override {
    // Text is neither quoted nor escaped: a null name with bundle "a.b" gives "OnNowPlayingAppName
    // (null) a.b", and an empty name leaves two spaces in a row.
    return Note(std::string("OnNowPlayingAppName ") + Text(name) + " " + Text(bundle));
  }
  // std::to_string promotes the uint8_t to int, so mode 1 is written as the digit "1" and not as a
  // character with that code.
  VelmoraError OnShuffleMode(uint8_t mode) override { return Note("OnShuffleMode " + std::to_string(mode)); }
  VelmoraError OnRepeatMode(uint8_t mode) override { return Note("OnRepeatMode " + std::to_string(mode)); }
  VelmoraError OnEAPSessionEvent(const DaxIAP2EAPSessionEvent& e) override {
    return Note("OnEAPSessionEvent " + std::to_string(e.kind) + " " + std::to_string(e.session_id) + " " +
                std::to_string(e.protocol_index));
  }
  // Gives the session and the byte count, not the bytes: 3 bytes on session 5 read
  // "OnEAPSessionData 5 3".
  VelmoraError OnEAPSessionData(const DaxIAP2EAPSessionEvent& e, const DaxArray<uint8_t>& data) override {
    return Note("OnEAPSessionData " + std::to_string(e.session_id) + " " + std::to_string(data.length()));
  }
  VelmoraError OnDeviceName(const char* name) override { return Note(std::string("OnDeviceName ") + Text(name)); }
  VelmoraError OnDeviceLanguage(const char* language) override {
    return Note(std::string("OnDeviceLanguage ") + Text(language));
  }
  // The DaxTime argument is left out of the line, so two calls differing only in it read the same.
  VelmoraError OnDeviceTimeUpdate(uint64_t seconds, int16_t zone, int8_t dst, DaxTime) override {
    return Note("OnDeviceTimeUpdate " + std::to_string(seconds) + " " + std::to_string(zone) + " " +
                std::to_string(dst));
  }
  VelmoraError OnDeviceUUID(const char* uuid) override { return Note(std::string("OnDeviceUUID ") + Text(uuid)); }
  VelmoraError OnWirelessCarPlayUpdate(uint8_t status) override {
    return Note("OnWirelessCarPlayUpdate " + std::to_string(status));
  }
  VelmoraError OnDeviceTransportIdentifier(const char* usb, const char* mac) override {
    return Note(std::string("OnDeviceTransportIdentifier ") + Text(usb) + " " + Text(mac));
  }
  // The item is never dereferenced, so a null one is fine here; only the artwork number is
  // reported.
  VelmoraError OnNowPlayingMediaItem(const VelmoraIAPMediaItem*, int32_t artwork) override {
    return Note("OnNowPlayingMediaItem " + std::to_string(artwork));
  }
  VelmoraError OnNowPlayingPlayback(const DaxIAPPlayStatus*) override { return Note("OnNowPlayingPlayback"); }
  VelmoraError OnNowPlayingCoverArt(DaxIAP2FileTransfer*) override { return Note("OnNowPlayingCoverArt"); }
  VelmoraError OnNowPlayingPlaylist(DaxIAP2FileTransfer*) override { return Note("OnNowPlayingPlaylist"); }
  VelmoraError OnEmptyNowPlayingPlaylist() override { return Note("OnEmptyNowPlayingPlaylist"); }
  VelmoraError OnNowPlayingPlaylistRadioStation(const DaxArray<uint8_t>& name) override {
    return Note("OnNowPlayingPlaylistRadioStation " + std::to_string(name.length()));
  }
  VelmoraError OnMediaLibraryInformation(const char* name, const char* id, uint8_t type) override {
    return Note(std::string("OnMediaLibraryInformation ") + Text(name) + " " + Text(id) + " " + std::to_string(type));
  }
  VelmoraError OnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>&) override {
    return Note("OnMediaLibraryUpdate");
  }
  VelmoraError OnIdentifyHID(uint32_t kind) override { return Note("OnIdentifyHID " + std::to_string(kind)); }
  VelmoraError OnStartNativeHID() override { return Note("OnStartNativeHID"); }
  VelmoraError OnNativeEAPSessionActivity() override { return Note("OnNativeEAPSessionActivity"); }

 protected:
  /// One call, described; its result is the operation's.
  virtual VelmoraError Note(const std::string& line) = 0;

 private:
  // Keeps a null pointer out of the std::string concatenation, where it would be undefined
  // behaviour, and keeps null distinct from an empty text.
  static const char* Text(const char* text) { return text ? text : "(null)"; }
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_IAP2_DESCRIBING_LISTENER_H
