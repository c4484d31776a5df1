#pragma once

#include <cstdint>
#include <string>

#include "KOSIPLMTaskMP.h"
#include "KOSIPlxBinaryStream.h"
#include "KOSMetaClass.h"
#include "KOSComponentRegistry.h"

// A task that can run in a helper, registered as "KOSTestTaskMP" by
// KOSTestTaskMP.cpp: a number and a word as its state. Run with the word
// "records" gives that many record reads "r1", "r2", ...; with "fail" it
// fails; otherwise it gives no set. The helper program links it.
class KOSTestTaskMP : public KOSIPLMTaskMP {
  KOS_DECLARE_CLASS
 public:
  int number = 0;
  std::string word;
  static inline bool failStream = false;  // Stream fails while set

  HRESULT Stream(KOSIPlxBinaryStream* iStream) override;
  HRESULT Unstream(KOSIPlxBinaryStream* iStream) override;
  HRESULT Run(KOSIPLMCompRecordReadSet*& oResult) override;
  const char* GetTaskClassName() override { return "KOSTestTaskMP"; }
};
