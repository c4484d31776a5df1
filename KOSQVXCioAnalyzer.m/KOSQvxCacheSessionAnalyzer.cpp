/*
 * Counts the cache events of a session and reports each one to a monitor and, in the development
 * stage, to a trace. Every event method traces first, then raises its counter and sends one
 * message through _Send. Injections are also added up per pair of source and target cache in a
 * hash table, from which the elapsed time and stream size can be read back.
 */
#include "KOSQvxCacheSessionAnalyzer.h"

#include <cstdint>
#include <new>
#include <string>

#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSMetaClass.h"
#include "KOSTime.h"
#include "KOSTrace.h"
#include "KOSVVSUrl.h"

KOS_DEFINE_CLASS(KOSQvxCacheSessionAnalyzer, KOSBaseUnknown, nullptr, nullptr)

namespace {

// The totals for one pair of caches. Only from and to identify a record; elapsed and size may
// change while it is in the table.
struct InjectionRecord {
  std::int32_t from;
  std::int32_t to;
  std::int32_t elapsed;
  std::int32_t size;
};

// Different pairs may share a value: from 0 to 3 gives 1 * 3 = 3 and from 2 to 1 gives 3 * 1 = 3.
// CompareRecords then tells them apart. The totals must stay out of the hash, or a record could
// not be found again after an update.
unsigned int HashOfRecord(void* iRecord)
{
  const auto* r = static_cast<InjectionRecord*>(iRecord);
  return (static_cast<unsigned int>(r->from) + 1u) * static_cast<unsigned int>(r->to);
}

// Returns 0 for equal and 1 for different; it gives no order, so it can't be used for sorting.
int CompareRecords(void* iRecord1, void* iRecord2)
{
  const auto* a = static_cast<InjectionRecord*>(iRecord1);
  const auto* b = static_cast<InjectionRecord*>(iRecord2);
  return a->from == b->from && a->to == b->to ? 0 : 1;
}

// Totals wrap around as 32-bit values instead of overflowing.
std::int32_t Add(std::int32_t a, int b)
{
  // Unsigned addition is defined on overflow, signed is not: 2147483647 plus 1 becomes
  // -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

std::string Text(const KOSVVSUrl& iUrl) { return iUrl.ToUnicodeString().ConvertToUTF8(); }

}  // namespace

// These names go into the messages and traces as they are, and values outside the list give
// "Unknown" rather than null, so the text can always be joined.
const char* KOSQvxCioTypeOfCacheName(KOSQvxCioTypeOfCache iCache)
{
  switch (iCache) {
    case KOSQvxCioTypeOfCache_SelectiveLoading: return "Selective Loading";
    case KOSQvxCioTypeOfCache_ExtendedMemory: return "eXtended Memory";
    case KOSQvxCioTypeOfCache_UploadCache: return "Upload Cache";
    case KOSQvxCioTypeOfCache_PersistentCache: return "Persistent Cache";
    case KOSQvxCioTypeOfCache_VaultCache: return "Neris Vault Cache";
    case KOSQvxCioTypeOfCache_LocalVault: return "LocalVault";
    default: return "Unknown";
  }
}

KOSQvxCacheSessionAnalyzer::KOSQvxCacheSessionAnalyzer() : _injections(11, HashOfRecord, CompareRecords)
{
  // Outside the development stage no trace object is made here, which is why _Tracing tests the
  // pointer before using it.
  if (KOSDevelopmentStage()) {
    _TraceQvxCuteIO = new (std::nothrow) KOSTrace("TraceQvxCuteIO", "To Analyse Cache Access in CuteIO", "STDOUT", 1024);
    KOS_FATAL_CHECK(_TraceQvxCuteIO);
  }
  // The reference is kept for the life of the object and released in the destructor.
  _CioMonitor = KOSQvxCioAnalyzerMonitorLink::GetMonitor();
  KOS_FATAL_CHECK(_CioMonitor);
}

KOSQvxCacheSessionAnalyzer::~KOSQvxCacheSessionAnalyzer()
{
  // The table stores plain pointers to records made with new in Injected, so they are deleted one
  // by one before the table is emptied.
  for (int i = 0; i < _injections.Size(); ++i) delete static_cast<InjectionRecord*>(_injections.Get(i));
  _injections.RemoveAll();
  if (_CioMonitor) _CioMonitor->Release();
  delete _TraceQvxCuteIO;
}

// Guards every use of the trace; the event methods also build the URL texts only after it returns
// true.
bool KOSQvxCacheSessionAnalyzer::_Tracing() const
{
  return KOSDevelopmentStage() && _TraceQvxCuteIO && _TraceQvxCuteIO->IsActive();
}

// Sends one message in fixed order: first URL, local time, action, second URL, last text. The time
// is taken here, so it is that of the sending and not of the cache access itself.
void KOSQvxCacheSessionAnalyzer::_Send(const KOSVVSUrl& iFirstUrl, const KOSUnicodeString& iAction,
                                       const KOSVVSUrl& iSecondUrl, const KOSUnicodeString& iLast)
{
  if (!_CioMonitor) return;
  const KOSUnicodeString now = KOSTime::GetCurrentLocalTime().ConvertToString("%Y/%m/%d %H:%M:%S");
  KOSQvxCioAnalyzerMonitorLink::Send(_CioMonitor, iFirstUrl.ToUnicodeString(), now, iAction,
                                     iSecondUrl.ToUnicodeString(), iLast);
}

void KOSQvxCacheSessionAnalyzer::Hit(const KOSVVSUrl& iSearchedUrl, const KOSVVSUrl& iCachedUrl,
                                     KOSQvxCioTypeOfCache iCache)
{
  if (_Tracing())
    _TraceQvxCuteIO->TraceLevel(2, "CuteIO: Found URL in %s Cache\n    URL searched: %s\n    URL cached:%s\n",
                                KOSQvxCioTypeOfCacheName(iCache), Text(iSearchedUrl).c_str(), Text(iCachedUrl).c_str());
  ++_nbHit;
  _Send(iSearchedUrl, KOSUnicodeString((std::string("Found Url in ") + KOSQvxCioTypeOfCacheName(iCache)).c_str()),
        iCachedUrl, KOSUnicodeString("N/A"));
}

void KOSQvxCacheSessionAnalyzer::Injected(const KOSVVSUrl& iUrlToFind, const KOSVVSUrl& iSourceUrl,
                                          const KOSVVSUrl& iCachedUrl, KOSQvxCioTypeOfCache iFromCache,
                                          KOSQvxCioTypeOfCache iToCache, int iElapsedTime, int iStreamSize)
{
  if (_Tracing())
    _TraceQvxCuteIO->TraceLevel(
        2, "CuteIO: Inject stream in  %s Cache\n    URL to find: %s\n    URL source: %s\n    URL cached:%s\n",
        KOSQvxCioTypeOfCacheName(iToCache), Text(iUrlToFind).c_str(), Text(iSourceUrl).c_str(),
        Text(iCachedUrl).c_str());
  ++_nbInjected;
  // A search key on the stack; its zero totals are ignored by the comparison.
  InjectionRecord key{iFromCache, iToCache, 0, 0};
  if (auto* record = static_cast<InjectionRecord*>(_injections.Locate(&key))) {
    // The record is changed in place, which is possible because its hash depends only on the two
    // caches. Two injections of 5 and 7 for the same pair leave an elapsed total of 12.
    record->elapsed = Add(record->elapsed, iElapsedTime);
    record->size = Add(record->size, iStreamSize);
  } else {
    // The first injection for a pair starts its record; the table's owner deletes it in the
    // destructor.
    _injections.Insert(new InjectionRecord{iFromCache, iToCache, iElapsedTime, iStreamSize});
  }
  const std::string action = std::string("Inject Url from ") + KOSQvxCioTypeOfCacheName(iFromCache) + " into " +
                             KOSQvxCioTypeOfCacheName(iToCache);
  _Send(iUrlToFind, KOSUnicodeString(action.c_str()), iSourceUrl, iCachedUrl.ToUnicodeString());
}

void KOSQvxCacheSessionAnalyzer::Missed(const KOSVVSUrl& iSearchedUrl, KOSQvxCioTypeOfCache iCache)
{
  if (_Tracing())
    _TraceQvxCuteIO->TraceLevel(2, "CuteIO: URL not found in %s Cache\n    URL searched: %s\n",
                                KOSQvxCioTypeOfCacheName(iCache), Text(iSearchedUrl).c_str());
  ++_nbMissed;
  // There is no cached URL to name after a miss, so the searched one fills both places.
  _Send(iSearchedUrl, KOSUnicodeString((std::string("Url not Found in ") + KOSQvxCioTypeOfCacheName(iCache)).c_str()),
        iSearchedUrl, KOSUnicodeString("N/A"));
}

void KOSQvxCacheSessionAnalyzer::Removed(const KOSVVSUrl& iSourceUrl, const KOSVVSUrl& iCachedUrl,
                                         KOSQvxCioTypeOfCache iCache)
{
  if (_Tracing())
    _TraceQvxCuteIO->TraceLevel(2, "CuteIO: Remove stream in  %s Cache\n    URL source: %s\n    URL cached:%s\n",
                                KOSQvxCioTypeOfCacheName(iCache), Text(iSourceUrl).c_str(), Text(iCachedUrl).c_str());
  ++_nbRemoved;
  _Send(iSourceUrl, KOSUnicodeString((std::string("Remove Url in ") + KOSQvxCioTypeOfCacheName(iCache)).c_str()),
        iCachedUrl, KOSUnicodeString("N/A"));
}

void KOSQvxCacheSessionAnalyzer::WriteCuteIoReport() const
{
  // The report goes only to the trace, so without an active one there is nothing to write. Writing
  // it does not reset the counters.
  if (!_Tracing()) return;
  _TraceQvxCuteIO->TraceLevel(2, "***********************************\n");
  _TraceQvxCuteIO->TraceLevel(2, "* CuteIO: Report of Cached access *\n");
  _TraceQvxCuteIO->TraceLevel(2, "* Nb streams not found in cache: %d\n", static_cast<int>(_nbMissed));
  _TraceQvxCuteIO->TraceLevel(2, "* Nb Cached Stream: %d\n", static_cast<int>(_nbInjected));
  _TraceQvxCuteIO->TraceLevel(2, "* Nb Searched stream: %d\n", static_cast<int>(_nbHit));
  _TraceQvxCuteIO->TraceLevel(2, "* Nb Removed stream: %d\n", static_cast<int>(_nbRemoved));
  _TraceQvxCuteIO->TraceLevel(2, "***********************************\n");
}

// Reads the totals for one direction: from A into B and from B into A are separate records. A pair
// without injections also gives S_OK and leaves both outputs as they were, so callers should set
// them beforehand.
HRESULT KOSQvxCacheSessionAnalyzer::GetElapsedTimeAndStreamSizeFromInjectedAction(KOSQvxCioTypeOfCache iFromCache,
                                                                                 KOSQvxCioTypeOfCache iToCache,
                                                                                 int& oElapsedTime,
                                                                                 int& oStreamSize) const
{
  InjectionRecord key{iFromCache, iToCache, 0, 0};
  if (const auto* record = static_cast<const InjectionRecord*>(_injections.Locate(&key))) {
    oElapsedTime = record->elapsed;
    oStreamSize = record->size;
  }
  return S_OK;
}
