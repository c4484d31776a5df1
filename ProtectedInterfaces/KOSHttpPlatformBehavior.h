#pragma once

#include <cstdint>
#include <mutex>

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

// The process-wide HTTP settings, read once from the environment, and the
// custom header line of the next request. Any thread: the settings never
// change after construction; the custom header has a lock of its own.
class KOSQVX_EXPORT KOSHttpPlatformBehavior {
 public:
  // The one object of the process, made on the first call.
  static KOSHttpPlatformBehavior& httpBehavior();

  // Stores one header line (the caller gives its line end) for the next
  // request, or for every request while iKeep is set, until replaced.
  void SetCustomHeaderForNextCall(const KOSUnicodeString& iHeader, bool iKeep);
  // E_FAIL when no header is stored; else S_OK with the header, which is
  // cleared unless it is kept.
  HRESULT GetCustomHeaderForNextCall(KOSUnicodeString& oHeader);

  // "QVX_HTTP_MAX" as the C library's atoi reads it, 4 when unset.
  std::int32_t GetMaxAsyncClients() const { return _maxAsyncClients; }
  std::int32_t GetSyncClients() const { return _syncClients; }
  bool IsNoHttpAsync() const { return _noHttpAsync; }                      // "QVX_NO_HTTP_ASYNC"
  bool IsNonRfcEncoding() const { return _nonRfcEncoding; }                // "QVX_NON_RFC_ENCODING"
  bool IsDeleteHttpClient() const { return _deleteHttpClient; }            // "QVX_DO_NOT_DELETE_HTTP_CLIENT" absent
  bool IsDoNotForceSocket() const { return _doNotForceSocket; }            // "QVX_DO_NOT_FORCE_WININET_SOCKET"
  bool IsDoNotCompressDownload() const { return _doNotCompressDownload; }  // "QVX_DO_NOT_COMPRESS_HTTP_DOWNLOAD"
  bool IsDoNotCompressUpload() const { return _doNotCompressUpload; }      // "QVX_DO_NOT_COMPRESS_HTTP_UPLOAD"
  bool IsAlwaysSet() const { return _alwaysSet; }
  bool IsDumpChunkInNrc() const { return _dumpChunkInNrc; }                // "DUMP_CHUNK_IN_NRC"

  KOSHttpPlatformBehavior(const KOSHttpPlatformBehavior&) = delete;
  KOSHttpPlatformBehavior& operator=(const KOSHttpPlatformBehavior&) = delete;

 private:
  KOSHttpPlatformBehavior();

  std::mutex _lock;
  KOSUnicodeString _customHeader;  // guarded by _lock
  bool _keepCustomHeader = false;  // guarded by _lock
  std::int32_t _maxAsyncClients = 4;
  std::int32_t _syncClients = 1;
  bool _noHttpAsync = false;
  bool _nonRfcEncoding = false;
  bool _deleteHttpClient = true;
  bool _doNotForceSocket = false;
  bool _doNotCompressDownload = false;
  bool _doNotCompressUpload = false;
  bool _alwaysSet = true;
  bool _dumpChunkInNrc = false;
};
