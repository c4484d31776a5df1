#pragma once

#include "KOSBaseUnknown.h"
#include "KOSQvxExport.h"

class KOSIPlxBinaryStream;
// The set of record reads a task gives; defined by the query library.
class KOSIPLMCompRecordReadSet;

inline constexpr KOSIID IID_KOSIPLMTaskMP = KOSIID::FromText("{248EBEF5-3AAD-4413-8EBB-F92430E43D6E}");

// The generic work that a helper process runs for a streamed request. Its
// class is registered for creation by name (as implementing this interface)
// in host and helper; the generic transaction message carries the class name
// and the bytes Stream wrote.
class KOSQVX_EXPORT KOSIPLMTaskMP : public KOSBaseUnknown {
 public:
  // Writes the task's state into iStream.
  virtual HRESULT Stream(KOSIPlxBinaryStream* iStream) = 0;
  // Restores it from iStream (outside input).
  virtual HRESULT Unstream(KOSIPlxBinaryStream* iStream) = 0;
  // Runs the task, giving a set of record reads.
  virtual HRESULT Run(KOSIPLMCompRecordReadSet*& oResult) = 0;
  // The name its class is registered under.
  virtual const char* GetTaskClassName() = 0;
};
