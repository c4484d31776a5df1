// The message streamer: what is written reads back item by item, and any
// cut or damaged buffer fails with a code, never reading past its end.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "KOSBBMessage.h"
#include "KOSTestBusMessages.h"

namespace {

struct Message {
  Message() : msg(new KOSTestBusTextMsg)
  {
    void* p = nullptr;
    EXPECT_EQ(msg->QueryInterface(IID_KOSIBBStreamer, &p), S_OK);
    s = static_cast<KOSIBBStreamer*>(p);
  }
  ~Message()
  {
    s->Release();
    msg->Release();
  }
  KOSTestBusTextMsg* msg;
  KOSIBBStreamer* s;
};

std::vector<std::uint8_t> Written(KOSIBBStreamer* iStreamer)
{
  void* buffer = nullptr;
  unsigned int length = 0;
  EXPECT_EQ(iStreamer->EndStream(&buffer, &length), S_OK);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  return std::vector<std::uint8_t>(bytes, bytes + length);
}

// One item of each kind the table varies.
struct Items {
  int i;
  unsigned int u;
  std::string text;
  std::vector<std::uint8_t> fixed, variable;
};

void Write(KOSIBBStreamer* s, const Items& it)
{
  s->BeginStream();
  s->StreamInt(it.i);
  s->StreamUnsignedInt(it.u);
  s->StreamString(it.text.c_str());
  s->StreamFixedByteArray(it.fixed.data(), static_cast<unsigned int>(it.fixed.size()));
  s->StreamVariableByteArray(it.variable.data(), static_cast<unsigned int>(it.variable.size()));
}

// Reads the items back the way a message reader does; fails on the first
// failed step, allocating only what the streamer said it holds.
HRESULT Read(KOSIBBStreamer* s, const std::vector<std::uint8_t>& iBytes, unsigned int iFixedLength, Items& oItems)
{
  s->BeginUnstream(iBytes.data(), static_cast<unsigned int>(iBytes.size()));
  HRESULT hr = s->UnstreamInt(&oItems.i);
  if (SUCCEEDED(hr)) hr = s->UnstreamUnsignedInt(&oItems.u);
  unsigned int size = 0;
  if (SUCCEEDED(hr)) hr = s->UnstreamNeededStringLength(&size);
  if (SUCCEEDED(hr)) {
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, iBytes.size());
    std::unique_ptr<char[]> text(new char[size]);
    hr = s->UnstreamString(text.get());
    if (SUCCEEDED(hr)) oItems.text.assign(text.get());
  }
  if (SUCCEEDED(hr)) {
    oItems.fixed.resize(iFixedLength);
    hr = s->UnstreamFixedByteArray(oItems.fixed.data(), iFixedLength);
  }
  unsigned int length = 0;
  if (SUCCEEDED(hr)) hr = s->UnstreamVariableArrayLength(&length);
  if (SUCCEEDED(hr)) {
    EXPECT_LE(length, iBytes.size());
    oItems.variable.resize(length);
    hr = s->UnstreamFixedByteArray(oItems.variable.data(), length);
  }
  const HRESULT end = s->EndUnstream();
  return FAILED(hr) ? hr : end;
}

std::vector<std::uint8_t> Pattern(std::size_t iLength)
{
  std::vector<std::uint8_t> bytes(iLength);
  for (std::size_t i = 0; i < iLength; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return bytes;
}

TEST(KOSBBStreamer, ItemsReadBackAsWritten)
{
  const std::vector<Items> table = {
      {0, 0, "", {}, {}},
      {INT_MIN, UINT_MAX, "a", {1}, {2}},
      {INT_MAX, 1, "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", Pattern(3), Pattern(0)},
      {-1, 0x80000000u, std::string(1 << 20, 'x'), Pattern(1000000), Pattern(1000000)},
  };
  for (const Items& row : table) {
    Message m;
    Write(m.s, row);
    const std::vector<std::uint8_t> bytes = Written(m.s);
    Items back;
    ASSERT_EQ(Read(m.s, bytes, static_cast<unsigned int>(row.fixed.size()), back), S_OK) << row.text.size();
    EXPECT_EQ(back.i, row.i);
    EXPECT_EQ(back.u, row.u);
    EXPECT_EQ(back.text, row.text);
    EXPECT_EQ(back.fixed, row.fixed);
    EXPECT_EQ(back.variable, row.variable);
    m.s->FreeStreamedData();
  }
}

TEST(KOSBBStreamer, WrongTypeOrLeftoverFailsAndStaysFailed)
{
  Message m;
  m.s->BeginStream();
  m.s->StreamInt(5);
  m.s->StreamString("abc");
  const std::vector<std::uint8_t> bytes = Written(m.s);

  // A string read where an int was written fails, and so does all after it.
  m.s->BeginUnstream(bytes.data(), static_cast<unsigned int>(bytes.size()));
  unsigned int size = 7;
  EXPECT_LT(m.s->UnstreamNeededStringLength(&size), 0);
  EXPECT_EQ(size, 0u);
  int value = 0;
  EXPECT_LT(m.s->UnstreamInt(&value), 0);
  EXPECT_LT(m.s->EndUnstream(), 0);

  // Reading less than was written fails at the end.
  m.s->BeginUnstream(bytes.data(), static_cast<unsigned int>(bytes.size()));
  EXPECT_EQ(m.s->UnstreamInt(&value), S_OK);
  EXPECT_EQ(value, 5);
  EXPECT_LT(m.s->EndUnstream(), 0);

  // A string copied without asking its size first.
  m.s->BeginUnstream(bytes.data(), static_cast<unsigned int>(bytes.size()));
  m.s->UnstreamInt(&value);
  char text[8];
  EXPECT_LT(m.s->UnstreamString(text), 0);
  EXPECT_LT(m.s->EndUnstream(), 0);

  // A fixed array read with another length than written.
  m.s->BeginStream();
  m.s->StreamFixedByteArray("abcd", 4);
  const std::vector<std::uint8_t> fixed = Written(m.s);
  m.s->BeginUnstream(fixed.data(), static_cast<unsigned int>(fixed.size()));
  char four[8];
  EXPECT_LT(m.s->UnstreamFixedByteArray(four, 5), 0);
  EXPECT_LT(m.s->EndUnstream(), 0);
}

// Every prefix of a buffer, and random damage, fails with a code or reads a
// whole message; lengths from the bytes never size more than the bytes hold
// (ASan sees any over-read).
TEST(KOSBBStreamer, PrefixesAndFlipsNeverOverRead)
{
  Message m;
  const Items items{-7, 9, "h\xc3\xa9llo", Pattern(16), Pattern(300)};
  Write(m.s, items);
  const std::vector<std::uint8_t> bytes = Written(m.s);
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    // Exactly the prefix in its own allocation, so a read past it is caught.
    std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    prefix.shrink_to_fit();
    Items back;
    EXPECT_LT(Read(m.s, prefix, 16, back), 0) << "cut at " << cut;
  }
  std::mt19937 random(12345);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::uint8_t> damaged = bytes;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int f = 0; f < flips; ++f) damaged[random() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
    Items back;
    if (SUCCEEDED(Read(m.s, damaged, 16, back))) {
      EXPECT_EQ(back.fixed.size(), 16u);
      EXPECT_LE(back.text.size() + back.variable.size(), damaged.size());
    }
  }
}

}  // namespace
