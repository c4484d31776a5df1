#pragma once

#include "tagdbEngine.h"
#include "tagdbItrBase.h"

namespace Tagdb {

// An iterator over the stores of an engine of Key and Record kinds.
template <class Key, class Record>
class tagdbItr : public tagdbItrBase {
 public:
  // Takes ownership of iPrefix (a heap key).
  tagdbItr(tagdbEngine<Key, Record>& iDb, Key* iPrefix) : tagdbItrBase(&iDb, iPrefix) {}

  Status get(Record*& oRecord)
  {
    tagdbRecord* rec = nullptr;
    const Status st = tagdbNodeRef::get(rec);
    oRecord = static_cast<Record*>(rec);
    return st;
  }
  // Replaces the record (owned by the store afterwards) or, with null, deletes the entry.
  Status set(Record* iRecord) { return _set(iRecord); }
  Key* getKey() { return static_cast<Key*>(tagdbItrBase::getKey()); }
};

// Iterator over string keys and blob records, in texts and bytes.
class KOSQVX_EXPORT tagdbItrStrBlb : public tagdbItr<tagdbStringKey, tagdbBlobRecord> {
 public:
  // The prefix is a copy of iPrefix (null: the empty text, which matches every key).
  tagdbItrStrBlb(tagdbEngineStrBlb& iDb, const char* iPrefix);
  tagdbItrStrBlb(tagdbEngineStrBlb& iDb, const tagdbStringKey& iPrefix);

  using tagdbItr::get;
  using tagdbItr::set;
  // The record as text (null without a record or for an empty one); 1 when the base fails.
  Status get(const char*& oText);
  Status get(const void*& oBytes, int& oLength);
  // A copy of the text with its zero byte; null deletes the entry.
  Status set(const char* iText);
  // A copy of the bytes; null deletes the entry.
  Status set(const void* iBytes, int iLength);
};

}  // namespace Tagdb
