#pragma once

#include "tagdbKey.h"

namespace Tagdb {

// A zero-terminated text key in the order of strcmp; match is the text-prefix
// test (an empty text matches every key). A non-zero clean mode means the key
// frees its text.
class KOSQVX_EXPORT tagdbStringKey : public tagdbKey {
 public:
  // References iText (not copied, not owned); the length is computed later.
  explicit tagdbStringKey(const char* iText = nullptr) : _text(iText), _length(-1), _cleanMode(0) {}

  // Copies the text with its zero byte; null gives an empty text.
  static tagdbStringKey* newInstance(const char* iText);
  // Reads a string (clean mode 1); null for the null item; a null file gives
  // the prototype.
  static Status newInstanceFromFile(tagdbKey*& oKey, tagdbFile* iFile);

  tagdbKey* copy() override;
  int compare(tagdbKey* iOther) override;
  int match(tagdbKey* iOther) override;
  Status write(tagdbFile* iFile) override;
  void release() override;

  // The text; with ioLength, also the stored length (-1 until computed).
  const char* getString(int* oLength = nullptr) const
  {
    if (oLength) *oLength = _length;
    return _text;
  }

 private:
  const char* _text;
  int _length;
  int _cleanMode;
};

// A key holding a 32-byte digest, ordered by its bytes. Its match is inverted:
// 0 when the candidate's first bytes equal this key's, non-zero otherwise.
class KOSQVX_EXPORT tagdbShaStringKey : public tagdbKey {
 public:
  static constexpr int DigestSize = 32;

  // References the 32 bytes (length 0 when iDigest is null).
  explicit tagdbShaStringKey(const char* iDigest = nullptr)
      : _bytes(iDigest), _length(iDigest ? DigestSize : 0), _cleanMode(0) {}

  // Copies the 32 bytes; null gives an empty key.
  static tagdbShaStringKey* newInstance(const char* iDigest);
  // Reads a byte string of 32 bytes (clean mode 1); any other length fails.
  static Status newInstanceFromFile(tagdbKey*& oKey, tagdbFile* iFile);

  tagdbKey* copy() override;
  int compare(tagdbKey* iOther) override;
  int match(tagdbKey* iOther) override;
  Status write(tagdbFile* iFile) override;
  void release() override;

  const char* getString() const { return _bytes; }

 private:
  const char* _bytes;
  int _length;
  int _cleanMode;
};

}  // namespace Tagdb
