#include "KOSQvxCuteIOAnalysersManager.h"

#include <mutex>
#include <new>
#include <vector>

#include "KOSFatalCheck.h"
#include "KOSQvxCacheSessionAnalyzer.h"
#include "KOSSysSimpleHashTable.h"
#include "KOSUnicodeString.h"

namespace {

struct SessionEntry {
  KOSUuid session;
  KOSQvxCacheSessionAnalyzer* analyser;
};

unsigned int HashOfEntry(void* iEntry)
{
  return static_cast<SessionEntry*>(iEntry)->session.ConvertToString().ComputeHashKey();
}

int CompareEntries(void* iEntry1, void* iEntry2)
{
  return static_cast<SessionEntry*>(iEntry1)->session == static_cast<SessionEntry*>(iEntry2)->session ? 0 : 1;
}

std::mutex gMutex;
KOSQvxCuteIOAnalysersManager* _Instance = nullptr;  // guarded by gMutex

// Every analyser ever made, so that one outlives the manager that made it
// (callers keep its pointer). Never freed; guarded by gMutex.
std::vector<KOSQvxCacheSessionAnalyzer*>* gKeptAnalysers = nullptr;

}  // namespace

HRESULT KOSQvxCuteIOAnalysersManager::GetCuteIOAnalysersManager(KOSQvxCuteIOAnalysersManager*& oManager)
{
  std::lock_guard lock(gMutex);
  if (!_Instance) _Instance = new (std::nothrow) KOSQvxCuteIOAnalysersManager;
  KOS_NULL_CHECK(_Instance);
  ++_Instance->_useCount;
  oManager = _Instance;
  return S_OK;
}

void KOSQvxCuteIOAnalysersManager::DestroyManager()
{
  std::lock_guard lock(gMutex);
  if (--_useCount != 0) return;
  if (_Instance == this) _Instance = nullptr;
  delete this;
}

HRESULT KOSQvxCuteIOAnalysersManager::GetCioCacheSessionAnalyser(const KOSUuid& iSessionUuid,
                                                                 KOSQvxCacheSessionAnalyzer*& oAnalyser)
{
  oAnalyser = nullptr;
  SessionEntry key{iSessionUuid, nullptr};
  {
    std::lock_guard lock(gMutex);
    if (!_table) _table = new (std::nothrow) KOSSysSimpleHashTable(20, HashOfEntry, CompareEntries);
    if (!_table) return E_FAIL;
    if (auto* found = static_cast<SessionEntry*>(_table->Locate(&key))) {
      oAnalyser = found->analyser;
      return S_OK;
    }
  }
  // Made outside the lock: an analyser asks the transactions manager for its
  // monitor, and that manager ends this one under its own lock.
  auto* analyser = new KOSQvxCacheSessionAnalyzer;
  std::lock_guard lock(gMutex);
  if (!gKeptAnalysers) gKeptAnalysers = new std::vector<KOSQvxCacheSessionAnalyzer*>;
  gKeptAnalysers->push_back(analyser);
  if (auto* found = static_cast<SessionEntry*>(_table->Locate(&key))) {
    oAnalyser = found->analyser;  // made meanwhile by another thread
    return S_OK;
  }
  _table->Insert(new SessionEntry{iSessionUuid, analyser});
  oAnalyser = analyser;
  return S_OK;
}

KOSQvxCuteIOAnalysersManager::~KOSQvxCuteIOAnalysersManager()
{
  if (!_table) return;
  for (int i = 0; i < _table->Size(); ++i) delete static_cast<SessionEntry*>(_table->Get(i));
  _table->RemoveAll();
  delete _table;
}
