#pragma once

#include "KOSBinary.h"
#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSIPlxBinaryStream;

// Copies of server data kept for offline work, in the offline-data store of
// the current maintenance manager. An item is named by the name registered
// for its key followed by the caller's name (the registered name alone
// without one). Any thread: one process-wide mutex serialises every get, set
// and has on the store, and the key registry has a lock of its own.
class KOSQVX_EXPORT KOSQvxOfflineDataAccess {
 public:
  KOSQvxOfflineDataAccess() = delete;

  // Registers iName and returns its new key (never 0); 0 when the name is
  // registered already or not admitted. Admitted: "AuthenticationData",
  // "UserInfoData", "MyAppsInfos", "MyAppsResouce", and names starting with
  // "TestData" in a process whose "UQT_LOG_NAME" holds the test harness's
  // value ("QVX_OFFLINE_TEST_LOG_NAME", read once).
  static unsigned int GetOfflineDataKey(const KOSUnicodeString& iName);
  // The name registered for iKey: true, or false (oName empty) for 0 or a
  // key never given.
  static bool GetRegisteredName(unsigned int iKey, KOSUnicodeString& oName);

  // Streams: Set keeps the stream's whole content, Get writes the item into
  // the stream from its start and leaves it positioned at its start.
  // E_INVALIDARG for an unknown key, E_UNEXPECTED for a null stream or
  // without a store; otherwise the store's answer (Get of an absent item:
  // S_FALSE, the stream untouched).
  static HRESULT SetOfflineData(unsigned int iKey, const KOSUnicodeString& iName, KOSIPlxBinaryStream* iStream);
  static HRESULT SetOfflineData(unsigned int iKey, KOSIPlxBinaryStream* iStream);
  static HRESULT GetOfflineData(unsigned int iKey, const KOSUnicodeString& iName, KOSIPlxBinaryStream* iStream);
  static HRESULT GetOfflineData(unsigned int iKey, KOSIPlxBinaryStream* iStream);

  // Buffers: Get gives a new buffer of oSize bytes that the caller frees with
  // delete[] (null with size 0 for an empty item); oBuffer and oSize are set
  // only on S_OK. Codes as for streams.
  static HRESULT SetOfflineData(unsigned int iKey, const KOSUnicodeString& iName, const void* iBuffer,
                                unsigned int iSize);
  static HRESULT SetOfflineData(unsigned int iKey, const void* iBuffer, unsigned int iSize);
  static HRESULT GetOfflineData(unsigned int iKey, const KOSUnicodeString& iName, unsigned char*& oBuffer,
                                unsigned int& oSize);
  static HRESULT GetOfflineData(unsigned int iKey, unsigned char*& oBuffer, unsigned int& oSize);

  // Binary values; oValue is set only on S_OK.
  static HRESULT SetOfflineData(unsigned int iKey, const KOSUnicodeString& iName, const KOSBinary& iValue);
  static HRESULT SetOfflineData(unsigned int iKey, const KOSBinary& iValue);
  static HRESULT GetOfflineData(unsigned int iKey, const KOSUnicodeString& iName, KOSBinary& oValue);
  static HRESULT GetOfflineData(unsigned int iKey, KOSBinary& oValue);

  // S_OK when the item is stored, S_FALSE when not (the store's answer);
  // E_INVALIDARG for an unknown key, E_UNEXPECTED without a store.
  static HRESULT HasOfflineData(unsigned int iKey, const KOSUnicodeString& iName);
  static HRESULT HasOfflineData(unsigned int iKey);
};

// An item of offline data: its key (0 until set) and name.
class KOSQVX_EXPORT KOSQvxOfflineDataBase {
 public:
  KOSQvxOfflineDataBase() = default;
  explicit KOSQvxOfflineDataBase(unsigned int iKey) : _key(iKey) {}
  KOSQvxOfflineDataBase(unsigned int iKey, const KOSUnicodeString& iName) : _key(iKey), _name(iName) {}
  KOSQvxOfflineDataBase(const KOSQvxOfflineDataBase&) = default;
  KOSQvxOfflineDataBase& operator=(const KOSQvxOfflineDataBase&) = default;
  virtual ~KOSQvxOfflineDataBase();

  // Sets the key (and the name) of an object that has none yet: S_OK; a
  // reported E_UNEXPECTED, everything kept, when it has one already or
  // iKey is not registered.
  HRESULT SetOfflineDataKey(unsigned int iKey);
  HRESULT SetOfflineDataKey(unsigned int iKey, const KOSUnicodeString& iName);

  unsigned int GetKey() const { return _key; }
  const KOSUnicodeString& GetName() const { return _name; }

 protected:
  // Online, whether the stored copy is the answer: iUseStoredCopy is set and
  // the store does not say the item is absent.
  bool _UseStoredCopy(unsigned char iUseStoredCopy) const;

  unsigned int _key = 0;
  KOSUnicodeString _name;
};

// Data that a library fetches from the servers online (FetchOnlineData) and
// reads back from the stored copy offline. The three forms differ in the
// value: a buffer, a binary value, a stream.
//
// GetOfflineData: offline, the stored copy. Online, the stored copy when
// iUseStoredCopy is set and the copy exists; otherwise FetchOnlineData (a
// failure is returned as it is), whose value is stored and given: S_OK, or
// the reported failure of storing it.
class KOSQVX_EXPORT KOSQvxOfflineData : public KOSQvxOfflineDataBase {
 public:
  using KOSQvxOfflineDataBase::KOSQvxOfflineDataBase;

  // oBuffer belongs to the caller (delete[]). A fetched null buffer or size 0
  // is a reported E_UNEXPECTED and nothing is stored.
  HRESULT GetOfflineData(unsigned char*& oBuffer, unsigned int& oSize, unsigned char iUseStoredCopy);

  // A new buffer (delete[]) and its size.
  virtual HRESULT FetchOnlineData(unsigned char*& oBuffer, unsigned int& oSize) = 0;
};

class KOSQVX_EXPORT KOSQvxOfflineDataForBinary : public KOSQvxOfflineDataBase {
 public:
  using KOSQvxOfflineDataBase::KOSQvxOfflineDataBase;

  HRESULT GetOfflineData(KOSBinary& oValue, unsigned char iUseStoredCopy);

  virtual HRESULT FetchOnlineData(KOSBinary& oValue) = 0;
};

class KOSQVX_EXPORT KOSQvxOfflineDataForStream : public KOSQvxOfflineDataBase {
 public:
  using KOSQvxOfflineDataBase::KOSQvxOfflineDataBase;

  // ioStream is filled and left positioned at its start; null is a
  // reported E_UNEXPECTED.
  HRESULT GetOfflineData(KOSIPlxBinaryStream* ioStream, unsigned char iUseStoredCopy);

  // Writes the data into iStream.
  virtual HRESULT FetchOnlineData(KOSIPlxBinaryStream* iStream) = 0;
};
