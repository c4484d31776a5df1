/*
 * Implements a text key and a fixed-length digest key: how they are built, read, compared, written
 * and released. The bytes of either kind sit in space allocated with the key object, or in a
 * separate buffer obtained from the file layer or referenced by the constructor. The clean mode
 * records which buffers the key must free, so whoever sets the bytes must set the mode to suit,
 * and release acts on it later. Both readers clear the output first, so a failed read leaves it
 * null.
 */
#include "tagdbStringKey.h"

#include <cstring>

#include "KOSFatalCheck.h"
#include "tagdbFile.h"

namespace Tagdb {

tagdbStringKey* tagdbStringKey::newInstance(const char* iText)
{
  if (!iText) iText = "";
  // The size counts the zero byte, the stored length does not: "abc" copies 4 bytes and stores 3.
  const size_t size = std::strlen(iText) + 1;
  unsigned char* extra;
  tagdbStringKey* key = detail::newObject<tagdbStringKey>(size, extra, nullptr);
  std::memcpy(extra, iText, size);
  key->_text = reinterpret_cast<const char*>(extra);
  key->_length = static_cast<int>(size - 1);
  return key;
}

Status tagdbStringKey::newInstanceFromFile(tagdbKey*& oKey, tagdbFile* iFile)
{
  oKey = nullptr;
  unsigned char* extra;
  if (!iFile) {
    oKey = detail::newObject<tagdbStringKey>(0, extra, nullptr);
    return Ok;
  }
  const char* text;
  if (iFile->readString(text) != Ok) return Failure;
  // A null text still returns Ok with a null key, so callers must test the key as well as the
  // status.
  if (text) {
    tagdbStringKey* key = detail::newObject<tagdbStringKey>(0, extra, text);
    // The buffer now belongs to the key: this non-zero mode makes release free it.
    key->_cleanMode = ReferenceOnly;
    oKey = key;
  }
  return Ok;
}

tagdbKey* tagdbStringKey::copy() { return newInstance(_text); }

int tagdbStringKey::compare(tagdbKey* iOther)
{
  KOS_FATAL_CHECK(iOther);
  const int c = std::strcmp(_text, static_cast<tagdbStringKey*>(iOther)->_text);
  // strcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int tagdbStringKey::match(tagdbKey* iOther)
{
  KOS_FATAL_CHECK(iOther);
  // Keys built by the constructor start at -1 and are measured at their first match. This key is
  // the prefix: "ab" matches "abc" but not "a".
  if (_length < 0) _length = static_cast<int>(std::strlen(_text));
  return std::strncmp(static_cast<tagdbStringKey*>(iOther)->_text, _text, static_cast<size_t>(_length)) == 0;
}

Status tagdbStringKey::write(tagdbFile* iFile)
{
  KOS_FATAL_CHECK(iFile);
  return iFile->writeString(_text);
}

void tagdbStringKey::release()
{
  if (_cleanMode != 0) std::free(const_cast<char*>(_text));
  detail::freeObject(this);
}

tagdbShaStringKey* tagdbShaStringKey::newInstance(const char* iDigest)
{
  unsigned char* extra;
  tagdbShaStringKey* key = detail::newObject<tagdbShaStringKey>(DigestSize, extra, nullptr);
  if (iDigest) {
    std::memcpy(extra, iDigest, DigestSize);
    key->_bytes = reinterpret_cast<const char*>(extra);
    key->_length = DigestSize;
  }
  return key;
}

Status tagdbShaStringKey::newInstanceFromFile(tagdbKey*& oKey, tagdbFile* iFile)
{
  oKey = nullptr;
  if (!iFile) {
    oKey = newInstance(nullptr);
    return Ok;
  }
  const void* data;
  int length;
  if (iFile->readBytes(data, length) != Ok) return Failure;
  if (!data) return Ok;
  // Compares read 32 bytes of both keys: a shorter digest would be read past.
  if (length != DigestSize) {
    // No key owns the buffer yet, so it must be freed before failing.
    std::free(const_cast<void*>(data));
    return Failure;
  }
  unsigned char* extra;
  tagdbShaStringKey* key = detail::newObject<tagdbShaStringKey>(0, extra, static_cast<const char*>(data));
  key->_cleanMode = ReferenceOnly;
  oKey = key;
  return Ok;
}

tagdbKey* tagdbShaStringKey::copy() { return newInstance(_length ? _bytes : nullptr); }

int tagdbShaStringKey::compare(tagdbKey* iOther)
{
  KOS_FATAL_CHECK(iOther);
  // An empty key has no bytes, so it returns before memcmp would get its null pointer.
  if (_length == 0) return 0;
  return std::memcmp(_bytes, static_cast<tagdbShaStringKey*>(iOther)->_bytes, static_cast<size_t>(_length));
}

int tagdbShaStringKey::match(tagdbKey* iOther)
{
  KOS_FATAL_CHECK(iOther);
  if (_length == 0) return 0;
  return std::memcmp(static_cast<tagdbShaStringKey*>(iOther)->_bytes, _bytes, static_cast<size_t>(_length));
}

Status tagdbShaStringKey::write(tagdbFile* iFile)
{
  KOS_FATAL_CHECK(iFile);
  return iFile->writeBytes(_length ? _bytes : nullptr, _length);
}

void tagdbShaStringKey::release()
{
  if (_cleanMode != 0) std::free(const_cast<char*>(_bytes));
  detail::freeObject(this);
}

}  // namespace Tagdb
