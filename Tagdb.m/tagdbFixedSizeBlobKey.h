#pragma once

#include <cstring>

#include "tagdbKey.h"

namespace Tagdb {

// Base of the keys of exactly 16 or 32 bytes, ordered by real size (0 while
// unset) and then by unsigned bytes. The bytes live inside the key.
class KOSQVX_EXPORT tagdbFixedSizeBlobKey : public tagdbKey {
 public:
  virtual ~tagdbFixedSizeBlobKey() = default;
  // 16 or 32 when set, 0 when unset.
  virtual int getRealSize() const = 0;
  // The bytes, null when unset.
  virtual const unsigned char* getData() const = 0;
  void getData(const void*& oBytes, int& oLength) const { oBytes = getData(); oLength = getRealSize(); }

  // Size 16 or 32 gives that kind (set when iBytes is not null); else null.
  static tagdbFixedSizeBlobKey* newInstance(const void* iBytes, int iSize);
  // Reads the integer size: 16 or 32 reads that many raw bytes, 0 or less is
  // the null key, any other size fails. A null file gives an unset 16-byte key.
  static Status newInstanceFromFile(tagdbKey*& oKey, tagdbFile* iFile);

  int compare(tagdbKey* iOther) override;
  int match(tagdbKey* iOther) override;
  Status write(tagdbFile* iFile) override;
};

template <int N>
class tagdbFixedSizeBlobKeyTempl : public tagdbFixedSizeBlobKey {
  static_assert(N == 16 || N == 32);

 public:
  // Copies N bytes and is set when iBytes is not null; unset otherwise.
  explicit tagdbFixedSizeBlobKeyTempl(const void* iBytes = nullptr)
  {
    if (iBytes) {
      std::memcpy(_bytes, iBytes, N);
      _set = 1;
    }
  }

  int getRealSize() const override { return _set ? N : 0; }
  const unsigned char* getData() const override { return _set ? _bytes : nullptr; }
  tagdbKey* copy() override
  {
    unsigned char* extra;
    return detail::newObject<tagdbFixedSizeBlobKeyTempl>(0, extra, getData());
  }
  void release() override { detail::freeObject(this); }

 private:
  unsigned char _set = 0;
  unsigned char _bytes[N] = {};
};

}  // namespace Tagdb
