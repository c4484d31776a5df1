/*
 * Reads the process-wide HTTP switches from the environment once, when httpBehavior is first
 * called, and holds a custom header that one caller sets and a later one fetches under the same
 * mutex.
 */
#include "KOSHttpPlatformBehavior.h"

#include <cstdlib>

#include "KOSEnv.h"

KOSHttpPlatformBehavior& KOSHttpPlatformBehavior::httpBehavior()
{
  static KOSHttpPlatformBehavior behavior;
  return behavior;
}

KOSHttpPlatformBehavior::KOSHttpPlatformBehavior()
{
  // Text that is not a number gives 0; an unset variable keeps the member's initial value.
  if (const char* max = KOSGetEnv("QVX_HTTP_MAX")) _maxAsyncClients = std::atoi(max);
  _noHttpAsync = KOSGetEnv("QVX_NO_HTTP_ASYNC") != nullptr;
  _nonRfcEncoding = KOSGetEnv("QVX_NON_RFC_ENCODING") != nullptr;
  // Here the presence of the variable switches the behavior off.
  _deleteHttpClient = KOSGetEnv("QVX_DO_NOT_DELETE_HTTP_CLIENT") == nullptr;
  _doNotForceSocket = KOSGetEnv("QVX_DO_NOT_FORCE_WININET_SOCKET") != nullptr;
  _doNotCompressDownload = KOSGetEnv("QVX_DO_NOT_COMPRESS_HTTP_DOWNLOAD") != nullptr;
  _doNotCompressUpload = KOSGetEnv("QVX_DO_NOT_COMPRESS_HTTP_UPLOAD") != nullptr;
  _dumpChunkInNrc = KOSGetEnv("DUMP_CHUNK_IN_NRC") != nullptr;
}

void KOSHttpPlatformBehavior::SetCustomHeaderForNextCall(const KOSUnicodeString& iHeader, bool iKeep)
{
  std::lock_guard<std::mutex> guard(_lock);
  _customHeader = iHeader;
  _keepCustomHeader = iKeep;
}

HRESULT KOSHttpPlatformBehavior::GetCustomHeaderForNextCall(KOSUnicodeString& oHeader)
{
  std::lock_guard<std::mutex> guard(_lock);
  if (_customHeader.IsEmpty()) return E_FAIL;
  oHeader = _customHeader;
  // Without the keep flag the header serves one call, and the next fetch returns E_FAIL.
  if (!_keepCustomHeader) _customHeader = KOSUnicodeString();
  return S_OK;
}
