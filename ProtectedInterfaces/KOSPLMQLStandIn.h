#pragma once

#include <string>
#include <vector>

#include "KOSBaseUnknown.h"
#include "KOSIQvxPowerIOMPPLMQLResultMsg.h"
#include "KOSIStreamMsg.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSError;

// Stand-in of the query library that a helper runs: its record reads, the
// record-read set a generic task gives, its two result messages and the
// running of a query text. The messages are registered for creation by
// their bus class names, in host and helper alike.

// A record read: an identifier. Reference counted; any thread, one at a time.
class KOSQVX_EXPORT KOSIPLMCompRecordRead : public KOSBaseUnknown {
 public:
  explicit KOSIPLMCompRecordRead(const KOSUnicodeString& iId) : _id(iId) {}
  const KOSUnicodeString& GetRecordId() const { return _id; }

 protected:
  ~KOSIPLMCompRecordRead() override = default;

 private:
  KOSUnicodeString _id;
};

// The record reads a generic task gives, in order, each with its
// already-visited flag; it holds one reference on each.
class KOSQVX_EXPORT KOSIPLMCompRecordReadSet : public KOSBaseUnknown {
 public:
  KOSIPLMCompRecordReadSet() = default;
  void Add(KOSIPLMCompRecordRead* iRecord, unsigned char iAlreadyVisited);
  int GetCount() const { return static_cast<int>(_records.size()); }
  // No reference for the caller; null past the end.
  KOSIPLMCompRecordRead* GetAt(int iIndex, unsigned char& oAlreadyVisited) const;

 protected:
  ~KOSIPLMCompRecordReadSet() override;

 private:
  std::vector<std::pair<KOSIPLMCompRecordRead*, unsigned char>> _records;
};

// One record message. Not a request; handled on idle like the end message,
// so records and end keep their order on the host's main thread.
class KOSQVX_EXPORT KOSPLMQLAsyncResultMsg : public KOSQvxPowerIOMPTransactionMsg,
                                             public KOSIStreamMsg,
                                             public KOSIQvxPowerIOMPPLMQLResultMsg {
  KOS_DECLARE_CLASS
 public:
  KOSPLMQLAsyncResultMsg() : KOSQvxPowerIOMPTransactionMsg(1) {}

  HRESULT QueryInterface(const KOSIID& iIID, void** oInterface) override;
  HRESULT StreamData(void** oBuffer, unsigned int* oLength) override;
  HRESULT UnstreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT FreeStreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT SetMessageHeader() override;

  HRESULT GetRecordKind(unsigned int& oKind) override;
  HRESULT SetRecordKind(unsigned int iKind) override;
  HRESULT GetReport(int& oReport) override;
  HRESULT SetReport(int iReport) override;
  HRESULT GetRecordRead(KOSIPLMCompRecordRead*& oRecord, unsigned char& oAlreadyVisited) override;
  HRESULT SetRecordRead(KOSIPLMCompRecordRead* iRecord, unsigned char iAlreadyVisited) override;
  HRESULT GetGlobalReport(KOSError*& oError) override;
  HRESULT SetGlobalReport(KOSError* iError) override;

  // The record's body after the header, shared with the list message.
  HRESULT StreamRecord(KOSIBBStreamer* iStreamer);
  HRESULT UnstreamRecord(KOSIBBStreamer* iStreamer);

 protected:
  ~KOSPLMQLAsyncResultMsg() override;

 private:
  unsigned int _kind = 0;
  int _report = -1;
  KOSIPLMCompRecordRead* _record = nullptr;  // one reference
  unsigned char _visited = 0;
  KOSError* _error = nullptr;  // one reference
};

// A list of record messages: the header, the number of records, then each
// record's body. Its records carry the list's header.
class KOSQVX_EXPORT KOSPLMQLAsyncResultMsgList : public KOSQvxPowerIOMPTransactionMsg,
                                                 public KOSIStreamMsg,
                                                 public KOSIQvxPowerIOMPPLMQLResultMsgList {
  KOS_DECLARE_CLASS
 public:
  KOSPLMQLAsyncResultMsgList() : KOSQvxPowerIOMPTransactionMsg(1) {}

  HRESULT QueryInterface(const KOSIID& iIID, void** oInterface) override;
  HRESULT StreamData(void** oBuffer, unsigned int* oLength) override;
  HRESULT UnstreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT FreeStreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT SetMessageHeader() override;

  HRESULT GetNextResultMsg(KOSIQvxPowerIOMPPLMQLResultMsg*& oRecord) override;
  HRESULT AddResultMsg(KOSIQvxPowerIOMPPLMQLResultMsg* iRecord) override;
  HRESULT GetResultMsgCount(int& oCount) override;
  HRESULT RewindResultMsgs() override;
  HRESULT RemoveAllResultMsgs() override;

 protected:
  ~KOSPLMQLAsyncResultMsgList() override;

 private:
  std::vector<KOSPLMQLAsyncResultMsg*> _records;  // one reference each
  std::size_t _next = 0;
};

// What running a query text gives: its records in order, how many go in
// one message (1: one record message each, else lists of that many) and
// whether the query succeeded.
//
// A query text is a list of steps separated by ';' (blanks around a step
// are ignored): "start:<report>", "end:<report>", "block", "endblock:<report>",
// "path:<report>", "endpath", "record:<id>", "visited:<id>" (a record read
// already visited), "records:<n>" (n records "r1" ... "rn"), "error:<text>"
// (a global error), "kind:<k>" (a record of kind k and nothing else),
// "list:<n>" (records go in lists of n from here on) and "fail" (the query
// fails at its end). An empty text gives no record. Any other step gives a
// global error "Unknown query step: <step>" and fails the query.
struct KOSQVX_EXPORT KOSPLMQLQueryRun {
  struct Record {
    unsigned int kind = 0;
    int report = -1;
    std::string text;  // record id or error text
    unsigned char visited = 0;
  };
  std::vector<Record> records;
  unsigned int batch = 1;
  bool success = true;

  static KOSPLMQLQueryRun Run(const KOSUnicodeString& iQuery);
  // A record message for iRecord (one reference), null when none can be made.
  static KOSPLMQLAsyncResultMsg* MakeMessage(const Record& iRecord);
};

// The error of a kind-7 record: message identifier "PLMQL_QueryError" in the
// catalog "KOSPLMQLErrors", the text as its one parameter.
KOSQVX_EXPORT KOSError* KOSPLMQLMakeQueryError(const KOSUnicodeString& iText);
