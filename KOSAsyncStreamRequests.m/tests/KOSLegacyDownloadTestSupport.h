#pragma once

// The legacy downloader's tests and probe: directory vaults for the sites
// "wpt" and "broda" (stream i of set a of store S in "<root>/@S/a/s<i>", its
// bytes those of kostest::VaultBytes), the contexts on them, and a
// completion callback that records what it is told.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSAsyncVVSRequest.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSTestLoading.h"

namespace legacytest {

inline std::string SiteRoot(const std::string& iRoot, const char* iSite) { return iRoot + "/site_" + iSite; }

// Registers the sites "wpt" and "broda" under iRoot; with iWptServer, "wpt"
// is read from that HTTP server instead.
inline bool RegisterSites(const std::string& iRoot, const std::string& iWptServer = std::string())
{
  ::mkdir(iRoot.c_str(), 0700);
  std::vector<std::pair<std::string, std::string>> server;
  if (!iWptServer.empty()) server.emplace_back("FVS.VaultURL", iWptServer);
  return kostest::RegisterDirectoryVault(SiteRoot(iRoot, "wpt"), "wpt", server) >= 0 &&
         kostest::RegisterDirectoryVault(SiteRoot(iRoot, "broda"), "broda") >= 0;
}

inline KOSVVSUrl Url(const char* iSite, const char* iStore, int iSet, int iIndex)
{
  return KOSVVSUrl(KOSPlxKeyString(iSite), KOSPlxKeyString(iStore),
                   KOSUnicodeString("/" + std::to_string(iSet) + "/s" + std::to_string(iIndex)));
}

inline bool WriteFileAtomically(const std::string& iPath, const std::string& iBytes)
{
  const std::string temp = iPath + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, iBytes.data(), iBytes.size()) == static_cast<ssize_t>(iBytes.size());
  ::close(fd);
  return ok && ::rename(temp.c_str(), iPath.c_str()) == 0;
}

// Writes streams iFirst..iLast of set iSet of iStore on iSite's vault.
inline bool WriteStreams(const std::string& iRoot, const char* iSite, const char* iStore, int iSet, int iFirst,
                         int iLast)
{
  const std::string store = SiteRoot(iRoot, iSite) + "/@" + iStore, dir = store + "/" + std::to_string(iSet);
  ::mkdir(iRoot.c_str(), 0700);
  ::mkdir(SiteRoot(iRoot, iSite).c_str(), 0700);
  ::mkdir(store.c_str(), 0700);
  ::mkdir(dir.c_str(), 0700);
  for (int i = iFirst; i <= iLast; ++i)
    if (!WriteFileAtomically(dir + "/s" + std::to_string(i), kostest::VaultBytes(iSet, i))) return false;
  return true;
}

// Contexts of streams iFirst..iLast of set iSet, as they are on the vault.
inline kostest::Contexts Contexts(const char* iSite, const char* iStore, int iSet, int iFirst, int iLast)
{
  kostest::Contexts contexts;
  for (int i = iFirst; i <= iLast; ++i)
    contexts.emplace_back(new KOSQvxCioUrlUsageLoadingCtx(
        KOSQvxResourceReference(Url(iSite, iStore, iSet, i), 1, KOSUnicodeString("LT"))));
  return contexts;
}

// Contexts of streams iFirst..iLast of set iSet, written first.
inline kostest::Contexts Streams(const std::string& iRoot, const char* iSite, const char* iStore, int iSet,
                                 int iFirst, int iLast)
{
  if (!WriteStreams(iRoot, iSite, iStore, iSet, iFirst, iLast)) return kostest::Contexts();
  return Contexts(iSite, iStore, iSet, iFirst, iLast);
}

inline KOSPlxList<KOSQvxCioUrlUsageCtx> List(const kostest::Contexts& iContexts)
{
  KOSPlxList<KOSQvxCioUrlUsageCtx> list;
  for (const auto& context : iContexts) list.Append(context.get());
  return list;
}

// The set and index a context's URL names ("/<set>/s<index>").
inline std::pair<int, int> SetAndIndex(const KOSQvxCioUrlUsageCtx& iContext)
{
  const std::string path = iContext.GetUrlOfSDToOpen().GetPath().ConvertToUTF8();
  const std::size_t s = path.rfind("/s");
  return {std::stoi(path.substr(1, s - 1)), std::stoi(path.substr(s + 2))};
}

// The context's connection reads exactly its vault stream's bytes.
inline bool ReadsItsStream(const KOSQvxCioUrlUsageCtx& iContext)
{
  const auto [set, index] = SetAndIndex(iContext);
  return kostest::ReadThroughConnection(iContext) == kostest::VaultBytes(set, index);
}

// What a callback was told; shared so that it outlives the callback.
struct Record {
  std::vector<KOSAsyncTaskStatus> ends;          // each completion's end status
  std::vector<int> packetSizes;                  // the contexts each completion covered
  std::vector<KOSUuid> parents;                  // each completion's parent task
  int unreadable = 0;                            // covered contexts not reading their stream
  std::vector<std::string> stores;               // the stores of each completion, "A+B" style
  bool destroyed = false;
  std::function<void(KOSAsyncTaskContextBase_NG&)> onCompleted;  // runs first
};

class RecordingCallBack : public KOSIAsyncTaskCompletionCallBackBase {
 public:
  explicit RecordingCallBack(std::shared_ptr<Record> iRecord) : _record(std::move(iRecord)) {}
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    if (_record->onCompleted) _record->onCompleted(iContext);
    _record->ends.push_back(iContext._TaskStatus);
    _record->parents.push_back(iContext._ParentTaskId);
    if (KOSAsyncVVSContextExtension* extension = KOSAsyncVVSContextExtension::Of(iContext)) {
      const KOSPlxList<KOSQvxCioUrlUsageCtx>& list = extension->_ListOfUrlUsageCtx;
      _record->packetSizes.push_back(list.Size());
      std::vector<std::string> stores;
      for (int i = 1; i <= list.Size(); ++i) {
        if (!ReadsItsStream(*list.Get(i))) ++_record->unreadable;
        const std::string store = list.Get(i)->GetUrlOfSDToOpen().GetKey().GetString().ConvertToUTF8();
        if (std::find(stores.begin(), stores.end(), store) == stores.end()) stores.push_back(store);
      }
      std::sort(stores.begin(), stores.end());
      std::string joined;
      for (const std::string& store : stores) joined += (joined.empty() ? "" : "+") + store;
      _record->stores.push_back(joined);
    }
    return S_OK;
  }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG&) override { return S_OK; }

 private:
  ~RecordingCallBack() override { _record->destroyed = true; }
  std::shared_ptr<Record> _record;
};

inline KOSPlxSR<KOSIAsyncTaskCompletionCallBackBase> NewCallBack(const std::shared_ptr<Record>& iRecord)
{
  return KOSPlxSR<KOSIAsyncTaskCompletionCallBackBase>::Adopt(new RecordingCallBack(iRecord));
}

}  // namespace legacytest
