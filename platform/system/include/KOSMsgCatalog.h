#pragma once

#include "KOSListVal.h"
#include "KOSUnicodeString.h"

// Message catalogs: the texts of message keys, kept in files outside the
// library. Catalog "<name>" is the file "msgcatalog/<name>.msgcat" under the
// first resource root (KOSSysRTVWalker) that holds it; see docs/design.md
// for the format. A name with "/", "\\" or pattern characters has no file.
// Each catalog is read once per process, under a lock, on its first use;
// every operation may be called from any thread.
class KOSMsgCatalog {
 public:
  // The text of iKey in catalog iCatalog with iParameters put in place of
  // its markers ("{1}" is the first parameter), in one pass: a parameter's
  // own text is never read as a marker. iDefault when the catalog or the key
  // is missing.
  static KOSUnicodeString BuildMessage(const char* iCatalog, const char* iKey,
                                       const KOSListValKOSUnicodeString& iParameters = {},
                                       const KOSUnicodeString& iDefault = {});
};

// Resource catalogs: plain values by key (no parameters), in files
// "msgcatalog/<name>.rsccat" of the same format.
class KOSRscCatalog {
 public:
  // The value of iKey in catalog iCatalog, or iDefault.
  static KOSUnicodeString BuildResource(const char* iCatalog, const char* iKey, const KOSUnicodeString& iDefault = {});
};
