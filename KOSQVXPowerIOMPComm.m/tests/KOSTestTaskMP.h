#pragma once

#include <cstdint>
#include <string>

#include "KOSIPLMTaskMP.h"
#include "KOSIPlxBinaryStream.h"
#include "KOSMetaClass.h"
#include "KOSComponentRegistry.h"

// A task that can run in a helper, registered as "KOSTestTaskMP" by
// KOSTestTaskMP.cpp: a number and a word as its state.
class KOSTestTaskMP : public KOSIPLMTaskMP {
  KOS_DECLARE_CLASS
 public:
  int number = 0;
  std::string word;
  static inline bool failStream = false;  // Stream fails while set

  HRESULT Stream(KOSIPlxBinaryStream* iStream) override;
  HRESULT Unstream(KOSIPlxBinaryStream* iStream) override;
  HRESULT Run(KOSIPLMCompRecordReadSet*& oResult) override
  {
    oResult = nullptr;
    return S_OK;
  }
  const char* GetTaskClassName() override { return "KOSTestTaskMP"; }
};
