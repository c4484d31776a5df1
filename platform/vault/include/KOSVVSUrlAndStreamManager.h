#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "KOSHResult.h"
#include "KOSILockBytes2.h"
#include "KOSListVal.h"
#include "KOSPlxArray.h"
#include "KOSPlxSharable.h"
#include "KOSUnicodeString.h"
#include "KOSVVSUrl.h"

namespace VVS {
// Kilobytes to bytes (x 1024) and bytes to kilobytes, rounded up, so a
// non-empty stream never counts as 0 KB.
inline std::uint64_t Kbyte2Byte(std::uint64_t iKB) { return iKB * 1024u; }
inline std::uint64_t Byte2Kbyte(std::uint64_t iBytes) { return (iBytes + 1023u) / 1024u; }
}  // namespace VVS

// The MD5 digest of a stream (16 bytes); DEFAULT_KOSMD5 is all zero, "none".
struct KOSMD5 {
  std::uint8_t bytes[16] = {};
  static const KOSMD5 DEFAULT_KOSMD5;
  // 32 lower-case hex digits.
  std::string ToHex() const;
  friend bool operator==(const KOSMD5& a, const KOSMD5& b);
};

// The size of one stream and the result of asking it; also, filled by the
// array form of GetSizeOfStreams, a table of the sizes of several streams
// by URL. Plain value, one thread at a time.
class KOSVVSStreamSizes {
 public:
  KOSVVSStreamSizes() = default;
  KOSVVSStreamSizes(std::uint64_t iBytes, HRESULT iResult) : _bytes(iBytes), _result(iResult) {}
  std::uint64_t GetStreamSizeByte() const { return _bytes; }
  // In KB, rounded up.
  std::uint64_t GetStreamSize() const { return VVS::Byte2Kbyte(_bytes); }
  HRESULT GetResult() const { return _result; }

  // The table: S_OK with the size of iUrl's stream in bytes and whether that
  // size is exact to the byte; E_FAIL, outputs untouched, when the table has
  // no size for it.
  HRESULT GetStreamSizeByte(const KOSVVSUrl& iUrl, long long& oSizeInBytes, bool& oByteExact) const;
  // Records (or replaces) the size of iUrl's stream.
  void SetStreamSizeByte(const KOSVVSUrl& iUrl, long long iSizeInBytes, bool iByteExact);
  int GetTableSize() const { return static_cast<int>(_table.size()); }

 private:
  std::uint64_t _bytes = 0;
  HRESULT _result = E_FAIL;
  std::unordered_map<KOSVVSUrl, std::pair<long long, bool>> _table;
};

// What a description stream points to: a file of this machine. Shared
// object, plain value once made.
class FileDescriptionData : public KOSPlxSharable {
 public:
  FileDescriptionData(const KOSUnicodeString& iPath, long long iSize) : _path(iPath), _size(iSize) {}
  // The file's absolute path.
  const KOSUnicodeString& GetPath() const { return _path; }
  // Its size in bytes as the description gives it; -1 when it gives none.
  long long GetSize() const { return _size; }

 private:
  KOSUnicodeString _path;
  long long _size;
};

// An open connection on a stream: its URL and the lock-bytes that read it.
// While the lock-bytes is open the file counts as in use for every process
// (deleters keep it). Copies share the lock-bytes; one thread at a time.
// Derived connections add what they know of the stream and their own Clone.
class KOSVVSURLConnection {
 public:
  KOSVVSURLConnection() = default;
  KOSVVSURLConnection(const KOSVVSURLConnection& iOther);
  KOSVVSURLConnection& operator=(const KOSVVSURLConnection& iOther);
  virtual ~KOSVVSURLConnection();
  // A new copy (sharing the lock-bytes) that the caller deletes; null when
  // it cannot be allocated.
  virtual KOSVVSURLConnection* Clone() const;

  // Makes this a connection on iUrl over iBytes (a reference is taken).
  void InitWith(const KOSVVSUrl& iUrl, KOSILockBytes2* iBytes);
  const KOSVVSUrl& GetUrl() const { return _url; }
  // The lock-bytes with one reference for the caller, or null.
  KOSILockBytes2* GetILockBytes2() const;
  // A new connection on the same URL with a lock-bytes of its own, open.
  HRESULT Clone(KOSVVSURLConnection& oClone) const;
  bool IsSet() const { return _pBytes != nullptr; }

 private:
  KOSVVSUrl _url;
  KOSILockBytes2* _pBytes = nullptr;  // one reference owned, or null
};

// A connection shared between its users (counted). Owns its connection.
class KOSVVSURLConnectionSharable : public KOSPlxSharable {
 public:
  // Takes over iConnection (may be null).
  explicit KOSVVSURLConnectionSharable(KOSVVSURLConnection* iConnection) : _pConnection(iConnection) {}
  ~KOSVVSURLConnectionSharable() override { delete _pConnection; }
  KOSVVSURLConnectionSharable(const KOSVVSURLConnectionSharable&) = delete;
  KOSVVSURLConnectionSharable& operator=(const KOSVVSURLConnectionSharable&) = delete;

  KOSVVSURLConnection* GetConnection() const { return _pConnection; }
  // The connection when it is open on a URL of the cache site, else null;
  // it stays this object's.
  KOSVVSURLConnection* asCacheConnection() const;

 private:
  KOSVVSURLConnection* _pConnection;
};

// One stream to move: from iSource to iTarget, with what came of it.
struct KOSVVSTransfer {
  KOSVVSUrl source;
  KOSVVSUrl target;
  HRESULT result = E_FAIL;
  // 0 not done, 1 transferred, 2 cancelled with fallback, 3 cancelled.
  int status = 0;
  // Not the default: the copy must have this digest before it replaces the
  // target, else the transfer fails (E_FAIL) and the target is untouched.
  KOSMD5 expected;
  // Why a failed transfer failed, for the user (empty when it went through).
  std::string error;
};

class KOSVVSAsyncObject;
class KOSVVSTransaction;

// A list of URLs the caller owns.
using KOSListPtrKOSVVSUrl = KOSListPtr<KOSVVSUrl>;

// The URL and stream manager over the stand-in vaults: a vault site's
// "FVS.VaultRoot" directory holds its streams under "@" + key + path, and a
// cache site (one with "FVS.Schema" "AW" or "PW") keeps its cache files under
// its "FVS.SessionCacheHead". A vault site whose "FVS.VaultURL" names an
// http or https base is read from that server instead (GET, sizes by HEAD,
// the same path with each component percent-encoded; no uploads, no
// connections on its streams: E_NOTIMPL). Every path stays beneath its root:
// a "." or ".." component, an empty one, a separator in a name or a symbolic
// link on the way gives E_ACCESSDENIED (E_INVALIDARG for a malformed URL).
// Any thread.
class KOSVVSUrlAndStreamManager {
 public:
  KOSVVSUrlAndStreamManager() = delete;

  // A new cache URL of site iSiteIndex for iPattern (its path is the file's
  // name: one component), unique at every call and across processes. "AW"
  // gives "AW:///D1/D2/name", "PW" "PW:///D1/D2/name.D1". S_OK; E_FAIL for a
  // site that is no cache; E_ACCESSDENIED for a bad name.
  static HRESULT CreateUrlFromUrlPattern(int iSiteIndex, const KOSVVSUrl& iPattern, KOSVVSUrl& oUrl,
                                         void* iTransaction = nullptr);
  // A new cache URL of site iSiteIndex named after iUrl's last path component.
  static HRESULT CreateUrlForUrlInCache(int iSiteIndex, const KOSVVSUrl& iUrl, KOSVVSUrl& oUrl);
  // A new cache URL beside the cache file iUrl, with a copy of its bytes.
  static HRESULT CloneURL(const KOSVVSUrl& iUrl, KOSVVSUrl& oClone);

  // S_OK when the stream exists; S_FALSE when not; a code for a bad URL.
  static HRESULT QueryUrl(const KOSVVSUrl& iUrl, void* iTransaction = nullptr);
  // Deletes the cache file iUrl: S_OK (also when it is gone); S_FALSE when a
  // connection of any process has it open (kept); E_INVALIDARG for a URL that
  // is no cache URL.
  static HRESULT ReleaseURL(const KOSVVSUrl& iUrl);

  // Opens a connection on iUrl for reading (iMode 0) or reading and writing
  // (1, the file created when missing). The code for ENOENT when it is missing.
  static HRESULT OpenConnection(const KOSVVSUrl& iUrl, KOSVVSURLConnection& oConnection, int iMode = 0);

  // Copies each transfer's source to its target (a temporary name beside the
  // target, then a rename), filling its result, status and error text; S_OK
  // when all went through, else the first failure. Faults planted with
  // KOSVVSFaultInjection apply to the sources. Server sources are fetched
  // several at once; a 404 gives the code for ENOENT, another status
  // 0x80190000 | status, a transport failure the platform HTTP client's code.
  static HRESULT DownloadUrls(std::vector<KOSVVSTransfer>& ioTransfers);
  // The same on a worker thread; iDone is called once, through the poster,
  // with the transfers and the overall result. S_OK when started.
  using TransfersDone = std::function<void(std::vector<KOSVVSTransfer>& ioTransfers, HRESULT iResult)>;
  static HRESULT DownloadUrlsAsync(std::vector<KOSVVSTransfer> iTransfers, TransfersDone iDone);
  // Where asynchronous completions run: the poster gets a function to run
  // (on the thread of its choice). Without one they run on the worker thread.
  using Poster = std::function<void(std::function<void()> iWork)>;
  static void SetPoster(Poster iPoster);
  // The same as DownloadUrls, from cache files to the vault.
  static HRESULT UploadUrls(std::vector<KOSVVSTransfer>& ioTransfers);

  // Transaction forms: each source goes to the destination of the same rank
  // (arrays of different lengths: E_INVALIDARG, nothing moves).
  // The download runs on a worker thread; its end reaches iObject's callback
  // through the poster and the delivery of KOSVVSAsyncObject. S_OK when
  // started.
  static HRESULT DownloadUrlsAsync(const KOSPlxArray<KOSVVSUrl>& iSources, const KOSPlxArray<KOSVVSUrl>& iDestinations,
                                   const KOSVVSAsyncObject& iObject);
  // Blocks the caller. iDigests empty: no check; otherwise one per source
  // (E_INVALIDARG), each the digest its upload must arrive with. These
  // vaults keep nothing of the vault transaction. S_OK when all went
  // through, else the first failure.
  static HRESULT UploadUrls(const KOSPlxArray<KOSVVSUrl>& iSources, const KOSPlxArray<KOSVVSUrl>& iDestinations,
                            KOSVVSTransaction* iTransaction, const KOSPlxArray<KOSMD5>& iDigests);
  static HRESULT CopyUrlToUrl(const KOSVVSUrl& iSource, const KOSVVSUrl& iTarget);
  // Copies each source's stream onto the target of the same rank (lists of
  // different lengths or a null URL: E_INVALIDARG, nothing copied). These
  // vaults keep nothing of the vault transaction. S_OK when all went through
  // (two empty lists too), else the first failure.
  static HRESULT CopyUrlToUrl(const KOSListPtrKOSVVSUrl& iSources, const KOSListPtrKOSVVSUrl& iTargets,
                              KOSVVSTransaction* iTransaction);

  // The MD5 of the stream's bytes.
  static HRESULT GetStreamMD5(const KOSVVSUrl& iUrl, KOSMD5& oMD5);
  // The sizes of the streams in order; S_OK when all were read, else the
  // first failure (each entry keeps its own result).
  static HRESULT GetSizeOfStreams(const std::vector<KOSVVSUrl>& iUrls, std::vector<KOSVVSStreamSizes>& oSizes);
  // One call for several streams: each stream that exists gets its size in
  // oSizes' table (exact to the byte); a missing one is simply absent.
  // S_OK; otherwise the first other failure (a URL no site is in charge of,
  // a bad one), the sizes read before and after it kept. These vaults keep
  // nothing of the vault transaction.
  static HRESULT GetSizeOfStreams(const KOSPlxArray<KOSVVSUrl>& iUrls, KOSVVSStreamSizes& oSizes,
                                  KOSVVSTransaction* iTransaction);
  // Test seam: how many times this process called the form above.
  static int GetSizeOfStreamsCallsForTest();
  static HRESULT GetSizeOfAWStream(const KOSVVSUrl& iUrl, std::uint64_t& oBytes);
  // S_OK when the vault keeps iUrl's stream as a large file (a hard link to
  // it then costs no copy); a failure when not. Callers differ: some take
  // any non-negative answer for yes, others only S_OK, so "no" is always a
  // failure. These vaults keep none: E_NOTIMPL, unless a test installed its
  // own answer.
  static HRESULT SupportLargeFile(const KOSVVSUrl& iUrl);
  // Test seam: iAnswer answers SupportLargeFile (null restores E_NOTIMPL).
  // Install it before other threads ask.
  using LargeFileAnswer = HRESULT (*)(const KOSVVSUrl& iUrl);
  static void SetLargeFileAnswerForTest(LargeFileAnswer iAnswer);
};

// File descriptions of the cache: deletion of a cache file, the default
// directory of application data.
class KOSVVSFileDescriptionServices {
 public:
  KOSVVSFileDescriptionServices() = delete;
  // "$XDG_CACHE_HOME" (an absolute path), else "$HOME/.cache": S_OK; E_FAIL
  // (empty) when neither is set.
  static HRESULT GetHMAppdataDefaultPath(KOSUnicodeString& oPath);
  // As ReleaseURL: S_OK deleted or gone, S_FALSE in use (kept),
  // E_INVALIDARG for a URL that is no cache URL.
  static HRESULT DeleteFileDescription(const KOSVVSUrl& iUrl);
  // The directory of the vault's local files: the one set with
  // SetManagedDirectory, else "KOS_VVS_MANAGED_DIRECTORY" (read once, an
  // absolute path). S_OK with its path; otherwise oPath is empty and the
  // answer is 0x80040A46 when none is configured, 0x80040A47 when it does not
  // exist, 0x80040A48 when it is no directory, E_ACCESSDENIED when it is a
  // link.
  static HRESULT RetrieveManagedDirectory(KOSUnicodeString& oPath);
  // Replaces the configured directory (empty: none). E_INVALIDARG for a
  // path that is not absolute.
  static HRESULT SetManagedDirectory(const KOSUnicodeString& iPath);

  // What an opened stream points to, when its bytes are a description (see
  // docs: a first line "KOSVVS-DESCRIPTION 1", then "url=", "path=" and
  // "size=" lines). Both read the stream through iBytes (opened and closed
  // again around the read).
  //   S_OK: the description names a URL (a file), given in oUrl (oData, one
  //   reference for the caller);
  //   S_FALSE: nothing is pointed to (another stream, or a description
  //   without that line), oUrl unset (oData null);
  //   KOSVVS_E_BAD_DESCRIPTION: a damaged description (unknown or repeated
  //   line, a bad URL, path or size, no final line feed, over 64 KiB);
  //   E_INVALIDARG for a null iBytes; the stream's own read failure.
  static HRESULT GetPointedUrl(KOSILockBytes2* iBytes, KOSVVSUrl& oUrl, void* iReserved);
  static HRESULT GetPointedData(KOSILockBytes2* iBytes, FileDescriptionData*& oData);
};

// A description stream that cannot be read (ERROR_INVALID_DATA).
constexpr HRESULT KOSVVS_E_BAD_DESCRIPTION = static_cast<HRESULT>(0x8007000D);
