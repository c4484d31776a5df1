#pragma once

// A query notifier for tests and benches that ignores every record call:
// only the query type and the finished result matter to them.

#include "KOSQvxPLMQLAsyncCallBackNotifier.h"

class KOSTestQueryNotifier : public KOSQvxPLMQLAsyncCallBackNotifier {
 public:
  explicit KOSTestQueryNotifier(unsigned char iQueryType) : _queryType(iQueryType) {}

  HRESULT ExpandStartResult(int) override { return S_OK; }
  HRESULT ExpandEndResult(int) override { return S_OK; }
  HRESULT ExpandStartBlock() override { return S_OK; }
  HRESULT ExpandEndBlock(int) override { return S_OK; }
  HRESULT ExpandStartPath(int) override { return S_OK; }
  HRESULT ExpandEndPath() override { return S_OK; }
  HRESULT ExpandRecord(KOSIPLMCompRecordRead*, unsigned char) override { return S_OK; }
  HRESULT ExpandGlobalError(KOSError*) override { return S_OK; }
  HRESULT ExpandReserved() override { return S_OK; }
  unsigned char GetQueryType() override { return _queryType; }

 private:
  unsigned char _queryType;
};
