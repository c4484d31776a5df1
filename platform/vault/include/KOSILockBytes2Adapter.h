#pragma once

#include "KOSILockBytes2.h"

// A lock-bytes that forwards its operations to an inner one (holding one
// reference on it), so that a wrapper can be put in or taken out under its
// users. Used by one thread at a time, like any lock-bytes.
class KOSILockBytes2Adapter : public KOSILockBytes2 {
 public:
  // iInner may be null (every operation then answers E_UNEXPECTED).
  explicit KOSILockBytes2Adapter(KOSILockBytes2* iInner = nullptr);

  // The inner object (no reference added) and its replacement (a reference is
  // taken on iInner, the old one released).
  KOSILockBytes2* GetInner() const { return _pInner; }
  void SetInner(KOSILockBytes2* iInner);

  HRESULT QueryInterface(const KOSIID& iIID, void** oInterface) override;
  HRESULT ReadAt(std::uint64_t iOffset, void* oBuffer, std::uint32_t iSize, std::uint32_t* oRead) override;
  HRESULT WriteAt(std::uint64_t iOffset, const void* iBuffer, std::uint32_t iSize, std::uint32_t* oWritten) override;
  HRESULT Flush() override;
  HRESULT SetSize(std::uint64_t iSize) override;
  HRESULT LockRegion(std::uint64_t iOffset, std::uint64_t iLength, int iType) override;
  HRESULT UnlockRegion(std::uint64_t iOffset, std::uint64_t iLength, int iType) override;
  HRESULT Stat(KOSLockBytesStat& oStat) override;
  HRESULT Open(int iMode, int iShare, int iFlags, int iOptions) override;
  HRESULT Close(int iFlags) override;
  HRESULT Purge() override;

 protected:
  ~KOSILockBytes2Adapter() override;

 private:
  KOSILockBytes2* _pInner = nullptr;  // one reference owned, or null
};

// Buffering of an adapter's inner lock-bytes. Small reads (under 4 KiB) are
// served from one read-ahead buffer; larger ones, and every write, go to the
// inner object directly, and a write, resize, close or purge drops the buffer.
class KOSILockBytes2Services {
 public:
  KOSILockBytes2Services() = delete;
  // Puts a buffer of iSize bytes (-1: 64 KiB) between ioAdapter and its inner
  // object. S_OK; S_FALSE when it is buffered already; E_INVALIDARG for a
  // null adapter or inner object.
  static HRESULT WrapInBufferedILockBytes2(KOSILockBytes2Adapter* ioAdapter, long long iSize);
  // Takes the buffer out again. S_OK; S_FALSE when it was not buffered.
  static HRESULT UnWrapBufferedILockBytes2(KOSILockBytes2Adapter* ioAdapter);
  // Whether ioAdapter's inner object is a buffer put in by the call above.
  static bool IsBuffered(const KOSILockBytes2Adapter* iAdapter);
};
