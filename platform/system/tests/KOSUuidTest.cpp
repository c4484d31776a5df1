/*
 * Checks the 16-byte identifiers: random creation, text form, order, hashing and behaviour across
 * fork. A default-constructed KOSUuid draws a new random value, so tests that need fixed ones
 * build them from text or bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "KOSUnicodeString.h"
#include "KOSUuid.h"

TEST(KOSUuid, NewValuesAreRandomVersion4)
{
  std::set<KOSUuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const KOSUuid u;
    // The upper half of byte 6 holds the version and the top two bits of byte 8 are binary 10; the
    // remaining bits are random.
    EXPECT_EQ(u.GetBytes()[6] >> 4, 4);         // version
    EXPECT_EQ(u.GetBytes()[8] & 0xC0, 0x80);    // RFC 4122 variant
    EXPECT_FALSE(u.IsNull());
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(KOSUuid, TextRoundTrip)
{
  const KOSUuid u;
  const std::string text = u.ToString();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[8], '-');
  // Index 14 is the first digit of the third group (8 digits, a hyphen, 4 digits, a hyphen), which
  // is the version digit from byte 6.
  EXPECT_EQ(text[14], '4');
  EXPECT_EQ(KOSUuid(text.c_str()), u);
  EXPECT_EQ(KOSUuid(u.ConvertToString()), u);

  std::string upper;
  for (char c : text) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  EXPECT_EQ(KOSUuid(upper.c_str()), u);
  std::string bare;
  for (char c : text) if (c != '-') bare.push_back(c);
  EXPECT_EQ(KOSUuid(bare.c_str()), u);

  // The bytes are printed in storage order, without swapping within the first three groups.
  const std::uint8_t bytes[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                  0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
  EXPECT_EQ(KOSUuid(bytes).ToString(), "01234567-89ab-cdef-1032-547698badcfe");
}

TEST(KOSUuid, BadTextGivesNullAndLeavesValue)
{
  // In turn: empty, too short, one digit missing, a wrong character in a hyphen's place, a letter
  // that is no hex digit, and one digit too many. The constructor answers with the null id,
  // whereas FromText keeps the old value.
  const char* bad[] = {"", "0123", "01234567-89ab-cdef-1032-547698badcf",  "01234567+89ab-cdef-1032-547698badcfe",
                       "0123456789abcdef0123456789abcdeg", "01234567-89ab-cdef-1032-547698badcfe0"};
  for (const char* text : bad) {
    EXPECT_TRUE(KOSUuid(text).IsNull()) << text;
    KOSUuid u;
    const KOSUuid before = u;
    EXPECT_EQ(u.FromText(KOSUnicodeString(text)), E_INVALIDARG) << text;
    EXPECT_EQ(u, before);
  }
  EXPECT_TRUE(KOSUuid(static_cast<const char*>(nullptr)).IsNull());
  EXPECT_EQ(KOSUuid::Null().ToString(), "00000000-0000-0000-0000-000000000000");
}

TEST(KOSUuid, OrderAndHashFollowTheBytes)
{
  // The two differ in the last two bytes: 00 01 against 01 00. The earlier byte decides, so a
  // comes first although its last byte is larger.
  const KOSUuid a("00000000-0000-0000-0000-000000000001");
  const KOSUuid b("00000000-0000-0000-0000-000000000100");
  EXPECT_LT(a, b);
  EXPECT_LT(a.Compare(b), 0);
  EXPECT_EQ(KOSUuid(a).ComputeHashKey(), a.ComputeHashKey());
  EXPECT_NE(a.ComputeHashKey(), b.ComputeHashKey());
}

// Equality and the table hash read every byte: ids that differ in one byte
// only, wherever it is, are unequal and hash apart.
TEST(KOSUuid, EqualityAndTableHashSeeEveryByte)
{
  // Starts with the hash of the null id, so the final count is one more than the number of byte
  // positions.
  std::set<std::size_t> hashes{std::hash<KOSUuid>()(KOSUuid::Null())};
  for (std::size_t i = 0; i < KOSUuid::kSize; ++i) {
    KOSUuid::Bytes bytes{};
    bytes[i] = 0x01;
    const KOSUuid one(bytes);
    EXPECT_FALSE(one == KOSUuid::Null()) << i;
    EXPECT_TRUE(one == KOSUuid(bytes)) << i;
    EXPECT_EQ(std::hash<KOSUuid>()(one), std::hash<KOSUuid>()(KOSUuid(bytes))) << i;
    hashes.insert(std::hash<KOSUuid>()(one));
  }
  EXPECT_EQ(hashes.size(), KOSUuid::kSize + 1);
}

// Random bytes are drawn ahead: a forked child must not hand out the ids its
// parent hands out next.
TEST(KOSUuid, ForkedChildMakesOtherIdsThanItsParent)
{
  const KOSUuid warm;  // the parent's buffer is filled before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child sends its id and leaves through _exit, so it does not run on into the remaining
  // tests or flush output buffers copied from the parent.
  if (child == 0) {
    const KOSUuid id;
    const bool written =
        ::write(fds[1], id.GetBytes().data(), KOSUuid::kSize) == static_cast<ssize_t>(KOSUuid::kSize);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  KOSUuid::Bytes fromChild{};
  std::size_t got = 0;
  // A pipe read may deliver fewer bytes than asked for, so the loop collects until the id is
  // complete or the data ends.
  while (got < KOSUuid::kSize) {
    const ssize_t n = ::read(fds[0], fromChild.data() + got, KOSUuid::kSize - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, KOSUuid::kSize);
  // Drawn after the fork: had the child kept using the copied random bytes, this id would equal
  // the one it sent.
  const KOSUuid parentNext;
  EXPECT_NE(KOSUuid(fromChild), parentNext);
  EXPECT_NE(KOSUuid(fromChild), warm);
}
