#pragma once

// A concurrent cache for cleaner tests: a cache site whose URLs are real
// files, the layout with generation 0 and journal 0, journal blocks of
// orders, and what a generation's index and lists hold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

#include <sys/stat.h>

#include "KOSQvxCcCacheFileTestUtil.h"
#include "KOSQvxCcDirPathsFixed.h"
#include "KOSQvxCcDirPathsVariable.h"
#include "KOSQvxCcIndexGlobalInfo.h"
#include "KOSQvxCcIndexOrder.h"
#include "KOSQvxCcJournalWriter.h"
#include "KOSQvxCcOrderStream.h"
#include "KOSQvxCcOrdersTestUtil.h"
#include "KOSQvxCcTagdbMgr.h"
#include "KOSTestTempDir.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVvsCacheUtil.h"
#include "KOSWPlxBinaryStream.h"

namespace kostest {

using CcOrder = KOSPlxSR<KOSQvxCcIndexOrder>;

// "PV2" of the test program goes to a file of the test root, switched on
// before any line is written; the cache is shared between processes, so its
// locks are file locks.
inline std::string& CcTracePath()
{
  static std::string sPath;
  return sPath;
}
class CcTraceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override
  {
    CcTracePath() = TestRoot() + "/pv2-cleaner.trace";
    ::setenv("KOS_TRACE_CHANNELS", "PV2", 1);
    ::setenv("KOS_TRACE_FILE", CcTracePath().c_str(), 1);
    ::setenv("QVX_POWER_IO_CONCURRENT", "2", 1);
  }
};
inline ::testing::Environment* const sCcTraceEnvironment =
    ::testing::AddGlobalTestEnvironment(new CcTraceEnvironment);

// The lines of a trace file written since the last call.
class TraceReader {
 public:
  explicit TraceReader(std::string iPath = std::string()) : _path(std::move(iPath)) { Next(); }
  std::string Next()
  {
    const std::string all = ReadFile(_path.empty() ? CcTracePath() : _path);
    const std::string out = all.size() > _mark ? all.substr(_mark) : std::string();
    _mark = all.size();
    return out;
  }

 private:
  std::string _path;
  std::size_t _mark = 0;
};

inline int Count(const std::string& iText, const std::string& iWhat)
{
  int n = 0;
  for (std::size_t at = iText.find(iWhat); at != std::string::npos; at = iText.find(iWhat, at + 1)) ++n;
  return n;
}

inline CcOrder CcLockOf(std::uint32_t iStream, const KOSVVSUrl& iUrl, std::initializer_list<std::uint8_t> iIds,
                        std::uint64_t iSize)
{
  KOSPlxArray<KOSUuid> ids;
  for (std::uint8_t id : iIds) ids.Append(CcUuid(id));
  return CcOrder(new KOSQvxCcLockIndexOrder(CcStreamId(iStream, 0), KOSQvxCcUrlInfo(iUrl, ids), iSize));
}
inline CcOrder CcUnlockOf(std::uint32_t iStream, std::uint8_t iId)
{
  return CcOrder(new KOSQvxCcUnlockIndexOrder(CcStreamId(iStream, 0), CcUuid(iId)));
}
inline CcOrder CcLsid(std::uint8_t iId, bool iLock, const char* iHost = nullptr, int iPid = 0)
{
  auto* order = new KOSQvxCcLockUnlockLsidOrder(CcUuid(iId), iLock);
  if (iHost) order->SetHostAndPid(KOSUnicodeString(iHost), iPid);
  return CcOrder(order);
}
inline CcOrder CcDlid(std::uint8_t iId, bool iLock) { return CcOrder(new KOSQvxCcDlidIndexOrder(CcUuid(iId), iLock)); }

// The cache: site "PowerIOCache" on <dir>/cache, layout on <dir>/layout.
class CcCache {
 public:
  CcCache()
  {
    _root = _dir.File("cache");
    ::mkdir(_root.c_str(), 0700);
    auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString("PowerIOCache"));
    def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("TestComponent"));
    def->DeclareProperty(KOSUnicodeString("FVS.SessionCacheHead"), KOSUnicodeString(_root));
    def->DeclareProperty(KOSUnicodeString("FVS.Schema"), KOSUnicodeString("AW"));
    EXPECT_EQ(S_OK, KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, _site));
    EXPECT_EQ(S_OK, KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(_dir.File("layout")), _fixed));
    _fixed->CreateDirIfNecessary();
    KOSQvxCcDirPathsVariable first;
    first.Init(_fixed, 0);
    first.CreateDirIfNecessary();
    EXPECT_EQ(S_OK, KOSQvxCcIndexGlobalInfo::WriteGlobalInformation(_fixed->GetGlobalInformationPath(),
                                                                    KOSQvxCcIndexGlobalInfo()));
    EXPECT_EQ(S_OK, KOSQvxCcJournalWriter(_fixed, 0).CreateJournalFile());
  }
  ~CcCache()
  {
    KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(_site);
    _fixed->Release();
  }
  CcCache(const CcCache&) = delete;
  CcCache& operator=(const CcCache&) = delete;

  KOSQvxCcDirPathsFixed* Fixed() const { return _fixed; }
  const TempDir& Dir() const { return _dir; }
  std::string LayoutDir() const { return _dir.File("layout"); }
  std::string CacheDir() const { return _fixed->GetConcurrentStreamCacheDirPath().ConvertToUTF8(); }

  // A new cache URL whose file exists.
  KOSVVSUrl File(std::string* oPath = nullptr) const { return CcCacheFile(oPath); }
  static std::string Path(const KOSVVSUrl& iUrl) { return CcCachePath(iUrl); }

  KOSQvxCcIndexGlobalInfo Info() const
  {
    KOSQvxCcIndexGlobalInfo info;
    EXPECT_EQ(S_OK, KOSQvxCcIndexGlobalInfo::GetGlobalInformation(_fixed, info));
    return info;
  }
  void SetInfo(const KOSQvxCcIndexGlobalInfo& iInfo) const
  {
    EXPECT_EQ(S_OK, KOSQvxCcIndexGlobalInfo::WriteGlobalInformation(_fixed->GetGlobalInformationPath(), iInfo));
  }
  KOSQvxCcDirPathsVariable Generation(int iNumSwitch) const
  {
    KOSQvxCcDirPathsVariable g;
    g.Init(_fixed, iNumSwitch);
    return g;
  }
  KOSQvxCcDirPathsVariable Current() const { return Generation(Info().NumSwitch); }

  // Appends one block of these orders to the current journal.
  HRESULT Append(std::initializer_list<CcOrder> iOrders) const
  {
    KOSQvxCcOrderStream block;
    HRESULT hr = block.StartOrders();
    for (const CcOrder& order : iOrders)
      if (SUCCEEDED(hr)) hr = block.WriteOrder(order.get());
    KOSWPlxBinaryStream out;
    if (SUCCEEDED(hr)) hr = block.EndOrders(out);
    std::int64_t after = 0;
    if (SUCCEEDED(hr)) hr = KOSQvxCcJournalWriter(_fixed, Info().NumLog).WriteJournalsInLogFile(out, after);
    return hr;
  }

  // "<size> L<n>..." of stream n in the current index (lock ids by their last
  // byte, one group per URL), or "absent" / "hr <code>".
  std::string Entry(std::uint32_t iStream) const
  {
    KOSQvxCcTagdbMgr mgr;
    if (mgr.Open(Current().GetIndexDirPath()) != S_OK) return "no index";
    KOSQvxCcStreamEntry entry;
    const HRESULT hr = mgr.GetUrlInfos(CcStreamId(iStream, 0), entry);
    mgr.CommitAndClose();
    if (hr == S_FALSE) return "absent";
    if (hr != S_OK) return "hr " + std::to_string(hr);
    std::string out = std::to_string(static_cast<long long>(entry.GetSize()));
    for (const KOSQvxCcUrlInfo& info : entry.GetUrlInfos()) {
      out += " L";
      for (const KOSUuid& id : info.GetLockIds()) out += std::to_string(id.GetBytes()[15]);
    }
    return out;
  }
  // The stream numbers of a DeletedUrls file of the current generation.
  std::string DeletedUrls(const std::string& iName) const
  {
    KOSPlxArray<KOSQvxStreamId> ids;
    if (FAILED(Current().ReadDeletedUrls(KOSUnicodeString(iName), ids))) return "unreadable";
    std::string out;
    for (const KOSQvxStreamId& id : ids) out += (out.empty() ? "" : " ") + std::to_string(id._bytes[0]);
    return out;
  }

 private:
  TempDir _dir;
  std::string _root;
  int _site = 0;
  KOSQvxCcDirPathsFixed* _fixed = nullptr;
};

}  // namespace kostest
