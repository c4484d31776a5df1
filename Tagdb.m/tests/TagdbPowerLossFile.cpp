/*
 * Implements the file interface on the simulated disk PowerLossDisk::Current() in place of the
 * operating system. An open turns a path into an inode number, reads and writes then work on that
 * inode at the position _at, and operations on names go straight to the disk.
 */
#include "TagdbPowerLossFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace tagdbtest {

using namespace Tagdb;
// ---- the file

Status PowerLossFile::answer(int iErrno)
{
  // The disk reports errno values with 0 for success; the number is kept through setError, as
  // Status alone can't carry it.
  if (iErrno == 0) return Ok;
  setError(iErrno);
  return Failure;
}

Status PowerLossFile::openInode(const std::string& iPath, FileMode iMode, bool iExclusive)
{
  // Closed first, while _inode and _at still belong to the earlier file, because close flushes its
  // buffered bytes there.
  close();
  init(iMode);
  PowerLossDisk& disk = PowerLossDisk::Current();
  int inode = -1;
  const int rc = iMode == WriteMode ? disk.openWrite(iPath, iExclusive, inode) : disk.openRead(iPath, inode);
  if (rc != 0) return answer(rc);
  _inode = inode;
  _at = 0;
  // -1 stands in for the size of a file being written; a reader gets the inode's size at this
  // moment.
  setOpened(iMode == WriteMode ? -1 : disk.size(inode));
  return Ok;
}

Status PowerLossFile::fileOpen(const std::string& iPath, FileMode iMode) { return openInode(iPath, iMode, false); }

Status PowerLossFile::fileCreateExclusive(const std::string& iPath) { return openInode(iPath, WriteMode, true); }

Status PowerLossFile::close()
{
  if (!isOpen()) return Ok;
  // Flushed before the inode is dropped, as write needs it. A failed flush is reported, but the
  // inode is let go all the same.
  const Status st = flush();
  _inode = -1;
  return st;
}

Status PowerLossFile::read(void* buf, int n, int& got)
{
  const Status st = answer(PowerLossDisk::Current().read(_inode, _at, buf, n, got));
  _at += got;
  return st;
}

Status PowerLossFile::write(const void* buf, int n)
{
  const Status st = answer(PowerLossDisk::Current().write(_inode, _at, buf, n));
  // A failed write leaves the position where it was.
  if (st == Ok) _at += n;
  return st;
}

// Goes by inode, so the file's current name plays no part, unlike in fileSyncPath.
Status PowerLossFile::fileSync() { return answer(PowerLossDisk::Current().syncInode(_inode)); }

Status PowerLossFile::fileRemove(const std::string& iPath) { return answer(PowerLossDisk::Current().remove(iPath)); }

Status PowerLossFile::fileRename(const std::string& iFrom, const std::string& iTo, Boolean iReplace)
{
  return answer(PowerLossDisk::Current().rename(iFrom, iTo, iReplace == True));
}

Status PowerLossFile::fileLink(const std::string& iFrom, const std::string& iTo)
{
  return answer(PowerLossDisk::Current().link(iFrom, iTo));
}

Status PowerLossFile::fileSyncDir(const std::string& iPath) { return answer(PowerLossDisk::Current().syncDir(iPath)); }

Status PowerLossFile::fileSyncPath(const std::string& iPath)
{
  return answer(PowerLossDisk::Current().syncPath(iPath));
}

}  // namespace tagdbtest
