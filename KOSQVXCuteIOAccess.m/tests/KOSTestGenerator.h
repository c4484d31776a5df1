/*
 * Supplies known bytes to code that consumes file streamers, counts the calls and lets a test
 * choose where a failure comes from. A streamer either writes its own text into one lock-bytes, or
 * walks a list of handles and writes each handle's text into the lock-bytes that handle took
 * earlier. On the second path a handle needs SetUsageContext, then SetILockBytes, before
 * GenerateFiles. Both paths end in WriteBytes.
 */
#pragma once

// File streamers and stream handles that write known bytes, for the
// generator's tests and probe.
#include <string>
#include <vector>

#include "KOSILockBytes2.h"
#include "KOSPlxIter.h"
#include "KOSPlxSR.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxFileStreamer.h"

namespace kostest {

// Replaces the stream's bytes with iBytes.
inline HRESULT WriteBytes(KOSILockBytes2& ioBytes, const std::string& iBytes)
{
  HRESULT hr = ioBytes.Open(2 | KOSILockBytes2::kCreate, 0, 0, 0);
  // Only a failed Open returns early. After it, each step runs only while hr is a success, and
  // Close is reached whatever happened.
  if (FAILED(hr)) return hr;
  std::uint32_t written = 0;
  // Emptied first, or a shorter text would leave a tail: 10 bytes over 50 would keep 40 old ones.
  hr = ioBytes.SetSize(0);
  if (SUCCEEDED(hr)) hr = ioBytes.WriteAt(0, iBytes.data(), static_cast<std::uint32_t>(iBytes.size()), &written);
  if (SUCCEEDED(hr) && written != iBytes.size()) hr = E_FAIL;
  if (SUCCEEDED(hr)) hr = ioBytes.Flush();
  ioBytes.Close(0);
  return hr;
}

// Keeps its usage context; takes its lock-bytes, or answers iLockFailure.
class TestStreamHandle : public KOSQvxStreamHandle {
 public:
  explicit TestStreamHandle(std::string iBytes, HRESULT iLockFailure = S_OK)
      : bytes(std::move(iBytes)), _lockFailure(iLockFailure)
  {
  }
  ~TestStreamHandle() override
  {
    if (lockBytes) lockBytes->Release();
  }
  KOSUnicodeString GetOutputFormat() const override { return KOSUnicodeString("part"); }
  void SetUsageContext(const KOSQvxCioUrlUsageCtx* iContext) override
  {
    context = const_cast<KOSQvxCioUrlUsageCtx*>(iContext);
  }
  HRESULT SetILockBytes() override
  {
    // The chosen failure is answered before the context is asked, so lockBytes stays null and
    // GenerateFiles later answers E_FAIL for this handle.
    if (FAILED(_lockFailure)) return _lockFailure;
    return context ? context->GetILockBytes2(lockBytes) : E_FAIL;
  }

  std::string bytes;
  KOSPlxSR<KOSQvxCioUrlUsageCtx> context;
  KOSILockBytes2* lockBytes = nullptr;

 private:
  HRESULT _lockFailure;
};

// Writes iBytes as its one file, or each handle's bytes; answers iResult
// after writing.
class TestStreamer : public KOSQvxFileStreamer {
 public:
  explicit TestStreamer(std::string iBytes, HRESULT iResult = S_OK) : bytes(std::move(iBytes)), _result(iResult) {}
  HRESULT GenerateFile(KOSILockBytes2& ioBytes) override
  {
    ++calls;
    const HRESULT hr = WriteBytes(ioBytes, bytes);
    // A real write failure wins over the chosen result, so a test that sees _result knows the
    // bytes were written.
    return FAILED(hr) ? hr : _result;
  }
  KOSUnicodeString ExtensionGenerated() override { return KOSUnicodeString("gen"); }
  HRESULT GenerateFiles(KOSPlxList<KOSQvxStreamHandle>& iHandles) override
  {
    ++calls;
    // Ranks in the list start at 1. The first failure ends the walk and leaves later handles
    // unwritten.
    for (int i = 1; i <= iHandles.Size(); ++i) {
      auto* handle = static_cast<TestStreamHandle*>(iHandles.Get(i));
      const HRESULT hr = handle->lockBytes ? WriteBytes(*handle->lockBytes, handle->bytes) : E_FAIL;
      if (FAILED(hr)) return hr;
    }
    return _result;
  }
  TestStreamHandle* AddHandle(const std::string& iBytes, HRESULT iLockFailure = S_OK)
  {
    auto* handle = new TestStreamHandle(iBytes, iLockFailure);
    _handles.Append(handle);
    return handle;
  }
  TestStreamHandle* Handle(int i) { return static_cast<TestStreamHandle*>(_handles.Get(i)); }

  std::string bytes;
  int calls = 0;

 private:
  HRESULT _result;
};

using Streamers = std::vector<KOSPlxSR<TestStreamer>>;

// Streamers writing iPrefix + their rank; the ones listed in iFailing
// (ranks from 0) answer iFailure.
inline Streamers NewStreamers(int iCount, const std::string& iPrefix, const std::vector<int>& iFailing = {},
                              HRESULT iFailure = E_FAIL)
{
  Streamers streamers;
  for (int i = 0; i < iCount; ++i) {
    bool failing = false;
    for (int f : iFailing) failing |= f == i;
    // The length grows with the rank, so mixed-up files differ in size too: with prefix "a", rank
    // 2 writes "a2" and 174 times x.
    streamers.emplace_back(new TestStreamer(iPrefix + std::to_string(i) + std::string(100 + 37 * i, 'x'),
                                            failing ? iFailure : S_OK));
  }
  return streamers;
}

inline KOSPlxIter<KOSQvxFileStreamer> IterOf(const Streamers& iStreamers)
{
  KOSPlxIter<KOSQvxFileStreamer> iter;
  for (const auto& streamer : iStreamers) iter.Add(streamer.get());
  return iter;
}

}  // namespace kostest
