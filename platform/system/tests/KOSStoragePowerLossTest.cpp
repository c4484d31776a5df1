#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "KOSStorageFiles.h"
#include "KOSStorageTestTree.h"
#include "KOSTestPowerLossDisk.h"

using namespace kosstgtest;
using kostest::PowerLossDisk;

namespace {

// The storages' file calls on the simulated disk. It has no locks: the
// tests run one writer.
class DiskFiles final : public KOSStorageFiles {
 public:
  int Open(const std::string& iPath, bool, int& oHandle) override
  {
    int inode = -1;
    const int rc = Disk().openRead(iPath, inode);
    return Made(rc, inode, oHandle);
  }
  int CreateExclusive(const std::string& iPath, int& oHandle) override
  {
    int inode = -1;
    const int rc = Disk().openWrite(iPath, true, inode);
    return Made(rc, inode, oHandle);
  }
  int Lock(int) override { return 0; }
  int IsAt(int iHandle, const std::string& iPath, bool& oSame) override
  {
    int inode = -1;
    const int rc = Disk().openRead(iPath, inode);
    oSame = rc == 0 && inode == _inodes.at(iHandle);
    return rc == ENOENT ? 0 : -rc;
  }
  std::int64_t ReadAt(int iHandle, std::uint64_t iAt, void* oBuffer, std::size_t iSize) override
  {
    int got = 0;
    const int rc = Disk().read(_inodes.at(iHandle), static_cast<std::int64_t>(iAt), oBuffer,
                               static_cast<int>(std::min<std::size_t>(iSize, INT_MAX)), got);
    return rc ? -rc : got;
  }
  int WriteAt(int iHandle, std::uint64_t iAt, const void* iBuffer, std::size_t iSize) override
  {
    return -Disk().write(_inodes.at(iHandle), static_cast<std::int64_t>(iAt), iBuffer, static_cast<int>(iSize));
  }
  int Size(int iHandle, std::uint64_t& oSize) override
  {
    oSize = static_cast<std::uint64_t>(Disk().size(_inodes.at(iHandle)));
    return 0;
  }
  int Sync(int iHandle) override { return -Disk().syncInode(_inodes.at(iHandle)); }
  int Close(int iHandle) override
  {
    _inodes.erase(iHandle);
    return 0;
  }
  int Rename(const std::string& iFrom, const std::string& iTo, bool iReplace) override
  {
    return -Disk().rename(iFrom, iTo, iReplace);
  }
  int Remove(const std::string& iPath) override { return -Disk().remove(iPath); }
  int SyncDirOf(const std::string& iPath) override { return -Disk().syncDir(iPath); }

 private:
  static PowerLossDisk& Disk() { return PowerLossDisk::Current(); }
  int Made(int iRc, int iInode, int& oHandle)
  {
    if (iRc != 0) return -iRc;
    oHandle = _next++;
    _inodes[oHandle] = iInode;
    return 0;
  }
  std::map<int, int> _inodes;
  int _next = 3;
};

class KOSStoragePowerLoss : public ::testing::Test {
 protected:
  void SetUp() override
  {
    PowerLossDisk::Current() = PowerLossDisk();
    KOSStorageSetFilesForTest(&_files);
  }
  void TearDown() override
  {
    KOSStorageSetFilesForTest(nullptr);
    PowerLossDisk::Current() = PowerLossDisk();
  }

  // The state the file holds: 0 for an empty storage, -1 for no file.
  static int StateOnDisk(const std::string& iPath, std::string& oDump)
  {
    KOSStorage* root = nullptr;
    HRESULT hr = KOSStorage::OpenRootStg(iPath, KOSStorage::kRead, root, 0);
    if (hr == KOS_E_STG_NOT_FOUND) return -1;
    EXPECT_EQ(hr, S_OK);
    if (FAILED(hr)) return -2;
    std::string state = "0";
    KOSStream* stream = nullptr;
    if (root->OpenStream("state", KOSStorage::kRead, stream) == S_OK) {
      EXPECT_EQ(ReadAll(stream, state), S_OK);
      stream->Close();
    }
    EXPECT_EQ(DumpStorage(root, "", oDump), S_OK);
    root->Close(0);
    return std::stoi(state);
  }

  DiskFiles _files;
};

}  // namespace

// The power goes at every change of three commits, and the disk keeps none,
// all, or a random part of what was not synced: the file then holds one whole
// committed state, at least the last one whose commit had returned; and a
// new writer can commit on it.
TEST_F(KOSStoragePowerLoss, EveryCutLeavesOneWholeCommittedState)
{
  const std::string path = "/d/p.stg";
  std::vector<PowerLossDisk> states;
  // (changes made when it returned, state): states[k] holds the first k changes.
  std::vector<std::pair<std::size_t, int>> returned;
  PowerLossDisk::Current().recordChanges(&states);
  auto mark = [&](int iState) { returned.emplace_back(states.size(), iState); };
  KOSStorage* root = nullptr;
  ASSERT_EQ(KOSStorage::OpenRootStg(path, KOSStorage::kReadWrite, root, KOSStorage::kCreateMissing), S_OK);
  mark(0);
  for (int n = 1; n <= 3; ++n) {
    KOSUnicodeString name;
    int type;
    for (bool first = true; root->EnumElements(first, name, type) == S_OK; first = false)
      if (name.ConvertToUTF8() != "constant") {
        ASSERT_EQ(root->DestroyElement(name), S_OK);
      }
    Model model = CrashState(n);
    if (n > 1) model.erase("constant");  // carried over from the file
    ASSERT_EQ(WriteModel(root, model), S_OK);
    ASSERT_EQ(root->Commit(), S_OK);
    mark(n);
  }
  root->Close(0);
  PowerLossDisk::Current().recordChanges(nullptr);
  ASSERT_GT(states.size(), 20u);

  const std::vector<std::pair<PowerLossDisk::Cut, unsigned>> cuts = {
      {PowerLossDisk::Cut::DropAll, 0}, {PowerLossDisk::Cut::KeepAll, 0}, {PowerLossDisk::Cut::Torn, 1},
      {PowerLossDisk::Cut::Torn, 2},    {PowerLossDisk::Cut::Torn, 3}};
  for (std::size_t k = 0; k < states.size(); ++k) {
    for (const auto& [how, seed] : cuts) {
      SCOPED_TRACE(::testing::Message() << "after change " << k << ", cut " << static_cast<int>(how) << "/" << seed);
      PowerLossDisk::Current() = states[k];
      PowerLossDisk::Current().cut(how, seed);
      int floor = -1;  // the last state whose commit had returned
      for (const auto& [changes, state] : returned)
        if (changes <= k) floor = state;
      std::string dump;
      const int n = StateOnDisk(path, dump);
      EXPECT_GE(n, floor);
      EXPECT_LE(n, floor + 1);
      EXPECT_EQ(dump, n > 0 ? Dump(CrashState(n)) : "");
      if (n < 0) continue;
      // A writer after the cut commits over whatever a dead commit left.
      ASSERT_EQ(KOSStorage::OpenRootStg(path, KOSStorage::kReadWrite, root, KOSStorage::kKeepContent), S_OK);
      ASSERT_EQ(WriteModel(root, Model{{"after", "cut"}}), S_OK);
      ASSERT_EQ(root->Commit(), S_OK);
      root->Close(0);
      dump.clear();
      StateOnDisk(path, dump);
      EXPECT_NE(dump.find("after\t2\t3\t"), std::string::npos);
    }
  }
}
