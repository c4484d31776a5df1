/*
 * Lets a request that is not final be changed in pieces, through member functions that the
 * concrete request supplies on first use and that are kept for later calls.
 */
#include "KOSAsyncSplittableRequest.h"

#include "KOSFatalCheck.h"

// Without an explicit flag the request is final, so AddElements and OverwriteWhereClause fail
// their fatal check.
KOSAsyncSplittableRequest::KOSAsyncSplittableRequest(KOSAsyncRequest_Type iType, KOSAsyncAnswer_Type iAnswerType,
                                                     const Params& iParams)
    : KOSAsyncSplittableRequest(iType, iAnswerType, true, iParams)
{
}

KOSAsyncSplittableRequest::KOSAsyncSplittableRequest(KOSAsyncRequest_Type iType, KOSAsyncAnswer_Type iAnswerType,
                                                     bool iFinal, const Params& iParams)
    : KOSAsyncRequest(iType, iAnswerType, iParams), _bFinal(iFinal)
{
}

HRESULT KOSAsyncSplittableRequest::AddElements(void* iElements)
{
  KOS_FATAL_CHECK(!_bFinal);
  if (!_elementsAdder) GetElementAdder(_elementsAdder);
  // Still null after the request was asked means it supplies no adder, which is fatal.
  if (!_elementsAdder) KOSFatalCheckFailed("NULL != _elementsAdder", __FILE__, __LINE__);
  return (this->*_elementsAdder)(iElements);
}

HRESULT KOSAsyncSplittableRequest::OverwriteWhereClause(void* iClause)
{
  KOS_FATAL_CHECK(!_bFinal);
  // The overload taking the member pointer fills it in; it does not touch the clause.
  if (!_elementsOverwriteWhereClause) OverwriteWhereClause(_elementsOverwriteWhereClause);
  if (!_elementsOverwriteWhereClause)
    KOSFatalCheckFailed("NULL != _elementsOverwriteWhereClause", __FILE__, __LINE__);
  return (this->*_elementsOverwriteWhereClause)(iClause);
}

HRESULT KOSAsyncSplittableRequest::SetDuplicateElements(AsyncBuilderDuplicateElements iMode)
{
  // An unchanged mode returns S_FALSE without calling the extension.
  if (iMode == _duplicateElements) return S_FALSE;
  _duplicateElements = iMode;
  return SetDuplicateElementsExt(iMode);
}
