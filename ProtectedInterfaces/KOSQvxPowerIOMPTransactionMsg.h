#pragma once

#include "KOSBBMessage.h"
#include "KOSIBBStreamer.h"
#include "KOSIStreamMsg.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

inline constexpr KOSIID IID_KOSIQvxPowerIOMPTransactionMsg =
    KOSIID::FromText("{1EE63665-773B-4025-935B-7C670F1E5695}");

// What every helper-process protocol message shares: the transaction it
// belongs to, its count among the messages one side sent the other, and
// whether the host may handle it later on the main thread.
class KOSQVX_EXPORT KOSIQvxPowerIOMPTransactionMsg : public virtual KOSBaseUnknown {
 public:
  virtual HRESULT SetTransactionId(int iId) = 0;
  virtual HRESULT GetTransactionId(int& oId) = 0;
  virtual HRESULT SetMessageCount(int iCount) = 0;
  virtual HRESULT GetMessageCount(int& oCount) = 0;
  // S_OK when the handle-on-idle flag is set, S_FALSE when clear.
  virtual HRESULT IsHandleOnIdle() = 0;
};

// Base of the protocol messages: the header (transaction id, then message
// count, streamed first in every body) and the handle-on-idle flag. The
// classes stream through the message's own streamer; a message is used by
// one thread at a time. Copies copy the header, the flag and every field.
class KOSQVX_EXPORT KOSQvxPowerIOMPTransactionMsg : public KOSBBMessage,
                                                   public virtual KOSIQvxPowerIOMPTransactionMsg {
  KOS_DECLARE_CLASS
 public:
  explicit KOSQvxPowerIOMPTransactionMsg(unsigned char iHandleOnIdle = 1) : _handleOnIdle(iHandleOnIdle) {}
  KOSQvxPowerIOMPTransactionMsg(const KOSQvxPowerIOMPTransactionMsg& iOther);
  KOSQvxPowerIOMPTransactionMsg& operator=(const KOSQvxPowerIOMPTransactionMsg& iOther);

  // KOSIQvxPowerIOMPTransactionMsg and the base's.
  HRESULT QueryInterface(const KOSIID& iIID, void** oInterface) override;

  HRESULT SetTransactionId(int iId) override;
  HRESULT GetTransactionId(int& oId) override;
  HRESULT SetMessageCount(int iCount) override;
  HRESULT GetMessageCount(int& oCount) override;
  HRESULT IsHandleOnIdle() override;

  void SetHandleOnIdle(unsigned char iFlag) { _handleOnIdle = iFlag; }
  // Writes / reads the header; a null streamer is a programming error.
  HRESULT StreamTransaction(KOSIBBStreamer* iStreamer);
  HRESULT UnstreamTransaction(KOSIBBStreamer* iStreamer);

 protected:
  ~KOSQvxPowerIOMPTransactionMsg() override = default;

  // The message's streamer with one reference (null: none), for the classes'
  // stream operations.
  KOSIBBStreamer* _Streamer();
  // Sets the class name and, for a request, the request mark.
  HRESULT _Specify(const char* iClassName, bool iRequest);
  // Reads a string item into oText (UTF-8); the buffer is the size the
  // streamer gives, never more than the bytes left.
  static HRESULT _ReadString(KOSIBBStreamer* iStreamer, KOSUnicodeString& oText);
  static HRESULT _ReadString(KOSIBBStreamer* iStreamer, std::string& oText);

 private:
  int _transactionId = 0;
  int _messageCount = 0;
  unsigned char _handleOnIdle;
};

// The empty answer to every request: no header, an empty body.
class KOSQVX_EXPORT KOSQvxAsyncAckMsg : public KOSBBMessage, public KOSIStreamMsg {
  KOS_DECLARE_CLASS
 public:
  KOSQvxAsyncAckMsg() = default;
  KOSQvxAsyncAckMsg(const KOSQvxAsyncAckMsg& iOther) : KOSBaseUnknown(), KOSBBMessage(iOther), KOSIStreamMsg() {}

  HRESULT StreamData(void** oBuffer, unsigned int* oLength) override;
  HRESULT UnstreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT FreeStreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT SetMessageHeader() override;

 protected:
  ~KOSQvxAsyncAckMsg() override = default;
};
