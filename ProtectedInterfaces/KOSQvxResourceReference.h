#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "KOSHResult.h"
#include "KOSPlxCollectionManager.h"
#include "KOSQvxExport.h"
#include "KOSQvxStreamId.h"
#include "KOSUnicodeString.h"
#include "KOSVVSUrl.h"

// The value that names one stream resource: its vault URL, a 32-bit stamp and
// its late type, with the stream identifier derived from them computed once
// and kept. A const reference may be read from several threads at once: the
// first GetStreamId computes the identifier and publishes it, the others wait
// for it. Assignment is not thread-safe against readers of the target.
class KOSQVX_EXPORT KOSQvxResourceReference {
 public:
  KOSQvxResourceReference() = default;
  KOSQvxResourceReference(const KOSVVSUrl& iUrl, int iWMStamp, const KOSUnicodeString& iLateType)
      : _url(iUrl), _wmStamp(iWMStamp), _lateType(iLateType)
  {
  }
  // Copies carry a computed identifier (and whether it failed) with them.
  KOSQvxResourceReference(const KOSQvxResourceReference& iOther);
  KOSQvxResourceReference& operator=(const KOSQvxResourceReference& iOther);
  virtual ~KOSQvxResourceReference() = default;

  const KOSVVSUrl& GetVVSUrl() const { return _url; }
  int GetWMStamp() const { return _wmStamp; }
  const KOSUnicodeString& GetLateType() const { return _lateType; }
  bool IsSet() const { return _url.IsSet(); }

  // The identifier, computed on first use. When it could not be computed it
  // is all zero and GetStreamIdStatus says so: such a reference names no
  // stream, and the cache refuses it.
  const KOSQvxStreamId& GetStreamId() const;
  // S_OK when the identifier was computed (or given); E_FAIL when it could
  // not be (a "broda" path without a canonical form). Computes it if needed.
  HRESULT GetStreamIdStatus() const;

  // Same URL, stamp and late type; the identifier is not compared.
  friend bool operator==(const KOSQvxResourceReference& a, const KOSQvxResourceReference& b)
  {
    return a._url == b._url && a._wmStamp == b._wmStamp && a._lateType == b._lateType;
  }
  friend bool operator!=(const KOSQvxResourceReference& a, const KOSQvxResourceReference& b) { return !(a == b); }

  // URL text + " WS=" + stamp + " LT=" + late type; with iWithStreamId 1 also
  // " Sha=" + the identifier's Base64 text (computed when needed).
  KOSUnicodeString Dump(unsigned char iWithStreamId) const;

 private:
  friend struct KOSQvxResourceReferenceAccess;  // the cache engines and tests

  enum : std::uint8_t { kNotComputed = 0, kComputing = 1, kComputed = 2, kFailed = 3 };

  // Stores a known identifier and marks it computed (before the reference is shared).
  void _SetStreamId(const KOSQvxStreamId& iId);
  std::uint8_t _Compute() const;
  void _CopyFrom(const KOSQvxResourceReference& iOther);

  KOSVVSUrl _url;
  int _wmStamp = 0;
  KOSUnicodeString _lateType;
  mutable KOSQvxStreamId _streamId;
  // Published with release once _streamId is written; kComputing while one
  // thread computes it (others wait on the atomic).
  mutable std::atomic<std::uint8_t> _idState{kNotComputed};
};

// Hashes and equality by stream identifier, for hashed containers of
// references where one stream is one element whatever its search part.
struct KOSQvxResourceReferenceIdHash {
  std::size_t operator()(const KOSQvxResourceReference& iRef) const noexcept
  {
    return std::hash<KOSQvxStreamId>()(iRef.GetStreamId());
  }
};
struct KOSQvxResourceReferenceIdEqual {
  bool operator()(const KOSQvxResourceReference& a, const KOSQvxResourceReference& b) const
  {
    return a.GetStreamId() == b.GetStreamId();
  }
};

// The collections manager of references: value life cycle, ordered and hashed
// by stream identifier.
class KOSQVX_EXPORT KOSQvxResourceReferenceManager : public KOSPlxValueManager<KOSQvxResourceReference> {
 public:
  bool IsOrdered() const override { return true; }
  int Compare(const void* iA, const void* iB) const override;
  std::uint32_t Hash(const void* iElement) const override;
  static const KOSQvxResourceReferenceManager& Get();
};

// The plain 32-byte manager of identifiers: byte-wise order and hash.
class KOSQVX_EXPORT KOSQvxStreamIdManager : public KOSPlxValueManager<KOSQvxStreamId> {
 public:
  bool IsOrdered() const override { return true; }
  int Compare(const void* iA, const void* iB) const override;
  std::uint32_t Hash(const void* iElement) const override;
  static const KOSQvxStreamIdManager& Get();
};

extern "C" {
// The Base64 text (44 characters and a zero) of the stream identifier of the
// URL (iProtocol, iKeyPart, iPath) with the stamp iWMStamp (decimal, "%d")
// and the late type iLateType, in a new array that the caller frees with
// FreeStreamId (or delete[]). Null when an argument is null, when iWMStamp is
// not a whole decimal 32-bit number, or when the identifier cannot be computed.
KOSQVX_EXPORT char* GetStreamId(const char* iPath, const char* iProtocol, const char* iKeyPart, const char* iWMStamp,
                                const char* iLateType);
// Frees what GetStreamId returned; null is accepted.
KOSQVX_EXPORT void FreeStreamId(char* iText);
}
