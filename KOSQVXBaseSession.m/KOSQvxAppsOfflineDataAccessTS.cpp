/*
 * Stores and reads named binary items in one bundle file below the cache directory, letting one
 * thread at a time work on it. Constructing an access object takes a process-wide lock and
 * destroying it gives the lock back, so the object's lifetime is the critical section. The writer
 * and the reader build on that base: each opens the bundle at its first request, keeps it open for
 * later ones, and closes it in its destructor, before the base destructor releases the lock. An
 * object refused the lock still exists, but its data calls return KOS_E_POSSIBLE_DEADLOCK.
 */
#include "KOSQvxAppsOfflineDataAccessTS.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HLMSysRsc.h"
#include "KOSFile.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxCachingDirectory.h"
#include "KOSQvxOfflineDataAccess.h"

namespace {

void Report(int iLine, const std::string& iText) { __QvxAssertionFailed(__FILE__, iLine, KOSUnicodeString(iText)); }

std::string Hex(HRESULT iCode)
{
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(iCode));
  return text;
}

// The bundle mutex and the thread that holds it. Not recursive: a thread
// that holds it and asks again is refused instead of waiting for itself.
struct BundleLock {
  std::mutex mutex;
  std::atomic<std::thread::id> owner{};  // written only by the holder
};

BundleLock& TheLock()
{
  // Allocated once and never deleted, so access objects destroyed late in process exit still find
  // a valid mutex.
  static BundleLock* lock = new BundleLock;
  return *lock;
}

std::atomic<bool> gFirstCall{true};

void Replace(std::string& ioText, const std::string& iFrom, const std::string& iTo)
{
  std::string out;
  // Inserted text is not scanned again, since the search resumes after the match in the source.
  // Removing "//" from "a///b" takes the first two slashes and leaves "a/b".
  for (std::size_t at = 0;;) {
    const std::size_t found = ioText.find(iFrom, at);
    out.append(ioText, at, found == std::string::npos ? std::string::npos : found - at);
    if (found == std::string::npos) break;
    out += iTo;
    at = found + iFrom.size();
  }
  ioText = std::move(out);
}

// The bundle directory: the components of the relative path below the cache
// directory, made once.
const std::string& BundleDirectory()
{
  // The static keeps a failure as well: if the directory cannot be made the first time, the empty
  // string stays for the rest of the process.
  static const std::string directory = [] {
    std::vector<std::string> components;
    std::string rest = KOSQvxAppsOfflineDataAccessTS::BundleRelativePath().ConvertToUTF8();
    // Each pass cuts one component off the front, and empty ones are skipped. "ServerRsc\MyApps\"
    // gives "ServerRsc" and "MyApps"; the trailing backslash adds nothing.
    for (std::size_t cut; !rest.empty(); rest.erase(0, cut == std::string::npos ? rest.size() : cut + 1)) {
      cut = rest.find('\\');
      if (cut != 0) components.push_back(rest.substr(0, cut));
    }
    // The first component is resolved by the caching directory; only the remaining ones are joined
    // by hand, hence the loop from 1.
    std::string path = KOSQvxCachingDirectory::GetCacheDirectoryPath(KOSUnicodeString(components.front()), 0)
                           .ConvertToUTF8();
    if (path.empty()) return path;
    for (std::size_t i = 1; i < components.size(); ++i) path = KOSMakePath(path, components[i]);
    return SUCCEEDED(KOSMakeDirectoryTree(path)) ? path : std::string();
  }();
  return directory;
}

}  // namespace

// --- Base ---

KOSQvxAppsOfflineDataAccessTS::KOSQvxAppsOfflineDataAccessTS()
{
  BundleLock& lock = TheLock();
  // This test must come before the lock, because locking a std::mutex the thread already owns is
  // undefined. It needs no mutex itself: only this thread can have stored its own id, so another
  // thread's change cannot make the comparison wrongly true.
  if (lock.owner.load() == std::this_thread::get_id()) {
    Report(__LINE__, "KOSQvxAppsOfflineDataAccessTS: this thread holds the bundle already");
    return;
  }
  lock.mutex.lock();
  lock.owner.store(std::this_thread::get_id());
  // Marks this object as the one that must unlock. A refused object on the same thread leaves it
  // unset and so cannot release the outer object's lock.
  _holds = true;
}

KOSQvxAppsOfflineDataAccessTS::~KOSQvxAppsOfflineDataAccessTS()
{
  if (!_holds) return;
  BundleLock& lock = TheLock();
  // The owner is cleared while the mutex is still held; done after the unlock, it could wipe the
  // id of the next holder. A std::mutex must be unlocked by the thread that locked it, so the
  // object has to be destroyed on the thread that created it.
  lock.owner.store(std::thread::id());
  lock.mutex.unlock();
}

const KOSUnicodeString& KOSQvxAppsOfflineDataAccessTS::BundleName()
{
  static const KOSUnicodeString* name = new KOSUnicodeString("icons.HLMRsc");
  return *name;
}

const KOSUnicodeString& KOSQvxAppsOfflineDataAccessTS::BundleRelativePath()
{
  static const KOSUnicodeString* path = new KOSUnicodeString("ServerRsc\\MyApps\\");
  return *path;
}

HRESULT KOSQvxAppsOfflineDataAccessTS::GetBundlePath(KOSUnicodeString& oPath)
{
  oPath = KOSUnicodeString(BundleDirectory());
  return oPath.IsEmpty() ? E_FAIL : S_OK;
}

HRESULT KOSQvxAppsOfflineDataAccessTS::GetBundlePathAndName(KOSUnicodeString& oPath)
{
  KOSUnicodeString directory;
  if (FAILED(GetBundlePath(directory))) {
    Report(__LINE__, "KOSQvxAppsOfflineDataAccessTS: no bundle directory");
    oPath = KOSUnicodeString();
    return E_FAIL;
  }
  oPath = KOSUnicodeString(KOSMakePath(directory.ConvertToUTF8(), BundleName().ConvertToUTF8()));
  return S_OK;
}

KOSUnicodeString KOSQvxAppsOfflineDataAccessTS::SafeName(const KOSUnicodeString& iName)
{
  std::string name = iName.ConvertToUTF8();
  Replace(name, "//", "");
  Replace(name, ":", "");
  Replace(name, "/", "#");
  Replace(name, "\\", "#");
  return KOSUnicodeString(name);
}

KOSUnicodeString KOSQvxAppsOfflineDataAccessTS::EntryPath(unsigned int iKey, const KOSUnicodeString& iName)
{
  const KOSUnicodeString safe = SafeName(iName);
  if (safe.IsEmpty()) return safe;  // nothing to name an item by
  KOSUnicodeString base = BundleRelativePath(), registered;
  // A key without a registered name puts its items directly below the base path. The reader's
  // OpenRsc builds the same location, so both must change together or stored items will not be
  // found.
  if (KOSQvxOfflineDataAccess::GetRegisteredName(iKey, registered)) base = HLMSysRscJoinEntryPath(base, registered);
  return HLMSysRscJoinEntryPath(base, safe);
}

HRESULT KOSQvxAppsOfflineDataAccessTS::AccessStatus() const { return _holds ? S_OK : KOS_E_POSSIBLE_DEADLOCK; }

// The exchange reads and clears the flag in one step, so exactly one call in the process gets
// true, even with several threads.
bool KOSQvxAppsOfflineDataAccessTS::FirstCall() { return gFirstCall.exchange(false); }

HRESULT KOSQvxAppsOfflineDataAccessTS::EraseBundleContentIfFirstCall()
{
  // Checked before FirstCall, so a refused object does not use up the single chance to empty the
  // bundle.
  if (!_holds) return KOS_E_POSSIBLE_DEADLOCK;
  if (!FirstCall()) return S_FALSE;
  KOSUnicodeString path;
  HRESULT hr = GetBundlePathAndName(path);
  if (FAILED(hr)) return hr;
  HLMSysRscBundle* bundle = nullptr;
  // Finalizing straight after this open, with no entry written, is what empties the bundle.
  // InitializeWrite passes 0 here instead of 1.
  hr = HLMSysRscBundleInitialize(path, 1, bundle);
  if (SUCCEEDED(hr)) hr = HLMSysRscBundleFinalize(bundle);
  if (FAILED(hr)) Report(__LINE__, "KOSQvxAppsOfflineDataAccessTS: the bundle cannot be emptied, " + Hex(hr));
  return hr;
}

// --- Writer ---

KOSQvxAppsOfflineDataAccessTSForWrite::~KOSQvxAppsOfflineDataAccessTSForWrite() { FinalizeWrite(); }

HRESULT KOSQvxAppsOfflineDataAccessTSForWrite::InitializeWrite()
{
  KOSUnicodeString path;
  HRESULT hr = GetBundlePathAndName(path);
  if (SUCCEEDED(hr)) hr = HLMSysRscBundleInitialize(path, 0, _bundle);
  if (FAILED(hr)) {
    Report(__LINE__, "KOSQvxAppsOfflineDataAccessTSForWrite: the bundle cannot be opened, " + Hex(hr));
    return hr;
  }
  _initialized = 1;
  return S_OK;
}

HRESULT KOSQvxAppsOfflineDataAccessTSForWrite::FinalizeWrite()
{
  if (!_initialized) return S_OK;
  // Cleared before finalizing, so the destructor does nothing after an explicit call, even one
  // that failed.
  _initialized = 0;
  const HRESULT hr = HLMSysRscBundleFinalize(_bundle);
  _bundle = nullptr;
  if (FAILED(hr)) Report(__LINE__, "KOSQvxAppsOfflineDataAccessTSForWrite: the bundle cannot be written, " + Hex(hr));
  return hr;
}

HRESULT KOSQvxAppsOfflineDataAccessTSForWrite::SetOfflineData(unsigned int iKey, const KOSUnicodeString& iName,
                                                              const KOSBinary& iContent)
{
  HRESULT hr = AccessStatus();
  if (FAILED(hr)) return hr;
  // The first write opens the bundle and later writes reuse it. FinalizeWrite closes it, and a
  // write after that opens it again.
  if (!_initialized && FAILED(hr = InitializeWrite())) return hr;
  HLMSysRscBundleEntry* entry = nullptr;
  hr = HLMSysRscBundleEntryOpen(_bundle, EntryPath(iKey, iName), -1, 0, true, false, entry);
  // A success without an entry is turned into an error, so the write below never receives a null
  // entry. From here on the first failure skips the remaining steps and is reported once.
  if (SUCCEEDED(hr) && !entry) hr = E_UNEXPECTED;
  if (SUCCEEDED(hr)) hr = HLMSysRscBundleEntryWrite(entry, iContent.GetData(), iContent.GetLength());
  if (SUCCEEDED(hr)) hr = HLMSysRscBundleEntryClose(entry);
  if (FAILED(hr))
    Report(__LINE__, "KOSQvxAppsOfflineDataAccessTSForWrite: " + iName.ConvertToUTF8() + " cannot be written, " +
                         Hex(hr));
  return hr;
}

// --- Reader ---

KOSQvxAppsOfflineDataAccessTSForRead::~KOSQvxAppsOfflineDataAccessTSForRead() { FinalizeOpen(); }

HRESULT KOSQvxAppsOfflineDataAccessTSForRead::InitializeOpen()
{
  KOSUnicodeString directory;
  if (FAILED(GetBundlePath(directory))) {
    Report(__LINE__, "KOSQvxAppsOfflineDataAccessTSForRead: no bundle directory");
    return E_FAIL;
  }
  const std::string file = KOSMakePath(directory.ConvertToUTF8(), BundleName().ConvertToUTF8());
  // No file simply means nothing has been stored, so S_FALSE comes back without a report. Callers
  // must compare with S_OK, since SUCCEEDED would also accept this case, where _handle was not
  // opened.
  if (KOSFileAccess(file, 0) != 0) return S_FALSE;
  const HRESULT hr = HLMSysRscInitializeEx(directory, BundleName(), _handle);
  // Gone between the test and the open: no bundle either.
  if (hr == E_NOT_FOUND) return S_FALSE;
  if (FAILED(hr)) Report(__LINE__, "KOSQvxAppsOfflineDataAccessTSForRead: the bundle cannot be read, " + Hex(hr));
  return hr;
}

HRESULT KOSQvxAppsOfflineDataAccessTSForRead::OpenRsc(HLMSysRscItem*& oItem, unsigned int iKey,
                                                      const KOSUnicodeString& iName)
{
  oItem = nullptr;
  if (!_handle) {
    Report(__LINE__, "KOSQvxAppsOfflineDataAccessTSForRead: no open bundle");
    return E_UNEXPECTED;
  }
  KOSUnicodeString search = BundleRelativePath(), registered;
  if (KOSQvxOfflineDataAccess::GetRegisteredName(iKey, registered)) search = HLMSysRscJoinEntryPath(search, registered);
  // Folder and item name are passed separately here, while the writer joins them into one entry
  // path. The name needs the same SafeName treatment as on writing.
  return HLMSysRscOpenEx(_handle, search, SafeName(iName), oItem);
}

HRESULT KOSQvxAppsOfflineDataAccessTSForRead::FinalizeOpen()
{
  if (!_handle) return S_OK;
  const HRESULT hr = HLMSysRscFinalizeEx(_handle);
  _handle = nullptr;
  return hr;
}

HRESULT KOSQvxAppsOfflineDataAccessTSForRead::HasOfflineData(unsigned int iKey, const KOSUnicodeString& iName)
{
  HRESULT hr = AccessStatus();
  if (FAILED(hr)) return hr;
  // S_FALSE from a missing bundle is returned as it is and reads as "no such item".
  if (!_handle && (hr = InitializeOpen()) != S_OK) return hr;
  HLMSysRscItem* item = nullptr;
  hr = OpenRsc(item, iKey, iName);
  if (hr == KOS_E_RSC_NOT_FOUND) return S_FALSE;
  if (FAILED(hr)) {
    Report(__LINE__, "KOSQvxAppsOfflineDataAccessTSForRead: " + iName.ConvertToUTF8() + " cannot be looked up, " +
                         Hex(hr));
    return hr;
  }
  // Only the item's existence matters, so it is closed unread; the bundle stays open for the next
  // request.
  HLMSysRscClose(item);
  return S_OK;
}

HRESULT KOSQvxAppsOfflineDataAccessTSForRead::GetOfflineData(unsigned int iKey, const KOSUnicodeString& iName,
                                                             KOSBinary& oContent)
{
  HRESULT hr = AccessStatus();
  if (FAILED(hr)) return hr;
  // Unlike HasOfflineData, a missing bundle is an error here; S_FALSE is kept for an item absent
  // from an open bundle.
  if (!_handle && InitializeOpen() != S_OK) {
    Report(__LINE__, "KOSQvxAppsOfflineDataAccessTSForRead: no bundle to read");
    return E_UNEXPECTED;
  }
  HLMSysRscItem* item = nullptr;
  hr = OpenRsc(item, iKey, iName);
  if (hr == KOS_E_RSC_NOT_FOUND) {
    if (KOSQvsXmlTraces::IsActive())
      KOSQvsXmlTraces::GetQvsXmlTracer("MyApps", "Info", InfoMessage(), 0, "VYT")
          << KOSUnicodeString("File not found in offline archive : ") << iName << EndXmlMessage;
    return S_FALSE;
  }
  if (FAILED(hr)) {
    Report(__LINE__, "KOSQvxAppsOfflineDataAccessTSForRead: " + iName.ConvertToUTF8() + " cannot be looked up, " +
                         Hex(hr));
    return hr;
  }
  std::uint64_t size = 0;
  hr = HLMSysRscGetInfo(item, size);
  std::vector<std::uint8_t> bytes;
  if (SUCCEEDED(hr)) {
    bytes.resize(size);
    std::uint64_t done = 0, read = 0;
    // A read may deliver less than asked: for 10 bytes, reads of 6 and then 4 end the loop with
    // done at 10. A read of 0 bytes also ends it, which prevents an endless loop and is caught by
    // the size check below.
    while (SUCCEEDED(hr) && done < size && SUCCEEDED(hr = HLMSysRscRead(item, bytes.data() + done, size - done, read)) &&
           read > 0)
      done += read;
    if (SUCCEEDED(hr) && done != size) {
      Report(__LINE__, "Copy error");
      hr = E_UNEXPECTED;
    }
  }
  HLMSysRscClose(item);
  if (FAILED(hr)) {
    // The short copy was already reported above with E_UNEXPECTED, so it is not reported twice.
    if (hr != E_UNEXPECTED)
      Report(__LINE__, "KOSQvxAppsOfflineDataAccessTSForRead: " + iName.ConvertToUTF8() + " cannot be read, " +
                           Hex(hr));
    return hr;
  }
  // Assigned only after a complete read, so on every other outcome the caller's oContent is left
  // untouched.
  oContent = KOSBinary(std::move(bytes));
  return S_OK;
}
