#pragma once

// The fixture of the single-process index's tests: the "PW" sites on a
// temporary directory, a fixed clock, indexes opened on it and a few readers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>

#include "KOSQvxPowerIOIndexExtended.h"
#include "KOSQvxPowerIOStreamsTestUtil.h"

// The long URL form follows the strategy, read once per process: "PW" here.
inline const bool kForcePW = [] { return ::setenv("QVX_FORCE_PW", "1", 1) == 0; }();

inline constexpr std::uint32_t kNow = 1000000;
inline std::uint32_t sNow = kNow;
inline std::uint32_t FakeNow() { return sNow; }

inline int sSizeCalls = 0;
// 5 KB for every stream, counting the calls.
inline HRESULT CountingSize(KOSUnicodeString&, std::int64_t& oBytes)
{
  ++sSizeCalls;
  oBytes = 5 * 1024;
  return S_OK;
}

class PowerIOIndex : public ::testing::Test {
 public:
  void SetUp() override
  {
    sNow = kNow;
    sSizeCalls = 0;
    KOSQvxPowerIOIndexBasics::SetClock(&FakeNow);
  }
  void TearDown() override
  {
    KOSQvxPowerIOIndexBasics::SetClock(nullptr);
    KOSQvxPowerIOUtilsPrivate::SetSizeComputer(nullptr);
  }

  // An index on the test directory (or a subdirectory iSub of it).
  std::unique_ptr<KOSQvxPowerIOIndexExtended> Open(std::uint32_t iStrategy = 1, std::uint64_t iMaxKB = 1 << 20,
                                                   std::uint64_t iSizeKB = 0, bool iCheckFiles = false,
                                                   const std::string& iSub = std::string())
  {
    std::string at = dir.path();
    if (!iSub.empty()) {
      at = dir.File(iSub);
      ::mkdir(at.c_str(), 0700);
    }
    return std::make_unique<KOSQvxPowerIOIndexExtended>(at.c_str(), iSizeKB, iMaxKB, iStrategy, iCheckFiles);
  }
  // A stream of iKB KB downloaded, inserted and committed with iLocks.
  kostest::PwStream Committed(KOSQvxPowerIOIndexExtended& ioIndex, const std::string& iName, std::uint32_t iKB,
                              const std::set<std::uint32_t>& iLocks = {})
  {
    kostest::PwStream s = sites.New(iName, static_cast<long>(iKB) * 1024);
    EXPECT_EQ(S_OK, ioIndex.Insert(s.id, 0, s.shortForm, false, false));
    EXPECT_EQ(S_OK, ioIndex.CommitUrlEntryAndLock(s.id, iLocks));
    return s;
  }
  // A new committed entry "owner of <stream>" that takes over the stream's
  // file (kept in the long form), the stream becoming weak on it, as the
  // engine's injection does.
  kostest::PwStream TakeOver(KOSQvxPowerIOIndexExtended& ioIndex, const kostest::PwStream& iStream)
  {
    kostest::PwStream owner = iStream;
    owner.ref = kostest::PwSites::Ref("owner of " + iStream.ref.GetVVSUrl().GetPath().ConvertToUTF8().substr(1));
    owner.id = owner.ref.GetStreamId();
    owner.shortForm = iStream.url.ToUnicodeString();
    EXPECT_EQ(S_OK, ioIndex.Insert(owner.id, 0, owner.shortForm, false, false));
    EXPECT_EQ(S_OK, ioIndex.CommitUrlEntryAndLock(owner.id, {}));
    EXPECT_EQ(S_OK, ioIndex.Reindex(iStream.id, iStream.shortForm));
    return owner;
  }
  static KOSQvxPowerIOEntry Entry(KOSQvxPowerIOIndexExtended& ioIndex, const kostest::PwStream& iStream)
  {
    KOSQvxPowerIOEntry e;
    EXPECT_EQ(S_OK, ioIndex.GetMainEntryRecord(iStream.id, e));
    return e;
  }
  static int Candidates(const KOSQvxPowerIOIndexBasics& iIndex)
  {
    auto* impl = dynamic_cast<KOSQvxPowerIOIndexDeleteImpl*>(iIndex.GetDeleteIndex());
    return impl ? impl->Size() : -1;
  }
  static bool Present(KOSQvxPowerIOIndexExtended& ioIndex, const kostest::PwStream& iStream)
  {
    KOSQvxPowerIOEntry e;
    return ioIndex.GetMainEntryRecord(iStream.id, e) == S_OK;
  }
  // Whether the committed store at iPath holds a record for iId.
  static bool RawRecord(const std::string& iPath, const KOSQvxStreamId& iId)
  {
    KOSQvxPowerIOIndexBasics::Engine db(32, 512);
    if (db.open(KOSUnicodeString(iPath)) != Tagdb::Ok || db.start(Tagdb::NoLock) != Tagdb::Ok) return false;
    Tagdb::tagdbShaStringKey key(reinterpret_cast<const char*>(iId.GetBytes()));
    Tagdb::tagdbBlobRecordDouble* rec = nullptr;
    return db.get(key, rec) == Tagdb::Ok && rec != nullptr;
  }
  // The node files of store iName in iDir.
  static std::vector<std::string> NodeFiles(const std::string& iDir, const std::string& iName)
  {
    std::vector<std::string> nodes;
    if (DIR* d = ::opendir(iDir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind(iName + "-", 0) == 0 && name.find("-x-") == std::string::npos) nodes.push_back(iDir + "/" + name);
      }
      ::closedir(d);
    }
    return nodes;
  }

  kostest::TempDir dir;
  kostest::PwSites sites{dir.path()};
};
