#pragma once

#include <cstdint>

#include "KOSHResult.h"

// The component-services tools of the suite's PLM services library. The
// library "KOSPLMServicesItf" exports "GetQvxComponentServicesBuilderTools",
// which stores a pointer to its process-wide tools object (owned by that
// library, never released) into *oTools, or leaves it null.

// Records one operation of a caller: what it does with the flags and the
// result is the PLM services library's. Reference counted; the creator
// holds the first reference.
class KOSIQvxOperationRecorder {
 public:
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;
  virtual void SetOperationFlags(std::uint64_t iFlags) = 0;
  virtual void SetOperationResult(HRESULT iResult) = 0;

 protected:
  ~KOSIQvxOperationRecorder() = default;
};

class KOSIQvxComponentServices {
 public:
  // The tools' first operation; nothing in this library calls it.
  virtual HRESULT GetServicesVersion(std::uint32_t& oVersion) = 0;
  // A new recorder with one reference for the caller (null on failure).
  virtual HRESULT CreateOperationRecorder(KOSIQvxOperationRecorder*& oRecorder) = 0;

 protected:
  ~KOSIQvxComponentServices() = default;
};

extern "C" {
using KOSGetQvxComponentServicesBuilderToolsFunction = void (*)(KOSIQvxComponentServices** oTools);
}
