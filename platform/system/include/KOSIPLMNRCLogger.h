#pragma once

#include <cstdint>

#include "KOSBaseUnknown.h"
#include "KOSHResult.h"
#include "KOSUnicodeString.h"
#include "KOSVar.h"

inline constexpr KOSIID IID_KOSIPLMNRCLogger = KOSIID::FromText("{72B221BB-B425-4681-A8BA-10B0A7CBAF0D}");

// The NRC logger of a repository, a component of the suite's PLM services.
// Its implementations ("KOSPLMxNRCLogger", "KOSPLMDebugNRCLogger") are
// created by class name; this library only creates and hands them on.
class KOSIPLMNRCLogger : public KOSBaseUnknown {
 public:
  // The repository's trace counter: with iIncrement the next value, else the
  // last one drawn. E_NOTIMPL from a logger that numbers no traces.
  virtual HRESULT GetTraceCounter(bool iIncrement, std::uint32_t& oCounter)
  {
    (void)iIncrement;
    (void)oCounter;
    return E_NOTIMPL;
  }
  // The directory of the repository's traces (empty: none). E_NOTIMPL from a
  // logger that keeps no traces.
  virtual HRESULT GetTraceDirectory(KOSUnicodeString& oDirectory)
  {
    (void)oDirectory;
    return E_NOTIMPL;
  }
};

using KOSIPLMNRCLogger_var = KOSVar<KOSIPLMNRCLogger, IID_KOSIPLMNRCLogger>;
