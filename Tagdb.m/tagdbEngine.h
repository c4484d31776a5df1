#pragma once

#include "tagdbBlobKey.h"
#include "tagdbBlobRecord.h"
#include "tagdbEngineBase.h"
#include "tagdbFixedSizeBlobKey.h"
#include "tagdbLocalFile.h"
#include "tagdbStringKey.h"

namespace Tagdb {

// An engine whose stores hold Key kinds mapped to Record kinds. Same rules as
// the base.
template <class Key, class Record>
class tagdbEngine : public tagdbEngineBase {
 public:
  explicit tagdbEngine(int iCacheSize = 32, int iOrder = 512, FileFactory iFactory = tagdbLocalFile::newInstance)
      : tagdbEngineBase(iCacheSize, iOrder, iFactory)
  {
  }

  Status open(const KOSUnicodeString& iPath)
  {
    return tagdbEngineBase::open(iPath, &Key::newInstanceFromFile, &Record::newInstanceFromFile);
  }
  Status get(Key& iKey, Record*& oRecord)
  {
    tagdbRecord* rec = nullptr;
    const Status st = tagdbEngineBase::get(iKey, rec);
    oRecord = static_cast<Record*>(rec);
    return st;
  }
  Status set(Key& iKey, Record* iRecord) { return tagdbEngineBase::set(iKey, iRecord); }
  Status getRef(Key& iKey, tagdbNodeRef& oRef) { return _getRef(iKey, oRef); }
};

// Blob keys to blob records.
class KOSQVX_EXPORT tagdbEngineBlbBlb : public tagdbEngine<tagdbBlobKey, tagdbBlobRecord> {
 public:
  using tagdbEngine::tagdbEngine;
  using tagdbEngine::get;
  // The record's bytes (owned by the store until the next operation), or null
  // and 0; any non-zero status of the engine becomes 1.
  Status get(const void* iKeyBytes, int iKeyLength, const void*& oData, int& oLength);
};

// Fixed-size (16 or 32 byte) keys to blob records.
class KOSQVX_EXPORT tagdbEngineFBlbBlb : public tagdbEngine<tagdbFixedSizeBlobKey, tagdbBlobRecord> {
 public:
  using tagdbEngine::tagdbEngine;
};

// String keys to blob records.
class KOSQVX_EXPORT tagdbEngineStrBlb : public tagdbEngine<tagdbStringKey, tagdbBlobRecord> {
 public:
  using tagdbEngine::tagdbEngine;
  using tagdbEngine::get;
  using tagdbEngine::set;
  // The record as text (null without a record or for an empty one); status as
  // tagdbEngineBlbBlb::get.
  Status get(const char* iKey, const char*& oText);
  Status get(const char* iKey, const void*& oData, int& oLength);
  // Stores a copy of iText with its zero byte; null stores an empty record.
  Status set(const char* iKey, const char* iText);
  // Stores a copy of the bytes; null stores an empty record.
  Status set(const char* iKey, const void* iBytes, int iLength);
};

}  // namespace Tagdb
