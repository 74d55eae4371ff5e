// Byte streams over files: CefStreamReader reads, CefStreamWriter writes.
// Not locked: one thread at a time uses a stream.
#ifndef CEF_INCLUDE_CEF_STREAM_H_
#define CEF_INCLUDE_CEF_STREAM_H_

#include "include/cef_base.h"

class CefStreamReader : public virtual CefBase {
 public:
  // A reader of the file `fileName`; null when it cannot be opened.
  CEF_EXPORT static CefRefPtr<CefStreamReader> CreateForFile(const CefString& fileName);

  // Reads up to `n` items of `size` bytes into `ptr`; the number of whole
  // items read (0 at the end or on an error).
  virtual size_t Read(void* ptr, size_t size, size_t n) = 0;
  // Moves to `offset` from SEEK_SET, SEEK_CUR or SEEK_END; 0 on success.
  virtual int Seek(int64 offset, int whence) = 0;
  // The current position, or -1 on an error.
  virtual int64 Tell() = 0;
  // Non-zero at the end of the file.
  virtual int Eof() = 0;
  // Whether reading may block (file reads may).
  virtual bool MayBlock() = 0;
};

class CefStreamWriter : public virtual CefBase {
 public:
  // A writer that creates or truncates the file `fileName`; null when it
  // cannot be opened.
  CEF_EXPORT static CefRefPtr<CefStreamWriter> CreateForFile(const CefString& fileName);

  // Writes `n` items of `size` bytes from `ptr`; the number of whole items
  // written.
  virtual size_t Write(const void* ptr, size_t size, size_t n) = 0;
  // Moves to `offset` from SEEK_SET, SEEK_CUR or SEEK_END; 0 on success.
  virtual int Seek(int64 offset, int whence) = 0;
  // The current position, or -1 on an error.
  virtual int64 Tell() = 0;
  // Hands buffered bytes to the file; 0 on success.
  virtual int Flush() = 0;
  virtual bool MayBlock() = 0;
};

#endif  // CEF_INCLUDE_CEF_STREAM_H_
