/*
 * Keeps tracks on disk, one folder each, whose resources consist of a data file, a map of the byte
 * ranges held and optional metadata, all counted against one byte quota. Session loads the
 * folders, hands out tracks through the index and starts the fetcher; tracks find or create
 * resources, and reads, writes and waits happen on the resources. Growth is charged before a file
 * grows, and that may ask the provider to give up a track, so objects are marked gone and look at
 * that mark again after charging. Load comes first; Close stops the fetcher, then retires every
 * track.
 */
#include "TrackStore.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kTrackStoreLogDescription = {"Velmora/engine/trackstorage", "DaxTrackStorage", 0};
const DaxLogEx::Logger s_trackStoreLog(kTrackStoreLogDescription);

// The record holds the uid and a newline. Session::Load takes a folder for a track only if this
// file is there and agrees with the folder's name, so it is written at creation and is the first
// file removed at deletion.
const char kTrackRecord[] = "track.meta";
const char kTrackMetadataFile[] = "track.dxm";
/// Metadata of one track or resource never takes more than this on disk.
constexpr size_t kMaxMetadataBytes = 16u << 20;
// Each metadata file begins with this many hash bytes, followed by the serialized container. Read
// and Store both depend on that layout, so it can only change in both together.
constexpr size_t kMetadataHashBytes = sizeof(dax::metadata::Hash::bytes);
const char kTracksFolder[] = "tracks";

// A steady clock, so that a change of the system time neither cuts short nor stretches a deadline.
// WaitFor compares its deadline_ms with this value, so callers need a deadline on the same clock.
uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t FileSizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

namespace trackstore {

// ---- helpers ----

std::string EscapeName(const std::string& name) {
  // Letters, digits, '-' and '_' stand for themselves, and so does a dot that is not the first
  // character; any other byte becomes '%' and two hex digits. "a b" gives "a%20b" and ".x" gives
  // "%2Ex", so no result is "." or ".." or contains a slash. An empty result means the name cannot
  // be used: 67 escaped bytes make 201 characters, one more than allowed.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || (c == '.' && i > 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // File names stop at 255 bytes; keep room for prefixes and suffixes.
  return out.size() > 200 ? std::string() : out;
}

std::string UnescapeName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // Both digits have to be inside the string: "%41" has size 3, so 0 + 2 < 3 holds and it
    // becomes 'A', while a trailing "%4" is copied as it stands. Checking for hex digits first
    // also keeps std::stoi from throwing.
    if (name[i] == '%' && i + 2 < name.size() + 0 && isxdigit(static_cast<unsigned char>(name[i + 1])) &&
        isxdigit(static_cast<unsigned char>(name[i + 2]))) {
      out += static_cast<char>(std::stoi(name.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

bool WriteFileAtomically(const std::string& path, const std::string& text) {
  // The temporary file lies beside the target, so the rename stays within one file system and
  // replaces the target in one step. Readers therefore find either the old content or the new, and
  // a failure leaves the old file in place.
  std::string temporary = path + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write, as on a full disk, counts as a failure; the half-written file must not be
  // renamed over a good one.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first in the condition so that it runs even after a failed write; its own error
  // also stops the rename.
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

bool ReadWholeFile(const std::string& path, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    text->append(buffer, static_cast<size_t>(n));
    if (text->size() > 1 << 20) break;  // no record of ours is that large
  }
  close(fd);
  // n is 0 only when the end of the file was reached. After a read error it is negative, and after
  // the break for an oversized file it is still positive, so both give false, though text may
  // already hold a part.
  return n == 0;
}

void RemoveTree(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir) {
    while (struct dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      std::string child = path + "/" + e->d_name;
      struct stat st;
      // lstat looks at a link itself, so a symbolic link to a folder is unlinked and what it
      // points to is left alone.
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        RemoveTree(child);
      else
        unlink(child.c_str());
    }
    closedir(dir);
  }
  // rmdir works only on an empty folder, hence after the loop. Failures are not reported: whatever
  // could not be removed simply stays.
  rmdir(path.c_str());
}

// ---- metadata ----

uint64_t MetadataFile::Load() {
  std::lock_guard<std::mutex> lock(m_state_mutex);
  m_bytes = FileSizeOf(m_path);
  return m_bytes;
}

// Takes only the state lock, and only to look at m_gone, so reading does not wait for a store in
// progress. *out is set on success alone.
VelmoraError MetadataFile::Read(dax::shared_ptr<dax::metadata::Container>* out) {
  if (!out) return DAXERR_INVALID_ARG;
  {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    if (m_gone) return DAXERR_NOT_CONNECTED;
  }
  auto container = dax::shared_ptr<dax::metadata::Container>::make();
  if (!container) return DAXERR_OUT_OF_MEMORY;
  // Stores replace the file by a rename: a reader sees the old or the new one.
  int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file means that no metadata was stored yet: the caller gets an empty container and
    // success. Any other reason for the failed open is reported as corrupt.
    if (errno != ENOENT) return DAXERR_CORRUPT;
    *out = container;
    return DAX_OK;
  }
  std::string bytes;
  char buffer[16384];
  ssize_t n;
  // The size test bounds the memory used: an oversized file ends the loop at most one buffer past
  // the limit, and the check after it then rejects it.
  while ((n = read(fd, buffer, sizeof buffer)) > 0 && bytes.size() <= kMaxMetadataBytes + kMetadataHashBytes)
    bytes.append(buffer, static_cast<size_t>(n));
  close(fd);
  if (n < 0 || bytes.size() < kMetadataHashBytes || bytes.size() > kMaxMetadataBytes + kMetadataHashBytes)
    return DAXERR_CORRUPT;
  // The hash at the front is stepped over, so the deserializer sees just the container's bytes.
  VelmoraError err = dax::trackstorage::serializer::deserialize(
      reinterpret_cast<const uint8_t*>(bytes.data()) + kMetadataHashBytes, bytes.size() - kMetadataHashBytes,
      container.get());
  if (err) return err;
  *out = container;
  return DAX_OK;
}

VelmoraError MetadataFile::Store(Session& session, const std::string& uid, const dax::metadata::Container& container,
                                 const dax::metadata::Hash& hash) {
  // This lock is held for the whole store, so stores of one file run one after another and
  // old_bytes stays right until the end. The state lock is taken only briefly: Charge may lead to
  // the deletion of this track, and Gone needs the state lock while this store is still running.
  std::lock_guard<std::mutex> store(m_store_mutex);
  uint64_t old_bytes;
  {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    if (m_gone) return DAXERR_NOT_CONNECTED;
    old_bytes = m_bytes;
  }
  DaxArray<uint8_t> serialized;
  VelmoraError err = dax::trackstorage::serializer::serialize(container, &serialized);
  if (err) return err;
  if (serialized.length() > kMaxMetadataBytes) return DAXERR_INVALID_ARG;
  std::string bytes;
  try {
    bytes.assign(reinterpret_cast<const char*>(hash.bytes), kMetadataHashBytes);
    bytes.append(reinterpret_cast<const char*>(serialized.data()), serialized.length());
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
  uint64_t new_bytes = bytes.size();
  // Only the difference is charged: from 100 to 160 bytes takes 60 more. From 160 to 100 the
  // growth is 0, and the 60 bytes are given back at the end, once the smaller file is in place.
  uint64_t growth = new_bytes > old_bytes ? new_bytes - old_bytes : 0;
  // Room is made before the file grows; the provider's answer may delete
  // this very track, which Gone then tells.
  if (growth && session.Charge(uid, growth) != DAX_OK) return 67;
  if (!WriteFileAtomically(m_path, bytes)) {
    session.Uncharge(growth);
    return DAXERR_UNEXPECTED;
  }
  {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    if (m_gone) {
      // Gone gave back the bytes it knew of; the growth is still ours.
      session.Uncharge(growth);
      return DAXERR_NOT_CONNECTED;
    }
    m_bytes = new_bytes;
  }
  if (new_bytes < old_bytes) session.Uncharge(old_bytes - new_bytes);
  return DAX_OK;
}

uint64_t MetadataFile::Bytes() {
  std::lock_guard<std::mutex> lock(m_state_mutex);
  return m_bytes;
}

// After this, Read and Store answer DAXERR_NOT_CONNECTED. The size returned is the charge the
// caller has to give back; a store that is under way returns its own growth itself, so nothing is
// given back twice.
uint64_t MetadataFile::Gone() {
  std::lock_guard<std::mutex> lock(m_state_mutex);
  m_gone = true;
  return m_bytes;
}

// ---- quota ----

VelmoraError QuotaImpl::Request(uint64_t bytes, uint64_t* handle) {
  if (!handle) return DAXERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(m_mutex);
  // Written as a subtraction so that m_used + bytes cannot overflow; the first test keeps m_limit
  // - bytes from wrapping. With a limit of 100 and 70 used, 30 bytes pass (70 > 70 is false) and
  // 40 are refused (70 > 60).
  if (bytes > m_limit || m_used > m_limit - bytes) return 67;
  m_used += bytes;
  *handle = ++m_next;
  m_pending[*handle] = bytes;
  return DAX_OK;
}

VelmoraError QuotaImpl::Cancel(uint64_t handle) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_pending.find(handle);
  if (it == m_pending.end()) return DAXERR_NOT_FOUND;
  m_used -= it->second;
  m_pending.erase(it);
  return DAX_OK;
}

VelmoraError QuotaImpl::Commit(uint64_t handle) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The bytes were counted in Request, so a commit only forgets the handle, after which Cancel can
  // no longer give them back. A handle that is unknown or already settled gives DAXERR_NOT_FOUND.
  return m_pending.erase(handle) ? DAX_OK : DAXERR_NOT_FOUND;
}

uint64_t QuotaImpl::Used() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_used;
}

// Check and charge happen under one lock, so two writers cannot both take the last free bytes.
// While m_used is above the limit even 0 bytes are refused, which is why callers skip the charge
// when nothing grows.
bool QuotaImpl::Take(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (bytes > m_limit || m_used > m_limit - bytes) return false;
  m_used += bytes;
  return true;
}

// Looks without reserving: the room seen here may be taken by another writer before the caller
// charges it, so the later charge can still fail.
bool QuotaImpl::Fits(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return bytes <= m_limit && m_used <= m_limit - bytes;
}

void QuotaImpl::Give(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Stops at zero, because an unsigned m_used would otherwise wrap to a huge value and block every
  // later charge.
  m_used = bytes > m_used ? 0 : m_used - bytes;
}

// Adds without looking at the limit, for files that are on disk already when the store is loaded.
// m_used may end up above the limit; new charges then fail until enough has been given back.
void QuotaImpl::Force(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_used += bytes;
}

// ---- resource ----

ResourceImpl::ResourceImpl(std::shared_ptr<Session> session, std::string uid, std::string id, std::string data_path,
                           std::string map_path)
    : m_session(std::move(session)),
      m_uid(std::move(uid)),
      m_id(std::move(id)),
      m_data_path(std::move(data_path)),
      m_map_path(std::move(map_path)),
      m_metadata(m_map_path.substr(0, m_map_path.size() - 4) + ".dxm") {}

// Restores the state from the map file, one "key value" line at a time, skipping lines it does not
// know. The result is the bytes on disk for data and metadata, which the track adds to its sum.
// Without a readable map the data file is still counted, but no range of it is claimed.
uint64_t ResourceImpl::Load() {
  uint64_t metadata_bytes = m_metadata.Load();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_file_bytes = FileSizeOf(m_data_path);
  std::string text;
  if (!ReadWholeFile(m_map_path, &text)) return m_file_bytes + metadata_bytes;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("remote ", 0) == 0) {
      m_remote = line.substr(7);
    } else if (line.rfind("type ", 0) == 0) {
      m_content_type = line.substr(5);
    } else if (line.rfind("size ", 0) == 0) {
      std::string v = line.substr(5);
      char* end = nullptr;
      unsigned long long size = strtoull(v.c_str(), &end, 10);
      // The text must be a number to its last character. "unknown", as PersistLocked writes it for
      // a size not yet known, fails the test and leaves m_size as it was.
      if (!v.empty() && end && *end == '\0' && size <= dax::range::kMaxByteOffset) m_size = size;
    } else if (line.rfind("ranges ", 0) == 0) {
      std::string v = line.substr(7);
      if (dax::range::deserialize(v.c_str(), v.size(), &m_ranges) != DAX_OK) {
        DAXLOG(s_trackStoreLog, DaxLogEx::LEVEL_WARNING, "%s/%s: unreadable range map, its ranges are dropped",
               m_uid.c_str(), m_id.c_str());
        m_ranges.clear();
      }
    }
  }
  // A range never claims bytes the file lacks.
  m_ranges.truncate(m_file_bytes);
  return m_file_bytes + metadata_bytes;
}

// Writes the map; the caller must hold m_mutex, so that remote, type, size and ranges belong to
// the same moment.
VelmoraError ResourceImpl::PersistLocked() {
  DaxString ranges;
  if (dax::range::serialize(m_ranges, &ranges) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  std::string text = "remote " + m_remote + "\ntype " + m_content_type + "\nsize " +
                     (m_size == DAX_TRACK_SIZE_UNKNOWN ? std::string("unknown") : std::to_string(m_size)) + "\n";
  std::string range_line = std::string("ranges ") + ranges.c_str() + "\n";
  if (text.size() + range_line.size() > kMaxMapBytes) {
    // A map too fragmented to fit keeps its first ranges only: it may
    // claim fewer bytes than the file holds, never more.
    dax::range::multi_byterange fitting;
    // Ranges are added from the front and the whole set is serialized again each time, since the
    // length of its text is known only then. The 9 covers "ranges " (7 characters) and the
    // newline, with one to spare. m_ranges itself is not cut, so only a later Load sees fewer
    // ranges.
    for (uint32_t i = 0; i < m_ranges.count(); ++i) {
      fitting.add(m_ranges.at(i).first, m_ranges.at(i).last);
      DaxString t;
      dax::range::serialize(fitting, &t);
      if (text.size() + t.length() + 9 > kMaxMapBytes) break;
      range_line = std::string("ranges ") + t.c_str() + "\n";
    }
  }
  return WriteFileAtomically(m_map_path, text + range_line) ? DAX_OK : DAXERR_UNEXPECTED;
}

VelmoraError ResourceImpl::Persist() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return PersistLocked();
}

void ResourceImpl::SetRemote(const std::string& url) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_remote = url;
}

std::string ResourceImpl::Remote() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_remote;
}

bool ResourceImpl::Complete() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // An empty resource is complete with no range at all; testing it first also keeps m_size - 1
  // from wrapping. For 100 bytes the ranges must cover 0 to 99. An unknown size is never complete.
  return m_size != DAX_TRACK_SIZE_UNKNOWN && (m_size == 0 || m_ranges.contains(0, m_size - 1));
}

// Sets 2 when the whole resource is held, 1 when some range is, and 0 when none is. A resource of
// known size 0 counts as 2.
VelmoraError ResourceImpl::State(DaxResourceState* out) {
  if (!out) return DAXERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(m_mutex);
  out->reserved = 0;
  if (m_size != DAX_TRACK_SIZE_UNKNOWN && (m_size == 0 || m_ranges.contains(0, m_size - 1)))
    out->state = 2;
  else
    out->state = m_ranges.empty() ? 0 : 1;
  return DAX_OK;
}

VelmoraError ResourceImpl::CachedRanges(dax::range::multi_byterange* out) {
  if (!out) return DAXERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(m_mutex);
  return out->assign(m_ranges);
}

VelmoraError ResourceImpl::TotalSize(uint64_t* out) {
  if (!out) return DAXERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(m_mutex);
  *out = m_size;
  return DAX_OK;
}

// Delivers the unbroken run of bytes held from offset 0, at most max_size: with 0-99 and 200-299
// held, at most 100 bytes come out, however large max_size is.
VelmoraError ResourceImpl::ReadData(uint32_t max_size, DaxArray<uint8_t>* out) {
  if (!out) return DAXERR_INVALID_ARG;
  if (m_session->Closed()) return DAXERR_NOT_CONNECTED;
  uint64_t held;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    held = m_ranges.contiguous_from(0);
  }
  uint32_t count = held < max_size ? static_cast<uint32_t>(held) : max_size;
  if (out->resize(count) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  size_t read = 0;
  while (read < count) {
    size_t n = 0;
    // ReadAt may deliver less than asked, hence the loop. It never reports success with 0 bytes,
    // so each pass either moves forward or returns an error.
    VelmoraError err = ReadAt(read, out->data() + read, count - read, &n);
    if (err) return err;
    read += n;
  }
  return DAX_OK;
}

VelmoraError ResourceImpl::WriteData(const void* data, size_t size) {
  if (!data && size) return DAXERR_INVALID_ARG;
  if (m_session->Closed()) return DAXERR_NOT_CONNECTED;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_gone) return DAXERR_NOT_CONNECTED;
    m_ranges.clear();
    m_size = size;
    // A missing data file is fine: a resource that was never written has only its map.
    if (truncate(m_data_path.c_str(), 0) != 0 && errno != ENOENT) return DAXERR_UNEXPECTED;
    PersistLocked();
  }
  if (size) {
    // WriteAt locks m_mutex itself and may call the provider, so the lock above has to be released
    // by now.
    VelmoraError err = WriteAt(0, data, size);
    if (err) return err;
  }
  // For empty content WriteAt is not called, and this is then the call that wakes readers waiting
  // in WaitFor.
  SetInfo(size, nullptr);
  return DAX_OK;
}

VelmoraError ResourceImpl::ReadAt(uint64_t offset, void* buffer, size_t size, size_t* read) {
  if (!buffer || !read) return DAXERR_INVALID_ARG;
  *read = 0;
  if (m_session->Closed()) return DAXERR_NOT_CONNECTED;
  uint64_t available;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // At or past a known end the answer is DAXERR_END_OF_FILE; a gap before the end gives
    // DAXERR_NOT_FOUND instead, which tells the caller that the bytes may still come.
    if (m_size != DAX_TRACK_SIZE_UNKNOWN && offset >= m_size) return DAXERR_END_OF_FILE;
    available = m_ranges.contiguous_from(offset);
  }
  if (available == 0) return DAXERR_NOT_FOUND;
  // The read stops where the held range stops: with 0-99 held, 50 bytes asked at offset 80 give
  // 20. Without this, bytes of a gap in the file would be passed off as content.
  if (size > available) size = static_cast<size_t>(available);
  int fd = open(m_data_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return DAXERR_NOT_FOUND;
  ssize_t n = pread(fd, buffer, size, static_cast<off_t>(offset));
  close(fd);
  if (n <= 0) return DAXERR_NOT_FOUND;
  *read = static_cast<size_t>(n);
  return DAX_OK;
}

// Stores bytes at any offset in three steps: work out and charge the growth, write the file and
// claim the range under the lock, then tell waiters and notifiers with the lock released.
VelmoraError ResourceImpl::WriteAt(uint64_t offset, const void* data, size_t size) {
  if (!data && size) return DAXERR_INVALID_ARG;
  if (size == 0) return DAX_OK;
  if (offset > dax::range::kMaxByteOffset - size) return DAXERR_INVALID_ARG;
  if (m_session->Closed()) return DAXERR_NOT_CONNECTED;
  uint64_t end = offset + size;
  uint64_t growth;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_gone) return DAXERR_NOT_CONNECTED;
    // Only bytes past the present end of the file are charged. With 100 bytes in the file, 50
    // written at offset 80 end at 130 and cost 30; 10 written at offset 200 cost 110, since the
    // gap counts too.
    growth = end > m_file_bytes ? end - m_file_bytes : 0;
  }
  // Room is made with no lock held: the provider's answer may delete tracks.
  if (growth && m_session->Charge(m_uid, growth) != DAX_OK) return 67;
  dax::range::multi_byterange ranges;
  uint64_t total;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_gone) {
      m_session->Uncharge(growth);
      return DAXERR_NOT_CONNECTED;
    }
    // The lock was released while room was made, so the growth is worked out again. If 30 were
    // charged and another writer meanwhile took the file from 100 to 120, only 10 are needed and
    // 20 go back. After a Discard more may be needed; the quota is then asked directly, because
    // Charge could call the provider and delete this track, and Gone needs the lock held here.
    uint64_t actual = end > m_file_bytes ? end - m_file_bytes : 0;
    if (growth > actual) m_session->Uncharge(growth - actual);  // another writer grew it meanwhile
    if (actual > growth && !m_session->quota()->Take(actual - growth)) return 67;
    int fd = open(m_data_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      m_session->Uncharge(actual);
      return DAXERR_UNEXPECTED;
    }
    ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
    close(fd);
    if (n != static_cast<ssize_t>(size)) {
      // The file may have grown anyway: keep it charged, claim no byte.
      if (end > m_file_bytes) m_file_bytes = FileSizeOf(m_data_path);
      return DAXERR_UNEXPECTED;
    }
    if (end > m_file_bytes) m_file_bytes = end;
    // The bytes are in the file before the map claims them.
    if (m_ranges.add(offset, end - 1) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
    PersistLocked();
    // Copied under the lock, so that the notifiers, called after it is released, see the ranges as
    // they were right after this write.
    ranges.assign(m_ranges);
    total = m_size;
  }
  m_arrived.notify_all();
  m_session->NotifyState(m_uid, m_id, ranges, total);
  return DAX_OK;
}

VelmoraError ResourceImpl::SetInfo(uint64_t total_size, const char* content_type) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An unknown size does not erase a known one, and a null content type keeps the present one,
    // so a caller can set either alone.
    if (total_size != DAX_TRACK_SIZE_UNKNOWN) m_size = total_size;
    if (content_type) m_content_type = content_type;
    PersistLocked();
  }
  // A size that has just become known can turn a wait past the end into DAXERR_END_OF_FILE, so
  // waiting readers have to look again.
  m_arrived.notify_all();
  return DAX_OK;
}

VelmoraError ResourceImpl::ContentType(DaxString* out) {
  if (!out) return DAXERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(m_mutex);
  return out->assign(m_content_type.c_str());
}

VelmoraError ResourceImpl::RemoteURL(DaxString* out) {
  if (!out) return DAXERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(m_mutex);
  return out->assign(m_remote.c_str());
}

VelmoraError ResourceImpl::LoadMetadata(dax::shared_ptr<dax::metadata::Container>* out) {
  if (m_session->Closed()) return DAXERR_NOT_CONNECTED;
  return m_metadata.Read(out);
}

VelmoraError ResourceImpl::StoreMetadata(const dax::shared_ptr<dax::metadata::Container>& container,
                                         const dax::metadata::Hash& hash) {
  if (!container) return DAXERR_INVALID_ARG;
  if (m_session->Closed()) return DAXERR_NOT_CONNECTED;
  return m_metadata.Store(*m_session, m_uid, *container, hash);
}

// The failure is counted as well as stored, so a waiter notices a new failure even if the error is
// the same as the last. Waiters are woken before the notifiers are called, and those calls are
// made without the lock.
void ResourceImpl::Fail(VelmoraError error, const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failure = error;
    ++m_failure_mark;
  }
  m_arrived.notify_all();
  m_session->NotifyError(m_uid, m_id, error, message);
  m_session->NotifyTrack(m_uid, 4, 0, error);
}

// How many bytes the file would have to grow to reach end; 0 if it is long enough or the end is
// unknown. Gaps inside the file do not count, as their length is charged already.
uint64_t ResourceImpl::GrowthTo(uint64_t end) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (end == DAX_TRACK_SIZE_UNKNOWN || end <= m_file_bytes) return 0;
  return end - m_file_bytes;
}

void ResourceImpl::Discard() {
  dax::range::multi_byterange none;
  uint64_t size;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_gone) return;
    m_ranges.clear();
    // The map claims nothing before the file shrinks.
    PersistLocked();
    if (truncate(m_data_path.c_str(), 0) != 0 && errno != ENOENT) {
      m_file_bytes = FileSizeOf(m_data_path);
    } else {
      // Only the data bytes go back to the quota. The resource itself remains, with its map, its
      // known size and its fixed overhead still charged.
      m_session->Uncharge(m_file_bytes);
      m_file_bytes = 0;
    }
    size = m_size;
  }
  m_session->NotifyState(m_uid, m_id, none, size);
}

// Take the mark before starting a fetch and hand it to WaitFor: failures older than the mark are
// then ignored, and one that comes before the wait begins is still seen.
uint64_t ResourceImpl::FailureMark() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_failure_mark;
}

// Waits until the byte at offset is held. The order of the checks decides the answer: a cancelled
// reader stops even if its data is there, while data that has arrived wins over a cancelled fetch,
// a failure or a deadline that has passed. Both cancel pointers may be null.
VelmoraError ResourceImpl::WaitFor(uint64_t offset, uint64_t failure_mark, uint64_t deadline_ms,
                                   const std::atomic<bool>* cancelled, const std::atomic<bool>* fetch_cancelled) {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (m_gone || m_session->Closed()) return DAXERR_NOT_CONNECTED;
    if (cancelled && cancelled->load()) return DAXERR_CANCELLED;
    if (m_ranges.contiguous_from(offset) > 0) return DAX_OK;
    if (fetch_cancelled && fetch_cancelled->load()) return DAXERR_CANCELLED;
    if (m_size != DAX_TRACK_SIZE_UNKNOWN && offset >= m_size) return DAXERR_END_OF_FILE;
    if (m_failure_mark != failure_mark) return m_failure ? m_failure : DAXERR_UNEXPECTED;
    uint64_t now = SteadyMs();
    if (now >= deadline_ms) return DAXERR_TIMEOUT;
    // Cancellation has no signal of its own: look again at least every 50 ms.
    uint64_t wait = deadline_ms - now < 50 ? deadline_ms - now : 50;
    m_arrived.wait_for(lock, std::chrono::milliseconds(wait));
  }
}

// Marks the resource as removed, so writes through handles still held fail, and wakes waiters so
// that they return. The result covers the metadata alone; callers add ChargedBytes for the data
// and the overhead.
uint64_t ResourceImpl::Gone() {
  uint64_t metadata_bytes = m_metadata.Gone();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gone = true;
  }
  m_arrived.notify_all();
  return metadata_bytes;
}

uint64_t ResourceImpl::ChargedBytes() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_file_bytes + kResourceOverhead;
}

// ---- track ----

TrackImpl::TrackImpl(std::shared_ptr<Session> session, std::string uid, std::string folder)
    : m_session(std::move(session)),
      m_uid(std::move(uid)),
      m_folder(std::move(folder)),
      m_metadata(m_folder + "/" + kTrackMetadataFile) {}

VelmoraError TrackImpl::Uid(DaxString* out) {
  if (!out) return DAXERR_INVALID_ARG;
  return out->assign(m_uid.c_str());
}

// Finds resources by their "r_" files and returns all that the track occupies, overheads included.
// Either a ".data" or a ".map" file is enough: "r_a.data" and "r_a.map" both give "a", and the
// second find is skipped. Leftover ".new" files match neither ending.
uint64_t TrackImpl::Load() {
  uint64_t bytes = kTrackOverhead + m_metadata.Load();
  DIR* dir = opendir(m_folder.c_str());
  if (!dir) return bytes;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    const std::string suffix = ".data";
    if (name.rfind("r_", 0) == 0 && name.size() > 2 + suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(name.substr(2, name.size() - 2 - suffix.size()));
    else if (name.rfind("r_", 0) == 0 && name.size() > 6 && name.compare(name.size() - 4, 4, ".map") == 0)
      names.push_back(name.substr(2, name.size() - 6));
  }
  closedir(dir);
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const std::string& escaped : names) {
    std::string id = UnescapeName(escaped);
    if (m_resources.count(id)) continue;
    auto r = dax::shared_ptr<ResourceImpl>::make(m_session, m_uid, id, m_folder + "/r_" + escaped + ".data",
                                                 m_folder + "/r_" + escaped + ".map");
    if (!r) continue;
    bytes += r->Load() + kResourceOverhead;
    m_resources[id] = r;
  }
  return bytes;
}

VelmoraError TrackImpl::Resource(const std::string& id, bool create, dax::shared_ptr<ResourceImpl>* out) {
  if (m_session->Closed()) return DAXERR_NOT_CONNECTED;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_gone) return DAXERR_NOT_CONNECTED;
    auto it = m_resources.find(id);
    if (it != m_resources.end()) {
      *out = it->second;
      return DAX_OK;
    }
  }
  if (!create) return DAXERR_NOT_FOUND;
  std::string escaped = EscapeName(id);
  if (escaped.empty()) return DAXERR_INVALID_ARG;
  // Charged with m_mutex released, because making room may delete this very track, and its Gone
  // takes the same lock. The map and m_gone are therefore checked again afterwards, and whoever
  // lost the race gives the overhead back.
  if (m_session->Charge(m_uid, kResourceOverhead) != DAX_OK) return 67;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_resources.find(id);
  if (it != m_resources.end() || m_gone) {
    m_session->Uncharge(kResourceOverhead);
    if (m_gone) return DAXERR_NOT_CONNECTED;
    *out = it->second;
    return DAX_OK;
  }
  auto r = dax::shared_ptr<ResourceImpl>::make(m_session, m_uid, id, m_folder + "/r_" + escaped + ".data",
                                               m_folder + "/r_" + escaped + ".map");
  if (!r) {
    m_session->Uncharge(kResourceOverhead);
    return DAXERR_OUT_OF_MEMORY;
  }
  // The map is written before the resource can be found in m_resources, so a restart finds the
  // resource even if no data ever arrived.
  if (r->Persist() != DAX_OK) {
    m_session->Uncharge(kResourceOverhead);
    return DAXERR_UNEXPECTED;
  }
  m_resources[id] = r;
  *out = r;
  return DAX_OK;
}

// Works through the items in order and stops at the first error; the items before it stay created
// or updated.
VelmoraError TrackImpl::UpsertResources(const ResourceItem* const* items, uint32_t count) {
  if (!items && count) return DAXERR_INVALID_ARG;
  for (uint32_t i = 0; i < count; ++i) {
    if (!items[i]) return DAXERR_INVALID_ARG;
    dax::shared_ptr<ResourceImpl> r;
    VelmoraError err = Resource(items[i]->ResourceID.c_str(), true, &r);
    if (err) return err;
    // The map file is rewritten only when the URL has changed. Ranges already held are kept even
    // then.
    if (r->Remote() != items[i]->RemoteURL.c_str()) {
      r->SetRemote(items[i]->RemoteURL.c_str());
      r->Persist();
    }
  }
  return DAX_OK;
}

VelmoraError TrackImpl::GetResource(const char* resource_id, dax::shared_ptr<dax::trackstorage::Resource>* out) {
  if (!resource_id || !out) return DAXERR_INVALID_ARG;
  dax::shared_ptr<ResourceImpl> r;
  VelmoraError err = Resource(resource_id, false, &r);
  if (!err) *out = r;
  return err;
}

VelmoraError TrackImpl::RemoveResource(const char* resource_id) {
  if (!resource_id) return DAXERR_INVALID_ARG;
  if (m_session->Closed()) return DAXERR_NOT_CONNECTED;
  dax::shared_ptr<ResourceImpl> r;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_resources.find(resource_id);
    if (it == m_resources.end()) return DAXERR_NOT_FOUND;
    r = it->second;
    // Taken out of the table first, so no new caller can find it. Callers that hold it already
    // keep a valid object, whose writes fail after Gone.
    m_resources.erase(it);
  }
  m_session->fetcher().Cancel("", m_uid, resource_id, "");
  uint64_t bytes = r->ChargedBytes();
  bytes += r->Gone();
  std::string escaped = EscapeName(resource_id);
  // The map goes before the data: if removal is cut short, the data file left behind claims no
  // ranges at the next load.
  unlink((m_folder + "/r_" + escaped + ".map").c_str());
  unlink((m_folder + "/r_" + escaped + ".dxm").c_str());
  unlink((m_folder + "/r_" + escaped + ".data").c_str());
  m_session->Uncharge(bytes);
  return DAX_OK;
}

VelmoraError TrackImpl::RemoveResources(const dax::basic_string* const* ids, uint32_t count) {
  if (!ids && count) return DAXERR_INVALID_ARG;
  VelmoraError first = DAX_OK;
  for (uint32_t i = 0; i < count; ++i) {
    VelmoraError err = ids[i] ? RemoveResource(ids[i]->c_str()) : DAXERR_INVALID_ARG;
    // Unlike UpsertResources, this goes on after an error, so one unknown id does not keep the
    // others from being removed; the first error is the one returned.
    if (err && !first) first = err;
  }
  return first;
}

// Queues one fetch job per request and returns without waiting for it. Each resource must exist
// and have a remote URL. An error ends the loop, but jobs already submitted stay queued.
VelmoraError TrackImpl::RequestResources(const ResourceRequest* const* requests, uint32_t count,
                                         const char* client_id) {
  if ((!requests && count) || !client_id) return DAXERR_INVALID_ARG;
  for (uint32_t i = 0; i < count; ++i) {
    if (!requests[i]) return DAXERR_INVALID_ARG;
    dax::shared_ptr<ResourceImpl> r;
    VelmoraError err = Resource(requests[i]->ResourceID.c_str(), false, &r);
    if (err) return err;
    if (r->Remote().empty()) return DAXERR_INVALID_ARG;
    auto job = std::make_shared<FetchJob>();
    job->resource = r;
    job->client = client_id;
    job->tag = requests[i]->Tag.c_str();
    job->first = requests[i]->Range.first;
    job->last = requests[i]->Range.last;
    // A worker may have taken the job without having begun the transfer; Covering then already
    // compares position with a reader's offset, so it needs a sensible value from the start.
    job->position = job->first;
    if (!m_session->fetcher().Submit(job, false)) return DAXERR_NOT_CONNECTED;
  }
  return DAX_OK;
}

bool TrackImpl::IsComplete() {
  std::vector<dax::shared_ptr<ResourceImpl>> resources;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& r : m_resources) resources.push_back(r.second);
  }
  // A track without resources does not count as complete, or a new one would be reported as
  // finished before anything was added.
  if (resources.empty()) return false;
  for (auto& r : resources)
    if (!r->Complete()) return false;
  return true;
}

// Gives the bytes charged for the track and those its files still lack. A resource of 100 bytes
// with 40 in its file adds 60 to missing; a single resource of unknown size makes the whole of
// missing unknown, whatever the order.
VelmoraError TrackImpl::QuotaFootprint(uint64_t* stored, uint64_t* missing) {
  if (!stored || !missing) return DAXERR_INVALID_ARG;
  std::vector<dax::shared_ptr<ResourceImpl>> resources;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& r : m_resources) resources.push_back(r.second);
  }
  uint64_t bytes = kTrackOverhead + m_metadata.Bytes();
  uint64_t lacking = 0;
  for (auto& r : resources) {
    bytes += r->ChargedBytes() + r->MetadataBytes();
    uint64_t size = DAX_TRACK_SIZE_UNKNOWN;
    r->TotalSize(&size);
    if (size == DAX_TRACK_SIZE_UNKNOWN || lacking == DAX_TRACK_SIZE_UNKNOWN)
      lacking = DAX_TRACK_SIZE_UNKNOWN;
    else
      lacking += r->GrowthTo(size);
  }
  *stored = bytes;
  *missing = lacking;
  return DAX_OK;
}

VelmoraError TrackImpl::LoadMetadata(dax::shared_ptr<dax::metadata::Container>* out) {
  if (m_session->Closed()) return DAXERR_NOT_CONNECTED;
  return m_metadata.Read(out);
}

VelmoraError TrackImpl::StoreMetadata(const dax::shared_ptr<dax::metadata::Container>& container,
                                      const dax::metadata::Hash& hash) {
  if (!container) return DAXERR_INVALID_ARG;
  if (m_session->Closed()) return DAXERR_NOT_CONNECTED;
  VelmoraError err = m_metadata.Store(*m_session, m_uid, *container, hash);
  if (!err) m_session->NotifyMetadataWritten(m_uid);
  return err;
}

// Empties the table under the lock and retires the resources after it, so their locks are not
// taken inside this one. The sum returned is the track's whole charge, which DeleteTrack gives
// back to the quota.
uint64_t TrackImpl::Gone() {
  std::map<std::string, dax::shared_ptr<ResourceImpl>> resources;
  uint64_t bytes = kTrackOverhead + m_metadata.Gone();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gone = true;
    resources.swap(m_resources);
  }
  for (auto& r : resources) {
    bytes += r.second->ChargedBytes();
    bytes += r.second->Gone();
  }
  return bytes;
}

// ---- index ----

VelmoraError IndexImpl::GetQuota(dax::shared_ptr<dax::trackstorage::Quota>* out) {
  if (!out) return DAXERR_INVALID_ARG;
  if (m_session->Closed()) return DAXERR_NOT_CONNECTED;
  *out = m_session->quota();
  return DAX_OK;
}

VelmoraError IndexImpl::GetTrack(const dax::basic_string& uid, dax::shared_ptr<dax::trackstorage::Track>* out) {
  if (!out) return DAXERR_INVALID_ARG;
  dax::shared_ptr<TrackImpl> t;
  VelmoraError err = m_session->GetTrack(uid.c_str(), false, &t);
  if (!err) *out = t;
  return err;
}

VelmoraError IndexImpl::GetOrCreateTrack(const dax::basic_string& uid,
                                         dax::shared_ptr<dax::trackstorage::Track>* out) {
  if (!out) return DAXERR_INVALID_ARG;
  dax::shared_ptr<TrackImpl> t;
  VelmoraError err = m_session->GetTrack(uid.c_str(), true, &t);
  if (!err) *out = t;
  return err;
}

VelmoraError IndexImpl::DeleteTrack(const dax::basic_string& uid) { return m_session->DeleteTrack(uid.c_str()); }

VelmoraError IndexImpl::CancelRequests(const dax::basic_string& client_id, const dax::basic_string& uid,
                                       const dax::basic_string& resource_id, const dax::basic_string& tag) {
  if (m_session->Closed()) return DAXERR_NOT_CONNECTED;
  m_session->fetcher().Cancel(client_id.c_str(), uid.c_str(), resource_id.c_str(), tag.c_str());
  return DAX_OK;
}

VelmoraError IndexImpl::ListTracks(DaxArray<DaxString*>* out) {
  if (!out) return DAXERR_INVALID_ARG;
  if (m_session->Closed()) return DAXERR_NOT_CONNECTED;
  return m_session->ListInto(out);
}

// ---- session ----

Session::Session(std::string folder, uint64_t quota, IDaxTrackStorageProviderCallback* callback)
    : m_folder(std::move(folder)), m_callback(callback), m_fetcher(this) {
  // The allocation can fail and a constructor returns no error, so Load checks m_quota before
  // anything else.
  m_quota = dax::shared_ptr<QuotaImpl>::make(quota);
}

// Needs a session already owned by a shared_ptr, because tracks and index are made with
// shared_from_this. The fetcher's threads start last, when the tracks are in place.
VelmoraError Session::Load() {
  if (!m_quota) return DAXERR_OUT_OF_MEMORY;
  std::string tracks = m_folder + "/" + kTracksFolder;
  if (mkdir(tracks.c_str(), 0755) != 0 && errno != EEXIST) return DAXERR_UNEXPECTED;
  m_quota->Force(kStoreOverhead);
  DIR* dir = opendir(tracks.c_str());
  if (!dir) return DAXERR_UNEXPECTED;
  std::vector<std::string> folders;
  while (struct dirent* e = readdir(dir))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) folders.push_back(e->d_name);
  closedir(dir);
  for (const std::string& name : folders) {
    std::string folder = tracks + "/" + name;
    std::string uid;
    bool readable = ReadWholeFile(folder + "/" + kTrackRecord, &uid) && !uid.empty() && uid.back() == '\n';
    if (readable) uid.pop_back();
    // A folder without its record is a track whose creation was cut short.
    dax::basic_string key;
    // The uid in the record must lead back to the folder's own name, or GetTrack would later look
    // for the track elsewhere. Folders set aside by an unfinished DeleteTrack have no record and
    // are cleared away here too.
    if (!readable || EscapeName(uid) != name || key.assign(uid.c_str()) != DAX_OK) {
      RemoveTree(folder);
      continue;
    }
    // The provider can refuse a track it no longer wants; without a provider every readable track
    // is kept.
    bool keep = true;
    if (EnterCallback()) {
      keep = m_callback->KeepTrack(key);
      LeaveCallback();
    }
    if (!keep) {
      RemoveTree(folder);
      continue;
    }
    auto track = dax::shared_ptr<TrackImpl>::make(shared_from_this(), uid, folder);
    if (!track) return DAXERR_OUT_OF_MEMORY;
    m_quota->Force(track->Load());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tracks[uid] = track;
  }
  m_index = dax::shared_ptr<IndexImpl>::make(shared_from_this());
  if (!m_index || !m_fetcher.Start(4)) return DAXERR_OUT_OF_MEMORY;
  return DAX_OK;
}

// The order matters: m_closed turns new calls away, Stop joins the workers so that no fetch still
// writes, Gone frees waiting readers, and the callback is dropped once no call to it is running.
// It must not be called from within a callback, as it would wait for that same call to end.
void Session::Close() {
  m_closed = true;
  m_fetcher.Stop();
  std::map<std::string, dax::shared_ptr<TrackImpl>> tracks;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Tracks hold the session and the session holds its tracks; emptying the table breaks that
    // circle so that both can be freed.
    tracks.swap(m_tracks);
  }
  for (auto& t : tracks) t.second->Gone();
  std::unique_lock<std::mutex> lock(m_callback_mutex);
  m_callback_idle.wait(lock, [this] { return m_callbacks_in_use == 0; });
  m_callback = nullptr;
  m_notifiers.clear();
  m_index.reset();
}

VelmoraError Session::ListInto(DaxArray<DaxString*>* out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& t : m_tracks) {
    DaxString* uid = new (std::nothrow) DaxString;
    // Only the string that could not be added is deleted here. Those appended before it remain in
    // *out, even when an error is returned.
    if (!uid || uid->assign(t.first.c_str()) != DAX_OK || out->append(uid) != DAX_OK) {
      delete uid;
      return DAXERR_OUT_OF_MEMORY;
    }
  }
  return DAX_OK;
}

VelmoraError Session::GetTrack(const std::string& uid, bool create, dax::shared_ptr<TrackImpl>* out) {
  if (Closed()) return DAXERR_NOT_CONNECTED;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_tracks.find(uid);
    if (it != m_tracks.end()) {
      *out = it->second;
      return DAX_OK;
    }
  }
  if (!create) return DAXERR_NOT_FOUND;
  std::string escaped = EscapeName(uid);
  // The record ends at a newline, so a uid containing one could not be read back as it was.
  if (uid.empty() || escaped.empty() || uid.find('\n') != std::string::npos) return DAXERR_INVALID_ARG;
  // Charged before the lock is taken, as making room may call DeleteTrack, which needs m_mutex.
  // Another thread may create the track meanwhile, so the table is searched again and the overhead
  // is given back if it did.
  if (Charge(uid, kTrackOverhead) != DAX_OK) return 67;
  std::string folder = m_folder + "/" + kTracksFolder + "/" + escaped;
  dax::shared_ptr<TrackImpl> track;
  bool added = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_tracks.find(uid);
    if (it != m_tracks.end()) {
      track = it->second;
    } else {
      // Persisted before anyone sees it: a restart finds the track.
      if ((mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) ||
          !WriteFileAtomically(folder + "/" + kTrackRecord, uid + "\n")) {
        Uncharge(kTrackOverhead);
        return DAXERR_UNEXPECTED;
      }
      track = dax::shared_ptr<TrackImpl>::make(shared_from_this(), uid, folder);
      if (!track) {
        RemoveTree(folder);
        Uncharge(kTrackOverhead);
        return DAXERR_OUT_OF_MEMORY;
      }
      m_tracks[uid] = track;
      added = true;
    }
  }
  if (!added) Uncharge(kTrackOverhead);
  *out = track;
  if (added) {
    // The provider is told with no lock held, and only by the call that really created the track.
    dax::basic_string key;
    if (key.assign(uid.c_str()) == DAX_OK && EnterCallback()) {
      m_callback->OnAddTrack(key);
      LeaveCallback();
    }
  }
  return DAX_OK;
}

VelmoraError Session::DeleteTrack(const std::string& uid) {
  if (Closed()) return DAXERR_NOT_CONNECTED;
  dax::shared_ptr<TrackImpl> track;
  std::string doomed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_tracks.find(uid);
    if (it == m_tracks.end()) return DAXERR_NOT_FOUND;
    track = it->second;
    m_tracks.erase(it);
    // The record goes first: a folder without it is removed at the next
    // Open. The folder is moved aside in the same hold, so that a track of
    // the same uid made right after gets a folder of its own instead of one
    // that is being removed. No escaped uid begins with a dot.
    unlink((track->folder() + "/" + kTrackRecord).c_str());
    doomed = m_folder + "/" + kTracksFolder + "/.deleted-" + std::to_string(++m_deletions);
    if (rename(track->folder().c_str(), doomed.c_str()) != 0) doomed = track->folder();
  }
  m_fetcher.Cancel("", uid, "", "");
  // The objects are retired before the folder is emptied, so that writers still holding them stop
  // adding files, and the quota gets its bytes back only after the files were removed.
  uint64_t bytes = track->Gone();
  RemoveTree(doomed);
  Uncharge(bytes);
  DAXLOG(s_trackStoreLog, DaxLogEx::LEVEL_DEBUG, "DeleteTrack(%s): %llu bytes freed", uid.c_str(),
         static_cast<unsigned long long>(bytes));
  dax::basic_string key;
  if (key.assign(uid.c_str()) == DAX_OK && EnterCallback()) {
    m_callback->OnDeleteTrack(key);
    LeaveCallback();
  }
  NotifyTrack(uid, 5, 0, DAX_OK);
  return DAX_OK;
}

VelmoraError Session::Charge(const std::string& uid, uint64_t bytes) { return ObtainRoom(uid, bytes, true); }

VelmoraError Session::MakeRoom(const std::string& uid, uint64_t bytes) { return ObtainRoom(uid, bytes, false); }

// Tries the quota and, while it is full, asks the provider for a track to delete, then tries
// again. With 90 of 100 used and 30 needed, giving up a track of 25 leaves 65, and 65 + 30 fits.
// With take the bytes are charged, without it only looked for. Call it without holding session,
// track or resource locks, as DeleteTrack takes them.
VelmoraError Session::ObtainRoom(const std::string& uid, uint64_t bytes, bool take) {
  // Each answer of the provider deletes a track; a provider that keeps
  // naming tracks that free nothing must not hold the writer for ever.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    if (take ? m_quota->Take(bytes) : m_quota->Fits(bytes)) return DAX_OK;
    if (Closed()) return DAXERR_NOT_CONNECTED;
    dax::basic_string key, give_up;
    if (key.assign(uid.c_str()) != DAX_OK) return 67;
    // Starts as something other than DAX_OK, so that a missing or closing provider counts as
    // having no track to give up.
    VelmoraError answer = 2;
    if (EnterCallback()) {
      answer = m_callback->OnQuotaExceeded(key, &give_up);
      LeaveCallback();
    }
    if (answer != DAX_OK || give_up.empty()) {
      DAXLOG(s_trackStoreLog, DaxLogEx::LEVEL_WARNING, "%s needs %llu bytes: no track to give up", uid.c_str(),
             static_cast<unsigned long long>(bytes));
      return 67;
    }
    if (DeleteTrack(give_up.c_str()) != DAX_OK) return 67;
    if (give_up.cmp(uid.c_str()) == 0) return 67;  // the writer's own track is gone
  }
  return 67;
}

// Counts a call to the provider as in progress, which keeps Close from dropping m_callback while
// the call runs without a lock. Each true result needs exactly one LeaveCallback; after false the
// callback must not be used.
bool Session::EnterCallback() {
  std::lock_guard<std::mutex> lock(m_callback_mutex);
  if (!m_callback || Closed()) return false;
  ++m_callbacks_in_use;
  return true;
}

void Session::LeaveCallback() {
  std::lock_guard<std::mutex> lock(m_callback_mutex);
  if (--m_callbacks_in_use == 0) m_callback_idle.notify_all();
}

namespace {

// Calls fn for each notifier, with no lock held, while Close and
// Unsubscribe wait.
template <class Fn>
void ForEachNotifier(std::mutex& mutex, std::condition_variable& idle, int& in_use,
                     std::vector<IDaxCloudCacheStorageNotifier*>& notifiers, const std::atomic<bool>& closed,
                     Fn fn) {
  // The copy lets notifiers run without the lock, so they may call back into the store. The shared
  // counter keeps the copied pointers valid: Unsubscribe cannot return while a round is running. A
  // notifier added during a round is first called in the next.
  std::vector<IDaxCloudCacheStorageNotifier*> copy;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed.load() || notifiers.empty()) return;
    copy = notifiers;
    ++in_use;
  }
  for (IDaxCloudCacheStorageNotifier* n : copy) fn(n);
  std::lock_guard<std::mutex> lock(mutex);
  if (--in_use == 0) idle.notify_all();
}

}  // namespace

void Session::NotifyState(const std::string& uid, const std::string& rid, const dax::range::multi_byterange& ranges,
                          uint64_t size) {
  dax::basic_string u, r;
  // A nonzero result means the text could not be copied; the notification is then dropped, as the
  // callers have no use for an error.
  if (u.assign(uid.c_str()) || r.assign(rid.c_str())) return;
  ForEachNotifier(m_callback_mutex, m_callback_idle, m_callbacks_in_use, m_notifiers, m_closed,
                  [&](IDaxCloudCacheStorageNotifier* n) { n->NotifyResourceStateChanged(u, r, ranges, size); });
}

void Session::NotifyError(const std::string& uid, const std::string& rid, VelmoraError error,
                          const std::string& message) {
  dax::basic_string u, r, m;
  if (u.assign(uid.c_str()) || r.assign(rid.c_str()) || m.assign(message.c_str())) return;
  ForEachNotifier(m_callback_mutex, m_callback_idle, m_callbacks_in_use, m_notifiers, m_closed,
                  [&](IDaxCloudCacheStorageNotifier* n) { n->NotifyResourceError(u, r, error, m); });
}

void Session::NotifyTrack(const std::string& uid, int32_t code, int32_t done, VelmoraError error) {
  dax::basic_string u;
  if (u.assign(uid.c_str())) return;
  DaxTrackEventRecord record = {code, done, 10000, error, {0, 0}};
  ForEachNotifier(m_callback_mutex, m_callback_idle, m_callbacks_in_use, m_notifiers, m_closed,
                  [&](IDaxCloudCacheStorageNotifier* n) { n->NotifyTrackEvent(u, record); });
}

void Session::NotifyMetadataWritten(const std::string& uid) {
  dax::basic_string u;
  if (u.assign(uid.c_str())) return;
  ForEachNotifier(m_callback_mutex, m_callback_idle, m_callbacks_in_use, m_notifiers, m_closed,
                  [&](IDaxCloudCacheStorageNotifier* n) { n->NotifyTrackMetadataWritten(u); });
}

// The fetcher calls this when a resource is complete, and event 3 goes out if all the other
// resources are too. A later fetch on a finished track can send it again, so receivers have to
// accept repeats.
void Session::TrackMayBeComplete(const std::string& uid) {
  dax::shared_ptr<TrackImpl> track;
  if (GetTrack(uid, false, &track) == DAX_OK && track->IsComplete()) NotifyTrack(uid, 3, 10000, DAX_OK);
}

void Session::Unsubscribe(IDaxCloudCacheStorageNotifier* notifier) {
  std::unique_lock<std::mutex> lock(m_callback_mutex);
  // A notification in progress may be calling it: wait for it to end.
  m_callback_idle.wait(lock, [this] { return m_callbacks_in_use == 0; });
  for (size_t i = 0; i < m_notifiers.size(); ++i)
    if (m_notifiers[i] == notifier) {
      m_notifiers.erase(m_notifiers.begin() + static_cast<long>(i));
      // Only one entry is removed per call: a notifier added twice has to be unsubscribed twice.
      // One that is not in the list changes nothing.
      break;
    }
}

void Session::AddNotifier(IDaxCloudCacheStorageNotifier* notifier) {
  std::lock_guard<std::mutex> lock(m_callback_mutex);
  m_notifiers.push_back(notifier);
}

}  // namespace trackstore
