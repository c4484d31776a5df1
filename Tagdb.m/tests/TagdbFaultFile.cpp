/*
 * Puts a recording and failing layer over the local file. An operation first goes through seen,
 * which notes it and asks the test's hook; if the hook says yes, the caller gets Failure and
 * tagdbLocalFile is not reached, except for close, which still closes the file.
 */
#include "TagdbFaultFile.h"

#include <cerrno>

namespace tagdbtest {

using namespace Tagdb;

const char* OpName(Op iOp)
{
  // Indexed by the value of Op, so the order must stay that of the enum.
  static const char* names[] = {"open-read", "open-write", "create", "read", "write",
                                "sync", "close", "remove", "rename", "sync-dir", "link"};
  return names[static_cast<int>(iOp)];
}

FaultControl& Faults()
{
  static FaultControl control;
  return control;
}

bool FaultFile::seen(Op iOp, const std::string& iPath)
{
  FaultControl& f = Faults();
  const OpRecord rec{iOp, iPath};
  if (f.record) f.ops.push_back(rec);
  return f.fail && f.fail(rec);
}

Status FaultFile::close()
{
  if (!isOpen()) return Ok;
  // Only files opened for writing report their close. The real close runs even when the hook fails
  // it, so just the answer changes.
  const bool failed = _openForWrite && seen(Op::Close, _open);
  const Status st = tagdbLocalFile::close();
  return failed ? Failure : st;
}

Status FaultFile::read(void* buf, int n, int& got)
{
  got = 0;
  if (seen(Op::Read, _open)) return Failure;
  return tagdbLocalFile::read(buf, n, got);
}

Status FaultFile::write(const void* buf, int n)
{
  if (seen(Op::Write, _open)) return Failure;
  return tagdbLocalFile::write(buf, n);
}

Status FaultFile::fileOpen(const std::string& iPath, FileMode iMode)
{
  // Runs before _open changes, so bytes still buffered are recorded under the earlier path. The
  // base call bypasses the override, so no Op::Close is recorded.
  tagdbLocalFile::close();
  _open = iPath;
  _openForWrite = iMode == WriteMode;
  if (seen(iMode == WriteMode ? Op::OpenWrite : Op::OpenRead, iPath)) {
    setError(5);  // EIO
    return Failure;
  }
  return tagdbLocalFile::fileOpen(iPath, iMode);
}

Status FaultFile::fileCreateExclusive(const std::string& iPath)
{
  tagdbLocalFile::close();
  _open = iPath;
  _openForWrite = true;
  if (seen(Op::Create, iPath)) {
    setError(5);
    return Failure;
  }
  return tagdbLocalFile::fileCreateExclusive(iPath);
}

Status FaultFile::fileRemove(const std::string& iPath)
{
  if (seen(Op::Remove, iPath)) return Failure;
  return tagdbLocalFile::fileRemove(iPath);
}

Status FaultFile::fileSync()
{
  if (seen(Op::Sync, _open)) return Failure;
  return tagdbLocalFile::fileSync();
}

Status FaultFile::fileRename(const std::string& iFrom, const std::string& iTo, Boolean iReplace)
{
  if (seen(Op::Rename, iTo)) {
    setError(5);
    return Failure;
  }
  // Checked after seen, so a refused attempt is still recorded.
  if (!iReplace && Faults().noReplaceRenameUnsupported) {
    setError(EINVAL);
    return Failure;
  }
  return tagdbLocalFile::fileRename(iFrom, iTo, iReplace);
}

Status FaultFile::fileLink(const std::string& iFrom, const std::string& iTo)
{
  if (seen(Op::Link, iTo)) {
    setError(5);
    return Failure;
  }
  return tagdbLocalFile::fileLink(iFrom, iTo);
}

Status FaultFile::fileSyncDir(const std::string& iPath)
{
  if (seen(Op::SyncDir, iPath)) return Failure;
  return tagdbLocalFile::fileSyncDir(iPath);
}

Status FaultFile::fileSyncPath(const std::string& iPath)
{
  // Shares Op::Sync with fileSync, so a hook can tell the two apart only by path.
  if (seen(Op::Sync, iPath)) return Failure;
  return tagdbLocalFile::fileSyncPath(iPath);
}

}  // namespace tagdbtest
