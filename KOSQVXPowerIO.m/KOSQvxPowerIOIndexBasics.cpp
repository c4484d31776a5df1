/*
 * Holds the base operations of the cache index: opening and closing its stores, reading and
 * writing entries, and scoring them. The main store maps a stream id to an entry, a fixed binary
 * head followed by the short URL; a second store files the ids of cleanable streams under their
 * score. The score in an entry and the one in the second store must be equal, since records there
 * are deleted by score and id. Changes go into a running transaction that is committed and
 * restarted by _CommitAndRestart, with a last commit in the destructor. Time comes from a clock
 * that can be replaced for the whole process.
 */
#include "KOSQvxPowerIOIndexBasics.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/stat.h>

#include "KOSFatalCheck.h"
#include "KOSFile.h"
#include "KOSNuxTraceMessage.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxPowerIOIndexTraces.h"
#include "KOSQvxPowerIOUtilsPrivate.h"
#include "KOSVVSUrlAndStreamManager.h"
#include "tagdbItr.h"

namespace {

std::uint32_t SystemClock() { return static_cast<std::uint32_t>(std::time(nullptr)); }

// Atomic because the clock may be swapped while other threads call Now.
std::atomic<KOSQvxPowerIOIndexBasics::Clock> sClock{&SystemClock};

}  // namespace

void KOSQvxPowerIOIndexXmlNote(const char* iTag, const char* iSeverity, const std::string& iText)
{
  if (!KOSQvsXmlTraces::IsActive()) return;
  KOSQvsXmlTraces::GetQvsXmlTracer(iTag, iSeverity, InfoMessage(), 0, "QVS") << KOSUnicodeString(iText)
                                                                              << EndXmlMessage;
}

// Entries -------------------------------------------------------------------

bool KOSQvxPowerIOEntry::Read(const void* iBytes, int iLength)
{
  // The smallest valid record is the head plus the null of an empty URL.
  if (!iBytes || iLength < KOSQvxPowerIOEntryMetadata::kHeadSize + 1) return false;
  const char* bytes = static_cast<const char*>(iBytes);
  // Without a final null, the assign below could run past the end of the record. A null earlier in
  // the text simply ends the URL there.
  if (bytes[iLength - 1] != '\0') return false;
  // The head is stored as raw memory of `met`, so changing the layout of that structure makes
  // existing records unreadable or misread.
  std::memcpy(&met, bytes, KOSQvxPowerIOEntryMetadata::kHeadSize);
  url.assign(bytes + KOSQvxPowerIOEntryMetadata::kHeadSize);
  return true;
}

// Mirror of Read. A URL of "ab" takes the head size plus 3 bytes, counting the null. The buffer
// comes from malloc and passes to the caller, who must hand it on or free it; oLength is set even
// when null is returned.
char* KOSQvxPowerIOEntry::Write(int& oLength) const
{
  oLength = KOSQvxPowerIOEntryMetadata::kHeadSize + static_cast<int>(url.size()) + 1;
  char* buffer = static_cast<char*>(std::malloc(static_cast<std::size_t>(oLength)));
  if (!buffer) return nullptr;
  std::memcpy(buffer, &met, KOSQvxPowerIOEntryMetadata::kHeadSize);
  std::memcpy(buffer + KOSQvxPowerIOEntryMetadata::kHeadSize, url.c_str(), url.size() + 1);
  return buffer;
}

// Construction --------------------------------------------------------------

KOSQvxPowerIOIndexBasics::KOSQvxPowerIOIndexBasics(const char* iCacheDir, std::uint64_t iSizeKB,
                                                   std::uint64_t iMaxSizeKB, std::uint32_t iStrategy,
                                                   bool iCheckFiles)
    : _size(iSizeKB), _maxSize(iMaxSizeKB), _strg(iStrategy), _checkFiles(iCheckFiles)
{
  // The directory usually exists already, so the result of mkdir is not looked at; a directory
  // that could not be made shows up when the store is opened. Mode 0700 keeps it to its owner.
  _indexDir = KOSMakePath(iCacheDir ? iCacheDir : "", "Index");
  ::mkdir(_indexDir.c_str(), 0700);
  _maindb = KOSMakePath(_indexDir, "Index_Main");
  _deletePath = KOSMakePath(_indexDir, "Index_Delete");
  if (_OpenMain()) {
    _dbDelete.reset(KOSQvxPowerIOIndexDelete::_NewIndexDelete(KOSUnicodeString(_deletePath)));
    KOS_NULL_CHECK(_dbDelete);
    // Set once both stores are in place. The destructor relies on it to decide whether there is a
    // transaction to commit.
    _opened = true;
  } else {
    KOSQvxPowerIOIndexXmlNote("CacheWARNING", "Info", "Problem when loading Cache");
  }
}

KOSQvxPowerIOIndexBasics::~KOSQvxPowerIOIndexBasics()
{
  // _dbMain exists even after a failed open, so it is closed in either case but committed just
  // when opening succeeded.
  if (_dbMain) {
    if (_opened) _dbMain->commit();
    _dbMain->close();
    _dbMain.reset();
  }
  _dbDelete.reset();
  if (KOSQvsXmlTraces::IsActive())
    KOSQvsXmlTraces::GetQvsXmlTracer("Cache Perfo", "Info", InfoMessage(), 0, "QVS")
        << KOSUnicodeString("Number Stream Found =") << static_cast<int>(_nbFound)
        << KOSUnicodeString("Number Stream Missed =") << static_cast<int>(_nbMissed)
        << KOSUnicodeString("Nomber of Created Weak Urls =") << static_cast<int>(_nbWeak)
        << KOSUnicodeString("Size Stream Found =") << KOSUnicodeString(std::to_string(_sizeFound))
        << KOSUnicodeString("Size Stream Downloaded =") << KOSUnicodeString(std::to_string(_sizeDownloaded))
        << KOSUnicodeString("Actual Size Cache =") << KOSUnicodeString(std::to_string(_size))
        << KOSUnicodeString("Max Size Cache =") << KOSUnicodeString(std::to_string(_maxSize)) << EndXmlMessage;
}

bool KOSQvxPowerIOIndexBasics::_OpenMain()
{
  _dbMain = std::make_unique<Engine>(2048, 2048, Tagdb::tagdbLocalFile::newInstance);
  if (_dbMain->open(KOSUnicodeString(_maindb)) != Tagdb::Ok) return false;
  // Reads and writes need a running transaction, so one is started here at once. Reloaded counts
  // as success just like Ok.
  const Tagdb::Status st = _dbMain->start(Tagdb::NoLock);
  return st == Tagdb::Ok || st == Tagdb::Reloaded;
}

bool KOSQvxPowerIOIndexBasics::_CommitAndRestart()
{
  const Tagdb::Status committed = _dbMain->commit();
  // A transaction is started again whatever the commit gave, so that the
  // store stays usable; the failure is still reported.
  const Tagdb::Status started = _dbMain->start(Tagdb::NoLock);
  // A failed commit followed by a good start still gives false, though work can go on.
  return committed == Tagdb::Ok && (started == Tagdb::Ok || started == Tagdb::Reloaded);
}

// Passing null brings the system clock back, so the stored pointer can be called without a test.
void KOSQvxPowerIOIndexBasics::SetClock(Clock iClock) { sClock.store(iClock ? iClock : &SystemClock); }

std::uint32_t KOSQvxPowerIOIndexBasics::Now() { return sClock.load()(); }

// Shared routines -----------------------------------------------------------

KOSUnicodeString KOSQvxPowerIOIndexBasics::_LongUrl(const KOSQvxStreamId& iId, const std::string& iUrl)
{
  KOSUnicodeString longUrl;
  KOSQvxPowerIOUtilsPrivate::FromUrlIndexToUrlPW(KOSUnicodeString(iUrl), iId, longUrl);
  return longUrl;
}

// Anything but S_OK from the query counts as missing, including an error while asking. For a weak
// entry this decides whether GetMainEntryRecord deletes it.
bool KOSQvxPowerIOIndexBasics::_FileExists(const KOSQvxStreamId& iId, const std::string& iUrl)
{
  KOSVVSUrl url;
  KOSVVSUrl::BuildFromString(_LongUrl(iId, iUrl), url);
  return KOSVVSUrlAndStreamManager::QueryUrl(url, nullptr) == S_OK;
}

HRESULT KOSQvxPowerIOIndexBasics::_DeleteFile(const KOSQvxStreamId& iId, const std::string& iUrl)
{
  return KOSQvxPowerIOUtilsPrivate::DeleteStreamFromPWEntry(KOSUnicodeString(iUrl), iId);
}

// Gives S_OK for an entry, S_FALSE when there is none, and E_FAIL for a store error or an
// unreadable record. It can also write: a weak entry whose file is gone is deleted on the way and
// reported as absent. oEntry is filled by then, so use it after S_OK alone.
HRESULT KOSQvxPowerIOIndexBasics::GetMainEntryRecord(const KOSQvxStreamId& iId, KOSQvxPowerIOEntry& oEntry)
{
  if (!_Ready()) return E_FAIL;
  Tagdb::tagdbShaStringKey key(reinterpret_cast<const char*>(iId.GetBytes()));
  Tagdb::tagdbBlobRecordDouble* rec = nullptr;
  if (_dbMain->get(key, rec) != Tagdb::Ok) return E_FAIL;
  // The store answers Ok with a null record when the key is unknown.
  if (!rec) return S_FALSE;
  const void* bytes = nullptr;
  int length = 0;
  rec->getData(bytes, length);
  if (!oEntry.Read(bytes, length)) return E_FAIL;
  if (oEntry.met.Is(KOSQvxPowerIOEntryMetadata::kWeak) && !_FileExists(iId, oEntry.url)) {
    KOSQvxPowerIOIndexXmlNote("Cache WARNING", "Info",
                              "GetMainRecord : weak Url without hanged stream ; short Url = " + oEntry.url +
                                  " ; long Url = " + _LongUrl(iId, oEntry.url).ConvertToUTF8());
    return SUCCEEDED(DeleteMainEntryRecord(iId)) ? S_FALSE : E_FAIL;
  }
  return S_OK;
}

HRESULT KOSQvxPowerIOIndexBasics::PutMainEntryRecord(const KOSQvxStreamId& iId, const KOSQvxPowerIOEntry& iEntry)
{
  if (!_Ready()) return E_FAIL;
  int length = 0;
  char* buffer = iEntry.Write(length);
  KOS_NULL_CHECK(buffer);
  Tagdb::tagdbShaStringKey key(reinterpret_cast<const char*>(iId.GetBytes()));
  return _dbMain->set(key, Tagdb::tagdbBlobRecordDouble::newInstance(buffer, length, Tagdb::True)) == Tagdb::Ok
             ? S_OK
             : E_FAIL;
}

HRESULT KOSQvxPowerIOIndexBasics::DeleteMainEntryRecord(const KOSQvxStreamId& iId)
{
  if (!_Ready()) return E_FAIL;
  Tagdb::tagdbShaStringKey key(reinterpret_cast<const char*>(iId.GetBytes()));
  // Storing a null record under the key is how an entry is deleted.
  return _dbMain->set(key, static_cast<Tagdb::tagdbBlobRecordDouble*>(nullptr)) == Tagdb::Ok ? S_OK : E_FAIL;
}

// Measures the file and updates size and score in memory; the caller has to store the entry with
// PutMainEntryRecord. A file that cannot be measured gets size 0 and the call still returns S_OK.
HRESULT KOSQvxPowerIOIndexBasics::UpdateSize(const KOSQvxStreamId& iId, KOSQvxPowerIOEntry& ioEntry)
{
  KOSVVSUrl url;
  KOSVVSUrl::BuildFromString(_LongUrl(iId, ioEntry.url), url);
  std::uint32_t kb = 0;
  if (FAILED(KOSQvxPowerIOUtilsPrivate::GetSizeOfStreamKByte(url, kb))) kb = 0;
  ioEntry.met.size = kb;
  ioEntry.met.Rescore();
  return S_OK;
}

// A time-weighted mean: the previous score counts for the span from first to last use, the hit
// rate for the span since last use. With first 100, last 160, now 200, previous score 0.5, 10 hits
// and a normalizer of 100, the rate is 0.1 and the result (0.1 * 40 + 60 * 0.5) / 100 = 0.34.
double KOSQvxPowerIOIndexBasics::Score(double iPrevious, std::uint32_t iFirst, std::uint32_t iLast,
                                       std::uint32_t iNow, std::uint32_t iHits) const
{
  // No time has passed since the first use, and the total below would be a zero divisor.
  if (iNow == iFirst) return iPrevious;
  // Subtracting in 32 bits first keeps the span right across a wrap of the clock: last 4294967290
  // and now 4 give 10.
  const double sinceLast = static_cast<double>(static_cast<std::uint32_t>(iNow - iLast));
  const double lived = static_cast<double>(static_cast<std::uint32_t>(iLast - iFirst));
  const double total = static_cast<double>(static_cast<std::uint32_t>(iNow - iFirst));
  // The hit rate in floating point: the normalizer is always above the hits,
  // so an integer quotient would always be 0.
  const double rate = static_cast<double>(iHits) / static_cast<double>(_hitNormalizer);
  return (rate * sinceLast + lived * iPrevious) / total;
}

HRESULT KOSQvxPowerIOIndexBasics::InsertEntryDeleteIndex(const KOSQvxStreamId& iId, KOSQvxPowerIOEntry& ioEntry)
{
  if (!_Ready()) return E_FAIL;
  static std::uint64_t sCounter = 0;  // one process-wide sequence of separations
  HRESULT hr = E_FAIL;
  double score = ioEntry.met.normalizedScore;
  if (!ioEntry.met.Is(KOSQvxPowerIOEntryMetadata::kWeak)) {
    // Scores in the deletion store are kept distinct, so a taken score is nudged up until it is
    // free. The first pass ever adds 0 because the counter starts there; the step then grows with
    // the counter, so a score too large to be changed by the smallest steps still moves in later
    // passes.
    while (_dbDelete->FindScore(score) == S_OK) {
      score += static_cast<double>(sCounter) * 2.220446049250313e-16;
      ++sCounter;
    }
    hr = _dbDelete->Insert(score, iId.GetBytes());
  }
  // The nudged score has to go back into the entry, or the record in the deletion store could not
  // be found again from it.
  ioEntry.met.normalizedScore = score;
  ioEntry.met.Set(KOSQvxPowerIOEntryMetadata::kCleanable, true);
  if (FAILED(PutMainEntryRecord(iId, ioEntry))) {
    // Undoes the insertion, so the deletion store does not list a stream whose main entry was not
    // updated.
    if (hr == S_OK) _dbDelete->DeleteEntry(score, iId.GetBytes());
    return E_FAIL;
  }
  if (hr == S_OK) _isUpdated = true;
  return hr;
}

HRESULT KOSQvxPowerIOIndexBasics::GetSizeOfStream(const KOSQvxStreamId& iId, std::uint32_t& oKB)
{
  oKB = 0;
  KOSQvxPowerIOEntry entry;
  const HRESULT hr = GetMainEntryRecord(iId, entry);
  if (FAILED(hr)) return hr;
  // An entry that is not committed is reported like an absent one, with a size of 0, as its size
  // is not final.
  if (hr == S_FALSE || !entry.met.Is(KOSQvxPowerIOEntryMetadata::kCommited)) return S_FALSE;
  oKB = entry.met.size;
  return S_OK;
}

// Reads counters held in memory, so it needs no open store and cannot fail.
HRESULT KOSQvxPowerIOIndexBasics::GetCacheStats(std::uint64_t& oSizeFound, std::uint64_t& oSizeDownloaded,
                                                std::uint64_t& oSize) const
{
  oSizeFound = _sizeFound;
  oSizeDownloaded = _sizeDownloaded;
  oSize = _size;
  return S_OK;
}
