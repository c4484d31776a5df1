#pragma once

#include <cstdint>

#include "KOSHResult.h"
#include "KOSPlxSR.h"
#include "KOSQvxCcDirPathsFixed.h"

class KOSWPlxBinaryStream;

// Appends closed order blocks to the journal "CumulLog_<n>.log" of a cache,
// under "LogGuard.lck" held exclusively, after repairing a damaged tail (the
// remains of an append cut short): the journal is cut back to the end of its
// last intact block and the new block written there. Readers take no lock.
// One thread uses a writer at a time; writers of all processes exclude each
// other through the lock.
class KOSQvxCcJournalWriter {
 public:
  KOSQvxCcJournalWriter(KOSQvxCcDirPathsFixed* iFixed, int iNumLog) : _fixed(iFixed), _numLog(iNumLog) {}

  // Creates the journal when missing: the open's result.
  HRESULT CreateJournalFile();
  // Appends the block that iBlockStream holds (from KOSQvxCcOrderStream::
  // EndOrders) and gives the journal's size after it in oAfterPosition.
  // 0x80004005 without a layout or when the lock is not obtained within 8 s
  // (nothing written); S_FALSE when iBlockStream holds no stream; else the
  // first failure of the file, or S_OK.
  HRESULT WriteJournalsInLogFile(KOSWPlxBinaryStream& iBlockStream, std::int64_t& oAfterPosition);

  // Test seam: when set, an append calls iHook(0) just before it asks for the
  // lock, and writes its block in two halves with iHook(1) between them.
  // Install it before appending.
  using AppendHook = void (*)(int iStage);
  static void SetAppendHookForTest(AppendHook iHook);

 private:
  KOSPlxSR<KOSQvxCcDirPathsFixed> _fixed;
  int _numLog;
};
