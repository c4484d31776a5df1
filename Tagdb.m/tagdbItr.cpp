/*
 * Lets callers iterate with plain texts and bytes, turning them into string keys and blob records
 * for the tagdbItr base.
 */
#include "tagdbItr.h"

#include <cstring>

namespace Tagdb {

tagdbItrStrBlb::tagdbItrStrBlb(tagdbEngineStrBlb& iDb, const char* iPrefix)
    : tagdbItr(iDb, tagdbStringKey::newInstance(iPrefix ? iPrefix : ""))
{
}

// The base releases its prefix, so it gets a heap copy and the caller keeps iPrefix.
tagdbItrStrBlb::tagdbItrStrBlb(tagdbEngineStrBlb& iDb, const tagdbStringKey& iPrefix)
    : tagdbItr(iDb, static_cast<tagdbStringKey*>(const_cast<tagdbStringKey&>(iPrefix).copy()))
{
}

Status tagdbItrStrBlb::get(const void*& oBytes, int& oLength)
{
  oBytes = nullptr;
  oLength = 0;
  tagdbBlobRecord* rec = nullptr;
  if (get(rec) != Ok) return Failure;
  if (rec) rec->getData(oBytes, oLength);
  return Ok;
}

Status tagdbItrStrBlb::get(const char*& oText)
{
  const void* bytes;
  int length;
  const Status st = get(bytes, length);
  // A text stored by set includes its zero byte, so "" has length 1 and comes back as "", not
  // null.
  oText = length > 0 ? static_cast<const char*>(bytes) : nullptr;
  return st;
}

Status tagdbItrStrBlb::set(const char* iText)
{
  if (!iText) return _set(nullptr);
  return set(iText, static_cast<int>(std::strlen(iText)) + 1);
}

Status tagdbItrStrBlb::set(const void* iBytes, int iLength)
{
  if (!iBytes) return _set(nullptr);
  return _set(tagdbBlobRecord::newInstance(iBytes, iLength, CopyInline));
}

}  // namespace Tagdb
