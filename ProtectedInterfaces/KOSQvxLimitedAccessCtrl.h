#pragma once

#include <cstdint>

#include "KOSHResult.h"
#include "KOSIUnknown.h"
#include "KOSQvxExport.h"

// Application operations during which some system operations are refused.
enum QvxApplicationOperation : std::int32_t {
  QvxImportNotification = 0,
  QvxRedrawListenerNotification = 1,
  QvxReplaceNotification = 2,
};

// The system components whose operations can be refused.
enum QvxSystemComponent : std::int32_t {
  QvxSystemComponent0 = 0,
  QvxSystemComponent1 = 1,
  QvxSystemComponent2 = 2,
  QvxSystemComponent3 = 3,
};

// System operations, as bits; an operation may combine several.
enum QvxSystemOperation : std::int32_t {
  QvxSystemOperation4 = 4,
  QvxSystemOperation16 = 16,
  QvxSystemOperation256 = 256,
};

// The process-wide stack of application operations in progress and, for each
// component, the system operations that they deny:
//
//   application operation   component 0   1    2    3
//   0 import                          4  16  256  256
//   1 redraw listener                 0   0  256  256
//   2 replace                         4  16  256  256
//
// Main thread only: the stack and the masks take no lock.
class KOSQVX_EXPORT KOSQvxLimitedAccessCtrl {
 public:
  // Pushes iOperation and returns its guard (one reference, the caller's);
  // releasing the guard's last reference pops it. A value other than the
  // three operations is a programming error (fatal check).
  static IUnknown* UnsafeStartRestrictedAccess(QvxApplicationOperation iOperation);
  // S_OK when no stacked operation denies any bit of iOperation to
  // iComponent; else E_FAIL, logged as "QVXACCESSDENIED" unless NoAssert was
  // called. A component outside 0-3 is a programming error (fatal check).
  static HRESULT IsOperationAllowed(QvxSystemComponent iComponent, QvxSystemOperation iOperation);
  // Refusals are no longer logged, for the rest of the process.
  static void NoAssert();

  KOSQvxLimitedAccessCtrl() = delete;
};
