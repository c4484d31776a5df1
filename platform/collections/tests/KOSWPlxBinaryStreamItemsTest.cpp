/*
 * Checks how typed items are laid out in a binary stream and how reading them back fails. A holder
 * wraps a raw memory or file stream, writes or reads items through it and keeps the first failure
 * as its state, so many tests run a series of calls and look at the state once. The expected
 * layouts are written as hex text and compared byte for byte. Damaged or cut input must fail and
 * leave the caller's value as it was. The file tests add the open modes and the position, which
 * has to be right despite buffering.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "KOSTestTempDir.h"
#include "KOSWPlxBinaryStream.h"

namespace {

// Turns hex text into bytes. Spaces are dropped first, so they may group digits freely, and an odd
// digit at the end is ignored.
std::vector<unsigned char> Hex(const char* iText)
{
  std::vector<unsigned char> bytes;
  std::string digits;
  for (const char* p = iText; *p; ++p)
    if (*p != ' ') digits.push_back(*p);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Fills the bytes with a rising run from iFirst, so a swapped or shifted byte shows up: 0x10 gives
// 10 11 12 up to 1F.
KOSUuid UuidFrom(unsigned char iFirst)
{
  KOSUuid::Bytes bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(iFirst + i);
  return KOSUuid(bytes);
}

// The bytes a memory stream holds.
std::vector<unsigned char> BytesOf(KOSIPlxBinaryStream* iStream)
{
  const void* bytes = nullptr;
  std::int64_t length = 0;
  EXPECT_EQ(S_OK, KOSWPlxBinaryStream::GetMemoryStreamBuffer(iStream, bytes, length));
  const auto* p = static_cast<const unsigned char*>(bytes);
  // Copies the bytes, since the buffer belongs to the stream and may move or go away with it.
  return std::vector<unsigned char>(p, p + length);
}

// A holder over a memory stream holding iBytes (or an empty growable one).
void OpenMemory(KOSWPlxBinaryStream& oHolder, const std::vector<unsigned char>* iBytes = nullptr)
{
  // ASSERT macros return from the function they stand in, so this helper has to return void, and a
  // failed creation never reaches Reset.
  KOSIPlxBinaryStream* raw = nullptr;
  if (iBytes)
    ASSERT_EQ(S_OK, KOSWPlxBinaryStream::CreateMemoryStream(iBytes->data(), static_cast<std::int64_t>(iBytes->size()),
                                                           raw));
  else
    ASSERT_EQ(S_OK, KOSWPlxBinaryStream::CreateMemoryStream(nullptr, -1, raw));
  // The holder takes over the raw reference, so the callers do not release it.
  oHolder.Reset(raw);
}

// One of every item, with values whose bytes show the order.
struct Values {
  std::uint16_t u16 = 0;
  std::int32_t i32 = 0;
  std::uint32_t size = 0;
  std::int64_t i64 = 0;
  std::uint64_t size64 = 0, u64 = 0;
  char raw[2] = {};
  KOSUuid uuid = KOSUuid::Null();
  KOSPlxArray<KOSUuid> uuids;
  KOSUnicodeString text, empty;
  KOSPlxKeyString key;
};

// The integers have distinct bytes or are negative, so both a wrong byte order and a lost sign
// change the output.
Values Sample()
{
  Values v;
  v.u16 = 0x1234;
  v.i32 = -2;
  v.size = 0x01020304;
  v.i64 = -3;
  v.size64 = 0x1122334455667788ull;
  v.u64 = 0xFFFFFFFFFFFFFFFFull;
  v.raw[0] = 'a', v.raw[1] = 'b';
  v.uuid = UuidFrom(0x00);
  v.uuids = {UuidFrom(0x10), UuidFrom(0x20)};
  v.text = KOSUnicodeString(u"\u00e9");
  v.empty = KOSUnicodeString("x");  // written empty below, read over "x"
  v.key = KOSPlxKeyString("kx");
  return v;
}

// Integers have their lowest byte first: 0x1234 is 34 12 and -2 is FE FF FF FF. UUIDs keep their
// byte order. Arrays and texts start with a 4-byte count, which for texts counts UTF-8 bytes and
// not characters, so é has length 2.
const char* const kExplicitBytes =
    "3412 FEFFFFFF 04030201 FDFFFFFFFFFFFFFF 8877665544332211 FFFFFFFFFFFFFFFF 6162"
    " 000102030405060708090A0B0C0D0E0F"
    " 02000000 101112131415161718191A1B1C1D1E1F 202122232425262728292A2B2C2D2E2F"
    " 02000000 C3A9 00000000 02000000 6B78";

// The results are not looked at, because a failed write stays in the stream's state and the caller
// checks that once at the end.
void WriteAll(KOSWPlxBinaryStream& ioStream, const Values& iV)
{
  ioStream.WriteUShort(iV.u16);
  ioStream.WriteInt(iV.i32);
  ioStream.WriteSize(iV.size);
  ioStream.WriteInt64(iV.i64);
  ioStream.WriteSize64(iV.size64);
  ioStream.WriteUInt64(iV.u64);
  ioStream.WriteBytes(iV.raw, 2);
  ioStream.WriteUuid(iV.uuid);
  ioStream.WriteUuidArray(iV.uuids);
  ioStream.WriteString(iV.text);
  ioStream.WriteString(KOSUnicodeString());
  ioStream.WriteKeyString(iV.key);
}

// Reads every item in order; oRead counts the items read whole.
void ReadAll(KOSWPlxBinaryStream& ioStream, Values& oV, int& oRead)
{
  oRead = 0;
  // A braced initializer list is evaluated from left to right, so the reads happen in the order
  // written. As arguments of a function call they could run in a different order.
  const HRESULT results[] = {
      ioStream.ReadUShort(oV.u16),     ioStream.ReadInt(oV.i32),    ioStream.ReadSize(oV.size),
      ioStream.ReadInt64(oV.i64),      ioStream.ReadSize64(oV.size64), ioStream.ReadUInt64(oV.u64),
      ioStream.ReadBytes(oV.raw, 2),   ioStream.ReadUuid(oV.uuid),  ioStream.ReadUuidArray(oV.uuids),
      ioStream.ReadString(oV.text),    ioStream.ReadString(oV.empty), ioStream.ReadKeyString(oV.key),
  };
  for (HRESULT hr : results) oRead += SUCCEEDED(hr) ? 1 : 0;
}

// The field named empty is left out: the sample holds "x" there, but an empty text is written, so
// the caller checks it separately.
void ExpectSameValues(const Values& a, const Values& b)
{
  EXPECT_EQ(a.u16, b.u16);
  EXPECT_EQ(a.i32, b.i32);
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.i64, b.i64);
  EXPECT_EQ(a.size64, b.size64);
  EXPECT_EQ(a.u64, b.u64);
  EXPECT_EQ(0, std::memcmp(a.raw, b.raw, 2));
  EXPECT_EQ(a.uuid, b.uuid);
  // This has to be an ASSERT, since the loop below indexes both arrays. Their indexes start at 1.
  ASSERT_EQ(a.uuids.Size(), b.uuids.Size());
  for (int i = 1; i <= a.uuids.Size(); ++i) EXPECT_EQ(a.uuids[i], b.uuids[i]);
  EXPECT_EQ(a.text.ConvertToUTF8(), b.text.ConvertToUTF8());
  EXPECT_EQ(a.key, b.key);
}

TEST(KOSWPlxBinaryStreamItems, ExplicitOrderIsLittleEndianByteExactAndReadsBack)
{
  const Values v = Sample();
  KOSWPlxBinaryStream out;
  OpenMemory(out);
  ASSERT_EQ(S_OK, out.SetEndianness(KOSPlxEndiannessExplicit));
  WriteAll(out, v);
  ASSERT_EQ(S_OK, out.GetState());
  const std::vector<unsigned char> bytes = BytesOf(out.Get());
  EXPECT_EQ(Hex(kExplicitBytes), bytes);

  KOSWPlxBinaryStream in;
  OpenMemory(in, &bytes);
  in.SetEndianness(KOSPlxEndiannessExplicit);
  Values back;
  int read = 0;
  ReadAll(in, back, read);
  // There are twelve items, counting the empty text as one of its own.
  EXPECT_EQ(12, read);
  EXPECT_EQ(S_OK, in.GetState());
  ExpectSameValues(v, back);
  EXPECT_TRUE(back.empty.IsEmpty());

  // The host order differs only in the integers, which are the machine's.
  KOSWPlxBinaryStream host;
  OpenMemory(host);
  EXPECT_EQ(KOSPlxEndiannessHost, host.GetEndianness());
  host.WriteInt(v.i32);
  host.WriteSize64(v.size64);
  host.WriteString(v.text);
  // Room for the two integers, 4 and 8 bytes, copied as they lie in this machine's memory.
  std::vector<unsigned char> expected(12);
  std::memcpy(expected.data(), &v.i32, 4);
  std::memcpy(expected.data() + 4, &v.size64, 8);
  for (unsigned char b : Hex("02000000 C3A9")) expected.push_back(b);
  // The text's length takes bytes 12 to 15 and is an integer too, so a big-endian machine has it
  // reversed. The UTF-8 bytes after it stay as they are.
  if (std::endian::native == std::endian::big) std::swap(expected[12], expected[15]), std::swap(expected[13], expected[14]);
  EXPECT_EQ(expected, BytesOf(host.Get()));
}

TEST(KOSWPlxBinaryStreamItems, RecordCutAtEveryOffsetFailsAndLeavesTheCutItemUnchanged)
{
  const std::vector<unsigned char> whole = Hex(kExplicitBytes);
  // Offsets where each item ends, in order.
  const std::size_t ends[] = {2, 6, 10, 18, 26, 34, 36, 52, 88, 94, 98, 104};
  // The last offsets add up as 36 + 16 for the UUID, + 4 + 32 for the array, + 4 + 2 for the text,
  // + 4 for the empty text and + 4 + 2 for the key, which is 104.
  ASSERT_EQ(whole.size(), ends[11]);
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    const std::vector<unsigned char> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    KOSWPlxBinaryStream in;
    OpenMemory(in, &part);
    in.SetEndianness(KOSPlxEndiannessExplicit);
    Values back;
    back.key = KOSPlxKeyString("untouched");
    back.text = KOSUnicodeString("untouched");
    back.uuids = {UuidFrom(0x70)};
    int read = 0;
    ReadAll(in, back, read);
    // Counts the items that end at or before the cut: a cut at 40 lies inside the UUID and leaves
    // 7 whole items. The loop stops in time because cut stays below the last offset, 104.
    int whole_items = 0;
    while (ends[whole_items] <= cut) ++whole_items;
    EXPECT_EQ(whole_items, read) << "cut at " << cut;
    EXPECT_EQ(E_FAIL, in.GetState()) << "cut at " << cut;
    // The array is the ninth item, so with at most 8 whole items it was never read completely. The
    // text is the tenth, hence the 9 below.
    if (whole_items <= 8) {
      EXPECT_EQ(1, back.uuids.Size()) << "cut at " << cut;
    }
    if (whole_items <= 9) {
      EXPECT_EQ("untouched", back.text.ConvertToUTF8()) << "cut at " << cut;
    }
    // The key is the last item and each cut is shorter than the record, so it can never be read
    // whole.
    EXPECT_EQ(KOSPlxKeyString("untouched"), back.key) << "cut at " << cut;
  }
}

TEST(KOSWPlxBinaryStreamItems, BadCountsAndTextsAreRefusedWithoutReadingOn)
{
  // The counts are chosen for their edges. 2^28 UUIDs of 16 bytes make 2^32 bytes, which is 0 in
  // 32-bit arithmetic, so a size check done that way would let the count pass. C0 AF is a two-byte
  // form of "/", which UTF-8 forbids.
  struct Case {
    const char* what;
    const char* bytes;
    int item;  // 0 string, 1 uuid array, 2 key string
    HRESULT expected;
  } cases[] = {
      {"string length of 4 GiB", "FFFFFFFF 616263", 0, E_FAIL},
      {"string length one past the end", "04000000 616263", 0, E_FAIL},
      {"uuid count of 2^28", "00000010 000102030405060708090A0B0C0D0E0F", 1, E_FAIL},
      {"uuid count one past the end", "02000000 000102030405060708090A0B0C0D0E0F", 1, E_FAIL},
      {"overlong UTF-8", "02000000 C0AF", 0, E_FAIL},
      {"lone continuation byte in a key", "01000000 80", 2, E_FAIL},
      {"exact length", "03000000 616263", 0, S_OK},
  };
  for (const Case& c : cases) {
    const std::vector<unsigned char> bytes = Hex(c.bytes);
    KOSWPlxBinaryStream in;
    OpenMemory(in, &bytes);
    in.SetEndianness(KOSPlxEndiannessExplicit);
    KOSUnicodeString text("kept");
    KOSPlxArray<KOSUuid> uuids = {UuidFrom(0x40)};
    KOSPlxKeyString key("kept");
    const HRESULT hr = c.item == 0 ? in.ReadString(text) : c.item == 1 ? in.ReadUuidArray(uuids) : in.ReadKeyString(key);
    EXPECT_EQ(c.expected, hr) << c.what;
    EXPECT_EQ(c.expected, in.GetState()) << c.what;
    if (FAILED(c.expected)) {
      EXPECT_EQ("kept", text.ConvertToUTF8()) << c.what;
      EXPECT_EQ(1, uuids.Size()) << c.what;
      EXPECT_EQ(KOSPlxKeyString("kept"), key) << c.what;
      // The refused read has to leave this 7 alone, even where bytes remain in the stream.
      std::uint32_t more = 7;
      EXPECT_EQ(E_FAIL, in.ReadSize(more)) << c.what << ": the failure stays";
      EXPECT_EQ(7u, more) << c.what;
    } else {
      EXPECT_EQ("abc", text.ConvertToUTF8());
    }
  }
}

TEST(KOSWPlxBinaryStreamItems, RefusedArgumentsAndAStateThatStays)
{
  // A holder without a stream reports E_UNEXPECTED as its state and from each call.
  KOSWPlxBinaryStream none;
  std::int32_t value = 5;
  EXPECT_EQ(E_UNEXPECTED, none.GetState());
  EXPECT_EQ(E_UNEXPECTED, none.WriteInt(1));
  EXPECT_EQ(E_UNEXPECTED, none.ReadInt(value));

  KOSWPlxBinaryStream out;
  OpenMemory(out);
  // The refused order changes neither the setting nor the state, as the successful write two lines
  // down shows. That write also allows null as long as the length is 0.
  EXPECT_EQ(E_INVALIDARG, out.SetEndianness(static_cast<KOSPlxEndianness>(2)));
  EXPECT_EQ(KOSPlxEndiannessHost, out.GetEndianness());
  EXPECT_EQ(S_OK, out.WriteBytes(nullptr, 0));
  EXPECT_EQ(E_INVALIDARG, out.WriteString(KOSUnicodeString("a"), 1)) << "mode 0 only";
  // The code is that of the first failure, from the WriteString above, though this call's own
  // argument is fine.
  EXPECT_EQ(E_INVALIDARG, out.WriteInt(1)) << "a failed stream writes nothing more";
  EXPECT_TRUE(BytesOf(out.Get()).empty());

  // A new stream starts clean, in the host order.
  out.SetEndianness(KOSPlxEndiannessExplicit);
  OpenMemory(out);
  EXPECT_EQ(S_OK, out.GetState());
  EXPECT_EQ(KOSPlxEndiannessHost, out.GetEndianness());
  EXPECT_EQ(E_INVALIDARG, out.WriteBytes(nullptr, 3));

  // A write-only file stream fails reads with its own code.
  kostest::TempDir dir;
  KOSIPlxBinaryStream* raw = nullptr;
  ASSERT_EQ(S_OK, KOSWPlxBinaryStream::CreateFileStream(dir.File("w").c_str(), "wb", raw));
  KOSWPlxBinaryStream file(raw);
  EXPECT_EQ(E_ACCESSDENIED, file.ReadInt(value));
  EXPECT_EQ(5, value);
}

// Reads a whole file through a stream of mode "rb".
std::string ReadBack(const std::string& iPath)
{
  KOSIPlxBinaryStream* raw = nullptr;
  if (KOSWPlxBinaryStream::CreateFileStream(iPath.c_str(), "rb", raw) != S_OK) return "<none>";
  KOSWPlxBinaryStream in(raw);
  std::int64_t size = 0;
  // The raw pointer may still be used next to the holder, as long as the holder is alive.
  raw->GetSize(size);
  std::string text(static_cast<std::size_t>(size), '\0');
  if (FAILED(in.ReadBytes(text.data(), size))) return "<short>";
  return text;
}

TEST(KOSWPlxBinaryStreamItems, AppendAndUpdateModes)
{
  kostest::TempDir dir;
  const std::string path = dir.File("journal");
  KOSIPlxBinaryStream* raw = nullptr;

  // "ab" creates, then appends.
  for (const char* text : {"one", "two"}) {
    ASSERT_EQ(S_OK, KOSWPlxBinaryStream::CreateFileStream(path.c_str(), "ab", raw));
    KOSWPlxBinaryStream s(raw);
    s.WriteBytes(text, 3);
    char c;
    EXPECT_EQ(E_ACCESSDENIED, s.ReadBytes(&c, 1));
    // The refused read stays in the holder's state, but the raw stream can still be closed with
    // success.
    EXPECT_EQ(S_OK, raw->Close());
  }
  EXPECT_EQ("onetwo", ReadBack(path));

  // "a+b" reads from the start, and every write goes to the end, after a seek too.
  {
    ASSERT_EQ(S_OK, KOSWPlxBinaryStream::CreateFileStream(path.c_str(), "a+b", raw));
    KOSWPlxBinaryStream s(raw);
    char two[2];
    EXPECT_EQ(S_OK, s.ReadBytes(two, 2));
    EXPECT_EQ("on", std::string(two, 2));
    std::int64_t position = -1;
    EXPECT_EQ(S_OK, raw->GetPosition(position));
    EXPECT_EQ(2, position) << "the read-ahead is not the position";
    // The seek moves the position to 0, yet the write lands after the 6 bytes of "onetwo" and
    // leaves the position at 7.
    ASSERT_EQ(S_OK, raw->SetPosition(0));
    EXPECT_EQ(S_OK, s.WriteBytes("3", 1));
    EXPECT_EQ(S_OK, raw->GetPosition(position));
    EXPECT_EQ(7, position);
  }
  EXPECT_EQ("onetwo3", ReadBack(path));
  ASSERT_EQ(S_OK, KOSWPlxBinaryStream::CreateFileStream(dir.File("fresh").c_str(), "a+b", raw));
  // No holder took this stream over, so its reference is given back by hand. Opening alone has
  // created the empty file.
  raw->Release();
  EXPECT_EQ("", ReadBack(dir.File("fresh")));

  // "r+b" writes in place where the reading stopped, keeps the rest.
  {
    ASSERT_EQ(S_OK, KOSWPlxBinaryStream::CreateFileStream(path.c_str(), "r+b", raw));
    KOSWPlxBinaryStream s(raw);
    char three[3];
    EXPECT_EQ(S_OK, s.ReadBytes(three, 3));
    // After reading 3 bytes the write must start at offset 3, not where the read-ahead ended. It
    // replaces "tw", and the next read goes on at offset 5 with "o3".
    EXPECT_EQ(S_OK, s.WriteBytes("TW", 2));
    char rest[2];
    EXPECT_EQ(S_OK, s.ReadBytes(rest, 2));
    EXPECT_EQ("o3", std::string(rest, 2));
    EXPECT_EQ(E_FAIL, s.ReadBytes(rest, 1));
  }
  EXPECT_EQ("oneTWo3", ReadBack(path));
}

TEST(KOSWPlxBinaryStreamItems, ManySmallItemsThroughAFileAgreeWithTheirPositions)
{
  kostest::TempDir dir;
  const std::string path = dir.File("items");
  KOSIPlxBinaryStream* raw = nullptr;
  ASSERT_EQ(S_OK, KOSWPlxBinaryStream::CreateFileStream(path.c_str(), "wb", raw));
  {
    KOSWPlxBinaryStream out(raw);
    out.SetEndianness(KOSPlxEndiannessExplicit);
    for (int i = 0; i < 5000; ++i) {
      out.WriteInt(i);
      // Lengths run from 0 to 36 and the letter changes with i, so a read that slips by a few
      // bytes soon meets a wrong length or letter.
      out.WriteString(KOSUnicodeString(std::string(static_cast<std::size_t>(i % 37), 'a' + i % 26)));
    }
    // Checked while the holder exists. The block then ends it, so that what it wrote is in the
    // file before the file is opened for reading.
    ASSERT_EQ(S_OK, out.GetState());
  }
  ASSERT_EQ(S_OK, KOSWPlxBinaryStream::CreateFileStream(path.c_str(), "rb", raw));
  KOSWPlxBinaryStream in(raw);
  in.SetEndianness(KOSPlxEndiannessExplicit);
  std::int64_t expected_position = 0;
  for (int i = 0; i < 5000; ++i) {
    std::int32_t n = -1;
    KOSUnicodeString text;
    ASSERT_EQ(S_OK, in.ReadInt(n));
    ASSERT_EQ(S_OK, in.ReadString(text));
    ASSERT_EQ(i, n);
    ASSERT_EQ(std::string(static_cast<std::size_t>(i % 37), 'a' + i % 26), text.ConvertToUTF8());
    // Each record is a 4-byte integer, a 4-byte length and the text: i = 40 gives 3 letters and so
    // 11 bytes.
    expected_position += 8 + i % 37;
    std::int64_t position = 0;
    ASSERT_EQ(S_OK, raw->GetPosition(position));
    ASSERT_EQ(expected_position, position);
  }
  std::int32_t end = 0;
  EXPECT_EQ(E_FAIL, in.ReadInt(end));
}

}  // namespace

TEST(KOSWPlxBinaryStreamItems, BinariesAreALengthThenTheBytes)
{
  KOSWPlxBinaryStream out;
  OpenMemory(out);
  out.SetEndianness(KOSPlxEndiannessExplicit);
  const std::uint8_t bytes[] = {0x00, 0xFF, 0x7A};
  out.WriteBinary(KOSBinary(bytes, 3));
  out.WriteBinary(KOSBinary());
  ASSERT_EQ(S_OK, out.GetState());
  const std::vector<unsigned char> written = BytesOf(out.Get());
  // The length is a 4-byte integer, and an empty binary is the length 0 with nothing after it.
  EXPECT_EQ(Hex("03000000 00FF7A 00000000"), written);

  KOSWPlxBinaryStream in;
  OpenMemory(in, &written);
  in.SetEndianness(KOSPlxEndiannessExplicit);
  // The second value starts with one byte, so reading an empty binary must clear it and not just
  // succeed.
  KOSBinary first, second(bytes, 1);
  EXPECT_EQ(S_OK, in.ReadBinary(first));
  EXPECT_EQ(S_OK, in.ReadBinary(second));
  EXPECT_EQ(KOSBinary(bytes, 3), first);
  EXPECT_TRUE(second.IsEmpty());

  // A length past the end is refused before anything is allocated.
  for (const char* damaged : {"04000000 00FF7A", "FFFFFFFF 00"}) {
    const std::vector<unsigned char> cut = Hex(damaged);
    KOSWPlxBinaryStream short_in;
    OpenMemory(short_in, &cut);
    short_in.SetEndianness(KOSPlxEndiannessExplicit);
    // Two bytes that differ from the damaged input's content, so a partly filled result would be
    // noticed.
    KOSBinary kept(bytes, 2);
    EXPECT_EQ(E_FAIL, short_in.ReadBinary(kept)) << damaged;
    EXPECT_EQ(KOSBinary(bytes, 2), kept) << damaged;
  }
}
