#include "KOSQvxCcJournalWriter.h"

#include <atomic>

#include <unistd.h>

#include "HLMSysTrace.h"
#include "KOSIQvxCcMutex.h"
#include "KOSPLMCacheUtils.h"
#include "KOSQvxCcIndexOrder.h"
#include "KOSWPlxBinaryStream.h"

namespace {

// Locks are counted in ticks of 10 ms: 8 s.
constexpr std::uint32_t kLogGuardTicks = 800;

std::atomic<KOSQvxCcJournalWriter::AppendHook> sHook{nullptr};

// A holder reading iFile (its own reference) in the cache's byte order.
void Wrap(KOSIPlxBinaryStream* iFile, KOSWPlxBinaryStream& oReader)
{
  iFile->AddRef();
  oReader.Reset(iFile);
  oReader.SetEndianness(KOSPlxEndiannessExplicit);
}

// Whether the marker iExpectedTag can be read at iAt (a start marker's length
// into oLength).
bool ReadMarker(KOSIPlxBinaryStream* iFile, std::int64_t iAt, std::uint16_t iExpectedTag, std::int64_t& oLength)
{
  KOSWPlxBinaryStream reader;
  Wrap(iFile, reader);
  KOSPlxSR<KOSQvxCcIndexOrder> order;
  if (FAILED(iFile->SetPosition(iAt)) || FAILED(KOSQvxCcReadOrder(reader, order, iExpectedTag)) || !order)
    return false;
  auto* marker = order->AsNull(iExpectedTag == KOSQvxCcTagBlockStart);
  if (!marker) return false;
  oLength = marker->GetBlockLength();
  return true;
}

// Where a block goes in a journal of iSize bytes: its end when it ends with an
// end marker, else the end of its last intact block.
std::int64_t AppendPosition(KOSIPlxBinaryStream* iFile, std::int64_t iSize)
{
  if (iSize <= 0) return iSize;
  if (iSize < KOSQvxCcMinBlockSize) return 0;
  std::int64_t length = 0;
  if (ReadMarker(iFile, iSize - KOSQvxCcBlockEndSize, KOSQvxCcTagBlockEnd, length)) return iSize;
  // Followed from the first block: only the start markers and end tags are read.
  std::int64_t at = 0;
  while (at + KOSQvxCcBlockStartSize < iSize) {
    if (!ReadMarker(iFile, at, KOSQvxCcTagBlockStart, length)) break;
    if (length < KOSQvxCcMinBlockSize || length > iSize - at) break;
    std::int64_t unused = 0;
    if (!ReadMarker(iFile, at + length - KOSQvxCcBlockEndSize, KOSQvxCcTagBlockEnd, unused)) break;
    at += length;
  }
  return at;
}

HRESULT WriteBlock(KOSIPlxBinaryStream* iFile, const void* iBytes, std::int64_t iLength)
{
  const KOSQvxCcJournalWriter::AppendHook hook = sHook.load();
  if (!hook) return iFile->Write(iBytes, iLength);
  const std::int64_t half = iLength / 2;
  HRESULT hr = iFile->Write(iBytes, half);
  if (SUCCEEDED(hr)) {
    hook(1);
    hr = iFile->Write(static_cast<const char*>(iBytes) + half, iLength - half);
  }
  return hr;
}

}  // namespace

void KOSQvxCcJournalWriter::SetAppendHookForTest(AppendHook iHook) { sHook.store(iHook); }

HRESULT KOSQvxCcJournalWriter::CreateJournalFile()
{
  if (!_fixed) return E_FAIL;
  KOSIPlxBinaryStream* file = nullptr;
  const HRESULT hr = KOSWPlxBinaryStream::CreateFileStream(
      _fixed->GetCumulLogFilePath(KOSQvxCcDirPathsFixed::GetCumulLogFileName(_numLog)), "ab", file);
  if (file) {
    file->Close();
    file->Release();
  }
  return hr;
}

HRESULT KOSQvxCcJournalWriter::WriteJournalsInLogFile(KOSWPlxBinaryStream& iBlockStream,
                                                      std::int64_t& oAfterPosition)
{
  oAfterPosition = -1;
  if (!_fixed) return E_FAIL;
  if (!iBlockStream.IsValid()) return S_FALSE;
  const KOSUnicodeString path = _fixed->GetCumulLogFilePath(KOSQvxCcDirPathsFixed::GetCumulLogFileName(_numLog));

  if (const AppendHook hook = sHook.load()) hook(0);
  KOSIQvxCcMutex* rawGuard = nullptr;
  HRESULT hr = KOSQvxCcCreateMutex(_fixed.get(), KOSPlxKeyString("LogGuard.lck"), 1, rawGuard);
  if (FAILED(hr)) return hr;
  const KOSPlxSR<KOSIQvxCcMutex> guard = KOSPlxSR<KOSIQvxCcMutex>::Adopt(rawGuard);
  guard->timed_lock(kLogGuardTicks);
  if (!guard->islocked()) return E_FAIL;

  std::int64_t before = -1;
  KOSIPlxBinaryStream* file = nullptr;
  hr = KOSWPlxBinaryStream::CreateFileStream(path, "a+b", file);
  if (SUCCEEDED(hr) && FAILED(file->GetSize(before))) before = -1;
  if (SUCCEEDED(hr)) {
    // "a+b" writes at the end whatever the position, so a damaged tail is cut
    // off first: the block then lands at the end of the last intact block and
    // nothing of the old tail stays behind it.
    const std::int64_t at = AppendPosition(file, before);
    if (at >= 0 && at != before) hr = KOSWPlxBinaryStream::SetFileStreamSize(file, at);
    const void* bytes = nullptr;
    std::int64_t length = 0;
    if (SUCCEEDED(hr)) hr = KOSWPlxBinaryStream::GetMemoryStreamBuffer(iBlockStream.Get(), bytes, length);
    if (SUCCEEDED(hr)) hr = WriteBlock(file, bytes, length);
    if (SUCCEEDED(hr)) hr = file->GetSize(oAfterPosition);
    const HRESULT closed = file->Close();
    if (SUCCEEDED(hr)) hr = closed;
  }
  if (file) file->Release();

  if (const HLMSysTrace* trace = KOSPLMCacheUtils::GetTrace())
    trace->Info(__FILE__, __LINE__, "CC#%d WriteJournalsInLogFile(%s) BeforePosition#%lld AfterPosition#%lld hr=%ld",
                static_cast<int>(::getpid()), path.ConvertToUTF8().c_str(), static_cast<long long>(before),
                static_cast<long long>(oAfterPosition), static_cast<long>(hr));
  guard->unlock();
  return hr;
}
