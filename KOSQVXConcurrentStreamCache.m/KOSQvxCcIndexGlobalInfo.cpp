/*
 * Reads, writes and dumps the small binary record that describes the current state of the cache.
 * Reading and dumping share ReadFields, whose field order and widths must match
 * WriteGlobalInformation. A record is accepted only with the current version number, so a change
 * of layout calls for a new version.
 */
#include "KOSQvxCcIndexGlobalInfo.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "KOSPlxLogError.h"
#include "KOSPlxTextStream.h"
#include "KOSQvxCcDirPathsFixed.h"
#include "KOSVVSCacheTrace.h"
#include "KOSWPlxBinaryStream.h"

namespace {

HRESULT OpenRead(const KOSUnicodeString& iPath, KOSWPlxBinaryStream& oStream)
{
  KOSIPlxBinaryStream* raw = nullptr;
  const HRESULT hr = KOSWPlxBinaryStream::CreateFileStream(iPath, "rb", raw);
  if (SUCCEEDED(hr)) {
    oStream.Reset(raw);
    oStream.SetEndianness(KOSPlxEndiannessExplicit);
  }
  return hr;
}

// Only the last read's result is returned; the earlier ones are not looked at one by one.
HRESULT ReadFields(KOSWPlxBinaryStream& ioStream, KOSQvxCcIndexGlobalInfo& ioInfo)
{
  ioStream.ReadInt(ioInfo.VersionCache);
  ioStream.ReadSize64(ioInfo.CacheSize);
  ioStream.ReadInt(ioInfo.NumSwitch);
  ioStream.ReadInt(ioInfo.NumLog);
  return ioStream.ReadUInt64(ioInfo.DeltaCurrentLog);
}

}  // namespace

HRESULT KOSQvxCcIndexGlobalInfo::GetGlobalInformation(KOSQvxCcDirPathsFixed* iFixed, KOSQvxCcIndexGlobalInfo& ioInfo)
{
  if (!iFixed) return E_FAIL;
  const KOSUnicodeString path = iFixed->GetGlobalInformationPath();
  KOSWPlxBinaryStream stream;
  HRESULT hr = E_FAIL;
  // Up to 20 immediate attempts, with no pause, so a file that is briefly absent or can't be
  // opened doesn't fail the call.
  for (int attempt = 0; attempt < 20; ++attempt)
    if (SUCCEEDED(hr = OpenRead(path, stream))) break;
  if (FAILED(hr)) {
    NewCacheTraceInAbendFile("GetGlobalInformation in PV2", hr,
                             iFixed->GetConcurrentStreamCacheDirPath().ConvertToUTF8());
    return hr;
  }
  hr = ReadFields(stream, ioInfo);
  // The version is tested before the read result, so a mismatch returns E_FAIL without the log
  // entry below. ioInfo has been modified by then and must not be used after a failure.
  if (ioInfo.VersionCache != KOSQvxCcCurrentInfoVersion) return E_FAIL;
  if (FAILED(hr)) {
    // Saved first, since later calls may change errno.
    const int error = errno;
    KOSPlx::LogError(1, "KOSQvxCcDirPathsVariable", __LINE__, "QVS_PIO2_10", [error] {
      return std::string("GetGlobal_GetState (lasterrno:") + std::strerror(error) + ")";
    });
  }
  return hr;
}

HRESULT KOSQvxCcIndexGlobalInfo::WriteGlobalInformation(const KOSUnicodeString& iPath,
                                                         const KOSQvxCcIndexGlobalInfo& iInfo, bool iSync)
{
  KOSIPlxBinaryStream* raw = nullptr;
  HRESULT hr = KOSWPlxBinaryStream::CreateFileStream(iPath, "wb", raw);
  if (FAILED(hr)) return hr;
  KOSWPlxBinaryStream stream(raw);
  stream.SetEndianness(KOSPlxEndiannessExplicit);
  stream.WriteInt(iInfo.VersionCache);
  stream.WriteSize64(iInfo.CacheSize);
  stream.WriteInt(iInfo.NumSwitch);
  stream.WriteInt(iInfo.NumLog);
  hr = stream.WriteUInt64(iInfo.DeltaCurrentLog);
  // Sync must come before Close. Close runs whatever happened earlier, and its result counts only
  // if all went well until then.
  if (SUCCEEDED(hr) && iSync) hr = raw->Sync();
  const HRESULT closed = raw->Close();
  return FAILED(hr) ? hr : closed;
}

HRESULT KOSQvxCcIndexGlobalInfo::DumpGlobalInformation(const KOSUnicodeString& iPath, KOSPlxTextStream& ioText)
{
  KOSQvxCcIndexGlobalInfo info;
  // The fields are printed even when reading fails; -1 then marks those that were not filled.
  info.VersionCache = info.NumSwitch = info.NumLog = -1;
  KOSWPlxBinaryStream stream;
  HRESULT hr = OpenRead(iPath, stream);
  if (SUCCEEDED(hr)) hr = ReadFields(stream, info);
  ioText << "   Global information   \n"
         << " =======================\n"
         << "VersionCache    : " << static_cast<int>(info.VersionCache) << "\n"
         << "CacheSize       : " << static_cast<long long>(info.CacheSize) << "\n"
         << "NumSwitch       : " << static_cast<int>(info.NumSwitch) << "\n"
         << "NumLog          : " << static_cast<int>(info.NumLog) << "\n"
         << "DeltaCurrentLog : " << std::to_string(info.DeltaCurrentLog).c_str() << "\n"
         << "hr              : " << static_cast<int>(hr) << "\n";
  ioText.flush();
  return hr;
}
