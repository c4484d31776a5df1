#pragma once

#include <cstdint>

#include "KOSIID.h"
#include "KOSILockBytes2Adapter.h"
#include "KOSQvxResourceReference.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"
#include "KOSVVSUrl.h"

inline constexpr KOSIID IID_KOSIQvxPowerIOLockBytes = KOSIID::FromText("{CCAA97D5-C7E0-46B9-A8EA-A528CA478EB9}");

// The byte access of one cached stream, as the caching business logic hands
// it out: the vault library's lock-bytes of the stream, with what names it.
class KOSIQvxPowerIOLockBytes : public KOSILockBytes2Adapter {
 public:
  static const KOSIID& ClassId() { return IID_KOSIQvxPowerIOLockBytes; }

  virtual HRESULT GetUrl(KOSVVSUrl& oUrl) = 0;
  virtual HRESULT GetWS(std::uint32_t& oWS) = 0;
  virtual HRESULT GetLateType(KOSUnicodeString& oLateType) = 0;
  // Opens the stream for reading, without buffering or incident.
  virtual HRESULT OpenDefault() = 0;

 protected:
  KOSIQvxPowerIOLockBytes() = default;
  ~KOSIQvxPowerIOLockBytes() override = default;
};

// The lock-bytes of a cached stream: buffered from its first successful open
// until the close that balances it ("QVX_BUFFERED_ILB2" 0 turns the
// buffering off), an incident when opening fails in a process that collects
// them, and its creation and destruction told to the caching business logic
// with one session UUID. Used by one reader at a time, like any lock-bytes.
class KOSQvxPowerIOLockBytes final : public KOSIQvxPowerIOLockBytes {
 public:
  // iWrapped: the vault library's lock-bytes of the stream (a reference is taken).
  KOSQvxPowerIOLockBytes(const KOSQvxResourceReference& iRef, KOSILockBytes2* iWrapped);

  // IID_KOSIQvxPowerIOLockBytes gives this object, like the root identifier.
  HRESULT QueryInterface(const KOSIID& iIID, void** oInterface) override;
  HRESULT Open(int iMode, int iShare, int iFlags, int iOptions) override;
  HRESULT Close(int iFlags) override;

  HRESULT GetUrl(KOSVVSUrl& oUrl) override;
  HRESULT GetWS(std::uint32_t& oWS) override;
  HRESULT GetLateType(KOSUnicodeString& oLateType) override;
  HRESULT OpenDefault() override;

  const KOSUuid& GetSessionId() const { return _sessionId; }

  // Benchmarks and tests: 1 or 0 in place of "QVX_BUFFERED_ILB2" for the
  // opens that follow, -1 to go back to the switch. Set it before other
  // threads open lock-bytes.
  static void SetBufferingForTests(int iValue);

 private:
  ~KOSQvxPowerIOLockBytes() override;

  KOSQvxResourceReference _ref;
  int _openCount = 0;  // opens not closed yet
  KOSUuid _sessionId;  // new at construction
  bool _told = false;  // the caching business logic knows of it
};
