#pragma once

#include <cstdint>

#include "HLMSysHTTPPerfInfoCB.h"
#include "KOSAsyncSysHttpStatistics.h"
#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonObject.h"
#include "KOSPlxSR.h"
#include "KOSQvxExport.h"

// Collects the performance callbacks of one HTTP request into a JSON
// document: "requestStarted", "Write" or "SIDLWrite", "requestSent", "Read" or
// "SIDLRead", "requestEnded", and "errors" when callbacks came out of order.
// At RequestEnded the document goes to the statistics record, if any. Used by
// one request at a time, on its thread; no locking. Nothing is reset after a
// request: a second one on the same listener adds to the same arrays.
class KOSQVX_EXPORT KOSAsyncSysHttpListener : public HLMSysHTTPPerfInfoCB {
 public:
  // Holds a reference on iStatistics (may be null) until destroyed.
  explicit KOSAsyncSysHttpListener(KOSAsyncSysHttpStatistics* iStatistics);
  ~KOSAsyncSysHttpListener() override;
  KOSAsyncSysHttpListener(const KOSAsyncSysHttpListener&) = delete;
  KOSAsyncSysHttpListener& operator=(const KOSAsyncSysHttpListener&) = delete;

  // Each returns S_OK; one out of order adds an error entry and changes
  // nothing else.
  HRESULT RequestStarted(std::uint64_t iTimeStamp) override;
  HRESULT RequestSent(std::uint64_t iTimeStamp, std::uint64_t iSIDLWrites, std::uint64_t iWrites) override;
  HRESULT RequestEnded(std::uint64_t iTimeStamp, std::uint64_t iSIDLReads, std::uint64_t iReads) override;
  HRESULT WriteStarted(std::uint64_t iTimeStamp) override;
  HRESULT WriteEnded(std::uint64_t iTimeStamp) override;
  HRESULT SIDLWriteStarted(std::uint64_t iTimeStamp) override;
  HRESULT SIDLWriteEnded(std::uint64_t iTimeStamp) override;
  HRESULT ReadStarted(std::uint64_t iTimeStamp) override;
  HRESULT ReadEnded(std::uint64_t iTimeStamp) override;
  HRESULT SIDLReadStarted(std::uint64_t iTimeStamp) override;
  HRESULT SIDLReadEnded(std::uint64_t iTimeStamp) override;

  // The document built so far.
  const KOSPlxJsonObject& GetDocument() const { return _document; }

 private:
  void _PostError(const char* iText);

  KOSPlxSR<KOSAsyncSysHttpStatistics> _statistics;
  KOSPlxJsonObject _document;
  KOSPlxJsonArray _writes;
  KOSPlxJsonArray _sidlWrites;
  KOSPlxJsonArray _reads;
  KOSPlxJsonArray _sidlReads;
  KOSPlxJsonArray _errors;
  bool _IsSIDLWriteStarted = false;
  bool _IsWriteStarted = false;
  KOSPlxJsonObject _currentWrite;
  KOSPlxJsonObject _currentSIDLWrite;
  bool _IsSIDLReadStarted = false;
  bool _IsReadStarted = false;
  KOSPlxJsonObject _currentRead;
  KOSPlxJsonObject _currentSIDLRead;
};
