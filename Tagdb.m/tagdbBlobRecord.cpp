/*
 * Implements two record kinds over the same bytes, sharing two templates that build a record and
 * read one from a file. Both end in makeRecord, which either copies the bytes into the object's
 * own allocation or adopts the caller's buffer. The clean mode stored there tells release whether
 * a separate buffer must be freed before the object itself.
 */
#include "tagdbBlobRecord.h"

#include <cstring>

#include "KOSFatalCheck.h"
#include "tagdbFile.h"

namespace Tagdb {

namespace {

// Copies the bytes inline, or takes the buffer with iMode.
template <class R>
R* makeRecord(const void* iBytes, int iLength, int iMode)
{
  // The null check comes before the mode check, so null bytes give an inline, zero-length record
  // whatever length or mode was passed.
  unsigned char* extra;
  // An empty record still has (zero) bytes, so it survives a write and a read.
  if (!iBytes) return detail::newObject<R>(0, extra, extra, 0);
  if (iMode != 0) {
    R* rec = detail::newObject<R>(0, extra, iBytes, iLength);
    rec->setCleanMode(iMode);
    return rec;
  }
  // The record is given the address of its trailing space first and the bytes are copied in
  // afterwards, so one allocation holds both.
  R* rec = detail::newObject<R>(static_cast<size_t>(iLength), extra, extra, iLength);
  std::memcpy(extra, iBytes, static_cast<size_t>(iLength));
  return rec;
}

template <class R>
Status readRecord(tagdbRecord*& oRecord, tagdbFile* iFile, int iMode)
{
  oRecord = nullptr;
  // The prototype holds a null pointer, unlike the empty record from makeRecord, which points at
  // its trailing space. That difference is what separates the null item from a zero-length one
  // when written.
  if (!iFile) {
    unsigned char* extra;
    oRecord = detail::newObject<R>(0, extra, nullptr, 0);  // the prototype writes the null item
    return Ok;
  }
  const void* data;
  int length;
  if (iFile->readBytes(data, length) != Ok) return Failure;
  // The mode must be non-zero here, so that the record adopts the buffer readBytes handed over and
  // frees it at release.
  if (data) oRecord = makeRecord<R>(data, length, iMode);
  return Ok;
}

}  // namespace

tagdbBlobRecord* tagdbBlobRecord::newInstance(const void* iBytes, int iLength, CleanMode iMode)
{
  return makeRecord<tagdbBlobRecord>(iBytes, iLength, iMode);
}

Status tagdbBlobRecord::newInstanceFromFile(tagdbRecord*& oRecord, tagdbFile* iFile)
{
  return readRecord<tagdbBlobRecord>(oRecord, iFile, HandOver);
}

Status tagdbBlobRecord::write(tagdbFile* iFile)
{
  KOS_FATAL_CHECK(iFile);
  return iFile->writeBytes(_bytes, _length);
}

void tagdbBlobRecord::release()
{
  // ReferenceOnly also frees the buffer here, whereas a blob key in that mode leaves it to the
  // caller.
  if (_cleanMode == ReferenceOnly || _cleanMode == HandOver) std::free(const_cast<void*>(_bytes));
  detail::freeObject(this);
}

tagdbBlobRecordDouble* tagdbBlobRecordDouble::newInstance(const void* iBytes, int iLength, Boolean iReference)
{
  return makeRecord<tagdbBlobRecordDouble>(iBytes, iLength, iReference ? ReferenceOnly : 0);
}

Status tagdbBlobRecordDouble::newInstanceFromFile(tagdbRecord*& oRecord, tagdbFile* iFile)
{
  return readRecord<tagdbBlobRecordDouble>(oRecord, iFile, ReferenceOnly);
}

Status tagdbBlobRecordDouble::write(tagdbFile* iFile)
{
  KOS_FATAL_CHECK(iFile);
  return iFile->writeBytes(_bytes, _length);
}

void tagdbBlobRecordDouble::release()
{
  if (_cleanMode != 0) std::free(const_cast<void*>(_bytes));
  detail::freeObject(this);
}

}  // namespace Tagdb
