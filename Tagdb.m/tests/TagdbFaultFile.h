#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tagdbLocalFile.h"

namespace tagdbtest {

// Kinds of file operations that the fault file sees.
enum class Op { OpenRead, OpenWrite, Create, Read, Write, Sync, Close, Remove, Rename, SyncDir, Link };
const char* OpName(Op iOp);

struct OpRecord {
  Op op;
  std::string path;  // the open file for Read/Write/Sync/Close; the target for Rename
};

// Process-wide controls of every FaultFile: each operation is recorded, then
// iFail (when set) may make it fail. Tests run one at a time per process.
struct FaultControl {
  std::vector<OpRecord> ops;
  bool record = true;
  std::function<bool(const OpRecord&)> fail;
  // Renames that must not replace answer EINVAL, as on file systems without that flag.
  bool noReplaceRenameUnsupported = false;
  void reset()
  {
    ops.clear();
    record = true;
    fail = nullptr;
    noReplaceRenameUnsupported = false;
  }
  // Operations that change files (what a kill between them can interrupt).
  static bool Mutating(Op iOp) { return iOp != Op::OpenRead && iOp != Op::Read; }
};
FaultControl& Faults();

// A local file that records and can fail every operation; its factory is
// FaultFile::newInstance.
class FaultFile : public Tagdb::tagdbLocalFile {
 public:
  static Tagdb::tagdbFile* newInstance() { return new FaultFile(); }
  ~FaultFile() override { close(); }

  Tagdb::Status close() override;
  Tagdb::Status read(void* buf, int n, int& got) override;
  Tagdb::Status write(const void* buf, int n) override;
  Tagdb::Status fileOpen(const std::string& iPath, Tagdb::FileMode iMode) override;
  Tagdb::Status fileRemove(const std::string& iPath) override;
  Tagdb::Status fileCreateExclusive(const std::string& iPath) override;
  Tagdb::Status fileSync() override;
  Tagdb::Status fileRename(const std::string& iFrom, const std::string& iTo, Tagdb::Boolean iReplace) override;
  Tagdb::Status fileLink(const std::string& iFrom, const std::string& iTo) override;
  Tagdb::Status fileSyncDir(const std::string& iPath) override;
  Tagdb::Status fileSyncPath(const std::string& iPath) override;

 private:
  bool seen(Op iOp, const std::string& iPath);
  std::string _open;
  bool _openForWrite = false;
};

}  // namespace tagdbtest
