#pragma once

#include "KOSAsyncRequest.h"
#include "KOSPlxVector.h"

// A request whose elements a tasks builder distributes over sub-requests.
// Main thread.
class KOSQVX_EXPORT KOSAsyncSplittableRequest : public KOSAsyncRequest {
 public:
  // The family's element adder and where-clause overwriter.
  using ElementAdder = HRESULT (KOSAsyncSplittableRequest::*)(void*);

  // A final request (the first form) takes no elements.
  KOSAsyncSplittableRequest(KOSAsyncRequest_Type iType, KOSAsyncAnswer_Type iAnswerType, const Params& iParams);
  KOSAsyncSplittableRequest(KOSAsyncRequest_Type iType, KOSAsyncAnswer_Type iAnswerType, bool iFinal,
                            const Params& iParams);

  // Whether the request holds enough elements to be cut off.
  virtual bool IsEnoughElements() = 0;
  // Moves the gathered elements into new requests appended to oRequests.
  virtual HRESULT GetSubRequests(KOSPlxVector<KOSAsyncRequest>& oRequests, bool iFlush) = 0;
  virtual HRESULT GetElementAdder(ElementAdder& oAdder) = 0;
  virtual HRESULT SetDuplicateElementsExt(AsyncBuilderDuplicateElements iMode) = 0;

  // The adder's result for iElements. Fatal checks: a final request
  // ("!_bFinal"), no adder ("NULL != _elementsAdder").
  HRESULT AddElements(void* iElements);
  // The overwriter's result for iClause; no overwriter is a fatal check
  // ("NULL != _elementsOverwriteWhereClause").
  HRESULT OverwriteWhereClause(void* iClause);
  // S_FALSE when iMode is already the mode, without asking the family;
  // otherwise stores it and answers SetDuplicateElementsExt(iMode).
  HRESULT SetDuplicateElements(AsyncBuilderDuplicateElements iMode);
  // The stored mode (the default one until set).
  AsyncBuilderDuplicateElements GetDuplicateElementsMode() const { return _duplicateElements; }

  bool IsFinal() const { return _bFinal != 0; }

 protected:
  // The family's where-clause overwriter.
  virtual HRESULT OverwriteWhereClause(ElementAdder& oOverwriter) = 0;

 private:
  ElementAdder _elementsAdder = nullptr;
  ElementAdder _elementsOverwriteWhereClause = nullptr;
  AsyncBuilderDuplicateElements _duplicateElements = AsyncBuilderDuplicateElements_Default;
  unsigned char _bFinal;
};
