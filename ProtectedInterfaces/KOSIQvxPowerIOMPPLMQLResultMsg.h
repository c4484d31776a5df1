#pragma once

#include "KOSQvxPowerIOMPTransactionMsg.h"

class KOSError;
class KOSIPLMCompRecordRead;

inline constexpr KOSIID IID_KOSIQvxPowerIOMPPLMQLResultMsg = KOSIID::FromText("{7B0E6C1D-4F52-4A9B-8C3E-2D91A5F06B47}");
inline constexpr KOSIID IID_KOSIQvxPowerIOMPPLMQLResultMsgList =
    KOSIID::FromText("{C4A8E2F9-1B73-4D06-9E5A-83F2B7D40C15}");

// One record of a query's result as the helper's query library streams it
// to the host (bus class "KOSPLMQLAsyncResultMsg"). Record kinds: 0 start
// of result, 1 end of result, 2 start of block, 3 end of block, 4 start of
// path, 5 end of path (each with a report code for 0, 1, 3 and 4), 6 a
// record read with its already-visited flag, 7 a global error.
class KOSQVX_EXPORT KOSIQvxPowerIOMPPLMQLResultMsg : public virtual KOSIQvxPowerIOMPTransactionMsg {
 public:
  virtual HRESULT GetRecordKind(unsigned int& oKind) = 0;
  virtual HRESULT SetRecordKind(unsigned int iKind) = 0;
  virtual HRESULT GetReport(int& oReport) = 0;
  virtual HRESULT SetReport(int iReport) = 0;
  // The record read with one reference for the caller; E_FAIL when the
  // record carries none.
  virtual HRESULT GetRecordRead(KOSIPLMCompRecordRead*& oRecord, unsigned char& oAlreadyVisited) = 0;
  virtual HRESULT SetRecordRead(KOSIPLMCompRecordRead* iRecord, unsigned char iAlreadyVisited) = 0;
  // The error with one reference for the caller; E_FAIL when none.
  virtual HRESULT GetGlobalReport(KOSError*& oError) = 0;
  virtual HRESULT SetGlobalReport(KOSError* iError) = 0;
};

// Several records in one message (bus class "KOSPLMQLAsyncResultMsgList"),
// in the order they were added.
class KOSQVX_EXPORT KOSIQvxPowerIOMPPLMQLResultMsgList : public virtual KOSIQvxPowerIOMPTransactionMsg {
 public:
  // S_OK with the next record (one reference for the caller), S_FALSE when
  // none is left.
  virtual HRESULT GetNextResultMsg(KOSIQvxPowerIOMPPLMQLResultMsg*& oRecord) = 0;
  // Takes a reference on iRecord.
  virtual HRESULT AddResultMsg(KOSIQvxPowerIOMPPLMQLResultMsg* iRecord) = 0;
  virtual HRESULT GetResultMsgCount(int& oCount) = 0;
  // The next GetNextResultMsg starts from the first record again.
  virtual HRESULT RewindResultMsgs() = 0;
  virtual HRESULT RemoveAllResultMsgs() = 0;
};
