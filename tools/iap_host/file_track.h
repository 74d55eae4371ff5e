#ifndef IAP_HOST_FILE_TRACK_H
#define IAP_HOST_FILE_TRACK_H

// A track object of the engine's front ends as the device's audio reader
// sees it, for trying audio on a desk: the audio bytes go to a file, and
// every format, error, play status and metadata pool the reader hands over
// is printed as one line "track <n> <what>: ... at byte <count>", count
// being the audio bytes the file had by then.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "DaxAudioCodec.h"
#include "DaxIAPPlayStatus.h"
#include "DaxInterfaces.h"
#include "vfs_track_stub.h"

class FileTrack final : public VfsTrackStub {
 public:
  /// Opens (creates or empties) path for the audio: 0, or 11 with the
  /// system's reason in *why when the file cannot be opened. The new track
  /// holds one reference, the caller's.
  static VelmoraError Make(int number, const std::string& path, FileTrack** out, std::string* why);

  int Number() const { return m_number; }
  const std::string& Path() const { return m_path; }
  /// Audio bytes written to the file so far.
  uint64_t Bytes();
  /// The sample rate of the last format (0 before any).
  uint32_t SampleRate();
  /// The IMAGE item of the last pool the track received: 0 with its bytes
  /// in *out, or 118 (not found) when that pool had none.
  VelmoraError LastImage(std::vector<uint8_t>* out);

  int32_t AddRef() override;
  int32_t Release() override;
  VelmoraError QueryInterface(void** out, const char* iid) override;

  // The reader's calls: on its thread or a protocol thread, with the
  // reader's lock held; they only write the file and print.
  VelmoraError Write(const void* data, size_t size) override;
  VelmoraError WriteError(VelmoraError error) override;
  VelmoraError WriteFormat(const VelmoraMediaType* type) override;
  VelmoraError WritePlayStatus(const DaxIAPPlayStatus& status) override;
  VelmoraError WritePool(IDaxPool* pool) override;

 private:
  FileTrack(int number, const std::string& path, int fd) : m_number(number), m_path(path), m_fd(fd) {}
  ~FileTrack();

  const int m_number;
  const std::string m_path;
  std::atomic<int32_t> m_references{1};
  std::mutex m_mutex;  // guards the members below
  int m_fd;
  uint64_t m_bytes = 0;
  uint32_t m_rate = 0;
  bool m_write_failed = false;  // reported once; later audio is dropped
  bool m_has_image = false;      // whether the last pool carried an IMAGE item
  std::vector<uint8_t> m_image;  // its bytes
};

#endif  // IAP_HOST_FILE_TRACK_H
