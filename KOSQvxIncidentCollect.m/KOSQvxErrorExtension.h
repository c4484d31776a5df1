/*
 * Declares the storage behind the tag functions: one atomic number per extended KOSError.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "KOSMetaClass.h"
#include "KOSQvxErrorExtensions.h"

// The tag extension of KOSError (see KOSQvxErrorExtensions).
class KOSQvxErrorExtension : public KOSIQvxErrorExtension {
  KOS_DECLARE_CLASS

 public:
  static KOSBaseUnknown* Create();

  // Zero until SetTag stores a number.
  std::atomic<std::uint64_t> tag{0};

 protected:
  ~KOSQvxErrorExtension() override = default;
};
