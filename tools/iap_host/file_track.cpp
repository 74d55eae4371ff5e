/*
 * Turns an audio reader's calls into a growing file and printed lines, each stamped with m_bytes
 * so that a format or pool change can be found in the audio. Make opens the file and hands the
 * descriptor to a reference-counted object, whose last Release closes it. One mutex guards the
 * byte count, rate, failure flag and picture, so other threads can ask for them while audio
 * arrives.
 */
#include "file_track.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "DaxDumpMetapool.h"
#include "DaxMetaNames.h"
#include "IDaxBlob.h"
#include "IDaxPool.h"
#include "host_block.h"
#include "host_print.h"

namespace {

// The position in kNames is the state's number: 4 gives PAUSED, and 5 or more gives UNKNOWN
// instead of reading past the table.
const char* StateName(uint32_t state) {
  static const char* const kNames[] = {"STOPPED", "PLAYING", "FFW", "REW", "PAUSED"};
  return state < sizeof(kNames) / sizeof(kNames[0]) ? kNames[state] : "UNKNOWN";
}

}  // namespace

VelmoraError FileTrack::Make(int number, const std::string& path, FileTrack** out, std::string* why) {
  *out = nullptr;
  // The file is opened before any object exists, so a failure leaves *out null and the caller has
  // nothing to release.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *why = strerror(errno);
    return DAXERR_INVALID_ARG;
  }
  *out = new FileTrack(number, path, fd);
  return DAX_OK;
}

FileTrack::~FileTrack() {
  if (m_fd >= 0) close(m_fd);
}

uint64_t FileTrack::Bytes() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bytes;
}

uint32_t FileTrack::SampleRate() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_rate;
}

int32_t FileTrack::AddRef() { return ++m_references; }

// The count is kept in a local because the members are gone after delete; reading m_references for
// the return value would touch freed memory.
int32_t FileTrack::Release() {
  int32_t left = --m_references;
  if (left == 0) delete this;
  return left;
}

// Ids are compared as text. A match adds a reference that the caller must release; an unknown id
// sets *out to null.
VelmoraError FileTrack::QueryInterface(void** out, const char* iid) {
  if (!out || !iid) return DAXERR_INVALID_ARG;
  for (const char* mine : {IDaxVfsIAPTrack::iid, IDaxVfs::iid, IDaxUnknown::iid}) {
    if (strcmp(iid, mine) == 0) {
      AddRef();
      *out = static_cast<IDaxVfsIAPTrack*>(this);
      return DAX_OK;
    }
  }
  *out = nullptr;
  return DAXERR_NOT_MINE;
}

VelmoraError FileTrack::Write(const void* data, size_t size) {
  if (!data && size) return DAXERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(m_mutex);
  // After one failure nothing more is written and m_bytes stands still, but the reader still gets
  // DAX_OK.
  if (m_write_failed) return DAX_OK;
  // Written through at once, so that the file grows while the device plays.
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  // write may take only part of the data: of 4096 bytes with 1000 taken, the next round offers the
  // 3096 from offset 1000.
  while (done < size) {
    ssize_t n = write(m_fd, bytes + done, size - done);
    // A signal before any byte was written is no failure, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      m_write_failed = true;
      HostPrint("track %d error: writing %s failed at byte %llu (%s); later audio is dropped\n", m_number,
                m_path.c_str(), static_cast<unsigned long long>(m_bytes), n < 0 ? strerror(errno) : "nothing written");
      return DAX_OK;
    }
    done += static_cast<size_t>(n);
    // Counted for each partial write, so a later failure message names the exact byte reached.
    m_bytes += static_cast<uint64_t>(n);
  }
  return DAX_OK;
}

VelmoraError FileTrack::WriteError(VelmoraError error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  HostPrint("track %d error: %s at byte %llu\n", m_number, HostErrorText(error).c_str(),
            static_cast<unsigned long long>(m_bytes));
  return DAX_OK;
}

VelmoraError FileTrack::WriteFormat(const VelmoraMediaType* type) {
  if (!type) return DAXERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_rate = type->sample_rate;
  HostPrint("track %d format: %u Hz, %u channels, %u bits, codec 0x%04X at byte %llu\n", m_number, type->sample_rate,
            type->channels, type->bits_per_sample, type->subtype, static_cast<unsigned long long>(m_bytes));
  return DAX_OK;
}

VelmoraError FileTrack::WritePlayStatus(const DaxIAPPlayStatus& status) {
  std::lock_guard<std::mutex> lock(m_mutex);
  HostPrint("track %d play status: %s id = %llu, ms = %u, index = %d of %u, speed = %u at byte %llu\n", m_number,
            StateName(status.state), static_cast<unsigned long long>(status.track_id), status.position_ms,
            status.now_playing_index, status.now_playing_count, status.speed, static_cast<unsigned long long>(m_bytes));
  return DAX_OK;
}

VelmoraError FileTrack::WritePool(IDaxPool* pool) {
  std::lock_guard<std::mutex> lock(m_mutex);
  uint32_t items = 0;
  // Cleared before the lookup, so that a null pool or one without a picture makes LastImage answer
  // not found, not return the previous picture.
  m_has_image = false;
  m_image.clear();
  IDaxBlob* image = nullptr;
  if (pool && pool->GetData(DAXMETANAME_IMAGE, 0, 0, &image) == DAX_OK && image) {
    const uint8_t* bytes = static_cast<const uint8_t*>(image->GetData());
    // The bytes are copied because the blob is released below. A blob without data still counts as
    // a picture, with zero bytes.
    if (bytes) m_image.assign(bytes, bytes + image->GetSize());
    m_has_image = true;
    image->Release();
  }
  if (!pool) {
    HostPrint("track %d pool: none at byte %llu\n", m_number, static_cast<unsigned long long>(m_bytes));
  } else if (pool->GetItemCount(&items) == DAX_OK) {
    HostBlock block("track " + std::to_string(m_number) + " pool: " + std::to_string(items) + " items at byte " +
                    std::to_string(m_bytes) + "\n");
    DaxDumpMetapool(pool, &block);
    block.Print();
  } else {
    HostPrint("track %d pool: unreadable at byte %llu\n", m_number, static_cast<unsigned long long>(m_bytes));
  }
  return DAX_OK;
}

VelmoraError FileTrack::LastImage(std::vector<uint8_t>* out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_has_image) return DAXERR_NOT_FOUND;
  *out = m_image;
  return DAX_OK;
}
