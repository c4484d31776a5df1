#pragma once

#include <cstdint>

#include "KOSHResult.h"
#include "KOSPlxSR.h"
#include "KOSPlxSharable.h"
#include "KOSQvxCcStreamEntry.h"
#include "KOSQvxStreamId.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"
#include "KOSVVSUrl.h"

class KOSWPlxBinaryStream;
class KOSQvxCcLockIndexOrder;
class KOSQvxCcUnlockIndexOrder;
class KOSQvxCcLockUnlockLsidOrder;
class KOSQvxCcDlidIndexOrder;
class KOSQvxCcNullIndexOrder;
class KOSQvxCcInvalidIndexOrder;
class KOSQvxCcRemoveIndexOrder;

// Journal tags: each order is its 16-bit tag followed by its fields.
enum KOSQvxCcOrderTag : std::uint16_t {
  KOSQvxCcTagLock = 0xF2CA,
  KOSQvxCcTagUnlock = 0xDE4F,
  KOSQvxCcTagLsid = 0xC2CA,
  KOSQvxCcTagDlid = 0xC2CB,
  KOSQvxCcTagInvalid = 0x3401,
  KOSQvxCcTagRemove = 0xFECE,
  KOSQvxCcTagBlockStart = 0xBEBE,
  KOSQvxCcTagBlockEnd = 0xDEAD,
  KOSQvxCcTagAny = 0xABCD,  // expected by a reader that accepts every tag
};

// Bytes of a start marker (tag, length) and of an end marker (tag).
inline constexpr std::int64_t KOSQvxCcBlockStartSize = 2 + 8;
inline constexpr std::int64_t KOSQvxCcBlockEndSize = 2;
inline constexpr std::int64_t KOSQvxCcMinBlockSize = KOSQvxCcBlockStartSize + KOSQvxCcBlockEndSize;

// Root of the index orders and of the in-memory index objects: each As*
// gives the object when it is of that kind, else null. Shared objects, used
// by one thread at a time.
class KOSQvxCcIndexOrderBase : public KOSPlxSharable {
 public:
  ~KOSQvxCcIndexOrderBase() override = default;
  virtual KOSQvxCcLockIndexOrder* AsLock() { return nullptr; }
  virtual KOSQvxCcUnlockIndexOrder* AsUnlock() { return nullptr; }
  virtual KOSQvxCcLockUnlockLsidOrder* AsLsid() { return nullptr; }
  virtual KOSQvxCcDlidIndexOrder* AsDlid() { return nullptr; }
  // A marker whose start flag equals iStart.
  virtual KOSQvxCcNullIndexOrder* AsNull(bool) { return nullptr; }
  virtual KOSQvxCcInvalidIndexOrder* AsInvalid() { return nullptr; }
  virtual KOSQvxCcRemoveIndexOrder* AsRemove() { return nullptr; }
};

// An order with a journal form and a text.
class KOSQvxCcIndexOrder : public KOSQvxCcIndexOrderBase {
 public:
  // Writes the fields after the tag: the stream's state.
  virtual HRESULT Write(KOSWPlxBinaryStream& ioStream) const = 0;
  // "\n" + iLevel blanks, the Dump with that separator, "\n".
  void DumpIndented(KOSUnicodeString& oText, int iLevel) const;
  virtual void Dump(KOSUnicodeString& oText, const KOSUnicodeString& iSeparator) const = 0;
};

// A block's start marker (with the block's length in bytes, -1 until known)
// or its end marker.
class KOSQvxCcNullIndexOrder final : public KOSQvxCcIndexOrder {
 public:
  explicit KOSQvxCcNullIndexOrder(bool iStart, std::int64_t iBlockLength = -1)
      : _start(iStart), _blockLength(iBlockLength)
  {
  }
  KOSQvxCcNullIndexOrder* AsNull(bool iStart) override { return iStart == _start ? this : nullptr; }
  bool IsStart() const { return _start; }
  std::int64_t GetBlockLength() const { return _blockLength; }
  HRESULT Write(KOSWPlxBinaryStream& ioStream) const override;
  void Dump(KOSUnicodeString& oText, const KOSUnicodeString& iSeparator) const override;

 private:
  bool _start;
  std::int64_t _blockLength;
};

// An order on one stream.
class KOSQvxCcLockUnlockUrlCtxOrder : public KOSQvxCcIndexOrder {
 public:
  const KOSQvxStreamId& GetStreamId() const { return _streamId; }

 protected:
  explicit KOSQvxCcLockUnlockUrlCtxOrder(const KOSQvxStreamId& iStreamId) : _streamId(iStreamId) {}
  KOSQvxStreamId _streamId;
};

// LOCK: a cache URL of the stream is held by lock ids; the stream's size in
// bytes (KOSQvxCcUnknownSize when not known).
class KOSQvxCcLockIndexOrder final : public KOSQvxCcLockUnlockUrlCtxOrder {
 public:
  KOSQvxCcLockIndexOrder(const KOSQvxStreamId& iStreamId, const KOSQvxCcUrlInfo& iUrlInfo, std::uint64_t iSize)
      : KOSQvxCcLockUnlockUrlCtxOrder(iStreamId), _urlInfo(iUrlInfo), _size(iSize)
  {
  }
  KOSQvxCcLockIndexOrder* AsLock() override { return this; }
  const KOSQvxCcUrlInfo& GetUrlInfo() const { return _urlInfo; }
  const KOSVVSUrl& GetUrl() const { return _urlInfo.GetUrl(); }
  const KOSPlxArray<KOSUuid>& GetLockIds() const { return _urlInfo.GetLockIds(); }
  KOSPlxArray<KOSUuid>& GetLockIds() { return _urlInfo.GetLockIds(); }
  std::uint64_t GetSize() const { return _size; }
  void SetSize(std::uint64_t iSize) { _size = iSize; }
  HRESULT Write(KOSWPlxBinaryStream& ioStream) const override;
  void Dump(KOSUnicodeString& oText, const KOSUnicodeString& iSeparator) const override;

 private:
  KOSQvxCcUrlInfo _urlInfo;
  std::uint64_t _size;
};

// UNLOCK: one lock id stops holding the stream.
class KOSQvxCcUnlockIndexOrder final : public KOSQvxCcLockUnlockUrlCtxOrder {
 public:
  KOSQvxCcUnlockIndexOrder(const KOSQvxStreamId& iStreamId, const KOSUuid& iLockId)
      : KOSQvxCcLockUnlockUrlCtxOrder(iStreamId), _lockId(iLockId)
  {
  }
  KOSQvxCcUnlockIndexOrder* AsUnlock() override { return this; }
  const KOSUuid& GetLockId() const { return _lockId; }
  HRESULT Write(KOSWPlxBinaryStream& ioStream) const override;
  void Dump(KOSUnicodeString& oText, const KOSUnicodeString& iSeparator) const override;

 private:
  KOSUuid _lockId;
};

// LSID: a local-save id reserved (lock) or released, with the host and
// process that hold it when known (process id 0: none).
class KOSQvxCcLockUnlockLsidOrder final : public KOSQvxCcIndexOrder {
 public:
  KOSQvxCcLockUnlockLsidOrder(const KOSUuid& iLsid, bool iLock) : _lsid(iLsid), _lock(iLock) {}
  KOSQvxCcLockUnlockLsidOrder* AsLsid() override { return this; }
  const KOSUuid& GetLsid() const { return _lsid; }
  bool IsLock() const { return _lock; }
  // 0x80004005 when iPid < 1 or iHost is empty; else both kept, 0.
  HRESULT SetHostAndPid(const KOSUnicodeString& iHost, int iPid);
  // False with oPid 0 when the order has none.
  bool GetHostAndPid(KOSUnicodeString& oHost, int& oPid) const;
  HRESULT Write(KOSWPlxBinaryStream& ioStream) const override;
  void Dump(KOSUnicodeString& oText, const KOSUnicodeString& iSeparator) const override;

 private:
  KOSUuid _lsid;
  bool _lock;
  KOSUnicodeString _host;  // empty when none
  int _pid = 0;            // 0 when none
};

// DLID: a download id reserved (lock) or released.
class KOSQvxCcDlidIndexOrder final : public KOSQvxCcIndexOrder {
 public:
  KOSQvxCcDlidIndexOrder(const KOSUuid& iDlid, bool iLock) : _dlid(iDlid), _lock(iLock) {}
  KOSQvxCcDlidIndexOrder* AsDlid() override { return this; }
  const KOSUuid& GetDlid() const { return _dlid; }
  bool IsLock() const { return _lock; }
  HRESULT Write(KOSWPlxBinaryStream& ioStream) const override;
  void Dump(KOSUnicodeString& oText, const KOSUnicodeString& iSeparator) const override;

 private:
  KOSUuid _dlid;
  bool _lock;
};

// INVALID: the cache URL whose archive key this is has lost its file.
class KOSQvxCcInvalidIndexOrder final : public KOSQvxCcIndexOrder {
 public:
  explicit KOSQvxCcInvalidIndexOrder(const KOSQvxStreamId& iArchiveKey) : _archiveKey(iArchiveKey) {}
  KOSQvxCcInvalidIndexOrder* AsInvalid() override { return this; }
  const KOSQvxStreamId& GetStreamId() const { return _archiveKey; }
  HRESULT Write(KOSWPlxBinaryStream& ioStream) const override;
  void Dump(KOSUnicodeString& oText, const KOSUnicodeString& iSeparator) const override;

 private:
  KOSQvxStreamId _archiveKey;
};

// REMOVE: a cache URL to remove.
class KOSQvxCcRemoveIndexOrder final : public KOSQvxCcIndexOrder {
 public:
  explicit KOSQvxCcRemoveIndexOrder(const KOSVVSUrl& iUrl) : _url(iUrl) {}
  KOSQvxCcRemoveIndexOrder* AsRemove() override { return this; }
  const KOSVVSUrl& GetUrl() const { return _url; }
  HRESULT Write(KOSWPlxBinaryStream& ioStream) const override;
  void Dump(KOSUnicodeString& oText, const KOSUnicodeString& iSeparator) const override;

 private:
  KOSVVSUrl _url;
};

// Reads one order (its tag and fields) at the stream's position into oOrder
// (null first). iExpectedTag other than KOSQvxCcTagAny refuses any other tag
// without reading further. 0x80004005 for a failed tag read, an unexpected
// or unknown tag; otherwise the stream's state after the fields (an order is
// made only when it is a success).
HRESULT KOSQvxCcReadOrder(KOSWPlxBinaryStream& ioStream, KOSPlxSR<KOSQvxCcIndexOrder>& oOrder,
                          std::uint16_t iExpectedTag);
