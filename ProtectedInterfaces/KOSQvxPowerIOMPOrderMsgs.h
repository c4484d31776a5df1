/*
 * Gives each order a pair of types: an abstract interface, reached by its IID through
 * QueryInterface, and a concrete message that implements it on top of the common transaction
 * header. A sender builds the concrete message, fills it through the setters, and StreamData turns
 * it into a buffer that FreeStreamData later gives back. On the receiving side UnstreamData fills
 * a message from such a buffer, after which the getters, or Run for the generic task, can be used.
 * The payload sits in the message itself, apart from the task, which is a counted object that the
 * message refers to.
 */
#pragma once

#include <string>
#include <vector>

#include "KOSIPLMTaskMP.h"
#include "KOSListVal.h"
#include "KOSPlxArray.h"
#include "KOSQvxPowerIOMPTransactionMsg.h"
#include "KOSVVSUrl.h"

// The orders a host sends a helper, all as requests: connection parameters,
// a list of stream URLs to transfer, a server query and a generic task.
// Accessors answer S_OK; null out-pointers are programming errors.

inline constexpr KOSIID IID_KOSIQvxPowerIOMPConnectMsg = KOSIID::FromText("{14AEB719-59A8-44ED-855D-8377768AA7C2}");
// Declared inline so that the sources including this header share one constant; the QueryInterface
// of the message and the code asking for the interface must name the same one, or the request is
// not recognised.
inline constexpr KOSIID IID_KOSIQvxPowerIOMPListUrlsMsg = KOSIID::FromText("{4A8BFA46-F499-4CA3-B0A5-4EAEFDF16FA9}");
inline constexpr KOSIID IID_KOSIQvxPowerIOMPPLMQLTransactionMsg =
    KOSIID::FromText("{9A154ED5-5A19-40F3-A5C1-546D196F33AA}");
inline constexpr KOSIID IID_KOSIQvxPowerIOMPGenericTransactionMsg =
    KOSIID::FromText("{485A47D3-27D2-4D5D-862E-1C473DF62EBC}");

// Inherits the transaction interface virtually because the concrete message also reaches it
// through its transaction base. The shared subobject lets one implementation of the header methods
// serve both paths; plain inheritance would make the conversion to the transaction interface
// ambiguous.
class KOSQVX_EXPORT KOSIQvxPowerIOMPConnectMsg : public virtual KOSIQvxPowerIOMPTransactionMsg {
 public:
  // With connection bytes: the repository name (UTF-8), the bytes and their
  // length, all valid while the message lives and is not changed. Without:
  // oLen = -1 and the two pointers untouched.
  virtual HRESULT GetBuf(const char** oRepositoryName, const char** oBuf, int& oLen) = 0;
  // Copies the repository name (not null) and iLen bytes of iBuf (none when
  // iBuf is null or iLen negative).
  virtual HRESULT SetBuf(const char* iRepositoryName, const char* iBuf, int iLen) = 0;
  virtual HRESULT GetTaskType(KOSUnicodeString& oType) = 0;
  // Takes the text by value, so a temporary or a literal convertible to KOSUnicodeString can be
  // passed, unlike the setters below that take a non-const reference.
  virtual HRESULT SetTaskType(KOSUnicodeString iType) = 0;
  virtual HRESULT SetPrefetchConnection(unsigned char iPrefetch) = 0;
  virtual HRESULT GetPrefetchConnection(unsigned char& oPrefetch) = 0;
  // UTF-8 texts valid while the message lives.
  virtual HRESULT GetCookieInfo(const char** oCookieUrl, const char** oCookieContent) = 0;
  virtual HRESULT SetCookieInfo(const char* iCookieUrl, const char* iCookieContent) = 0;
};

class KOSQVX_EXPORT KOSIQvxPowerIOMPListUrlsMsg : public virtual KOSIQvxPowerIOMPTransactionMsg {
 public:
  // Appends one pair; a "PW" URL is stored as its native path round trip.
  virtual HRESULT SetUrls(const KOSVVSUrl& iSource, const KOSVVSUrl& iTarget) = 0;
  // Answers two parallel arrays: the target at an index belongs to the source at the same index.
  // After three SetUrls calls, oTargets[1] is where oSources[1] goes, so a caller that sorts or
  // filters one array must do the same to the other.
  virtual HRESULT GetListOfUrls(KOSPlxArray<KOSVVSUrl>& oSources, KOSPlxArray<KOSVVSUrl>& oTargets) = 0;
  // Both arguments are non-const references and therefore need named variables; a literal does not
  // compile. Names and values come back from GetListVVSTransactionParam as two lists matched by
  // position.
  virtual HRESULT PushVVSTransactionParam(KOSUnicodeString& iName, KOSUnicodeString& iValue) = 0;
  virtual HRESULT GetListVVSTransactionParam(KOSListValKOSUnicodeString& oNames,
                                             KOSListValKOSUnicodeString& oValues) = 0;
  virtual HRESULT SetCachePath(KOSUnicodeString& iPath) = 0;
  virtual HRESULT GetCachePath(KOSUnicodeString& oPath) = 0;
  virtual HRESULT SetIsOnlyCheckOut(unsigned char iFlag) = 0;
  virtual HRESULT GetIsOnlyCheckOut(unsigned char& oFlag) = 0;
};

class KOSQVX_EXPORT KOSIQvxPowerIOMPPLMQLTransactionMsg : public virtual KOSIQvxPowerIOMPTransactionMsg {
 public:
  virtual HRESULT SetXMLFilter(KOSUnicodeString& iFilter) = 0;
  virtual HRESULT GetXMLFilter(KOSUnicodeString& oFilter) = 0;
  virtual HRESULT SetQueryType(unsigned char iType) = 0;
  virtual HRESULT GetQueryType(unsigned char& oType) = 0;
};

class KOSQVX_EXPORT KOSIQvxPowerIOMPGenericTransactionMsg : public virtual KOSIQvxPowerIOMPTransactionMsg {
 public:
  // Runs the held task (a message without one is a programming error).
  virtual HRESULT Run(KOSIPLMCompRecordReadSet*& oResult) = 0;
};

// Joins three roles: the transaction base carries the header, KOSIStreamMsg makes the message
// transportable, and the order interface gives access to the payload. A new payload field needs a
// place in both StreamData and UnstreamData, otherwise it is lost on the way to the other process.
class KOSQVX_EXPORT KOSQvxPowerIOMPConnectMsg : public KOSQvxPowerIOMPTransactionMsg,
                                               public KOSIStreamMsg,
                                               public KOSIQvxPowerIOMPConnectMsg {
  KOS_DECLARE_CLASS
 public:
  KOSQvxPowerIOMPConnectMsg() = default;
  // Copies the header through the transaction base and the payload through _d, while
  // KOSBaseUnknown and the interfaces are built afresh. The copy is thus a separate object that
  // takes over no base state from iOther. The two virtual bases are named here because the most
  // derived class is the one that constructs them.
  KOSQvxPowerIOMPConnectMsg(const KOSQvxPowerIOMPConnectMsg& iOther)
      : KOSBaseUnknown(), KOSIQvxPowerIOMPTransactionMsg(), KOSQvxPowerIOMPTransactionMsg(iOther), KOSIStreamMsg(),
        KOSIQvxPowerIOMPConnectMsg(), _d(iOther._d)
  {
  }
  HRESULT QueryInterface(const KOSIID& iIID, void** oInterface) override;

  HRESULT StreamData(void** oBuffer, unsigned int* oLength) override;
  HRESULT UnstreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT FreeStreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT SetMessageHeader() override;

  HRESULT GetTaskType(KOSUnicodeString& oType) override;
  HRESULT SetTaskType(KOSUnicodeString iType) override;
  HRESULT GetBuf(const char** oRepositoryName, const char** oBuf, int& oLen) override;
  HRESULT SetBuf(const char* iRepositoryName, const char* iBuf, int iLen) override;
  HRESULT SetPrefetchConnection(unsigned char iPrefetch) override;
  HRESULT GetPrefetchConnection(unsigned char& oPrefetch) override;
  HRESULT GetCookieInfo(const char** oCookieUrl, const char** oCookieContent) override;
  HRESULT SetCookieInfo(const char* iCookieUrl, const char* iCookieContent) override;

 protected:
  // Protected, so that code outside the class can neither delete a message nor put one on the
  // stack; its life ends through its references.
  ~KOSQvxPowerIOMPConnectMsg() override = default;

 private:
  // Groups the payload so that the copy constructor takes it over with one member copy: a field
  // added here is copied without a change there. The strings own their UTF-8 text, which is what
  // keeps the pointers given by GetBuf and GetCookieInfo valid between changes.
  struct Data {
    std::string _repository;
    std::string _cookieUrl;
    std::string _cookieContent;
    // Kept apart from _bytes because an empty vector alone could not tell a connection of zero
    // bytes from no connection at all.
    bool _hasBytes = false;
    std::vector<char> _bytes;  // owned copy of the connection bytes
    // Starts at -1, the length that GetBuf reports when there are no connection bytes; 0 would
    // read as an existing but empty buffer.
    int _length = -1;
    KOSUnicodeString _taskType;
    unsigned char _prefetch = 0;
  } _d;
};

class KOSQVX_EXPORT KOSQvxPowerIOMPListUrlsMsg : public KOSQvxPowerIOMPTransactionMsg,
                                                public KOSIStreamMsg,
                                                public KOSIQvxPowerIOMPListUrlsMsg {
  KOS_DECLARE_CLASS
 public:
  KOSQvxPowerIOMPListUrlsMsg() = default;
  KOSQvxPowerIOMPListUrlsMsg(const KOSQvxPowerIOMPListUrlsMsg& iOther)
      : KOSBaseUnknown(), KOSIQvxPowerIOMPTransactionMsg(), KOSQvxPowerIOMPTransactionMsg(iOther), KOSIStreamMsg(),
        KOSIQvxPowerIOMPListUrlsMsg(), _d(iOther._d)
  {
  }
  HRESULT QueryInterface(const KOSIID& iIID, void** oInterface) override;

  HRESULT StreamData(void** oBuffer, unsigned int* oLength) override;
  HRESULT UnstreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT FreeStreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT SetMessageHeader() override;

  HRESULT SetUrls(const KOSVVSUrl& iSource, const KOSVVSUrl& iTarget) override;
  HRESULT GetListOfUrls(KOSPlxArray<KOSVVSUrl>& oSources, KOSPlxArray<KOSVVSUrl>& oTargets) override;
  HRESULT PushVVSTransactionParam(KOSUnicodeString& iName, KOSUnicodeString& iValue) override;
  HRESULT GetListVVSTransactionParam(KOSListValKOSUnicodeString& oNames, KOSListValKOSUnicodeString& oValues) override;
  HRESULT SetCachePath(KOSUnicodeString& iPath) override;
  HRESULT GetCachePath(KOSUnicodeString& oPath) override;
  HRESULT SetIsOnlyCheckOut(unsigned char iFlag) override;
  HRESULT GetIsOnlyCheckOut(unsigned char& oFlag) override;

 protected:
  ~KOSQvxPowerIOMPListUrlsMsg() override = default;

 private:
  // Holds two independent sets of pairs, the URLs and the named parameters, beside the cache path
  // and the check-out flag. As these members hold values, the copy constructor needs no more than
  // _d(iOther._d).
  struct Data {
    KOSUnicodeString _cachePath{""};
    unsigned char _onlyCheckOut = 0;
    // Grows in step with _targets, since SetUrls adds a source and its target together; unequal
    // lengths would break the matching by index.
    KOSPlxArray<KOSVVSUrl> _sources;
    KOSPlxArray<KOSVVSUrl> _targets;
    KOSListValKOSUnicodeString _names;
    // The value at a position belongs to the name at that position in _names, so the two lists
    // must be extended together.
    KOSListValKOSUnicodeString _values;
    int _pairCount = 0;
  } _d;
};

class KOSQVX_EXPORT KOSQvxPowerIOMPPLMQLTransactionMsg : public KOSQvxPowerIOMPTransactionMsg,
                                                        public KOSIStreamMsg,
                                                        public KOSIQvxPowerIOMPPLMQLTransactionMsg {
  KOS_DECLARE_CLASS
 public:
  KOSQvxPowerIOMPPLMQLTransactionMsg() = default;
  // Same scheme as the other orders: header from iOther, payload through _d, remaining bases built
  // new.
  KOSQvxPowerIOMPPLMQLTransactionMsg(const KOSQvxPowerIOMPPLMQLTransactionMsg& iOther)
      : KOSBaseUnknown(), KOSIQvxPowerIOMPTransactionMsg(), KOSQvxPowerIOMPTransactionMsg(iOther), KOSIStreamMsg(),
        KOSIQvxPowerIOMPPLMQLTransactionMsg(), _d(iOther._d)
  {
  }
  HRESULT QueryInterface(const KOSIID& iIID, void** oInterface) override;

  HRESULT StreamData(void** oBuffer, unsigned int* oLength) override;
  HRESULT UnstreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT FreeStreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT SetMessageHeader() override;

  HRESULT SetXMLFilter(KOSUnicodeString& iFilter) override;
  HRESULT GetXMLFilter(KOSUnicodeString& oFilter) override;
  HRESULT SetQueryType(unsigned char iType) override;
  HRESULT GetQueryType(unsigned char& oType) override;

 protected:
  ~KOSQvxPowerIOMPPLMQLTransactionMsg() override = default;

 private:
  struct Data {
    KOSUnicodeString _filter;
    // A message on which SetQueryType was not called carries 0. The value is a bare byte with no
    // enumeration or range declared here, so sender and receiver have to agree on its meaning.
    unsigned char _queryType = 0;
  } _d;
};

// Differs from the other orders in that its payload is behaviour: the receiver calls Run without
// knowing the concrete task. It has no Data struct, as its one field is a counted pointer that a
// plain member copy would not handle.
class KOSQVX_EXPORT KOSQvxPowerIOMPGenericTransactionMsg : public KOSQvxPowerIOMPTransactionMsg,
                                                          public KOSIStreamMsg,
                                                          public KOSIQvxPowerIOMPGenericTransactionMsg {
  KOS_DECLARE_CLASS
 public:
  // Leaves _task null, a state in which GetTask answers null and Run must not be called yet.
  KOSQvxPowerIOMPGenericTransactionMsg() = default;
  // Holds a reference to iTask (which must not be null).
  explicit KOSQvxPowerIOMPGenericTransactionMsg(KOSIPLMTaskMP* iTask);
  // Not a plain member copy: duplicating the pointer alone would leave two messages relying on one
  // reference, and the second one destroyed would release a task that may already be gone.
  KOSQvxPowerIOMPGenericTransactionMsg(const KOSQvxPowerIOMPGenericTransactionMsg& iOther);
  HRESULT QueryInterface(const KOSIID& iIID, void** oInterface) override;

  HRESULT StreamData(void** oBuffer, unsigned int* oLength) override;
  HRESULT UnstreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT FreeStreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT SetMessageHeader() override;

  HRESULT Run(KOSIPLMCompRecordReadSet*& oResult) override;
  // The held task (no reference added), or null.
  KOSIPLMTaskMP* GetTask() const { return _task; }

 protected:
  ~KOSQvxPowerIOMPGenericTransactionMsg() override;

 private:
  // The reason why this class declares its own destructor while the other orders default theirs. A
  // caller that keeps the pointer from GetTask beyond the life of the message needs a reference of
  // its own.
  KOSIPLMTaskMP* _task = nullptr;  // one reference held
};
