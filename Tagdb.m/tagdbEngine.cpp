/*
 * Adds raw-byte and text access on top of the typed engines. Lookups wrap the caller's key in a
 * temporary key object and unpack the record found; stores copy the value into a new record.
 */
#include "tagdbEngine.h"

#include <cstring>

namespace Tagdb {

namespace {

// Outputs are cleared first, so a failure and an absent key both give null and 0; only the status
// tells them apart.
template <class Engine, class Key>
Status getBytes(Engine& iEngine, Key& iKey, const void*& oData, int& oLength)
{
  oData = nullptr;
  oLength = 0;
  tagdbBlobRecord* rec = nullptr;
  if (iEngine.get(iKey, rec) != Ok) return Failure;
  if (rec) rec->getData(oData, oLength);
  return Ok;
}

}  // namespace

Status tagdbEngineBlbBlb::get(const void* iKeyBytes, int iKeyLength, const void*& oData, int& oLength)
{
  tagdbBlobKey key(iKeyBytes, iKeyLength);
  return getBytes(*this, key, oData, oLength);
}

Status tagdbEngineStrBlb::get(const char* iKey, const void*& oData, int& oLength)
{
  tagdbStringKey key(iKey);
  return getBytes(*this, key, oData, oLength);
}

Status tagdbEngineStrBlb::get(const char* iKey, const char*& oText)
{
  const void* data;
  int length;
  const Status st = get(iKey, data, length);
  // Text "" was stored as one zero byte and comes back as "", while a null text was stored with
  // length 0 and comes back null.
  oText = length > 0 ? static_cast<const char*>(data) : nullptr;
  return st;
}

Status tagdbEngineStrBlb::set(const char* iKey, const char* iText)
{
  return set(iKey, iText, iText ? static_cast<int>(std::strlen(iText)) + 1 : 0);
}

Status tagdbEngineStrBlb::set(const char* iKey, const void* iBytes, int iLength)
{
  tagdbStringKey key(iKey);
  return tagdbEngineBase::set(key, tagdbBlobRecord::newInstance(iBytes, iLength, CopyInline));
}

}  // namespace Tagdb
