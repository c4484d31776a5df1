/*
 * Builds the six reports from one template that supplies the interface lookup and the freeing of
 * streamed data, so that a concrete class adds its fields, their accessors, its streaming and its
 * header. A macro ties each class to its interface and IID. The helper fills a report through the
 * setters and StreamData makes the buffer to send; in the host, UnstreamData restores the fields
 * and the getters read them. A constructor flag passed down to the transaction base divides the
 * reports into two groups: progress, end and error pass 1, the others 0.
 */
#pragma once

#include "KOSListVal.h"
#include "KOSQvxPowerIOMPTransactionMsg.h"

// The reports a helper sends its host: ready (with its process id),
// connected, progress, end of transaction, error, and a test message of a
// chosen size. Accessors answer S_OK.

inline constexpr KOSIID IID_KOSIQvxPowerIOMPInstanciateAckMsg =
    KOSIID::FromText("{36ACE2E7-E3EA-480B-A657-D43A90D29B11}");
inline constexpr KOSIID IID_KOSIQvxPowerIOMPProcessIsConnectedMsg =
    KOSIID::FromText("{2C919B5F-2184-4820-8943-D948FC79E915}");
// These constants serve as template arguments by reference, so their identity counts as well as
// their value. Being inline, each is one object for the whole program, and the sources that
// include this header name the same template instance.
inline constexpr KOSIID IID_KOSIQvxPowerIOMPUpdateNotifyMsg = KOSIID::FromText("{E65F1660-E16B-4B43-9DC7-318504D0F247}");
inline constexpr KOSIID IID_KOSIQvxPowerIOMPEndTransactionMsg =
    KOSIID::FromText("{2D27EB66-F48D-4679-806A-A4DC99457DAF}");
inline constexpr KOSIID IID_KOSIQvxPowerIOMPErrorMsg = KOSIID::FromText("{33BD2C5A-5C53-47D5-A2E9-7BFA67DBCF01}");
inline constexpr KOSIID IID_KOSIQvxPowerIOMPTestTransactionMsg =
    KOSIID::FromText("{4F172D2F-977D-4861-A783-4C4D7E63E944}");

class KOSQVX_EXPORT KOSIQvxPowerIOMPInstanciateAckMsg : public virtual KOSIQvxPowerIOMPTransactionMsg {
 public:
  virtual HRESULT SetProcessPid(int iPid) = 0;
  virtual HRESULT GetProcessPid(int& oPid) = 0;
};

class KOSQVX_EXPORT KOSIQvxPowerIOMPProcessIsConnectedMsg : public virtual KOSIQvxPowerIOMPTransactionMsg {
 public:
  virtual HRESULT GetConnectionStatus(unsigned char& oStatus) = 0;
  // Takes a non-const reference although it is a setter, so the status must be in a variable:
  // passing a literal 1 does not compile.
  virtual HRESULT SetConnectionStatus(unsigned char& iStatus) = 0;
};

class KOSQVX_EXPORT KOSIQvxPowerIOMPUpdateNotifyMsg : public virtual KOSIQvxPowerIOMPTransactionMsg {
 public:
  virtual HRESULT GetUpdateStats(int& oPart, int& oTotal) = 0;
  // Two plain integers, part first and total second; swapped arguments compile without a warning
  // and would report 10 of 3 instead of 3 of 10.
  virtual HRESULT SetUpdateStats(int iPart, int iTotal) = 0;
};

class KOSQVX_EXPORT KOSIQvxPowerIOMPEndTransactionMsg : public virtual KOSIQvxPowerIOMPTransactionMsg {
 public:
  virtual HRESULT PushVVSTransactionParam(KOSUnicodeString& iName, KOSUnicodeString& iValue) = 0;
  // Gives names and values as two lists matched by position, the same form in which the URL list
  // order carries its parameters.
  virtual HRESULT GetListVVSTransactionParam(KOSListValKOSUnicodeString& oNames,
                                             KOSListValKOSUnicodeString& oValues) = 0;
  virtual HRESULT SetTransactionSuccess(unsigned char iSuccess) = 0;
  virtual HRESULT GetTransactionSuccess(unsigned char& oSuccess) = 0;
};

class KOSQVX_EXPORT KOSIQvxPowerIOMPErrorMsg : public virtual KOSIQvxPowerIOMPTransactionMsg {
 public:
  virtual HRESULT SetErrorMsg(int iType, KOSUnicodeString iText) = 0;
  virtual HRESULT GetErrorMsg(int& oType, KOSUnicodeString& oText) = 0;
};

class KOSQVX_EXPORT KOSIQvxPowerIOMPTestTransactionMsg : public virtual KOSIQvxPowerIOMPTransactionMsg {
 public:
  virtual HRESULT SetMessageSize(unsigned int iSize) = 0;
  virtual HRESULT GetMessageSize(unsigned int& oSize) = 0;
};

// The common shape of the six report classes: a transaction message that
// streams itself and answers its own interface Itf.
template <class Itf, const KOSIID& ItfIID>
class KOSQvxPowerIOMPReportMsg : public KOSQvxPowerIOMPTransactionMsg, public KOSIStreamMsg, public Itf {
 public:
  // Explicit and without a default, so that each report class has to choose its iHandleOnIdle
  // value when it constructs this base.
  explicit KOSQvxPowerIOMPReportMsg(unsigned char iHandleOnIdle) : KOSQvxPowerIOMPTransactionMsg(iHandleOnIdle) {}
  // Copies just the transaction part of iOther; the interface and streaming bases start new.
  // Fields of the concrete class are not known here, so its own copy constructor has to list them.
  KOSQvxPowerIOMPReportMsg(const KOSQvxPowerIOMPReportMsg& iOther)
      : KOSBaseUnknown(), KOSIQvxPowerIOMPTransactionMsg(), KOSQvxPowerIOMPTransactionMsg(iOther), KOSIStreamMsg(),
        Itf()
  {
  }
  // Tries the report's own interface first and leaves other requests to the transaction base,
  // which also decides what a null oInterface answers.
  HRESULT QueryInterface(const KOSIID& iIID, void** oInterface) override
  {
    if (oInterface && iIID == ItfIID) {
      // The reference is taken before the pointer is handed out, so the caller owns one and must
      // release it. The cast to Itf matters because of the multiple inheritance: the interface
      // subobject need not start at the address of the message.
      this->AddRef();
      *oInterface = static_cast<Itf*>(this);
      return S_OK;
    }
    return KOSQvxPowerIOMPTransactionMsg::QueryInterface(iIID, oInterface);
  }
  // Ignores both arguments: what is freed is the data held by the streamer, not the pointer passed
  // in. The result is S_OK once a streamer was obtained, whatever the freeing itself did.
  HRESULT FreeStreamData(void*, unsigned int) override
  {
    KOSIBBStreamer* streamer = this->_Streamer();
    // With no streamer nothing is freed and the caller learns it from E_NOINTERFACE; otherwise the
    // Release below gives back the reference obtained with it.
    if (!streamer) return E_NOINTERFACE;
    streamer->FreeStreamedData();
    streamer->Release();
    return S_OK;
  }

 protected:
  ~KOSQvxPowerIOMPReportMsg() override = default;
};

// Itf is given without its KOSI prefix, because the macro pastes the rest onto both KOSI and
// IID_KOSI. QvxPowerIOMPErrorMsg thus yields KOSIQvxPowerIOMPErrorMsg and
// IID_KOSIQvxPowerIOMPErrorMsg, and a class cannot be paired with the IID of another interface.
// The class body follows the macro call directly.
#define KOSQVX_REPORT_MSG(Class, Itf) \
  class KOSQVX_EXPORT Class : public KOSQvxPowerIOMPReportMsg<KOSI##Itf, IID_KOSI##Itf>

KOSQVX_REPORT_MSG(KOSQvxPowerIOMPInstanciateAckMsg, QvxPowerIOMPInstanciateAckMsg) {
  KOS_DECLARE_CLASS
 public:
  KOSQvxPowerIOMPInstanciateAckMsg() : KOSQvxPowerIOMPReportMsg(0) {}
  // Unlike the orders, the reports have no payload struct: a field added to one of them must also
  // be added to this list, or the copy silently gets its default value.
  KOSQvxPowerIOMPInstanciateAckMsg(const KOSQvxPowerIOMPInstanciateAckMsg& iOther)
      : KOSBaseUnknown(), KOSIQvxPowerIOMPTransactionMsg(), KOSQvxPowerIOMPReportMsg(iOther), _pid(iOther._pid)
  {
  }
  HRESULT StreamData(void** oBuffer, unsigned int* oLength) override;
  // Mended: the unstreaming is ended and its result returned, so a cut body
  // fails instead of reading as pid -1.
  HRESULT UnstreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT SetMessageHeader() override;
  HRESULT SetProcessPid(int iPid) override;
  HRESULT GetProcessPid(int& oPid) override;

 protected:
  ~KOSQvxPowerIOMPInstanciateAckMsg() override = default;

 private:
  // The value -1 marks a process id that was not set, since 0 and above could be taken for a real
  // one.
  int _pid = -1;
};

KOSQVX_REPORT_MSG(KOSQvxPowerIOMPProcessIsConnectedMsg, QvxPowerIOMPProcessIsConnectedMsg) {
  KOS_DECLARE_CLASS
 public:
  KOSQvxPowerIOMPProcessIsConnectedMsg() : KOSQvxPowerIOMPReportMsg(0) {}
  KOSQvxPowerIOMPProcessIsConnectedMsg(const KOSQvxPowerIOMPProcessIsConnectedMsg& iOther)
      : KOSBaseUnknown(), KOSIQvxPowerIOMPTransactionMsg(), KOSQvxPowerIOMPReportMsg(iOther), _taskType(iOther._taskType), _status(iOther._status)
  {
  }
  HRESULT StreamData(void** oBuffer, unsigned int* oLength) override;
  HRESULT UnstreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT SetMessageHeader() override;
  // New virtual methods of the class, absent from its interface: a caller holding just
  // KOSIQvxPowerIOMPProcessIsConnectedMsg can read the status but needs the concrete class for the
  // task type.
  virtual HRESULT GetTaskType(KOSUnicodeString& oType);
  virtual HRESULT SetTaskType(KOSUnicodeString iType);
  HRESULT GetConnectionStatus(unsigned char& oStatus) override;
  HRESULT SetConnectionStatus(unsigned char& iStatus) override;

 protected:
  ~KOSQvxPowerIOMPProcessIsConnectedMsg() override = default;

 private:
  KOSUnicodeString _taskType;
  // Starts at 0, so a report sent without SetConnectionStatus does not announce a connection by
  // accident.
  unsigned char _status = 0;
};

KOSQVX_REPORT_MSG(KOSQvxPowerIOMPUpdateNotifyMsg, QvxPowerIOMPUpdateNotifyMsg) {
  KOS_DECLARE_CLASS
 public:
  // Passes 1, the same value as the end and error reports, so the reports sent while a transaction
  // runs and the one that closes it are flagged alike.
  KOSQvxPowerIOMPUpdateNotifyMsg() : KOSQvxPowerIOMPReportMsg(1) {}
  KOSQvxPowerIOMPUpdateNotifyMsg(const KOSQvxPowerIOMPUpdateNotifyMsg& iOther)
      : KOSBaseUnknown(), KOSIQvxPowerIOMPTransactionMsg(), KOSQvxPowerIOMPReportMsg(iOther), _part(iOther._part), _total(iOther._total)
  {
  }
  HRESULT StreamData(void** oBuffer, unsigned int* oLength) override;
  HRESULT UnstreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT SetMessageHeader() override;
  HRESULT GetUpdateStats(int& oPart, int& oTotal) override;
  HRESULT SetUpdateStats(int iPart, int iTotal) override;

 protected:
  ~KOSQvxPowerIOMPUpdateNotifyMsg() override = default;

 private:
  // Both counts start at 0, so a reader that turns them into a percentage must handle a total of 0
  // before dividing.
  int _part = 0;
  int _total = 0;
};

KOSQVX_REPORT_MSG(KOSQvxPowerIOMPEndTransactionMsg, QvxPowerIOMPEndTransactionMsg) {
  KOS_DECLARE_CLASS
 public:
  KOSQvxPowerIOMPEndTransactionMsg() : KOSQvxPowerIOMPReportMsg(1) {}
  KOSQvxPowerIOMPEndTransactionMsg(const KOSQvxPowerIOMPEndTransactionMsg& iOther)
      : KOSBaseUnknown(), KOSIQvxPowerIOMPTransactionMsg(), KOSQvxPowerIOMPReportMsg(iOther), _success(iOther._success), _names(iOther._names), _values(iOther._values)
  {
  }
  HRESULT StreamData(void** oBuffer, unsigned int* oLength) override;
  HRESULT UnstreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT SetMessageHeader() override;
  HRESULT PushVVSTransactionParam(KOSUnicodeString& iName, KOSUnicodeString& iValue) override;
  HRESULT GetListVVSTransactionParam(KOSListValKOSUnicodeString& oNames, KOSListValKOSUnicodeString& oValues) override;
  HRESULT SetTransactionSuccess(unsigned char iSuccess) override;
  HRESULT GetTransactionSuccess(unsigned char& oSuccess) override;

 protected:
  ~KOSQvxPowerIOMPEndTransactionMsg() override = default;

 private:
  // Failure is the default: the sender has to call SetTransactionSuccess for the end to count as a
  // success, and a forgotten call cannot pass for one.
  unsigned char _success = 0;
  KOSListValKOSUnicodeString _names;
  KOSListValKOSUnicodeString _values;
};

// Reports a problem without closing the transaction; the end report does that separately, so a
// helper that sends an error still has to send its end.
KOSQVX_REPORT_MSG(KOSQvxPowerIOMPErrorMsg, QvxPowerIOMPErrorMsg) {
  KOS_DECLARE_CLASS
 public:
  KOSQvxPowerIOMPErrorMsg() : KOSQvxPowerIOMPReportMsg(1) {}
  KOSQvxPowerIOMPErrorMsg(const KOSQvxPowerIOMPErrorMsg& iOther)
      : KOSBaseUnknown(), KOSIQvxPowerIOMPTransactionMsg(), KOSQvxPowerIOMPReportMsg(iOther), _text(iOther._text), _type(iOther._type)
  {
  }
  HRESULT StreamData(void** oBuffer, unsigned int* oLength) override;
  HRESULT UnstreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT SetMessageHeader() override;
  // Sets type and text in one call, so that a reader does not meet the text of one error with the
  // type of another.
  HRESULT SetErrorMsg(int iType, KOSUnicodeString iText) override;
  HRESULT GetErrorMsg(int& oType, KOSUnicodeString& oText) override;

 protected:
  ~KOSQvxPowerIOMPErrorMsg() override = default;

 private:
  KOSUnicodeString _text{""};
  int _type = 0;
};

KOSQVX_REPORT_MSG(KOSQvxPowerIOMPTestTransactionMsg, QvxPowerIOMPTestTransactionMsg) {
  KOS_DECLARE_CLASS
 public:
  KOSQvxPowerIOMPTestTransactionMsg() : KOSQvxPowerIOMPReportMsg(0) {}
  KOSQvxPowerIOMPTestTransactionMsg(const KOSQvxPowerIOMPTestTransactionMsg& iOther)
      : KOSBaseUnknown(), KOSIQvxPowerIOMPTransactionMsg(), KOSQvxPowerIOMPReportMsg(iOther), _size(iOther._size)
  {
  }
  HRESULT SetMessageSize(unsigned int iSize) override;
  HRESULT GetMessageSize(unsigned int& oSize) override;
  // A size beyond the bytes that are there fails before anything is
  // allocated for it.
  HRESULT StreamData(void** oBuffer, unsigned int* oLength) override;
  HRESULT UnstreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT SetMessageHeader() override;

 protected:
  ~KOSQvxPowerIOMPTestTransactionMsg() override = default;

 private:
  // Just the wanted size is kept, not a block of that length, so a message asking for 10,000,000
  // bytes stays small to hold and to copy until it is streamed.
  unsigned int _size = 0;
};

#undef KOSQVX_REPORT_MSG
