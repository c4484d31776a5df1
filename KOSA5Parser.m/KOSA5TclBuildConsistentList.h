#pragma once

#include "KOSPlxAny.h"
#include "KOSPlxKind.h"

// Makes a multi-valued column's value a list of the column's kind.
class KOSA5TclBuildConsistentList {
 public:
  // oResult becomes a copy of iValue when iValue is already a list of
  // iKind (an untyped list counts as one of kind List); otherwise an empty
  // list of iKind to which every element of iValue (a non-list value being
  // its own single element) is appended in order.
  static void Build(const KOSPlxAny& iValue, KOSPlxKind::Code iKind, KOSPlxAny& oResult);
};
