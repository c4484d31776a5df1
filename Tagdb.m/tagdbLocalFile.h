#pragma once

#include "KOSIPlxBinaryStream.h"
#include "tagdbFile.h"

namespace Tagdb {

// A Tagdb file on the local file system: "rb" and "wb" opens go through the
// collections library's binary file stream, exclusive creations through the
// system layer's file calls. Every open is close-on-exec and never follows a
// symbolic link planted at a store's name. Used by one thread at a time.
class KOSQVX_EXPORT tagdbLocalFile : public tagdbFile {
 public:
  // The default file factory: a new, closed file with no callback; the caller
  // owns it (delete).
  static tagdbFile* newInstance();

  tagdbLocalFile() = default;
  ~tagdbLocalFile() override;

  int isOpen() override { return _stream || _fd >= 0; }
  Status close() override;
  Status read(void* buf, int n, int& got) override;
  Status write(const void* buf, int n) override;
  Status fileOpen(const std::string& iPath, FileMode iMode) override;
  Status fileRemove(const std::string& iPath) override;
  Status fileCreateExclusive(const std::string& iPath) override;
  Status fileSync() override;
  Status fileRename(const std::string& iFrom, const std::string& iTo, Boolean iReplace) override;
  Status fileLink(const std::string& iFrom, const std::string& iTo) override;
  Status fileSyncDir(const std::string& iPath) override;
  Status fileSyncPath(const std::string& iPath) override;

 private:
  KOSIPlxBinaryStream* _stream = nullptr;  // one reference, while a plain open holds the file
  int _fd = -1;                            // while an exclusively created file is open
};

}  // namespace Tagdb
