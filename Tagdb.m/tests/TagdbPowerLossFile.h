/*
 * Lets a test engine do its file work on the simulated disk: the engine is given newInstance as
 * its factory and then uses the objects through the tagdbFile interface. Each object stands for at
 * most one open file, held as an inode number and a position, while the disk itself is shared.
 */
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KOSTestPowerLossDisk.h"
#include "tagdbFile.h"

namespace tagdbtest {

using kostest::PowerLossDisk;

// A Tagdb file on the current PowerLossDisk; its factory is newInstance.
class PowerLossFile : public Tagdb::tagdbFile {
 public:
  static Tagdb::tagdbFile* newInstance() { return new PowerLossFile(); }
  // A virtual call made in a destructor reaches this class's own close(), not one of a further
  // derived class.
  ~PowerLossFile() override { close(); }

  int isOpen() override { return _inode >= 0; }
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
  Tagdb::Status answer(int iErrno);
  Tagdb::Status openInode(const std::string& iPath, Tagdb::FileMode iMode, bool iExclusive);

  // Negative while no file is open, which is what isOpen() tests.
  int _inode = -1;
  std::int64_t _at = 0;
};

}  // namespace tagdbtest
