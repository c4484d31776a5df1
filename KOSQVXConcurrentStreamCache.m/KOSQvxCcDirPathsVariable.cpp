/*
 * Names the directories and files of one numbered cache generation and reads and writes its binary
 * lists. Init supplies the fixed paths and the number; until then the path getters return empty
 * strings and the list methods open no file. Streams are opened through OpenList, and writers end
 * in Finish so that late errors are reported. Ids are stored back to back without a count, except
 * in the lsid map, where each record carries one.
 */
#include "KOSQvxCcDirPathsVariable.h"

#include <string>

#include "KOSFile.h"
#include "KOSQvxCcFileHelpers.h"
#include "KOSWPlxBinaryStream.h"

namespace {

// A holder over iPath opened with iMode, in the cache's byte order.
HRESULT OpenList(const KOSUnicodeString& iPath, const char* iMode, KOSWPlxBinaryStream& oStream)
{
  KOSIPlxBinaryStream* raw = nullptr;
  const HRESULT hr = KOSWPlxBinaryStream::CreateFileStream(iPath, iMode, raw);
  if (FAILED(hr)) return hr;
  // raw goes into the holder only once the open has succeeded, so a failed open leaves oStream as
  // it was.
  oStream.Reset(raw);
  oStream.SetEndianness(KOSPlxEndiannessExplicit);
  return S_OK;
}

// The stream's state once its bytes are written and the file closed.
HRESULT Finish(KOSWPlxBinaryStream& ioStream)
{
  HRESULT hr = ioStream.GetState();
  // Closed even after a failed write, and its result counts because buffered bytes may only reach
  // the file here. The earlier error wins when both fail.
  const HRESULT closed = ioStream.Get()->Close();
  if (SUCCEEDED(hr) && FAILED(closed)) hr = closed;
  return hr;
}

}  // namespace

void KOSQvxCcDirPathsVariable::Init(KOSQvxCcDirPathsFixed* iFixed, int iNumSwitch)
{
  // A null pointer or a negative number changes nothing and is not reported.
  if (!iFixed || iNumSwitch < 0) return;
  _fixed = KOSPlxSR<KOSQvxCcDirPathsFixed>(iFixed);
  _numSwitch = std::to_string(iNumSwitch);
}

KOSUnicodeString KOSQvxCcDirPathsVariable::GetIndexAndJournalsDirPath() const
{
  if (!IsValid()) return KOSUnicodeString();
  return KOSUnicodeString(
      KOSMakePath(_fixed->GetConcurrentStreamCacheDirPath().ConvertToUTF8(), "IndexAndJournals" + _numSwitch));
}

KOSUnicodeString KOSQvxCcDirPathsVariable::GetTempoDirForCleaningPath() const
{
  if (!IsValid()) return KOSUnicodeString();
  // A plain string append, not a path join: for switch 2 this is the sibling
  // IndexAndJournals2TempoDirForCleaning, not a directory inside IndexAndJournals2.
  return KOSUnicodeString(GetIndexAndJournalsDirPath().ConvertToUTF8() + "TempoDirForCleaning");
}

KOSUnicodeString KOSQvxCcDirPathsVariable::_In(const KOSUnicodeString& iDir, const char* iName) const
{
  if (!IsValid()) return KOSUnicodeString();
  return KOSUnicodeString(KOSMakePath(iDir.ConvertToUTF8(), iName));
}

KOSUnicodeString KOSQvxCcDirPathsVariable::GetIndexDirPath() const
{
  return _In(GetIndexAndJournalsDirPath(), "Index");
}
KOSUnicodeString KOSQvxCcDirPathsVariable::GetDeletedUrlsDirPath() const
{
  return _In(GetIndexAndJournalsDirPath(), "DeletedUrls");
}
KOSUnicodeString KOSQvxCcDirPathsVariable::GetProcessLsIdsDirPath() const
{
  return _In(GetIndexAndJournalsDirPath(), "ProcessLsIds");
}
KOSUnicodeString KOSQvxCcDirPathsVariable::GetCumulArchiveCacheUrlPath() const
{
  return _In(GetIndexAndJournalsDirPath(), "CumulArchiveCacheUrl");
}
KOSUnicodeString KOSQvxCcDirPathsVariable::GetCacheUrlsToDelPath() const
{
  return _In(GetIndexAndJournalsDirPath(), "CacheUrlsToDel");
}
KOSUnicodeString KOSQvxCcDirPathsVariable::GetLsidVsListOfUrlServersPath() const
{
  return _In(GetIndexAndJournalsDirPath(), "LsidVsListOfUrlServers");
}

void KOSQvxCcDirPathsVariable::CreateDirIfNecessary() const
{
  if (!IsValid()) return;
  for (const KOSUnicodeString& dir : {GetIndexDirPath(), GetDeletedUrlsDirPath(), GetProcessLsIdsDirPath()})
    KOSMakeDirectoryTree(dir.ConvertToUTF8());
}

HRESULT KOSQvxCcDirPathsVariable::GetDirPathByName(const KOSUnicodeString& iName, KOSUnicodeString& oPath) const
{
  // Known names succeed even before Init, with an empty path, so S_OK alone does not prove that
  // the path can be used. An empty name stands for the generation directory itself.
  const std::string name = iName.ConvertToUTF8();
  if (name == "Index") oPath = GetIndexDirPath();
  else if (name == "DeletedUrls") oPath = GetDeletedUrlsDirPath();
  else if (name == "ProcessLsIds") oPath = GetProcessLsIdsDirPath();
  else if (name == "IndexAndJournals" || name.empty()) oPath = GetIndexAndJournalsDirPath();
  else {
    oPath = KOSUnicodeString();
    return E_FAIL;
  }
  return S_OK;
}

HRESULT KOSQvxCcDirPathsVariable::_ListFile(const KOSUnicodeString& iDir, const KOSUnicodeString& iFileName,
                                            KOSUnicodeString& oPath) const
{
  const std::string name = iFileName.ConvertToUTF8();
  // A plain name has no slash and is not a dot entry, so the path cannot leave iDir.
  if (!IsValid() || !KOSQvxCcIsPlainName(name)) return E_INVALIDARG;
  oPath = KOSUnicodeString(KOSMakePath(iDir.ConvertToUTF8(), name));
  return S_OK;
}

HRESULT KOSQvxCcDirPathsVariable::_WriteIds(const KOSUnicodeString& iPath, const char* iMode,
                                            const KOSPlxArray<KOSQvxStreamId>& iIds, int iFirstIndex) const
{
  KOSWPlxBinaryStream stream;
  const HRESULT hr = OpenList(iPath, iMode, stream);
  if (FAILED(hr)) return hr;
  // KOSPlxArray counts from 1. With five ids, index 3 writes ids 3 to 5, and 0 or below writes all
  // five.
  for (int i = iFirstIndex < 1 ? 1 : iFirstIndex; i <= iIds.Size() && SUCCEEDED(stream.GetState()); ++i)
    iIds[i].WriteInStream(stream);
  return Finish(stream);
}

HRESULT KOSQvxCcDirPathsVariable::AppendDeletedUrls(const char* iOpenMode, const KOSUnicodeString& iFileName,
                                                    const KOSPlxArray<KOSQvxStreamId>& iStreamIds,
                                                    int iFirstIndex) const
{
  // Nothing to add: the file is neither created nor touched.
  if (iFirstIndex > iStreamIds.Size()) return S_FALSE;
  KOSUnicodeString path;
  const HRESULT hr = _ListFile(GetDeletedUrlsDirPath(), iFileName, path);
  return FAILED(hr) ? hr : _WriteIds(path, iOpenMode, iStreamIds, iFirstIndex);
}

HRESULT KOSQvxCcDirPathsVariable::RewriteDeletedUrls(const KOSUnicodeString& iFileName,
                                                     const KOSPlxArray<KOSQvxStreamId>& iStreamIds,
                                                     int iFirstIndex) const
{
  KOSUnicodeString path;
  const HRESULT hr = _ListFile(GetDeletedUrlsDirPath(), iFileName, path);
  if (FAILED(hr)) return hr;
  // With no ids left, the file is moved away under a dated name instead of being kept empty; if
  // there is no file, the move returns E_FAIL.
  if (iFirstIndex > iStreamIds.Size())
    return KOSQvxCcMoveToDatedName(path, _fixed->GetFilesToRemoveDirpath(), iFileName, true);
  return _WriteIds(path, "wb", iStreamIds, iFirstIndex);
}

HRESULT KOSQvxCcDirPathsVariable::ReadDeletedUrls(const KOSUnicodeString& iFileName,
                                                  KOSPlxArray<KOSQvxStreamId>& ioStreamIds) const
{
  if (!ioStreamIds.IsEmpty()) return E_FAIL;
  KOSUnicodeString path;
  HRESULT hr = _ListFile(GetDeletedUrlsDirPath(), iFileName, path);
  KOSWPlxBinaryStream stream;
  if (SUCCEEDED(hr)) hr = OpenList(path, "rb", stream);
  if (FAILED(hr)) return hr;
  for (;;) {
    KOSQvxStreamId id;
    id.ReadFromStream(stream);
    // The list has no count, so a failed read is the normal end. The id being read is dropped, and
    // the method still returns success.
    if (FAILED(stream.GetState())) break;
    ioStreamIds.Append(id);
  }
  return hr;
}

HRESULT KOSQvxCcDirPathsVariable::WriteLsidVsListOfUrlServers(const KOSQvxCcLsidToStreamIds& iMap,
                                                              bool iAppend) const
{
  // An empty map adds nothing when appending, but without iAppend it goes on and truncates the
  // file.
  if (iAppend && iMap.empty()) return S_FALSE;
  if (!IsValid()) return E_INVALIDARG;
  KOSWPlxBinaryStream stream;
  const HRESULT hr = OpenList(GetLsidVsListOfUrlServersPath(), iAppend ? "ab" : "wb", stream);
  if (FAILED(hr)) return hr;
  for (const auto& [lsid, ids] : iMap) {
    // Each record is the lsid, the number of ids, then the ids. ReadLsidVsListOfUrlServers and
    // KOSQvxCcDumpLsidVsStreams read in this order, so all three must change together.
    stream.WriteUuid(lsid);
    stream.WriteSize(static_cast<std::uint32_t>(ids.Size()));
    for (int i = 1; i <= ids.Size(); ++i) ids[i].WriteInStream(stream);
    if (FAILED(stream.GetState())) break;
  }
  return Finish(stream);
}

HRESULT KOSQvxCcDirPathsVariable::ReadLsidVsListOfUrlServers(KOSQvxCcLsidToStreamIds& oMap) const
{
  if (!oMap.empty()) return E_FAIL;
  if (!IsValid()) return E_INVALIDARG;
  KOSWPlxBinaryStream stream;
  // A file that does not open and one without records both return S_FALSE.
  if (FAILED(OpenList(GetLsidVsListOfUrlServersPath(), "rb", stream))) return S_FALSE;
  HRESULT result = S_FALSE;
  for (;;) {
    KOSUuid lsid = KOSUuid::Null();
    if (FAILED(stream.ReadUuid(lsid))) break;
    // The ids grow only as they are read, so a damaged count allocates nothing.
    std::uint32_t count = 0;
    stream.ReadSize(count);
    KOSPlxArray<KOSQvxStreamId> ids;
    for (std::uint32_t i = 0; i < count && SUCCEEDED(stream.GetState()); ++i) {
      KOSQvxStreamId id;
      id.ReadFromStream(stream);
      ids.Append(id);
    }
    // Fails when the record is cut short; that record is left out, while those before it stay in
    // oMap.
    result = stream.GetState();
    if (FAILED(result)) break;
    // Appended files can repeat an lsid: a record with two ids and a later one with one id become
    // one entry with three.
    oMap[lsid].Append(ids);
  }
  return result;
}

HRESULT KOSQvxCcDirPathsVariable::ReadProcessLsIds(const KOSUnicodeString& iHostName, KOSPlxArray<int>& ioProcessIds,
                                                   KOSPlxArray<KOSUuid>& ioLsIds, bool& oFileExisted) const
{
  oFileExisted = false;
  // The arrays are parallel: index i of one belongs to index i of the other. New pairs are added
  // after those already there.
  if (ioProcessIds.Size() != ioLsIds.Size()) return E_FAIL;
  KOSUnicodeString path;
  KOSWPlxBinaryStream stream;
  // Having no file is a normal case, told by oFileExisted and not by the result.
  if (FAILED(_ListFile(GetProcessLsIdsDirPath(), iHostName, path)) || FAILED(OpenList(path, "rb", stream)))
    return S_OK;
  oFileExisted = true;
  for (;;) {
    std::int32_t pid = 0;
    KOSUuid lsid = KOSUuid::Null();
    stream.ReadInt(pid);
    if (FAILED(stream.ReadUuid(lsid))) break;
    // Skipped in both arrays, which keeps the pairs aligned.
    if (lsid.IsNull()) continue;
    ioProcessIds.Append(pid);
    ioLsIds.Append(lsid);
  }
  return S_OK;
}

HRESULT KOSQvxCcDirPathsVariable::WriteProcessLsIds(const KOSUnicodeString& iHostName,
                                                    const KOSPlxArray<int>& iProcessIds,
                                                    const KOSPlxArray<KOSUuid>& iLsIds, bool iFileExisted) const
{
  if (iProcessIds.Size() != iLsIds.Size()) return E_FAIL;
  KOSUnicodeString path;
  HRESULT hr = _ListFile(GetProcessLsIdsDirPath(), iHostName, path);
  if (FAILED(hr)) return hr;
  if (iProcessIds.IsEmpty()) {
    hr = KOSQvxCcMoveToDatedName(path, _fixed->GetFilesToRemoveDirpath(), iHostName, true);
    // The move fails when there is no file, which matters only if the caller had seen one.
    return iFileExisted ? hr : S_OK;
  }
  KOSWPlxBinaryStream stream;
  hr = OpenList(path, "wb", stream);
  if (FAILED(hr)) return hr;
  for (int i = 1; i <= iProcessIds.Size() && SUCCEEDED(stream.GetState()); ++i) {
    if (iLsIds[i].IsNull()) continue;
    stream.WriteInt(iProcessIds[i]);
    stream.WriteUuid(iLsIds[i]);
  }
  return Finish(stream);
}
