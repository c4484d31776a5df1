#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kostest {

// A file system in memory that remembers what a power cut may take: for each
// file the bytes written since its last sync, for each directory the entries
// made, removed or renamed since its last sync. Paths are plain names whose
// directory is the part before the last "/". A value: copy it to try several
// cuts of one moment. Tests run one at a time per process.
class PowerLossDisk {
 public:
  enum class Cut {
    DropAll,  // every unsynced byte and entry is lost
    KeepAll,  // nothing is lost (what a killed process leaves)
    Torn      // each file keeps a prefix of its unsynced writes, each directory
              // a subset of its unsynced entry changes (they reach the disk in
              // any order); the seed chooses
  };

  // The disk every PowerLossFile works on.
  static PowerLossDisk& Current();

  // After iChanges more operations that change the disk (-1: never), the power
  // goes: that operation and every later one fails (EIO) and changes nothing.
  void powerFailsAfter(long iChanges);
  bool off() const { return _off; }
  // Applies a power cut, then runs again with everything durable.
  void cut(Cut iHow, unsigned iSeed = 0);
  // While oStates is set, a copy of the disk is appended to it before every
  // change: entry k is the disk when the power fails after k changes.
  void recordChanges(std::vector<PowerLossDisk>* oStates) { _states = oStates; }
  // Every file by path, as a reader would see it now.
  std::map<std::string, std::string> files() const;

  // For PowerLossFile. Each answers 0 or an errno; a changing one first
  // counts itself and fails once the power is off.
  int openRead(const std::string& iPath, int& oInode);
  int openWrite(const std::string& iPath, bool iExclusive, int& oInode);
  int read(int iInode, std::int64_t iAt, void* oBuf, int iSize, int& oGot);
  int write(int iInode, std::int64_t iAt, const void* iBuf, int iSize);
  int syncInode(int iInode);
  int syncPath(const std::string& iPath);
  int remove(const std::string& iPath);
  int rename(const std::string& iFrom, const std::string& iTo, bool iReplace);
  int link(const std::string& iFrom, const std::string& iTo);
  int syncDir(const std::string& iPath);
  std::int64_t size(int iInode) const;

 private:
  struct Write {
    std::int64_t at;  // -1: a truncation to nothing
    std::string bytes;
  };
  struct Inode {
    std::string data, durable;
    std::vector<Write> unsynced;
  };
  struct EntryChange {
    std::string name, to;  // to: the new name of a rename
    int inode;             // -1: a removal
  };
  struct Dir {
    std::map<std::string, int> entries, durable;
    std::vector<EntryChange> unsynced;
  };

  bool step();
  // Copies share inodes and directories until one of them changes it.
  Inode& inode(int iInode);
  Dir& dirOf(const std::string& iPath);
  const int* find(const std::string& iPath) const;

  std::vector<std::shared_ptr<Inode>> _inodes;
  std::map<std::string, std::shared_ptr<Dir>> _dirs;
  long _left = -1;
  bool _off = false;
  std::vector<PowerLossDisk>* _states = nullptr;
};

}  // namespace kostest
