/*
 * Implements the byte-string key that the store's nodes compare, match, write and read back. The
 * clean mode fixed at creation decides who owns the bytes, and release acts on it. Keys read from
 * a file own the buffer they were read into, while copies carry their bytes inline and so do not
 * depend on the source's lifetime.
 */
#include "tagdbBlobKey.h"

#include <cstring>

#include "KOSFatalCheck.h"
#include "tagdbFile.h"

namespace Tagdb {

tagdbBlobKey* tagdbBlobKey::newInstance(const void* iBytes, int iLength, CleanMode iMode)
{
  unsigned char* extra;
  if (iMode != CopyInline) {
    tagdbBlobKey* key = detail::newObject<tagdbBlobKey>(0, extra, iBytes, iLength);
    key->_cleanMode = iMode;
    return key;
  }
  const int length = iBytes ? iLength : 0;
  tagdbBlobKey* key = detail::newObject<tagdbBlobKey>(static_cast<size_t>(length), extra, nullptr, length);
  if (iBytes) {
    std::memcpy(extra, iBytes, static_cast<size_t>(length));
    key->_bytes = extra;
  }
  return key;
}

Status tagdbBlobKey::newInstanceFromFile(tagdbKey*& oKey, tagdbFile* iFile)
{
  oKey = nullptr;
  if (!iFile) {
    oKey = newInstance(nullptr, 0, CopyInline);
    return Ok;
  }
  // A null item leaves oKey null and still returns Ok, so callers must test the key as well as the
  // status.
  const void* data;
  int length;
  if (iFile->readBytes(data, length) != Ok) return Failure;
  if (data) oKey = newInstance(data, length, HandOver);
  return Ok;
}

tagdbKey* tagdbBlobKey::copy() { return newInstance(_bytes, _length, CopyInline); }

int tagdbBlobKey::compare(tagdbKey* iOther)
{
  KOS_FATAL_CHECK(iOther);
  const tagdbBlobKey* other = static_cast<const tagdbBlobKey*>(iOther);
  // Length decides before content: the two bytes FF FF sort before the three bytes 00 00 00.
  if (_length != other->_length) return _length < other->_length ? -1 : 1;
  if (_length == 0) return 0;
  return std::memcmp(_bytes, other->_bytes, static_cast<size_t>(_length));
}

int tagdbBlobKey::match(tagdbKey* iOther)
{
  KOS_FATAL_CHECK(iOther);
  const tagdbBlobKey* other = static_cast<const tagdbBlobKey*>(iOther);
  // This key is tested as a prefix of iOther, so the call is not symmetric: 01 02 matches 01 02
  // 03, but not the reverse. An empty key matches everything.
  if (_length == 0) return 1;
  if (_length > other->_length) return 0;
  return std::memcmp(other->_bytes, _bytes, static_cast<size_t>(_length)) == 0;
}

Status tagdbBlobKey::write(tagdbFile* iFile)
{
  KOS_FATAL_CHECK(iFile);
  return iFile->writeBytes(_bytes, _length);
}

void tagdbBlobKey::release()
{
  if (_cleanMode == HandOver) std::free(const_cast<void*>(_bytes));
  detail::freeObject(this);
}

}  // namespace Tagdb
