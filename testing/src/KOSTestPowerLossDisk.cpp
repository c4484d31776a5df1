/*
 * Models a disk in memory on which a test can cut the power and see what survives. Directories and
 * inodes each hold a current state, a durable state and the unsynced changes between them. File
 * operations edit the current state and log the change; syncs make the current state durable. Both
 * first pass through step, which counts down to the power failure and then makes them fail with
 * EIO. Finally, cut decides what the unsynced changes leave behind and restores the power.
 */
#include "KOSTestPowerLossDisk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace kostest {

namespace {

// A negative position empties the data; openWrite logs a truncation that way. A write past the end
// fills the gap with zero bytes: "x" at 4 in "ab" gives a, b, two zero bytes and x.
void Apply(std::string& ioData, std::int64_t iAt, const std::string& iBytes)
{
  if (iAt < 0) {
    ioData.clear();
    return;
  }
  const size_t at = static_cast<size_t>(iAt);
  if (ioData.size() < at) ioData.resize(at, '\0');
  ioData.replace(at, iBytes.size(), iBytes);
}

// The path up to the last slash, so d/a gives d. Both a and /a give an empty string and thus share
// a directory.
std::string DirName(const std::string& iPath)
{
  const size_t slash = iPath.rfind('/');
  return slash == std::string::npos ? std::string() : iPath.substr(0, slash);
}

// The caller's own copy of a shared inode or directory.
template <class T>
T& Own(std::shared_ptr<T>& ioShared)
{
  if (ioShared.use_count() > 1) ioShared = std::make_shared<T>(*ioShared);
  return *ioShared;
}

}  // namespace

PowerLossDisk& PowerLossDisk::Current()
{
  static PowerLossDisk disk;
  return disk;
}

// With 1, one change passes and the next one fails; 0 fails the very next change, and a negative
// count never runs out.
void PowerLossDisk::powerFailsAfter(long iChanges)
{
  _left = iChanges;
  _off = false;
}

bool PowerLossDisk::step()
{
  // The state is saved before the change is made, even when the power is already off. Copies share
  // inodes and directories, which Own separates on the first edit. The copy's own _states is
  // cleared, or work on it would be recorded in this list too.
  if (_states) {
    _states->push_back(*this);
    _states->back()._states = nullptr;
  }
  // A count of 0 alone does not stop reads: they work until the next change arrives here and sets
  // _off.
  if (_off || _left == 0) {
    _off = true;
    return false;
  }
  if (_left > 0) --_left;
  return true;
}

PowerLossDisk::Inode& PowerLossDisk::inode(int iInode) { return Own(_inodes[static_cast<size_t>(iInode)]); }

PowerLossDisk::Dir& PowerLossDisk::dirOf(const std::string& iPath)
{
  std::shared_ptr<Dir>& dir = _dirs[DirName(iPath)];
  if (!dir) dir = std::make_shared<Dir>();
  return Own(dir);
}

// The pointer leads into the directory's entries, so it must not be used after that entry is
// erased.
const int* PowerLossDisk::find(const std::string& iPath) const
{
  const auto dir = _dirs.find(DirName(iPath));
  if (dir == _dirs.end()) return nullptr;
  const auto entry = dir->second->entries.find(iPath);
  return entry == dir->second->entries.end() ? nullptr : &entry->second;
}

// DropAll returns to the durable state and Torn keeps a random part of the changes. With neither,
// the current state survives as it is. The seed makes a Torn result repeatable.
void PowerLossDisk::cut(Cut iHow, unsigned iSeed)
{
  std::mt19937 rng(iSeed);
  for (auto& [name, shared] : _dirs) {
    if (shared->unsynced.empty()) continue;
    Dir& dir = Own(shared);
    if (iHow == Cut::DropAll) dir.entries = dir.durable;
    if (iHow == Cut::Torn) {
      std::map<std::string, int> kept = dir.durable;
      for (const EntryChange& c : dir.unsynced) {
        // Each entry change is kept or lost by itself, so a later one can survive without an
        // earlier one.
        if (rng() % 2) continue;
        if (!c.to.empty()) {
          auto from = kept.find(c.name);
          if (from == kept.end() || from->second != c.inode) continue;  // its entry never reached the disk
          kept.erase(from);
          kept[c.to] = c.inode;
        } else if (c.inode < 0) {
          kept.erase(c.name);
        } else {
          kept[c.name] = c.inode;
        }
      }
      dir.entries = kept;
    }
    dir.durable = dir.entries;
    dir.unsynced.clear();
  }
  for (std::shared_ptr<Inode>& shared : _inodes) {
    if (shared->unsynced.empty()) continue;
    Inode& inode = Own(shared);
    if (iHow == Cut::DropAll) inode.data = inode.durable;
    if (iHow == Cut::Torn) {
      std::string kept = inode.durable;
      const size_t n = inode.unsynced.size();
      // Data survives as a run from the start. With three unsynced writes and whole at 1, the
      // first is kept, the second is cut at a random byte and the third is lost. A truncation is
      // never split.
      const size_t whole = rng() % (n + 1);
      for (size_t i = 0; i < whole; ++i) Apply(kept, inode.unsynced[i].at, inode.unsynced[i].bytes);
      if (whole < n && inode.unsynced[whole].at >= 0) {
        const std::string& bytes = inode.unsynced[whole].bytes;
        Apply(kept, inode.unsynced[whole].at, bytes.substr(0, rng() % (bytes.size() + 1)));
      }
      inode.data = kept;
    }
    inode.durable = inode.data;
    inode.unsynced.clear();
  }
  // Power is back with no failure planned, so the test can read the disk as after a reboot.
  powerFailsAfter(-1);
}

std::map<std::string, std::string> PowerLossDisk::files() const
{
  std::map<std::string, std::string> out;
  for (const auto& [name, dir] : _dirs)
    for (const auto& [path, inode] : dir->entries) out[path] = _inodes[static_cast<size_t>(inode)]->data;
  return out;
}

int PowerLossDisk::openRead(const std::string& iPath, int& oInode)
{
  if (_off) return EIO;
  const int* inode = find(iPath);
  if (!inode) return ENOENT;
  oInode = *inode;
  return 0;
}

int PowerLossDisk::openWrite(const std::string& iPath, bool iExclusive, int& oInode)
{
  if (!step()) return EIO;
  if (const int* existing = find(iPath)) {
    if (iExclusive) return EEXIST;
    oInode = *existing;
    Inode& i = inode(oInode);
    i.data.clear();
    // The truncation is unsynced as well, so a cut can bring the old content back.
    i.unsynced.push_back({-1, {}});
    return 0;
  }
  // The number is an index into _inodes. No operation here removes an inode, so an open number
  // still works after its name is removed or renamed.
  oInode = static_cast<int>(_inodes.size());
  _inodes.push_back(std::make_shared<Inode>());
  Dir& dir = dirOf(iPath);
  dir.entries[iPath] = oInode;
  // The new name belongs to the directory: syncInode makes the content durable, but the entry
  // needs syncDir.
  dir.unsynced.push_back({iPath, {}, oInode});
  return 0;
}

int PowerLossDisk::read(int iInode, std::int64_t iAt, void* oBuf, int iSize, int& oGot)
{
  oGot = 0;
  if (_off) return EIO;
  const std::string& data = _inodes[static_cast<size_t>(iInode)]->data;
  // Reading at or past the end succeeds with 0 bytes; asking for 8 bytes at 6 of 10 gives 4.
  const size_t at = std::min(static_cast<size_t>(iAt), data.size());
  oGot = static_cast<int>(std::min(data.size() - at, static_cast<size_t>(iSize)));
  std::memcpy(oBuf, data.data() + at, static_cast<size_t>(oGot));
  return 0;
}

int PowerLossDisk::write(int iInode, std::int64_t iAt, const void* iBuf, int iSize)
{
  if (!step()) return EIO;
  Inode& i = inode(iInode);
  std::string bytes(static_cast<const char*>(iBuf), static_cast<size_t>(iSize));
  Apply(i.data, iAt, bytes);
  i.unsynced.push_back({iAt, std::move(bytes)});
  return 0;
}

int PowerLossDisk::syncInode(int iInode)
{
  if (!step()) return EIO;
  Inode& i = inode(iInode);
  i.durable = i.data;
  i.unsynced.clear();
  return 0;
}

int PowerLossDisk::syncPath(const std::string& iPath)
{
  if (!step()) return EIO;
  const int* existing = find(iPath);
  if (!existing) return ENOENT;
  Inode& i = inode(*existing);
  i.durable = i.data;
  i.unsynced.clear();
  return 0;
}

int PowerLossDisk::remove(const std::string& iPath)
{
  if (!step()) return EIO;
  if (!find(iPath)) return ENOENT;
  Dir& dir = dirOf(iPath);
  dir.entries.erase(iPath);
  dir.unsynced.push_back({iPath, {}, -1});
  return 0;
}

int PowerLossDisk::rename(const std::string& iFrom, const std::string& iTo, bool iReplace)
{
  if (!step()) return EIO;
  const int* from = find(iFrom);
  if (!from) return ENOENT;
  if (!iReplace && find(iTo)) return EEXIST;
  // Copied now, because dirOf may replace the directory and the erase removes the entry that from
  // points to.
  const int moved = *from;
  if (DirName(iFrom) == DirName(iTo)) {
    Dir& dir = dirOf(iTo);
    dir.entries.erase(iFrom);
    dir.entries[iTo] = moved;
    dir.unsynced.push_back({iFrom, iTo, moved});
  } else {
    // Across directories the move is logged as a removal and a creation in separate lists. A torn
    // cut can keep both names or neither, and each directory needs its own syncDir.
    Dir& source = dirOf(iFrom);
    source.entries.erase(iFrom);
    source.unsynced.push_back({iFrom, {}, -1});
    Dir& target = dirOf(iTo);
    target.entries[iTo] = moved;
    target.unsynced.push_back({iTo, {}, moved});
  }
  return 0;
}

int PowerLossDisk::link(const std::string& iFrom, const std::string& iTo)
{
  if (!step()) return EIO;
  const int* from = find(iFrom);
  if (!from) return ENOENT;
  if (find(iTo)) return EEXIST;
  const int linked = *from;
  Dir& dir = dirOf(iTo);
  dir.entries[iTo] = linked;
  dir.unsynced.push_back({iTo, {}, linked});
  return 0;
}

int PowerLossDisk::syncDir(const std::string& iPath)
{
  if (!step()) return EIO;
  // dirOf drops the last part of the path, so iPath names an entry in the directory to sync: d/a
  // syncs d.
  Dir& dir = dirOf(iPath);
  dir.durable = dir.entries;
  dir.unsynced.clear();
  return 0;
}

std::int64_t PowerLossDisk::size(int iInode) const
{
  return static_cast<std::int64_t>(_inodes[static_cast<size_t>(iInode)]->data.size());
}

}  // namespace kostest
