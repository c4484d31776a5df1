// Lock-bytes over files: the operations, region locks between opens, and
// buffered reads that answer as direct ones.
#include <gtest/gtest.h>

#include <cerrno>

#include "KOSILockBytes2Adapter.h"
#include "KOSTestTempDir.h"

namespace {

// The i / 4096 term shifts the sequence by one at every 4096 bytes, so data taken from the wrong
// block differs: byte 0 is 0, while byte 4096 is (4096 * 131 + 1) & 255 = 1.
std::string Pattern(std::size_t iSize)
{
  std::string text(iSize, '\0');
  for (std::size_t i = 0; i < iSize; ++i) text[i] = static_cast<char>((i * 131 + i / 4096) & 255);
  return text;
}

// The steps share one file and build on each other's contents and open state, so their order
// matters.
TEST(KOSLockBytes, OperationsOnAFile)
{
  kostest::TempDir dir;
  const std::string path = dir.File("bytes");
  KOSILockBytes2* bytes = KOSILockBytes2::CreateOnFile(path);
  // Before Open the object refuses a read, even one of zero bytes.
  EXPECT_EQ(bytes->ReadAt(0, nullptr, 0, nullptr), E_UNEXPECTED);
  EXPECT_LT(bytes->Open(0, 0, 0, 0), 0);  // missing, read only
  ASSERT_EQ(bytes->Open(2 | KOSILockBytes2::kCreate, 0, 0, 0), S_OK);
  std::uint32_t n = 0;
  // Writing 4 bytes at offset 4 of an empty file makes 8, and the gap reads back as zeros. Cutting
  // to 6 then leaves four zeros and "ab".
  ASSERT_EQ(bytes->WriteAt(4, "abcd", 4, &n), S_OK);
  EXPECT_EQ(n, 4u);
  KOSLockBytesStat stat;
  ASSERT_EQ(bytes->Stat(stat), S_OK);
  EXPECT_EQ(stat.size, 8u);
  ASSERT_EQ(bytes->SetSize(6), S_OK);
  ASSERT_EQ(bytes->Flush(), S_OK);
  char buffer[16] = {};
  // Asking for 16 bytes of a 6-byte file still succeeds, and n tells how many arrived.
  ASSERT_EQ(bytes->ReadAt(0, buffer, 16, &n), S_OK);
  EXPECT_EQ(std::string(buffer, n), std::string("\0\0\0\0ab", 6));
  EXPECT_EQ(bytes->Purge(), S_OK);

  // Region locks conflict between two opens of one file, in one process too.
  KOSILockBytes2* other = KOSILockBytes2::CreateOnFile(path);
  ASSERT_EQ(other->Open(2, 0, 0, 0), S_OK);
  ASSERT_EQ(bytes->LockRegion(0, 4, 1), S_OK);
  // Bytes 2 to 5 overlap the held bytes 0 to 3 and are refused. Bytes 4 to 5 only touch that
  // region, so the next lock is granted.
  EXPECT_EQ(other->LockRegion(2, 4, 0), KOSMakeHR(0x80030021u));
  EXPECT_EQ(other->LockRegion(4, 2, 1), S_OK);
  EXPECT_EQ(bytes->UnlockRegion(0, 4, 1), S_OK);
  EXPECT_EQ(other->LockRegion(0, 4, 1), S_OK);
  ASSERT_EQ(other->Close(0), S_OK);
  // A second Close is accepted as well.
  EXPECT_EQ(other->Close(0), S_OK);
  other->Release();

  void* itf = nullptr;
  ASSERT_EQ(bytes->QueryInterface(IID_KOSILockBytes2, &itf), S_OK);
  EXPECT_EQ(itf, bytes);
  // Gives back the reference that QueryInterface added to the same object.
  static_cast<KOSILockBytes2*>(itf)->Release();
  EXPECT_EQ(bytes->QueryInterface(KOSIID::FromText("{11111111-2222-3333-4444-555555555555}"), &itf),
            E_NOINTERFACE);
  bytes->Close(0);
  // Reopened in mode 0 the file refuses writes, whereas mode 2 above allowed both reading and
  // writing.
  ASSERT_EQ(bytes->Open(0, 0, 0, 0), S_OK);
  EXPECT_EQ(bytes->WriteAt(0, "x", 1, &n), E_ACCESSDENIED);
  bytes->Release();

  // A hold keeps every other holder out until it closes.
  KOSILockBytes2* first = nullptr;
  KOSILockBytes2* second = nullptr;
  ASSERT_EQ(KOSCreateFileILockBytes2(path, &first), S_OK);
  KOSILockBytes2* none = nullptr;
  EXPECT_EQ(KOSCreateFileILockBytes2("", &none), E_INVALIDARG);
  EXPECT_EQ(none, nullptr);
  ASSERT_EQ(KOSCreateFileILockBytes2(path, &second), S_OK);
  ASSERT_EQ(first->Open(KOSILockBytes2::kHold | 1, 0, 0, 0), S_OK);
  // The refusal comes back at once, with errno's EAGAIN in the low bits of the result, although
  // both holders are in one process.
  EXPECT_EQ(second->Open(KOSILockBytes2::kHold | 1, 0, 0, 0), KOSMakeHR(0x80070000u | EAGAIN));
  first->Close(0);
  EXPECT_EQ(second->Open(KOSILockBytes2::kHold | 1, 0, 0, 0), S_OK);
  first->Release();
  second->Release();
}

// Compares a buffered adapter with an unbuffered opener of the same file, read by read, then
// checks how writes on either side become visible.
TEST(KOSLockBytes, BufferedReadsAnswerAsDirectAccessAtEdgeOffsets)
{
  kostest::TempDir dir;
  const std::size_t size = 3 * 65536 + 100;
  const std::string content = Pattern(size);
  ASSERT_TRUE(kostest::WriteFile(dir.File("f"), content));
  KOSILockBytes2* direct = KOSILockBytes2::CreateOnFile(dir.File("f"));
  ASSERT_EQ(direct->Open(2, 0, 0, 0), S_OK);
  KOSILockBytes2Adapter* adapter = new KOSILockBytes2Adapter(KOSILockBytes2::CreateOnFile(dir.File("f")));
  adapter->GetInner()->Release();  // the adapter holds the only reference
  ASSERT_EQ(adapter->Open(2, 0, 0, 0), S_OK);
  ASSERT_EQ(KOSILockBytes2Services::WrapInBufferedILockBytes2(adapter, -1), S_OK);
  // Wrapping twice changes nothing and answers S_FALSE, as does the second unwrapping below.
  EXPECT_EQ(KOSILockBytes2Services::WrapInBufferedILockBytes2(adapter, -1), S_FALSE);
  EXPECT_TRUE(KOSILockBytes2Services::IsBuffered(adapter));

  // The offsets lie on and beside multiples of 4096 and 65536 and around the end of the file.
  // Reads at or past the end must still return S_OK.
  const std::uint64_t offsets[] = {0, 1, 4095, 4096, 65535, 65536, 65537, 131071, size - 4097, size - 4096,
                                   size - 1, size, size + 1, size + 100000};
  const std::uint32_t sizes[] = {1, 2, 100, 4095, 4096, 4097, 65536, 70000};
  // The second pass repeats the reads when the adapter may already hold the data.
  for (int pass = 0; pass < 2; ++pass)
    for (std::uint64_t offset : offsets)
      for (std::uint32_t length : sizes) {
        std::string a(length, '?'), b(length, '!');
        // The counts and fill characters start out different, so two reads that set nothing could
        // not pass as equal.
        std::uint32_t na = 7, nb = 9;
        ASSERT_EQ(direct->ReadAt(offset, a.data(), length, &na), S_OK);
        ASSERT_EQ(adapter->ReadAt(offset, b.data(), length, &nb), S_OK);
        ASSERT_EQ(na, nb) << offset << " " << length;
        ASSERT_EQ(a.substr(0, na), b.substr(0, nb)) << offset << " " << length;
      }
  // A write through the buffer is seen by the next read, buffered or not.
  std::uint32_t n = 0;
  std::string small(10, '?');
  // Reads the range before the write, so that stale buffered bytes would show up in the read after
  // it.
  ASSERT_EQ(adapter->ReadAt(10, small.data(), 10, &n), S_OK);
  ASSERT_EQ(adapter->WriteAt(12, "ZZ", 2, &n), S_OK);
  ASSERT_EQ(adapter->ReadAt(10, small.data(), 10, &n), S_OK);
  EXPECT_EQ(small.substr(2, 2), "ZZ");
  ASSERT_EQ(direct->ReadAt(12, small.data(), 2, &n), S_OK);
  EXPECT_EQ(small.substr(0, 2), "ZZ");
  // A write by another opener is seen after a purge.
  ASSERT_EQ(direct->WriteAt(20, "YY", 2, &n), S_OK);
  // The adapter has no part in the direct opener's write, so its buffer must be dropped before the
  // new bytes are sure to appear.
  ASSERT_EQ(adapter->Purge(), S_OK);
  ASSERT_EQ(adapter->ReadAt(20, small.data(), 2, &n), S_OK);
  EXPECT_EQ(small.substr(0, 2), "YY");

  EXPECT_EQ(KOSILockBytes2Services::UnWrapBufferedILockBytes2(adapter), S_OK);
  EXPECT_EQ(KOSILockBytes2Services::UnWrapBufferedILockBytes2(adapter), S_FALSE);
  EXPECT_FALSE(KOSILockBytes2Services::IsBuffered(adapter));
  // Unwrapping leaves the adapter open, and reads go on without the buffer.
  ASSERT_EQ(adapter->ReadAt(20, small.data(), 2, &n), S_OK);
  EXPECT_EQ(small.substr(0, 2), "YY");
  adapter->Release();
  direct->Release();
}

}  // namespace
