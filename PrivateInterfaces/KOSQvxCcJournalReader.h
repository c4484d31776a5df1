#pragma once

#include <cstdint>
#include <set>

#include "KOSHResult.h"
#include "KOSPlxArray.h"
#include "KOSPlxSR.h"
#include "KOSPlxTextStream.h"
#include "KOSQvxCcIndexOrder.h"
#include "KOSQvxStreamId.h"
#include "KOSUnicodeString.h"
#include "KOSVVSUrl.h"

// The receiver of a journal reading. In block mode the reader checks the
// blocks and hands over only the orders inside them; in plain mode it hands
// over every order, markers included. One reading at a time.
class KOSQvxCcJournalSink {
 public:
  explicit KOSQvxCcJournalSink(bool iBlockMode) : _blockMode(iBlockMode ? 1 : 0) {}
  virtual ~KOSQvxCcJournalSink() = default;
  KOSQvxCcJournalSink(const KOSQvxCcJournalSink&) = delete;
  KOSQvxCcJournalSink& operator=(const KOSQvxCcJournalSink&) = delete;

  // The iCount-th order handed over (from 1): a failure stops the reading.
  virtual HRESULT OnOrder(KOSQvxCcIndexOrder* ioOrder, int iCount) = 0;
  // Once, at the end, with the reading's result: the result to give.
  virtual HRESULT OnEnd(HRESULT iResult) = 0;
  // After each whole block (block mode), with the offset of its end.
  virtual HRESULT OnBlockEnd(std::int64_t /*iPosition*/) { return S_OK; }
  bool IsBlockMode() const { return _blockMode != 0; }

 private:
  std::uint8_t _blockMode;
};

// Reads the journal at iPath from offset ioPosition and hands its orders to
// iSink. S_OK, with ioPosition at the journal's end, when it ends cleanly
// (outside a block in block mode); S_FALSE when it is missing or no order
// came. 0x80004005 for a null sink or a damaged journal: an unknown tag, a cut
// order or a stray byte, and in block mode an order outside a block, a block
// inside a block, a length below 12, an end marker off its block's length,
// or a file ending inside a block; the orders of the blocks completed before
// were handed over (and those read of the damaged one), ioPosition is
// unchanged. A failure of the
// sink stops the reading with that failure. The file is read as it is when
// opened: a block still being appended counts as unfinished.
HRESULT KOSQvxCcReadJournal(const KOSUnicodeString& iPath, std::int64_t& ioPosition, KOSQvxCcJournalSink& iSink);

using KOSQvxCcLsidOrders = KOSPlxArray<KOSPlxSR<KOSQvxCcLockUnlockLsidOrder>>;
using KOSQvxCcDlidOrders = KOSPlxArray<KOSPlxSR<KOSQvxCcDlidIndexOrder>>;
using KOSQvxCcStreamOrders = KOSPlxArray<KOSPlxSR<KOSQvxCcLockUnlockUrlCtxOrder>>;

// Block-mode receiver that sorts the orders of each whole block by kind.
class KOSQvxCcOrderCollector final : public KOSQvxCcJournalSink {
 public:
  KOSQvxCcOrderCollector() : KOSQvxCcJournalSink(true) {}
  HRESULT OnOrder(KOSQvxCcIndexOrder* ioOrder, int iCount) override;
  HRESULT OnEnd(HRESULT) override { return S_OK; }
  HRESULT OnBlockEnd(std::int64_t iPosition) override;

  KOSQvxCcLsidOrders _lsidOrders;
  KOSQvxCcDlidOrders _dlidOrders;
  KOSQvxCcStreamOrders _streamOrders;  // LOCK and UNLOCK, in journal order
  std::set<KOSQvxStreamId> _invalidIds;
  KOSPlxArray<KOSVVSUrl> _removedUrls;
  KOSPlxArray<KOSPlxSR<KOSQvxCcIndexOrder>> _pending;  // of the open block
  std::int64_t _lastEnd = 0;                            // end of the last whole block
};

// The orders of the whole blocks after ioStart, sorted by kind, for the
// cleaner; ioStart moves to the end of the last of them and the result is 0.
// When none is whole the outputs stay empty, ioStart stays, and the reading's
// result is given (S_FALSE when nothing was read, 0x80004005 for a damaged
// journal or one that ends inside its first block). 0x80004005 unless
// oLsidOrders and oStreamOrders are empty at the call.
HRESULT ReadOrderFiles(const KOSUnicodeString& iPath, std::int64_t& ioStart, KOSQvxCcLsidOrders& oLsidOrders,
                       KOSQvxCcDlidOrders& oDlidOrders, KOSQvxCcStreamOrders& oStreamOrders,
                       std::set<KOSQvxStreamId>& oInvalidIds, KOSPlxArray<KOSVVSUrl>& oRemovedUrls);

// Block-mode receiver writing each order's text.
class KOSQvxCcJournalTextDumper final : public KOSQvxCcJournalSink {
 public:
  explicit KOSQvxCcJournalTextDumper(KOSPlxTextStream& ioText) : KOSQvxCcJournalSink(true), _text(ioText) {}
  HRESULT OnOrder(KOSQvxCcIndexOrder* ioOrder, int iCount) override;
  HRESULT OnEnd(HRESULT) override;

 private:
  KOSPlxTextStream& _text;
};

// Writes the text of the journal at iJournalPath (UTF-8) to the file
// iTextPath (opened for appending): "\n-- Order[<n>] --", the order's
// indented text and "\n" for each order read, markers left out. 0 when the
// journal read through (a missing one leaves an empty text), 1 when it was
// damaged (what was read is written) or a path is null or unusable.
int KOSQvxCcDumpJournalFile(const char* iJournalPath, const char* iTextPath);
