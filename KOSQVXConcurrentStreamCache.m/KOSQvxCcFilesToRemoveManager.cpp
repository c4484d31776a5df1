/*
 * Keeps a persistent list of cached files waiting to be deleted and deletes them on request. One
 * strategy tracks entries inside archives and deletes an archive once none of its entries is in
 * use; the other tracks single URLs. Read comes first, on empty lists, because it binds the object
 * to the cache generation from which Write later takes its path. Additions and Delete then work in
 * memory and raise _changed, and Write replaces the list file through a temporary one. The manager
 * picks the strategy from the protocol name, and its purge runs Read, Delete and Write in that
 * order.
 */
#include "KOSQvxCcFilesToRemoveManager.h"

#include <cstring>
#include <string>

#include <unistd.h>

#include "KOSPlxBinaryItems.h"
#include "KOSPlxLogError.h"
#include "KOSQvxCcDirPathsFixed.h"
#include "KOSQvxCcFileHelpers.h"
#include "KOSQvxCcIndexGlobalInfo.h"
#include "KOSQvxPowerIOEnv.h"
#include "KOSVVSUrlAndStreamManager.h"
#include "KOSWPlxBinaryStream.h"

namespace {

const char* const kArchiveFile = "CumulArchiveCacheUrl";
const char* const kUrlsFile = "CacheUrlsToDel";
// Bytes stored per entry id, used for reading, writing and the size check alike. Changing it makes
// existing list files unreadable.
constexpr std::int64_t kEntrySize = 32;

int Pid() { return static_cast<int>(::getpid()); }

// The suffix goes on the full path, so "x/List" gives "x/ListTempo": the temporary file lies in
// the same directory as the one it replaces.
KOSUnicodeString Tempo(const KOSUnicodeString& iPath) { return KOSUnicodeString(iPath.ConvertToUTF8() + "Tempo"); }

// Readers and writers both come through here, so they agree on the byte order setting. On failure
// oStream is left untouched, which lets the Write methods test IsValid before closing.
HRESULT OpenFile(const KOSUnicodeString& iPath, const char* iMode, KOSWPlxBinaryStream& oStream)
{
  KOSIPlxBinaryStream* raw = nullptr;
  const HRESULT hr = KOSWPlxBinaryStream::CreateFileStream(iPath, iMode, raw);
  if (SUCCEEDED(hr)) {
    oStream.Reset(raw);
    oStream.SetEndianness(KOSPlxEndiannessExplicit);
  }
  return hr;
}

// Returns 0 when size or position can't be had, so that ReadEntries then refuses a count above
// zero.
std::int64_t BytesLeft(KOSWPlxBinaryStream& ioStream)
{
  std::int64_t size = 0, position = 0;
  if (FAILED(ioStream.Get()->GetSize(size)) || FAILED(ioStream.Get()->GetPosition(position))) return 0;
  return size > position ? size - position : 0;
}

// A name read from a shared file: one plain component only.
bool IsPlainName(const KOSUnicodeString& iName)
{
  const std::string name = iName.ConvertToUTF8();
  // The name becomes part of a path handed to deletion. "a/b" or ".." would reach outside the
  // archive's directory, and an embedded zero byte would end the name early in a C string.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The lambda holds its own copy of the name but only the pointer iWhat, so pass a string literal
// there.
void Refused(const char* iWhat, const KOSUnicodeString& iName)
{
  const std::string name = iName.ConvertToUTF8();
  KOSPlx::LogError(1, "KOSQvxCcFilesToRemove", __LINE__, "QVS_PIO2_FTR",
                   [iWhat, name] { return std::string(iWhat) + " refused: " + name; });
}

// Layout is the count, the size sum, then the ids; WriteEntries must keep the same order. oSum is
// set only when the whole block has been read.
HRESULT ReadEntries(KOSWPlxBinaryStream& ioStream, KOSQvxCcArchiveEntries& oEntries, std::int64_t& oSum)
{
  std::int32_t count = 0;
  std::uint64_t sum = 0;
  ioStream.ReadInt(count);
  HRESULT hr = ioStream.ReadSize64(sum);
  if (FAILED(hr)) return hr;
  // Checked before the loop so that a damaged count fails at once: 3 entries need 96 bytes, so
  // with 90 left this returns E_FAIL. kEntrySize is 64-bit, which keeps the product from
  // overflowing.
  if (count < 0 || count * kEntrySize > BytesLeft(ioStream)) return E_FAIL;
  for (std::int32_t i = 0; i < count; ++i) {
    KOSFVSArchiveEntryId id;
    if (FAILED(hr = ioStream.ReadBytes(id.bytes, kEntrySize))) return hr;
    oEntries.insert(id);
  }
  oSum = static_cast<std::int64_t>(sum);
  return S_OK;
}

// Results of the single writes are not looked at here; the caller asks the stream for its state
// after each record.
void WriteEntries(KOSWPlxBinaryStream& ioStream, const KOSQvxCcArchiveEntries& iEntries, std::int64_t iSum)
{
  ioStream.WriteInt(static_cast<std::int32_t>(iEntries.size()));
  ioStream.WriteSize64(static_cast<std::uint64_t>(iSum));
  for (const KOSFVSArchiveEntryId& id : iEntries) ioStream.WriteBytes(id.bytes, kEntrySize);
}

}  // namespace

// Compares raw bytes, which gives the sets a strict order and makes two ids equal exactly when all
// their bytes match. The order has no other meaning.
bool KOSQvxCcArchiveEntryLess::operator()(const KOSFVSArchiveEntryId& a, const KOSFVSArchiveEntryId& b) const
{
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) < 0;
}

// Base ------------------------------------------------------------------------

KOSQvxCcFilesToRemoveStrategy::KOSQvxCcFilesToRemoveStrategy() : _trace("PV2", 0) {}

// An object can be bound once. A second Read fails here, as does a Read after something was added,
// so entries from a file are not mixed with earlier ones.
HRESULT KOSQvxCcFilesToRemoveStrategy::_Bind(const KOSQvxCcDirPathsVariable& iDirPaths, bool iListsEmpty)
{
  if (_dirPaths.IsValid() || !iDirPaths.IsValid() || !iListsEmpty) return E_FAIL;
  _dirPaths = iDirPaths;
  return S_OK;
}

// Records the rewritten file for a caller who collects such names; null means nobody does, as in
// the purge.
void KOSQvxCcFilesToRemoveStrategy::_Updated(KOSQvxCcUpdatedFiles* ioUpdatedFiles, const char* iName) const
{
  if (ioUpdatedFiles) (*ioUpdatedFiles)[KOSUnicodeString("IndexAndJournals")].insert(KOSUnicodeString(iName));
}

HRESULT KOSQvxCcFilesToRemoveStrategy::_Trash(const KOSUnicodeString& iPath, const char* iName) const
{
  // The cache directory's trash: "FilesToRemove" beside the generation.
  const std::string generation = _dirPaths.GetIndexAndJournalsDirPath().ConvertToUTF8();
  // Replaces the last path component: "/c/gen1" gives "/c/FilesToRemove".
  const KOSUnicodeString trash(generation.substr(0, generation.rfind('/')) + "/FilesToRemove");
  return KOSQvxCcMoveToDatedName(iPath, trash, KOSUnicodeString(iName), true);
}

// Archives --------------------------------------------------------------------

void KOSQvxCcFilesToRemoveAW::_TraceLine(const char* iWhat, const KOSUnicodeString& iName, const KOSVVSUrl& iUrl)
{
  // The operator[] lookups create empty entries for a name that has none, so a name being present
  // in a map doesn't mean that its set holds anything.
  _trace.StartNewTrace(KOSAsync::TraceVerbose)
      << "CL#" << Pid() << " " << iWhat << "(Lock=" << static_cast<unsigned long long>(_LockedEntries[iName].size())
      << "/" << static_cast<long long>(_LockedSizes[iName])
      << ",Unlock=" << static_cast<unsigned long long>(_UnlockedEntries[iName].size()) << "/"
      << static_cast<long long>(_UnlockedSizes[iName]) << ")" << iUrl << KOSAsync::EoT();
}

HRESULT KOSQvxCcFilesToRemoveAW::AddAUsedFile(const KOSVVSUrl& iUrl, std::int64_t iSize)
{
  KOSUnicodeString dir, name;
  KOSFVSArchiveEntryId id;
  const HRESULT hr = KOSVvsCacheUtil::FromUrlToAWInfos(iUrl, dir, name, id);
  if (FAILED(hr)) return hr;
  _ArchiveDirs[name] = dir;
  // The size counts only on first insertion: the same entry reported twice with size 100 adds 100,
  // not 200.
  if (_LockedEntries[name].insert(id).second) {
    _LockedSizes[name] += iSize;
    _changed = true;
  }
  // An entry that is used again leaves the unlocked set, which keeps each id in at most one of the
  // two sets.
  if (_UnlockedEntries[name].erase(id)) {
    _UnlockedSizes[name] -= iSize;
    _changed = true;
  }
  _TraceLine("AddAUsedFile", name, iUrl);
  return hr;
}

// Moves an entry from used to unused. An entry not currently recorded as used is refused with
// E_FAIL.
HRESULT KOSQvxCcFilesToRemoveAW::AddAFileToRemove(const KOSVVSUrl& iUrl, std::int64_t iSize)
{
  KOSUnicodeString dir, name;
  KOSFVSArchiveEntryId id;
  const HRESULT hr = KOSVvsCacheUtil::FromUrlToAWInfos(iUrl, dir, name, id);
  if (FAILED(hr)) return hr;
  const auto used = _LockedEntries.find(name);
  // Looks up with find and count rather than operator[], so a refused call leaves the maps as they
  // were.
  if (!_ArchiveDirs.count(name) || used == _LockedEntries.end() || !used->second.count(id)) return E_FAIL;
  used->second.erase(id);
  _LockedSizes[name] -= iSize;
  _changed = true;
  if (_UnlockedEntries[name].insert(id).second) _UnlockedSizes[name] += iSize;
  _TraceLine("AddAFileToRemove", name, iUrl);
  return hr;
}

HRESULT KOSQvxCcFilesToRemoveAW::AddAFileMaybeToRemove(const KOSVVSUrl& iUrl)
{
  KOSUnicodeString dir, name;
  KOSFVSArchiveEntryId id;
  const HRESULT hr = KOSVvsCacheUtil::FromUrlToAWInfos(iUrl, dir, name, id);
  if (FAILED(hr)) return hr;
  // An entry already known keeps its state; in particular one in use is not turned into a
  // candidate for deletion.
  if (_ArchiveDirs.count(name) && (_LockedEntries[name].count(id) || _UnlockedEntries[name].count(id))) return hr;
  _ArchiveDirs[name] = dir;
  // No size is known for such an entry, so _UnlockedSizes stays as it is.
  if (_UnlockedEntries[name].insert(id).second) _changed = true;
  _TraceLine("AddAFileMaybeToRemove", name, iUrl);
  return hr;
}

// Works on whole archives: one used entry keeps the archive, however many unused ones it has. A
// failure doesn't stop the loop; the last one is returned.
HRESULT KOSQvxCcFilesToRemoveAW::Delete()
{
  HRESULT result = S_OK;
  int deleted = 0, candidates = 0;
  for (auto it = _ArchiveDirs.begin(); it != _ArchiveDirs.end();) {
    // Copies, because the erase calls below destroy the map element these strings come from.
    const KOSUnicodeString name = it->first, dir = it->second;
    // Advance before the body: erasing the current element would invalidate the iterator, while
    // map iterators to other elements stay valid.
    ++it;
    if (name.IsEmpty() || dir.IsEmpty()) {
      result = E_FAIL;
      continue;
    }
    const auto used = _LockedEntries.find(name);
    if ((used != _LockedEntries.end() && !used->second.empty()) || !_UnlockedEntries.count(name)) continue;
    ++candidates;
    const HRESULT hr = KOSVvsCacheUtil::UnloadAndDeleteArchive(dir, name);
    if (FAILED(hr)) {
      if (hr == E_ACCESSDENIED) Refused("Archive directory", dir);  // outside the cache root, or through a link
      // The archive stays in the maps, so it is written back and tried again at the next purge.
      result = hr;
      continue;
    }
    _changed = true;
    // The five maps are keyed by the same name and must lose it together.
    _ArchiveDirs.erase(name);
    _LockedEntries.erase(name);
    _LockedSizes.erase(name);
    _UnlockedEntries.erase(name);
    _UnlockedSizes.erase(name);
    ++deleted;
    _trace.StartNewTrace(KOSAsync::TraceVerbose) << "CL#" << Pid() << " DeleteAW (" << dir << "/" << name << ")"
                                                 << KOSAsync::EoT();
  }
  if (candidates)
    _trace.StartNewTrace(KOSAsync::TraceInfo) << "CL#" << Pid() << " " << deleted << " arch deleted/" << candidates
                                              << " empty archs , hr=" << KOSAsync::HR2Trace(result) << KOSAsync::EoT();
  return result;
}

HRESULT KOSQvxCcFilesToRemoveAW::Read(const KOSQvxCcDirPathsVariable& iDirPaths)
{
  HRESULT hr = _Bind(iDirPaths, _ArchiveDirs.empty());
  if (FAILED(hr)) return hr;
  _changed = false;
  KOSWPlxBinaryStream stream;
  // A list that can't be opened counts as nothing to remove. The object is bound by now, so
  // additions and Write can follow.
  if (FAILED(OpenFile(_dirPaths.GetCumulArchiveCacheUrlPath(), "rb", stream))) return S_FALSE;
  for (;;) {
    KOSUnicodeString name, dir;
    // A failed read of the name is taken as the end of the list; a failure further into a record
    // is returned as an error.
    if (FAILED(stream.ReadString(name))) break;
    KOSQvxCcArchiveEntries used, unused;
    std::int64_t usedSum = 0, unusedSum = 0;
    hr = stream.ReadString(dir);
    if (SUCCEEDED(hr)) hr = ReadEntries(stream, used, usedSum);
    if (SUCCEEDED(hr)) hr = ReadEntries(stream, unused, unusedSum);
    if (FAILED(hr)) return hr;
    if (!IsPlainName(name) || dir.IsEmpty()) {
      Refused("Archive", name);  // the record is dropped, nothing of it is ever deleted
      // Makes the next Write produce a list without the dropped record.
      _changed = true;
      continue;
    }
    _ArchiveDirs[name] = dir;
    _LockedEntries[name] = std::move(used);
    _LockedSizes[name] = usedSum;
    _UnlockedEntries[name] = std::move(unused);
    _UnlockedSizes[name] = unusedSum;
  }
  return S_OK;
}

HRESULT KOSQvxCcFilesToRemoveAW::Write(KOSQvxCcUpdatedFiles* ioUpdatedFiles)
{
  if (!_changed) return S_FALSE;
  _changed = false;
  const KOSUnicodeString path = _dirPaths.GetCumulArchiveCacheUrlPath();
  // With nothing left to list, the old file goes to the trash instead of being replaced by an
  // empty one.
  if (_ArchiveDirs.empty()) {
    _Trash(path, kArchiveFile);
    return S_OK;
  }
  KOSWPlxBinaryStream stream;
  HRESULT hr = OpenFile(Tempo(path), "wb", stream);
  for (auto it = _ArchiveDirs.begin(); SUCCEEDED(hr) && it != _ArchiveDirs.end(); ++it) {
    const KOSUnicodeString& name = it->first;
    const KOSQvxCcArchiveEntries& used = _LockedEntries[name];
    // An archive without used entries whose file is gone has nothing left to delete, so its record
    // is left out of the new list. One with used entries is written without this check.
    if (used.empty()) {
      KOSUnicodeString file;
      if (FAILED(hr = KOSVvsCacheUtil::GetArchivePath(it->second, name, file))) break;
      if (!KOSQvxCcFileExists(file)) {
        _trace.StartNewTrace(KOSAsync::TraceVerbose)
            << "CL#" << Pid() << " WriteArchive, " << name << " doesnt exist !!, skipped !!" << KOSAsync::EoT();
        continue;
      }
    }
    stream.WriteString(name);
    stream.WriteString(it->second);
    WriteEntries(stream, used, _LockedSizes[name]);
    WriteEntries(stream, _UnlockedEntries[name], _UnlockedSizes[name]);
    hr = stream.GetState();
  }
  if (stream.IsValid()) {
    // Close even after an error, and keep the first error. A failed close also counts, since the
    // data may not have reached the file.
    const HRESULT closed = stream.Get()->Close();
    if (SUCCEEDED(hr)) hr = closed;
    stream.Reset();
  }
  // Only a completely written temporary file takes the place of the list, so a failed write leaves
  // the former list as it was.
  if (SUCCEEDED(hr)) hr = KOSQvxCcMoveFile(Tempo(path), path, true, true);
  if (SUCCEEDED(hr)) _Updated(ioUpdatedFiles, kArchiveFile);
  return hr;
}

// Per file --------------------------------------------------------------------

HRESULT KOSQvxCcFilesToRemovePW::AddAUsedFile(const KOSVVSUrl& iUrl, std::int64_t)
{
  // Use cancels a pending deletion. This strategy keeps no record of files in use, so there is
  // nothing else to update.
  _UrlsToDelete.erase(iUrl.ToUnicodeString());
  _changed = true;
  return S_OK;
}

HRESULT KOSQvxCcFilesToRemovePW::AddAFileToRemove(const KOSVVSUrl& iUrl, std::int64_t)
{
  // Keyed by the URL's text, so adding the same URL twice leaves one entry and AddAUsedFile can
  // find it again.
  _UrlsToDelete[iUrl.ToUnicodeString()] = iUrl;
  _changed = true;
  _trace.StartNewTrace(KOSAsync::TraceVerbose) << "CL#" << Pid() << " AddAFileToRemove_PW(Nb="
                                               << static_cast<unsigned long long>(_UrlsToDelete.size()) << ")" << iUrl
                                               << KOSAsync::EoT();
  return S_OK;
}

HRESULT KOSQvxCcFilesToRemovePW::AddAFileMaybeToRemove(const KOSVVSUrl& iUrl)
{
  _trace.StartNewTrace(KOSAsync::TraceVerbose) << "CL#" << Pid() << " AddAFileMaybeToRemove_PW is NOT SUPPORTED("
                                               << iUrl << ")" << KOSAsync::EoT();
  return E_FAIL;
}

HRESULT KOSQvxCcFilesToRemovePW::Delete()
{
  HRESULT result = S_OK;
  std::map<KOSUnicodeString, KOSVVSUrl> kept;
  for (const auto& [text, url] : _UrlsToDelete) {
    const HRESULT hr = KOSVVSUrlAndStreamManager::ReleaseURL(url);
    _trace.StartNewTrace(KOSAsync::TraceInfo) << "CL#" << Pid() << " DeletePW(" << url << ") , hrCur="
                                              << KOSAsync::HR2Trace(hr) << KOSAsync::EoT();
    if (hr == E_ACCESSDENIED) Refused("URL", text);  // a path that leaves the cache root
    // A file still open elsewhere (S_FALSE) is kept for the next purge too.
    if (hr != S_OK) {
      if (FAILED(hr)) result = hr;
      // What was not released goes into the new map, which becomes the list for the next purge.
      kept.emplace(text, url);
    } else {
      _changed = true;
    }
  }
  // If _changed is still false, nothing was released and kept equals the present map, so there is
  // nothing to swap.
  if (_changed) _UrlsToDelete = std::move(kept);
  return result;
}

HRESULT KOSQvxCcFilesToRemovePW::Read(const KOSQvxCcDirPathsVariable& iDirPaths)
{
  const HRESULT hr = _Bind(iDirPaths, _UrlsToDelete.empty());
  if (FAILED(hr)) return hr;
  KOSWPlxBinaryStream stream;
  if (FAILED(OpenFile(_dirPaths.GetCacheUrlsToDelPath(), "rb", stream))) return S_FALSE;
  for (KOSUnicodeString text; SUCCEEDED(stream.ReadString(text));) {
    _trace.StartNewTrace(KOSAsync::TraceInfo) << "CL#" << Pid() << " ReadPWToDel " << text << KOSAsync::EoT();
    const KOSVVSUrl url(text);
    // Text that gives no usable URL is skipped. The key is built from the parsed URL, as in the
    // Add methods, so later lookups match.
    if (url.IsSet()) _UrlsToDelete[url.ToUnicodeString()] = url;
  }
  _changed = false;
  return S_OK;
}

HRESULT KOSQvxCcFilesToRemovePW::Write(KOSQvxCcUpdatedFiles* ioUpdatedFiles)
{
  if (!_changed) return S_FALSE;
  const KOSUnicodeString path = _dirPaths.GetCacheUrlsToDelPath();
  HRESULT hr = S_OK;
  if (_UrlsToDelete.empty()) {
    // If the old file can't be moved to the trash, the result is S_FALSE and no updated file is
    // reported below.
    hr = FAILED(_Trash(path, kUrlsFile)) ? S_FALSE : S_OK;
  } else {
    KOSWPlxBinaryStream stream;
    if (FAILED(OpenFile(Tempo(path), "wb", stream))) hr = E_FAIL;
    for (auto it = _UrlsToDelete.begin(); SUCCEEDED(hr) && it != _UrlsToDelete.end(); ++it) {
      KOSUnicodeString text;
      // One URL that can't be turned into text abandons the write before the move, rather than
      // leaving that URL out of the list.
      if (it->second.ConvertToString(text) != S_OK) {
        hr = E_FAIL;
        break;
      }
      hr = stream.WriteString(text);
      _trace.StartNewTrace(KOSAsync::TraceInfo) << "CL#" << Pid() << " WritePWToDel " << text << KOSAsync::EoT();
    }
    if (stream.IsValid()) {
      const HRESULT closed = stream.Get()->Close();
      if (SUCCEEDED(hr)) hr = closed;
      stream.Reset();
    }
    if (SUCCEEDED(hr)) hr = KOSQvxCcMoveFile(Tempo(path), path, true, true);
  }
  if (hr == S_OK) _Updated(ioUpdatedFiles, kUrlsFile);
  _changed = false;
  return hr;
}

// Manager ---------------------------------------------------------------------

KOSQvxCcFilesToRemoveManager::KOSQvxCcFilesToRemoveManager()
    : KOSQvxCcFilesToRemoveManager(KOSQvxPowerIOEnv::GetProtocolName() == KOSUnicodeString("AW"))
{
}

// True selects the archive strategy, false the one working URL by URL; the choice holds for the
// manager's lifetime.
KOSQvxCcFilesToRemoveManager::KOSQvxCcFilesToRemoveManager(bool iArchives)
{
  if (iArchives) _s = std::make_unique<KOSQvxCcFilesToRemoveAW>();
  else _s = std::make_unique<KOSQvxCcFilesToRemovePW>();
}

// Finds the current generation through its NumSwitch and purges that generation's list. When Read
// fails, nothing is deleted or written.
HRESULT KOSQvxCcFilesToRemoveManager::PurgeFromGlobalInformation(KOSQvxCcDirPathsFixed* iFixed)
{
  if (!iFixed) return E_FAIL;
  KOSQvxCcIndexGlobalInfo info;
  HRESULT hr = KOSQvxCcIndexGlobalInfo::GetGlobalInformation(iFixed, info);
  KOSQvxCcFilesToRemoveManager manager;
  if (SUCCEEDED(hr)) {
    KOSQvxCcDirPathsVariable generation;
    generation.Init(iFixed, info.NumSwitch);
    hr = manager.Read(generation);
    if (SUCCEEDED(hr)) {
      hr = manager.Delete();
      // Write runs even after a failed Delete, because some files may be gone already and the list
      // must reflect that. Its S_FALSE for "no change" is not a failure.
      if (FAILED(manager.Write(nullptr))) hr = E_FAIL;
    }
  }
  return hr;
}
