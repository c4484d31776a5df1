/*
 * Reads the orders appended to a journal since a given position and hands them to a sink. The tail
 * of the file is loaded into memory and decoded there. In block mode, orders must lie between a
 * start and an end whose position matches the announced length. The collector holds orders back
 * until their block closes, so ReadOrderFiles can take the complete blocks and resume later at an
 * unfinished one. The dumper writes each order as text instead.
 */
#include "KOSQvxCcJournalReader.h"

#include <string>

#include "KOSWPlxBinaryStream.h"

namespace {

// The bytes of iPath from iFrom to its end as it is now: S_OK, S_FALSE when
// it cannot be opened, or a read failure.
HRESULT ReadTail(const KOSUnicodeString& iPath, std::int64_t iFrom, std::string& oBytes)
{
  KOSIPlxBinaryStream* raw = nullptr;
  if (FAILED(KOSWPlxBinaryStream::CreateFileStream(iPath, "rb", raw))) return S_FALSE;
  KOSWPlxBinaryStream file(raw);
  std::int64_t size = 0;
  HRESULT hr = raw->GetSize(size);
  if (SUCCEEDED(hr)) hr = raw->SetPosition(iFrom);
  if (FAILED(hr)) return hr;
  // Nothing new, or the file is now shorter than iFrom: success with no bytes.
  if (size <= iFrom) return S_OK;
  oBytes.resize(static_cast<std::size_t>(size - iFrom));
  std::size_t done = 0;
  while (done < oBytes.size()) {
    // A read may return fewer bytes than asked for, so it repeats until the size seen above is
    // reached. A negative count is an error code.
    const std::int64_t n = raw->Read(oBytes.data() + done, static_cast<std::int64_t>(oBytes.size() - done));
    if (n < 0) return static_cast<HRESULT>(n);
    if (n == 0) break;  // cut meanwhile: read what is there
    done += static_cast<std::size_t>(n);
  }
  oBytes.resize(done);
  return S_OK;
}

}  // namespace

// ioPosition moves only when the end is reached outside a block; after an error it keeps its old
// value. S_FALSE means that no order was delivered.
HRESULT KOSQvxCcReadJournal(const KOSUnicodeString& iPath, std::int64_t& ioPosition, KOSQvxCcJournalSink& iSink)
{
  std::string bytes;
  HRESULT result = ioPosition < 0 ? E_INVALIDARG : ReadTail(iPath, ioPosition, bytes);
  int count = 0;
  if (result == S_OK) {
    const std::int64_t base = ioPosition;
    const std::int64_t end = base + static_cast<std::int64_t>(bytes.size());
    // Items are read from memory: no system call per item, and every count
    // is checked against what was read.
    KOSIPlxBinaryStream* memory = nullptr;
    KOSWPlxBinaryStream::CreateMemoryStream(bytes.data(), static_cast<std::int64_t>(bytes.size()), memory);
    KOSWPlxBinaryStream stream(memory);
    stream.SetEndianness(KOSPlxEndiannessExplicit);
    const bool blockMode = iSink.IsBlockMode();
    std::int64_t expectedEnd = base;
    bool inBlock = false;
    for (;;) {
      std::int64_t at = 0;
      stream.Get()->GetPosition(at);
      // The memory stream counts from 0, so base is added to get positions in the file.
      at += base;
      if (at >= end) {
        if (blockMode && inBlock) result = E_FAIL;  // ends inside a block
        else ioPosition = at;
        break;
      }
      KOSPlxSR<KOSQvxCcIndexOrder> order;
      if (FAILED(KOSQvxCcReadOrder(stream, order, KOSQvxCcTagAny)) || !order) {
        result = E_FAIL;
        break;
      }
      if (blockMode) {
        if (KOSQvxCcNullIndexOrder* start = order->AsNull(true)) {
          const std::int64_t length = start->GetBlockLength();
          // Blocks don't nest, and a length under the minimum is refused.
          if (inBlock || length < KOSQvxCcMinBlockSize) {
            result = E_FAIL;
            break;
          }
          // A block longer than the bytes read is unfinished: its orders are
          // still handed over (a dump shows them) but its end can never match.
          expectedEnd = length <= end - at ? at + length : -1;
          inBlock = true;
          continue;
        }
        if (order->AsNull(false)) {
          std::int64_t after = 0;
          stream.Get()->GetPosition(after);
          after += base;
          if (!inBlock || after != expectedEnd) {
            result = E_FAIL;  // the orders of a block that does not close right are not delivered
            break;
          }
          inBlock = false;
          iSink.OnBlockEnd(after);
          continue;
        }
        // In block mode, an order outside a block means that the journal is damaged.
        if (!inBlock) {
          result = E_FAIL;
          break;
        }
      }
      result = iSink.OnOrder(order.get(), ++count);
      if (FAILED(result)) break;
    }
  }
  // OnEnd is called on every path, even if nothing could be read, so the sink can finish its work.
  // Its own result counts only when there was no earlier error.
  const HRESULT last = iSink.OnEnd(result);
  if (SUCCEEDED(result)) {
    result = last;
    if (SUCCEEDED(result) && count == 0) result = S_FALSE;
  }
  return result;
}

// Collector -----------------------------------------------------------------

HRESULT KOSQvxCcOrderCollector::OnOrder(KOSQvxCcIndexOrder* ioOrder, int)
{
  if (!ioOrder) return E_FAIL;
  // Takes a reference of its own, because the reader drops its reference before the next order.
  _pending.Append(KOSPlxSR<KOSQvxCcIndexOrder>(ioOrder));
  return S_OK;
}

// Sorts the held orders by kind, keeping journal order within each array; invalid ids go into a
// set, so duplicates merge.
HRESULT KOSQvxCcOrderCollector::OnBlockEnd(std::int64_t iPosition)
{
  HRESULT hr = S_OK;
  for (const KOSPlxSR<KOSQvxCcIndexOrder>& order : _pending) {
    if (KOSQvxCcLockUnlockLsidOrder* lsid = order->AsLsid()) _lsidOrders.Append(KOSPlxSR(lsid));
    else if (KOSQvxCcDlidIndexOrder* dlid = order->AsDlid()) _dlidOrders.Append(KOSPlxSR(dlid));
    else if (KOSQvxCcLockIndexOrder* lock = order->AsLock())
      _streamOrders.Append(KOSPlxSR<KOSQvxCcLockUnlockUrlCtxOrder>(lock));
    else if (KOSQvxCcUnlockIndexOrder* unlock = order->AsUnlock())
      _streamOrders.Append(KOSPlxSR<KOSQvxCcLockUnlockUrlCtxOrder>(unlock));
    else if (KOSQvxCcInvalidIndexOrder* invalid = order->AsInvalid()) _invalidIds.insert(invalid->GetStreamId());
    else if (KOSQvxCcRemoveIndexOrder* remove = order->AsRemove()) _removedUrls.Append(remove->GetUrl());
    else {
      hr = E_FAIL;
      break;
    }
  }
  // Marks the end of the last complete block, from which ReadOrderFiles resumes.
  if (SUCCEEDED(hr)) _lastEnd = iPosition;
  _pending.RemoveAll();
  return hr;
}

HRESULT ReadOrderFiles(const KOSUnicodeString& iPath, std::int64_t& ioStart, KOSQvxCcLsidOrders& oLsidOrders,
                       KOSQvxCcDlidOrders& oDlidOrders, KOSQvxCcStreamOrders& oStreamOrders,
                       std::set<KOSQvxStreamId>& oInvalidIds, KOSPlxArray<KOSVVSUrl>& oRemovedUrls)
{
  if (!oLsidOrders.IsEmpty() || !oStreamOrders.IsEmpty()) return E_FAIL;
  KOSQvxCcOrderCollector collector;
  std::int64_t position = ioStart;
  const HRESULT hr = KOSQvxCcReadJournal(iPath, position, collector);
  // No block was completed, so the outputs and ioStart stay unchanged and the reader's result is
  // returned.
  if (collector._lastEnd <= ioStart) return hr;
  oLsidOrders = std::move(collector._lsidOrders);
  oDlidOrders = std::move(collector._dlidOrders);
  oStreamOrders = std::move(collector._streamOrders);
  oInvalidIds = std::move(collector._invalidIds);
  oRemovedUrls = std::move(collector._removedUrls);
  // Complete blocks count as success even if the reader failed after them. With one block closed
  // at 150 and half of another behind it, ioStart becomes 150 and the next call reads the second
  // block again from its start.
  ioStart = collector._lastEnd;
  return S_OK;
}

// Text dump -----------------------------------------------------------------

HRESULT KOSQvxCcJournalTextDumper::OnOrder(KOSQvxCcIndexOrder* ioOrder, int iCount)
{
  KOSUnicodeString text;
  if (ioOrder) ioOrder->DumpIndented(text, 3);
  _text << "\n-- Order[" << iCount << "] --" << text << "\n";
  return S_OK;
}

HRESULT KOSQvxCcJournalTextDumper::OnEnd(HRESULT)
{
  _text.flush();
  return S_OK;
}

// Returns 0 or 1, like a process exit code. A journal that is absent or holds no orders gives
// S_FALSE, which counts as success, so the result is 0.
int KOSQvxCcDumpJournalFile(const char* iJournalPath, const char* iTextPath)
{
  if (!iJournalPath || !iTextPath) return 1;
  KOSPlxTextStream text;
  if (FAILED(text.Open(iTextPath, 1))) return 1;
  KOSQvxCcJournalTextDumper dumper(text);
  std::int64_t position = 0;
  const HRESULT hr = KOSQvxCcReadJournal(KOSUnicodeString(iJournalPath), position, dumper);
  return FAILED(hr) ? 1 : 0;
}
