#pragma once

#include <cstdint>

#include "KOSListVal.h"
#include "KOSQvxExport.h"
#include "KOSQvxVVSAsyncCallBackNotifier.h"
#include "KOSUnicodeString.h"

// A completion notifier of asynchronous save transfers that implements
// nothing: every operation answers E_NOTIMPL.
class KOSQVX_EXPORT KOSQvxPowerIOSaveAsyncCallBackNotifier : public KOSQvxVVSAsyncCallBackNotifier {
 public:
  HRESULT UpdateProgressBar(int iFirst, int iSecond, int iThird) override;
  HRESULT UpdateProgressBar(int iPart, int iTotal) override;
  HRESULT TransactionIsCompleted(KOSQvxVVSAsyncCallBackNotifierResult& iResult) override;
  HRESULT TransactionIsCompleted(KOSIQvxAsyncResult& iResult) override;
  // Discards the message.
  virtual HRESULT PushErrorMsg(KOSUnicodeString iMessage);
};

// The completion notifier that a save loop polls: completed once, with the
// success of the result it was given, and the error messages pushed to it.
// No lock: the platform calls it on the main thread, where the loop polls.
class KOSQVX_EXPORT KOSQvxPowerIOSaveAsyncCallBackNotifierLoop : public KOSQvxVVSAsyncCallBackNotifier {
 public:
  HRESULT UpdateProgressBar(int iFirst, int iSecond, int iThird) override;
  // S_OK; no effect.
  HRESULT UpdateProgressBar(int iPart, int iTotal) override;
  HRESULT TransactionIsCompleted(KOSQvxVVSAsyncCallBackNotifierResult& iResult) override;
  // Completed, succeeded when the result's IsSuccess is not negative. S_OK.
  HRESULT TransactionIsCompleted(KOSIQvxAsyncResult& iResult) override;

  // Keeps the message; S_OK.
  virtual HRESULT PushErrorMsg(KOSUnicodeString iMessage);
  // The two progress values (0 and 0: nothing sets them); S_OK.
  virtual HRESULT GetUpdatedProcessBar(unsigned long long& oFirst, unsigned long long& oSecond);
  virtual bool IsSucceeded();
  // A copy of the messages pushed, in order; S_OK.
  virtual HRESULT GetErrorMsg(KOSListValKOSUnicodeString& oMessages);

  bool IsCompleted() const;

 private:
  bool _completed = false;
  bool _succeeded = false;
  std::uint64_t _progress1 = 0;
  std::uint64_t _progress2 = 0;
  KOSListValKOSUnicodeString _messages;
};
