// CefStreamReader and CefStreamWriter on stdio files.
#include <cstdio>

#include "include/cef_stream.h"

namespace {

// Owns one open FILE; closes it with the last reference.
class FileHolder {
 public:
  explicit FileHolder(std::FILE* file) : file_(file) {}
  ~FileHolder() {
    if (file_) std::fclose(file_);
  }
  // A copy would close the same FILE a second time.
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  std::FILE* get() const { return file_; }

  int Seek(int64 offset, int whence) { return fseeko(file_, static_cast<off_t>(offset), whence); }
  int64 Tell() { return static_cast<int64>(ftello(file_)); }

 private:
  std::FILE* file_;
};

class FileReader : public CefStreamReader {
 public:
  explicit FileReader(std::FILE* file) : file_(file) {}

  // Counts whole items, not bytes: a 10-byte file read with size 4 and n 3 gives 2. A short count
  // means end of file or an error, which Eof tells apart.
  size_t Read(void* ptr, size_t size, size_t n) override {
    if (!ptr || size == 0) return 0;
    return std::fread(ptr, size, n, file_.get());
  }
  int Seek(int64 offset, int whence) override { return file_.Seek(offset, whence); }
  int64 Tell() override { return file_.Tell(); }
  // Nonzero only after a read has tried to go past the end; reading exactly up to the last byte
  // does not set it.
  int Eof() override { return std::feof(file_.get()); }
  bool MayBlock() override { return true; }

 private:
  FileHolder file_;

  IMPLEMENT_REFCOUNTING(FileReader);
};

class FileWriter : public CefStreamWriter {
 public:
  explicit FileWriter(std::FILE* file) : file_(file) {}

  size_t Write(const void* ptr, size_t size, size_t n) override {
    if (!ptr || size == 0) return 0;
    return std::fwrite(ptr, size, n, file_.get());
  }
  int Seek(int64 offset, int whence) override { return file_.Seek(offset, whence); }
  int64 Tell() override { return file_.Tell(); }
  // Hands stdio's buffer to the system; until then, or until the close, data from a successful
  // Write may exist only in this process.
  int Flush() override { return std::fflush(file_.get()); }
  bool MayBlock() override { return true; }

 private:
  FileHolder file_;

  IMPLEMENT_REFCOUNTING(FileWriter);
};

}  // namespace

CefRefPtr<CefStreamReader> CefStreamReader::CreateForFile(const CefString& fileName) {
  std::FILE* file = std::fopen(fileName.ToString().c_str(), "rb");
  if (!file) return nullptr;
  return new FileReader(file);
}

// Opening with "wb" creates the file or empties an existing one at once, even if nothing is
// written later. Null if the file cannot be opened; otherwise the writer owns the FILE.
CefRefPtr<CefStreamWriter> CefStreamWriter::CreateForFile(const CefString& fileName) {
  std::FILE* file = std::fopen(fileName.ToString().c_str(), "wb");
  if (!file) return nullptr;
  return new FileWriter(file);
}
