/*
 * Builds, compares, matches and stores keys of 16 or 32 bytes through getRealSize and getData, so
 * the same code serves both sizes. An unset key has size 0: it sorts before set keys, matches
 * every key when used as a prefix, and is written as length -1. That length reads back as a null
 * key, not as an unset one.
 */
#include "tagdbFixedSizeBlobKey.h"

#include "KOSFatalCheck.h"
#include "tagdbFile.h"

namespace Tagdb {

tagdbFixedSizeBlobKey* tagdbFixedSizeBlobKey::newInstance(const void* iBytes, int iSize)
{
  unsigned char* extra;
  if (iSize == 16) return detail::newObject<tagdbFixedSizeBlobKeyTempl<16>>(0, extra, iBytes);
  if (iSize == 32) return detail::newObject<tagdbFixedSizeBlobKeyTempl<32>>(0, extra, iBytes);
  return nullptr;
}

Status tagdbFixedSizeBlobKey::newInstanceFromFile(tagdbKey*& oKey, tagdbFile* iFile)
{
  oKey = nullptr;
  if (!iFile) {
    oKey = newInstance(nullptr, 16);
    return Ok;
  }
  int size;
  if (iFile->readInteger(size) != Ok) return Failure;
  if (size <= 0) return Ok;
  // Checked before readRaw, which could otherwise overrun the 32-byte buffer.
  if (size != 16 && size != 32) return Failure;
  unsigned char bytes[32];
  if (iFile->readRaw(bytes, size) != Ok) return Failure;
  oKey = newInstance(bytes, size);
  return Ok;
}

int tagdbFixedSizeBlobKey::compare(tagdbKey* iOther)
{
  KOS_FATAL_CHECK(iOther);
  // The cast checks no type: both keys must be of this family.
  tagdbFixedSizeBlobKey* iOtherAsFBK = static_cast<tagdbFixedSizeBlobKey*>(iOther);
  KOS_FATAL_CHECK(iOtherAsFBK);
  const int mine = getRealSize(), theirs = iOtherAsFBK->getRealSize();
  if (mine != theirs) return mine < theirs ? -1 : 1;
  return mine ? std::memcmp(getData(), iOtherAsFBK->getData(), static_cast<size_t>(mine)) : 0;
}

int tagdbFixedSizeBlobKey::match(tagdbKey* iOther)
{
  KOS_FATAL_CHECK(iOther);
  tagdbFixedSizeBlobKey* iOtherAsFBK = static_cast<tagdbFixedSizeBlobKey*>(iOther);
  KOS_FATAL_CHECK(iOtherAsFBK);
  const int mine = getRealSize(), theirs = iOtherAsFBK->getRealSize();
  if (mine == 0) return 1;
  // A 16-byte prefix matches a 32-byte key whose first 16 bytes are equal; a 32-byte prefix never
  // matches a 16-byte key.
  if (mine > theirs) return 0;
  return std::memcmp(iOtherAsFBK->getData(), getData(), static_cast<size_t>(mine)) == 0;
}

Status tagdbFixedSizeBlobKey::write(tagdbFile* iFile)
{
  KOS_FATAL_CHECK(iFile);
  const int size = getRealSize();
  if (size == 0) return iFile->writeInteger(-1);
  if (iFile->writeInteger(size) != Ok) return Failure;
  return iFile->writeRaw(getData(), size);
}

}  // namespace Tagdb
