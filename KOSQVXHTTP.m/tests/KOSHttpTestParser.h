#pragma once

#include <atomic>

#include "KOSA5CsvRow.h"
#include "KOSA5Parser.h"

// An answer parser for the HTTP tests: counts its pieces, publishes the end
// chunk at the first one (so the consumer sees data until it drains it), and
// fails at piece iFailAt (1-based; 0 never).
class KOSHttpTestParser : public KOSA5::Parser {
 public:
  explicit KOSHttpTestParser(int iFailAt = 0) : _failAt(iFailAt) {}

  HRESULT ScanChunk(const char*, std::int64_t, bool iLast) override
  {
    const int n = ++pieces;
    if (iLast) lastSeen = true;
    if (n == _failAt) {
      _status = KOSA5::ParseFailed;
      return E_FAIL;
    }
    if (!_published) {
      _published = true;
      _PublishEnd();
    }
    return S_OK;
  }
  HRESULT Abort() override { return S_OK; }
  KOSA5::ParseStatus GetStatus() override { return _status; }
  KOSA5::ParseStatus GetErrorInfo(KOSA5::ErrorInfo& oInfo) override
  {
    oInfo.status = _status;
    oInfo.line = 7;
    oInfo.firstFailedRow = 3;
    oInfo.message = KOSPlxUTF8String("bad row");
    return _status;
  }
  bool HasServerGlobalError() override { return false; }
  KOSPlxUTF8String GetServerGlobalError() override { return KOSPlxUTF8String(); }
  void PostError(const KOSUnicodeString&) override {}

  std::atomic<int> pieces{0};
  std::atomic<bool> lastSeen{false};

 private:
  int _failAt;
  bool _published = false;
  std::atomic<KOSA5::ParseStatus> _status{KOSA5::ParseInProgress};
};
