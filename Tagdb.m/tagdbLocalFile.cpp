#include "tagdbLocalFile.h"

#include <cerrno>

#include "KOSSysFile.h"
#include "KOSFatalCheck.h"

namespace Tagdb {

tagdbFile* tagdbLocalFile::newInstance() { return new tagdbLocalFile(); }

tagdbLocalFile::~tagdbLocalFile() { close(); }

Status tagdbLocalFile::openWith(const std::string& iPath, FileMode iMode, bool iExclusive)
{
  close();
  init(iMode);
  const KOSSysFileMode mode = iMode != WriteMode ? KOSSysFileMode::Read
                              : iExclusive      ? KOSSysFileMode::CreateExclusive
                                                : KOSSysFileMode::WriteTruncate;
  int fd = -1;
  const int rc = KOSSysFileOpen(iPath.c_str(), mode, fd);
  if (rc < 0) {
    setError(-rc);
    return Failure;
  }
  std::int64_t size = -1;
  if (iMode != WriteMode && KOSSysFileSize(fd, size) < 0) size = -1;
  _fd = fd;
  setOpened(size);
  return Ok;
}

Status tagdbLocalFile::fileOpen(const std::string& iPath, FileMode iMode) { return openWith(iPath, iMode, false); }

Status tagdbLocalFile::fileCreateExclusive(const std::string& iPath) { return openWith(iPath, WriteMode, true); }

Status tagdbLocalFile::close()
{
  if (_fd < 0) return Ok;
  Status st = flush();
  if (KOSSysFileClose(_fd) < 0) st = Failure;
  _fd = -1;
  return st;
}

Status tagdbLocalFile::read(void* buf, int n, int& got)
{
  got = 0;
  KOS_FATAL_CHECK(_fd >= 0);
  const std::int64_t rc = KOSSysFileRead(_fd, buf, static_cast<size_t>(n));
  if (rc < 0) return Failure;
  got = static_cast<int>(rc);
  return Ok;
}

Status tagdbLocalFile::write(const void* buf, int n)
{
  KOS_FATAL_CHECK(_fd >= 0);
  return KOSSysFileWrite(_fd, buf, static_cast<size_t>(n)) < 0 ? Failure : Ok;
}

Status tagdbLocalFile::fileRemove(const std::string& iPath)
{
  return KOSSysFileRemove(iPath.c_str()) < 0 ? Failure : Ok;
}

Status tagdbLocalFile::fileSync()
{
  KOS_FATAL_CHECK(_fd >= 0);
  return KOSSysFileSync(_fd) < 0 ? Failure : Ok;
}

Status tagdbLocalFile::fileRename(const std::string& iFrom, const std::string& iTo, Boolean iReplace)
{
  const int rc = KOSSysFileRename(iFrom.c_str(), iTo.c_str(), iReplace == True);
  if (rc < 0) setError(-rc);
  return rc < 0 ? Failure : Ok;
}

Status tagdbLocalFile::fileSyncDir(const std::string& iPath)
{
  return KOSSysFileSyncDirOf(iPath.c_str()) < 0 ? Failure : Ok;
}

Status tagdbLocalFile::fileSyncPath(const std::string& iPath)
{
  return KOSSysFileSyncPath(iPath.c_str()) < 0 ? Failure : Ok;
}

}  // namespace Tagdb
