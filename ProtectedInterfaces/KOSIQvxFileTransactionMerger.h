#pragma once

#include <utility>

#include "KOSHResult.h"
#include "KOSListVal.h"
#include "KOSPlxSharable.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

// One merge: the merged transaction's name and the names folded into it,
// oldest first.
using KOSQvxTransactionMerge = std::pair<KOSUnicodeString, KOSListValKOSUnicodeString>;
using KOSQvxTransactionMerges = KOSListVal<KOSQvxTransactionMerge>;

// Folds the transaction chains of a session image into merged transactions.
// Handed out by a transactions manager's GetMerger; used once, then released.
// Main thread.
class KOSQVX_EXPORT KOSIQvxFileTransactionMerger : public KOSPlxSharable {
 public:
  // Appends one pair per chain folded into a new transaction. S_OK when a
  // pair was appended, S_FALSE when none, else the failure that stopped it
  // (the pairs and journal lines made before it stay). ioMergedName gets the
  // last transaction processed.
  virtual HRESULT MergeAndGetMerges(KOSQvxTransactionMerges& oMerges, KOSUnicodeString& ioMergedName) = 0;
};
