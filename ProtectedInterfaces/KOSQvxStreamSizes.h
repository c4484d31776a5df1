#pragma once

#include <unordered_map>
#include <vector>

#include "KOSHResult.h"
#include "KOSPlxSR.h"
#include "KOSPlxSharable.h"
#include "KOSQvxExport.h"
#include "KOSQvxResourceReference.h"

// Where a stream's size or copy was found (bit values).
enum KOSQvxCioTypeOfCache {
  KOSQvxCioTypeOfCache_None = 0,
  KOSQvxCioTypeOfCache_SelectiveLoading = 1,
  KOSQvxCioTypeOfCache_ExtendedMemory = 2,
  KOSQvxCioTypeOfCache_UploadCache = 4,
  KOSQvxCioTypeOfCache_PersistentCache = 8,  // the stream cache
  KOSQvxCioTypeOfCache_VaultCache = 16,
  KOSQvxCioTypeOfCache_LocalVault = 32,
};

// The sizes of a set of streams, one entry per resource reference in the
// order added, each with where it was measured and the measurer's flag.
// A caller's value, used by one thread; copies share their (unchanging)
// entries.
class KOSQVX_EXPORT KOSQvxStreamSizes {
 public:
  KOSQvxStreamSizes() = default;
  KOSQvxStreamSizes(const KOSQvxStreamSizes& iOther) = default;
  KOSQvxStreamSizes& operator=(const KOSQvxStreamSizes& iOther) = default;
  virtual ~KOSQvxStreamSizes();

  // Adds an entry for iRef; nothing when iRef has one already (the first
  // size recorded wins).
  void AddStreamSizeInByte(const KOSQvxResourceReference& iRef, long long iSizeInBytes, KOSQvxCioTypeOfCache iKind,
                           bool iFlag);
  int Size() const { return static_cast<int>(_entries.size()); }
  // Empties it; S_OK.
  HRESULT Clear();

  // The entry of iRef: S_OK with its size (in KB, rounded up, or in bytes),
  // kind and flag; E_FAIL with every output untouched when iRef has none.
  HRESULT GetStreamSize(const KOSQvxResourceReference& iRef, long long& oSizeInKB, KOSQvxCioTypeOfCache* oKind,
                        bool* oFlag) const;
  HRESULT GetStreamSizeInByte(const KOSQvxResourceReference& iRef, long long& oSizeInBytes,
                              KOSQvxCioTypeOfCache* oKind, bool* oFlag) const;
  // The entry at iIndex (from 0, in insertion order), its reference into
  // *oRef when given. *oKind and *oFlag are set to 0 first; E_INVALIDARG for
  // an index outside [0, Size()).
  HRESULT GetStreamSize(int iIndex, long long& oSizeInKB, KOSQvxCioTypeOfCache* oKind, KOSQvxResourceReference* oRef,
                        bool* oFlag) const;
  HRESULT GetStreamSizeInByte(int iIndex, long long& oSizeInBytes, KOSQvxCioTypeOfCache* oKind,
                              KOSQvxResourceReference* oRef, bool* oFlag) const;

 private:
  struct Entry : KOSPlxSharable {
    Entry(const KOSQvxResourceReference& iRef, KOSQvxCioTypeOfCache iKind, long long iBytes, bool iFlag)
        : ref(iRef), kind(iKind), bytes(iBytes), flag(iFlag)
    {
    }
    const KOSQvxResourceReference ref;
    const KOSQvxCioTypeOfCache kind;
    const long long bytes;
    const bool flag;
  };
  const Entry* _Find(const KOSQvxResourceReference& iRef, KOSQvxCioTypeOfCache* oKind, bool* oFlag,
                     HRESULT& oResult) const;
  const Entry* _At(int iIndex, KOSQvxCioTypeOfCache* oKind, KOSQvxResourceReference* oRef, bool* oFlag,
                   HRESULT& oResult) const;

  // Reference -> position in _entries; one stream is one key (its identifier).
  std::unordered_map<KOSQvxResourceReference, int, KOSQvxResourceReferenceIdHash, KOSQvxResourceReferenceIdEqual>
      _index;
  std::vector<KOSPlxSR<Entry>> _entries;
};
