/*
 * Pins down how the key kinds sort, match prefixes, look in a file and own their bytes. The order
 * and match tables need no files; the reader tests write raw bytes and check both the status and
 * the key handed out. The ownership test relies on the sanitizers to notice a leak or a double
 * free, so many of its lines have no expectation of their own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "KOSTestTempDir.h"
#include "TagdbTestSupport.h"
#include "tagdbBlobKey.h"
#include "tagdbBlobRecord.h"
#include "tagdbFixedSizeBlobKey.h"
#include "tagdbLocalFile.h"
#include "tagdbStringKey.h"

using namespace Tagdb;
using tagdbtest::Hex;

namespace {

// Reduces a compare result to -1, 0 or 1 where only its sign is promised.
int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Writes iKey alone to a file and gives its bytes.
template <class K>
std::string FileForm(K& iKey, const std::string& iPath)
{
  tagdbLocalFile f;
  EXPECT_EQ(Ok, f.open(iPath, WriteMode));
  EXPECT_EQ(Ok, iKey.write(&f));
  EXPECT_EQ(Ok, f.close());
  return kostest::ReadFile(iPath);
}

}  // namespace

TEST(TagdbKey, OrderAndPrefixTables)
{
  struct Blob {
    std::string a, b;
    int compare, match;
  };
  // compare and match answer different questions: "ab" against "abc" sorts first and also matches
  // as a prefix, while "b" against "aa" sorts first without matching.
  const Blob blobs[] = {
      {"b", "aa", -1, 0},     // shorter first whatever the bytes
      {"aa", "b", 1, 0},
      {"ab", "ab", 0, 1},
      {"\x01", "\xff", -1, 0},  // unsigned bytes
      {"", "xyz", -1, 1},     // an empty prefix matches every key
      {"ab", "abc", -1, 1},
      {"abc", "ab", 1, 0},
  };
  for (const Blob& r : blobs) {
    tagdbBlobKey a(r.a.data(), static_cast<int>(r.a.size())), b(r.b.data(), static_cast<int>(r.b.size()));
    EXPECT_EQ(r.compare, Sign(a.compare(&b))) << r.a << " vs " << r.b;
    EXPECT_EQ(r.match, a.match(&b)) << r.a << " prefix of " << r.b;
  }

  struct Str {
    const char *a, *b;
    int compare, match;
  };
  // String keys sort by bytes and not by length, so "b" comes after "aa", the reverse of the blob
  // table. "\xff" after "a" shows that the bytes count as unsigned.
  const Str strs[] = {
      {"b", "aa", 1, 0}, {"a", "ab", -1, 1}, {"ab", "ab", 0, 1}, {"", "x", -1, 1}, {"\xff", "a", 1, 0},
  };
  for (const Str& r : strs) {
    tagdbStringKey a(r.a), b(r.b);
    // Compared without Sign, so string keys must give exactly -1, 0 or 1.
    EXPECT_EQ(r.compare, a.compare(&b)) << r.a << " vs " << r.b;
    EXPECT_EQ(r.match, a.match(&b)) << r.a << " prefix of " << r.b;
  }

  unsigned char lo[32] = {}, hi[32] = {}, x16[16] = {};
  // Only the last byte differs, so the comparison has to cover all 32.
  hi[31] = 1;
  tagdbFixedSizeBlobKeyTempl<32> k32lo(lo), k32hi(hi);
  tagdbFixedSizeBlobKeyTempl<16> k16(x16), unset;
  EXPECT_LT(k32lo.compare(&k32hi), 0);
  EXPECT_LT(k16.compare(&k32lo), 0) << "real size first";
  // Together with the line above this fixes the order: unset, then 16 bytes, then 32.
  EXPECT_LT(unset.compare(&k16), 0);
  EXPECT_EQ(1, unset.match(&k32hi)) << "an unset key matches every key";
  EXPECT_EQ(0, k32lo.match(&k16));
  EXPECT_EQ(1, k16.match(&k32lo)) << "16 zero bytes begin the 32 zero bytes";

  // The digest's match is inverted: 0 for an equal candidate, non-zero otherwise.
  char zero[32] = {}, other[32] = {};
  other[5] = 9;
  tagdbShaStringKey dz(zero), dother(other), none(nullptr);
  EXPECT_EQ(0, dz.match(&dz));
  EXPECT_NE(0, dz.match(&dother));
  // A key without a digest matches any candidate, and because of the inversion that is 0 here too.
  EXPECT_EQ(0, none.match(&dother));
  EXPECT_LT(dz.compare(&dother), 0);
}

TEST(TagdbKey, FileFormsAndReaders)
{
  kostest::TempDir dir;
  const std::string path = dir.File("k");
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i + 1);

  tagdbFixedSizeBlobKeyTempl<16> unset, set16(bytes);
  // An unset key is stored as length -1 with nothing behind it; the set one starts with its size,
  // 16, as 10000000.
  EXPECT_EQ(Hex("ffffffff"), FileForm(unset, path));
  EXPECT_EQ(Hex("10000000 0102030405060708090a0b0c0d0e0f10"), FileForm(set16, path));
  tagdbLocalFile f;
  tagdbKey* read = nullptr;
  ASSERT_EQ(Ok, f.open(path, ReadMode));
  ASSERT_EQ(Ok, tagdbFixedSizeBlobKey::newInstanceFromFile(read, &f));
  ASSERT_NE(nullptr, read);
  EXPECT_EQ(0, read->compare(&set16));
  read->release();

  struct Bad {
    const char* name;
    std::string bytes;
    KeyReader reader;
    Status status;
    bool null;
  };
  // 18000000 is size 24, which is neither of the accepted 16 and 32, and 1f000000 is 31, one byte
  // short of a digest. A null item reads as Ok with no key, so a caller must test the pointer as
  // well as the status.
  const Bad rows[] = {
      {"fixed size 24", Hex("18000000") + std::string(24, 'x'), tagdbFixedSizeBlobKey::newInstanceFromFile, Failure,
       true},
      {"fixed unset", Hex("ffffffff"), tagdbFixedSizeBlobKey::newInstanceFromFile, Ok, true},
      {"fixed 32 cut short", Hex("20000000") + std::string(8, 'x'), tagdbFixedSizeBlobKey::newInstanceFromFile,
       Failure, true},
      {"blob null", Hex("ffffffff"), tagdbBlobKey::newInstanceFromFile, Ok, true},
      {"string null", Hex("ffffffff"), tagdbStringKey::newInstanceFromFile, Ok, true},
      {"digest of 31 bytes", Hex("1f000000") + std::string(31, 'x'), tagdbShaStringKey::newInstanceFromFile, Failure,
       true},
      {"digest of 32 bytes", Hex("20000000") + std::string(32, 'x'), tagdbShaStringKey::newInstanceFromFile, Ok,
       false},
  };
  for (const Bad& r : rows) {
    ASSERT_TRUE(kostest::WriteFile(path, r.bytes));
    ASSERT_EQ(Ok, f.open(path, ReadMode));
    // A non-null value that is never dereferenced: it proves that the reader sets the pointer even
    // when it fails.
    tagdbKey* key = reinterpret_cast<tagdbKey*>(&f);
    EXPECT_EQ(r.status, r.reader(key, &f)) << r.name;
    EXPECT_EQ(r.null, key == nullptr) << r.name;
    if (key) key->release();
  }

  // Prototypes write the null item.
  for (KeyReader reader : {tagdbBlobKey::newInstanceFromFile, tagdbStringKey::newInstanceFromFile,
                           tagdbShaStringKey::newInstanceFromFile, tagdbFixedSizeBlobKey::newInstanceFromFile}) {
    tagdbKey* proto = nullptr;
    // Without a file the reader hands out a prototype, a real object to release, unlike the null
    // key that a null item gives.
    ASSERT_EQ(Ok, reader(proto, nullptr));
    EXPECT_EQ(Hex("ffffffff"), FileForm(*proto, path));
    proto->release();
  }
  // An unsupported size gives a null pointer instead of a key, so callers must test for it.
  EXPECT_EQ(nullptr, tagdbFixedSizeBlobKey::newInstance(bytes, 24));
}

// Each kind frees exactly the bytes its clean mode owns (LeakSanitizer and
// AddressSanitizer catch a leak or a double free).
TEST(TagdbKey, CleanModesFreeTheRightBytes)
{
  // Comes from malloc because the HandOver key below takes the buffer over and frees it.
  char* callers = static_cast<char*>(std::malloc(4));
  std::memcpy(callers, "abcd", 4);
  tagdbBlobKey::newInstance(callers, 4, ReferenceOnly)->release();  // mode 1: the key leaves it alone
  EXPECT_EQ(0, std::memcmp(callers, "abcd", 4));
  // Must be made before the HandOver line, after which callers points to freed memory.
  tagdbBlobKey* copied = tagdbBlobKey::newInstance(callers, 4, CopyInline);
  tagdbBlobKey::newInstance(callers, 4, HandOver)->release();  // mode 2: the key frees it
  tagdbBlobKey probe("abcd", 4);
  EXPECT_EQ(0, copied->compare(&probe)) << "the inline copy outlives the caller's buffer";
  // The duplicate is compared after its source is released, so it must hold bytes of its own.
  tagdbKey* dup = copied->copy();
  copied->release();
  EXPECT_EQ(0, dup->compare(&probe));
  dup->release();

  void* recBytes = std::malloc(3);
  // The same constant leaves the bytes alone in a key, so modes can't be carried over from keys to
  // records. Freeing recBytes here would be a double free.
  tagdbBlobRecord::newInstance(recBytes, 3, ReferenceOnly)->release();  // a record frees mode 1
  tagdbBlobRecordDouble::newInstance(std::malloc(5), 5, True)->release();
  // With False the record must not free what it was given, since a literal does not come from
  // malloc.
  tagdbBlobRecordDouble* copy = tagdbBlobRecordDouble::newInstance("xyz", 3, False);
  const void* data;
  int length;
  copy->getData(data, length);
  EXPECT_EQ(3, length);
  copy->release();
  // Null data overrides the length passed in: 7 goes in and 0 comes out.
  tagdbBlobRecord* empty = tagdbBlobRecord::newInstance(nullptr, 7, CopyInline);
  empty->getData(data, length);
  EXPECT_EQ(0, length);
  empty->release();

  tagdbStringKey* s = tagdbStringKey::newInstance("text");
  tagdbKey* s2 = s->copy();
  s->release();
  tagdbStringKey probeS("text");
  EXPECT_EQ(0, s2->compare(&probeS));
  s2->release();
  tagdbStringKey::newInstance(nullptr)->release();
  tagdbShaStringKey::newInstance(nullptr)->release();
}
