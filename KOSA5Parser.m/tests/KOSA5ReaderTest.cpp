/*
 * Tests the readers that feed input byte by byte, from memory or from a file. Each byte must come
 * back as 0 to 255, with -1 kept for the end, so no data byte can pass for the end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <sys/mman.h>

#include "KOSA5Reader.h"

namespace {

std::string Drain(KOSA5::Reader& iReader, std::vector<int>* oValues = nullptr)
{
  std::string out;
  // Stops at the first -1; the integers are stored before the cast to char, which could hide a
  // wrong sign.
  for (int c = iReader.input(); c != -1; c = iReader.input()) {
    EXPECT_GE(c, 0);
    EXPECT_LE(c, 255);
    if (oValues) oValues->push_back(c);
    out += static_cast<char>(c);
  }
  return out;
}

// The explicit length 5 keeps the zero byte and the z after it, where a plain C string would stop
// at two bytes short.
const std::string kBytes("a\xFF\x80\0z", 5);

}  // namespace

TEST(KOSA5Reader, MemoryReaderGivesEveryByteThenEndForEver)
{
  KOSA5::MappedMemoryReader reader(kBytes.data(), static_cast<std::int64_t>(kBytes.size()));
  std::vector<int> values;
  EXPECT_EQ(Drain(reader, &values), kBytes);
  EXPECT_EQ(values, (std::vector<int>{'a', 255, 128, 0, 'z'}));
  EXPECT_EQ(reader.input(), -1);

  KOSA5::MappedMemoryReader empty(kBytes.data(), 0);
  EXPECT_EQ(empty.input(), -1);
  KOSA5::MappedMemoryReader negative(kBytes.data(), -5);
  EXPECT_EQ(negative.input(), -1);
}

TEST(KOSA5Reader, MemoryReaderRefusesNullDataWithALength)
{
  KOSA5::MappedMemoryReader null(nullptr, 5);
  EXPECT_EQ(null.status(), E_INVALIDARG);
  EXPECT_EQ(null.input(), -1) << "nothing is read through the null pointer";
  // Starts at -1 so that the 0 below shows takeRest really wrote it.
  std::int64_t rest = -1;
  null.takeRest(rest);
  EXPECT_EQ(rest, 0);
  EXPECT_EQ(KOSA5::MappedMemoryReader(nullptr, 0).status(), S_OK);
  EXPECT_EQ(KOSA5::MappedMemoryReader(kBytes.data(), 5).status(), S_OK);
}

// Byte FF held in a signed char equals -1, so a reader that mixed the two would stop after the a.
TEST(KOSA5Reader, FileReaderGivesByteFFAsData)
{
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(kBytes.data(), 1, kBytes.size(), file), kBytes.size());
  std::rewind(file);
  KOSA5::FileReader reader(file);
  EXPECT_EQ(Drain(reader), kBytes);
  EXPECT_EQ(reader.input(), -1);
  std::fclose(file);
}

// A piece longer than 4 GiB keeps its whole length (an int would cut it to 3).
TEST(KOSA5Reader, MemoryReaderTakesPiecesOver4GiB)
{
  const std::int64_t length = (std::int64_t{1} << 32) + 3;
  // The anonymous mapping reads as zeros and reserves no swap; just its first byte is touched, so
  // the size costs address space, not memory.
  void* map = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
  if (map == MAP_FAILED) GTEST_SKIP() << "no address space for 4 GiB";
  KOSA5::MappedMemoryReader reader(static_cast<const char*>(map), length);
  EXPECT_EQ(reader.input(), 0);
  std::int64_t rest = 0;
  const unsigned char* data = reader.takeRest(rest);
  // One byte was already read, so the rest is one shorter and starts one further on; taking it
  // leaves the reader at its end.
  EXPECT_EQ(rest, length - 1);
  EXPECT_EQ(data, static_cast<const unsigned char*>(map) + 1);
  EXPECT_EQ(reader.input(), -1);
  ::munmap(map, static_cast<std::size_t>(length));
}
