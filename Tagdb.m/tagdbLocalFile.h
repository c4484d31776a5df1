#pragma once

#include "tagdbFile.h"

namespace Tagdb {

// A Tagdb file on the local file system. Every open adds O_CLOEXEC and
// O_NOFOLLOW, so a symbolic link planted at a store's name is never followed.
// Used by one thread at a time.
class KOSQVX_EXPORT tagdbLocalFile : public tagdbFile {
 public:
  // The default file factory: a new, closed file with no callback; the caller
  // owns it (delete).
  static tagdbFile* newInstance();

  tagdbLocalFile() = default;
  ~tagdbLocalFile() override;

  int isOpen() override { return _fd >= 0; }
  Status close() override;
  Status read(void* buf, int n, int& got) override;
  Status write(const void* buf, int n) override;
  Status fileOpen(const std::string& iPath, FileMode iMode) override;
  Status fileRemove(const std::string& iPath) override;
  Status fileCreateExclusive(const std::string& iPath) override;
  Status fileSync() override;
  Status fileRename(const std::string& iFrom, const std::string& iTo, Boolean iReplace) override;
  Status fileSyncDir(const std::string& iPath) override;
  Status fileSyncPath(const std::string& iPath) override;

 private:
  Status openWith(const std::string& iPath, FileMode iMode, bool iExclusive);

  int _fd = -1;
};

}  // namespace Tagdb
