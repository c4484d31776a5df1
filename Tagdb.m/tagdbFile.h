#pragma once

#include <cstdint>
#include <string>

#include "KOSUnicodeString.h"
#include "TagdbTypes.h"

namespace Tagdb {

// Told of every open and removal of a store's files: (path, 0) before an open
// for reading, (path, 1) before an open for writing, (path, 2) before a
// removal. Its result is ignored. Owned by the store's user.
class KOSQVX_EXPORT tagdbFileAccessObjFunc {
 public:
  virtual int operator()(const KOSUnicodeString& iPath, int iValue) = 0;
  virtual ~tagdbFileAccessObjFunc() = default;
};

// The buffered file every Tagdb byte goes through, with the encodings of
// integers, identifiers, byte strings and strings. One store owns one object
// and uses it from one thread at a time; at most one file is open at a time.
// Paths are UTF-8. Concrete kinds implement the file* operations.
class KOSQVX_EXPORT tagdbFile {
 public:
  static constexpr int BufferSize = 0x20000;

  tagdbFile() = default;
  tagdbFile(const tagdbFile&) = delete;
  tagdbFile& operator=(const tagdbFile&) = delete;
  virtual ~tagdbFile() = default;

  virtual int isOpen() = 0;
  // Writes buffered bytes when writing, then closes; 1 when that failed.
  virtual Status close() = 0;
  // Up to n bytes into buf; got is 0 at end of file; 1 on failure.
  virtual Status read(void* buf, int n, int& got) = 0;
  virtual Status write(const void* buf, int n) = 0;
  // Closes any earlier file, init(mode), opens path ("rb" or "wb"); 1 on failure.
  virtual Status fileOpen(const std::string& iPath, FileMode iMode) = 0;
  virtual Status fileRemove(const std::string& iPath) = 0;

  // Durable replacement of files: create a new file for writing only when no
  // file has the name; make the open file's bytes durable; rename (without
  // iReplace, an existing target fails); give a file a second name (an
  // existing one fails); make a file's directory entry durable. A failed
  // rename or link sets lastError (EEXIST: the target exists).
  virtual Status fileCreateExclusive(const std::string& iPath) = 0;
  virtual Status fileSync() = 0;
  virtual Status fileRename(const std::string& iFrom, const std::string& iTo, Boolean iReplace) = 0;
  virtual Status fileLink(const std::string& iFrom, const std::string& iTo) = 0;
  virtual Status fileSyncDir(const std::string& iPath) = 0;
  // Makes the bytes of a closed file durable (files written without a sync).
  virtual Status fileSyncPath(const std::string& iPath) = 0;

  // errno of the last failed open, rename or link (ENOENT tells a missing file), 0 after a good open.
  int lastError() const { return _lastError; }

  Status init(FileMode iMode);
  // Tells the callback (path, mode), then fileOpen.
  Status open(const std::string& iPath, FileMode iMode);
  // Tells the callback (path, 2), then fileRemove.
  Status remove(const std::string& iPath);
  // Flushes the buffer and makes the file's bytes durable (fileSync).
  Status sync();
  void informOnFileAccess(tagdbFileAccessObjFunc* iCallback) { _callback = iCallback; }
  tagdbFileAccessObjFunc* fileAccessCallback() const { return _callback; }
  // Tells the callback without opening anything (for files replaced by rename).
  void announce(const std::string& iPath, int iValue);

  Status readInteger(int& oValue);
  Status readtagdbId(std::int64_t& oValue);
  // A negative length gives null, 0 and status 0. Otherwise a buffer from the
  // C allocator that the caller frees; on failure nothing is handed out.
  Status readBytes(const void*& oData, int& oLength);
  // The text with its zero byte, from the C allocator; null for length -1. A
  // text whose first zero byte is not its last fails.
  Status readString(const char*& oText);
  Status writeInteger(int iValue);
  Status writetagdbId(std::int64_t iValue);
  Status writeBytes(const void* iData, int iLength);
  Status writeString(const char* iText);
  // n raw bytes, never reversed (fixed-size keys).
  Status readRaw(void* oBuf, int n) { return bufferedRead(oBuf, n, False); }
  Status writeRaw(const void* iBuf, int n) { return bufferedWrite(iBuf, n, False); }

  // Bytes of the file not yet consumed, or -1 when the size is unknown.
  std::int64_t bytesLeft() const;

 protected:
  Status bufferedRead(void* buf, int n, Boolean swap);
  Status bufferedWrite(const void* buf, int n, Boolean swap);
  Status flush();
  // Set by fileOpen: size of a file opened for reading (-1 unknown), errno.
  void setOpened(std::int64_t iSize) { _fileSize = iSize; _delivered = 0; _lastError = 0; }
  void setError(int iErrno) { _lastError = iErrno; }

  int _pos = 0;
  int _limit = 0;
  FileMode _mode = ReadMode;
  Boolean _swap = False;
  unsigned char _buffer[BufferSize];
  tagdbFileAccessObjFunc* _callback = nullptr;

 private:
  std::int64_t _fileSize = -1;
  std::int64_t _delivered = 0;  // bytes read() gave since the open
  int _lastError = 0;
};

// True when "tagdbForceSwap" is defined; read once per process.
bool tagdbForceSwap();

}  // namespace Tagdb
