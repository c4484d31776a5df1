/*
 * Implements the file operations over one of two handles: _stream, opened by fileOpen, or _fd,
 * created by fileCreateExclusive. Both openers close the earlier file first, so at most one handle
 * is in use, and read, write, fileSync and close pick whichever is set. Removing, renaming,
 * linking and syncing by path need no open file.
 */
#include "tagdbLocalFile.h"

#include <cerrno>

#include "KOSSysFile.h"
#include "KOSWPlxBinaryStream.h"
#include "KOSFatalCheck.h"

namespace Tagdb {

tagdbFile* tagdbLocalFile::newInstance() { return new tagdbLocalFile(); }

// Closed here because flush needs this class's write, out of reach in the base destructor; a
// failure is lost, so callers who need the status close first.
tagdbLocalFile::~tagdbLocalFile() { close(); }

Status tagdbLocalFile::fileOpen(const std::string& iPath, FileMode iMode)
{
  // Must come before init, which resets the buffer state that close still has to flush.
  close();
  init(iMode);
  KOSIPlxBinaryStream* stream = nullptr;
  const HRESULT hr = KOSWPlxBinaryStream::CreateFileStream(KOSUnicodeString(iPath), iMode == WriteMode ? "wb" : "rb", stream);
  if (FAILED(hr) || !stream) {
    setError(hr == E_NOT_FOUND ? ENOENT : hr == E_ACCESSDENIED ? EACCES : EIO);
    return Failure;
  }
  std::int64_t size = -1;
  // An unknown size stays -1, which turns off the check of stored lengths against the bytes left.
  if (iMode != WriteMode && FAILED(stream->GetSize(size))) size = -1;
  _stream = stream;
  setOpened(size);
  return Ok;
}

Status tagdbLocalFile::fileCreateExclusive(const std::string& iPath)
{
  close();
  init(WriteMode);
  int fd = -1;
  const int rc = KOSSysFileOpen(iPath.c_str(), KOSSysFileMode::CreateExclusive, fd);
  if (rc < 0) {
    setError(-rc);
    return Failure;
  }
  _fd = fd;
  setOpened(-1);
  return Ok;
}

Status tagdbLocalFile::close()
{
  if (!isOpen()) return Ok;
  // Flushed while the handle is still set, as write requires; a failure is remembered, but the
  // handle is given up all the same.
  Status st = flush();
  if (_stream) {
    if (FAILED(_stream->Close())) st = Failure;
    _stream->Release();
    _stream = nullptr;
  } else {
    if (KOSSysFileClose(_fd) < 0) st = Failure;
    _fd = -1;
  }
  return st;
}

Status tagdbLocalFile::read(void* buf, int n, int& got)
{
  got = 0;
  KOS_FATAL_CHECK(isOpen());
  const std::int64_t rc = _stream ? _stream->Read(buf, n) : KOSSysFileRead(_fd, buf, static_cast<size_t>(n));
  if (rc < 0) return Failure;
  got = static_cast<int>(rc);
  return Ok;
}

Status tagdbLocalFile::write(const void* buf, int n)
{
  KOS_FATAL_CHECK(isOpen());
  if (_stream) return FAILED(_stream->Write(buf, n)) ? Failure : Ok;
  return KOSSysFileWrite(_fd, buf, static_cast<size_t>(n)) < 0 ? Failure : Ok;
}

Status tagdbLocalFile::fileRemove(const std::string& iPath)
{
  return KOSSysFileRemove(iPath.c_str()) < 0 ? Failure : Ok;
}

Status tagdbLocalFile::fileSync()
{
  KOS_FATAL_CHECK(isOpen());
  if (_stream) return FAILED(_stream->Sync()) ? Failure : Ok;
  return KOSSysFileSync(_fd) < 0 ? Failure : Ok;
}

Status tagdbLocalFile::fileRename(const std::string& iFrom, const std::string& iTo, Boolean iReplace)
{
  const int rc = KOSSysFileRename(iFrom.c_str(), iTo.c_str(), iReplace == True);
  // Only a failure changes lastError, so after a successful rename it may still hold an older
  // error.
  if (rc < 0) setError(-rc);
  return rc < 0 ? Failure : Ok;
}

Status tagdbLocalFile::fileLink(const std::string& iFrom, const std::string& iTo)
{
  const int rc = KOSSysFileLink(iFrom.c_str(), iTo.c_str());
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
