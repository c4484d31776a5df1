// URL text forms and the URL hash maps.
#include <gtest/gtest.h>

#include <unordered_set>

#include "KOSBaseUnknown.h"
#include "KOSVVSUrl.h"

namespace {

// Checks the exact text where one is given and that parsing it yields an equal URL with the same
// hash. Slashes are escaped in the protocol and the key but kept in the path, and a percent sign
// is itself escaped, so "/p%20" becomes "/p%2520" and does not come back as a space.
TEST(KOSVVSUrl, EveryUrlRoundTripsThroughItsText)
{
  struct Case {
    const char* protocol;
    const char* key;
    const char* path;
    const char* search;
    const char* text;  // null: only the round trip is checked
  } cases[] = {
      {"vault", "site1", "/a/b.CATPart", "", "vault://site1//a/b.CATPart"},
      {"AW", "", "D1/D2/name#LT", "", "AW:///D1/D2/name#LT"},
      {"PW", "", "D1/D2/x=#T.D1", "", "PW:///D1/D2/x=#T.D1"},
      {"vault", "", "", "", "vault:///"},
      {"vault", "k", "/a?b", "q=1&r=%", "vault://k//a%3Fb?q=1&r=%25"},
      {"vault", "k/x?", "/p%20", "", "vault://k%2Fx%3F//p%2520"},
      {"pr:/?", "k", "", "s?t", "pr%3A%2F%3F://k/?s?t"},
      {"vault", "clé", "/dossier/été/数据😀", "é=1", nullptr},
      {"vault", "#", "#/#", "#", "vault://#/#/#?#"},
      {"v", "k", "//double//slash/", "", "v://k///double//slash/"},
  };
  std::unordered_set<KOSVVSUrl> all;
  for (const Case& c : cases) {
    const KOSVVSUrl url(KOSPlxKeyString(c.protocol), KOSPlxKeyString(c.key), KOSUnicodeString(c.path),
                        KOSUnicodeString(c.search));
    KOSUnicodeString text;
    ASSERT_EQ(url.ConvertToString(text), S_OK) << c.path;
    if (c.text) EXPECT_EQ(text.ConvertToUTF8(), c.text);
    EXPECT_EQ(url.ToUnicodeString(), text);
    const KOSVVSUrl back(text);
    EXPECT_TRUE(back == url) << text.ConvertToUTF8();
    EXPECT_EQ(back.ComputeHashKey(), url.ComputeHashKey());
    all.insert(back);
  }
  // As many entries as cases means that no two of the URLs compare equal.
  EXPECT_EQ(all.size(), std::size(cases));
}

TEST(KOSVVSUrl, TextsThatAreNoUrlGiveAnUnsetOne)
{
  // Covers a missing protocol, a key with no slash after it, an escape cut short, one with a digit
  // that is not hex, and a bad escape in the protocol.
  for (const char* text : {"", "novault", "://k/p", "v://k", "v://k/%4", "v://k/%G1", "v%://k/"}) {
    // Starts from a set URL, so the check below shows that a failed parse clears the old value.
    KOSVVSUrl url(KOSPlxKeyString("keep"), KOSPlxKeyString("k"), KOSUnicodeString("p"));
    EXPECT_EQ(KOSVVSUrl::BuildFromString(KOSUnicodeString(text), url), E_INVALIDARG) << text;
    EXPECT_FALSE(url.IsSet()) << text;
  }
  KOSUnicodeString text("x");
  EXPECT_EQ(KOSVVSUrl().ConvertToString(text), E_FAIL);
  EXPECT_TRUE(text.IsEmpty());
}

// Counts its living instances through the caller's integer, so a test can see exactly when the
// last reference goes.
class Counted : public KOSBaseUnknown {
 public:
  explicit Counted(int* ioLive) : _live(ioLive) { ++*_live; }
  ~Counted() override { --*_live; }

 private:
  int* _live;
};

TEST(KOSVVSUrl, HashMapsPutGetRemoveAndHoldReferences)
{
  // b differs from a in the search part alone, so it must be a separate key.
  const KOSVVSUrl a("vault", "k", KOSUnicodeString("/a")), a2("vault", "k", KOSUnicodeString("/a")),
      b("vault", "k", KOSUnicodeString("/a"), KOSUnicodeString("s"));
  KOSVVSUrlToVoidPtrHashMap plain;
  int x = 0, y = 0;
  void* got = nullptr;
  EXPECT_EQ(plain.Put(a, &x), S_OK);
  EXPECT_EQ(plain.Put(a2, &y), S_FALSE);
  EXPECT_EQ(plain.Get(a, got), S_OK);
  EXPECT_EQ(got, &y);
  EXPECT_EQ(plain.Get(b, got), E_FAIL);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(plain.Remove(a), S_OK);
  EXPECT_EQ(plain.Remove(a), S_FALSE);

  int live = 0;
  {
    KOSVVSUrlToBaseUnknownVarHashMap map;
    Counted* first = new Counted(&live);
    Counted* second = new Counted(&live);
    EXPECT_EQ(map.Put(a, first), S_OK);
    EXPECT_EQ(map.Put(b, second), S_OK);
    // The test gives up its own references; the map's are then what keeps both objects alive.
    first->Release();
    second->Release();
    EXPECT_EQ(live, 2);
    KOSBaseUnknown* value = nullptr;
    ASSERT_EQ(map.Get(a, value), S_OK);
    EXPECT_EQ(value, first);
    // Get handed out a reference of its own. Unless it is returned, the first object would survive
    // being replaced below.
    value->Release();
    EXPECT_EQ(map.Put(a, second), S_FALSE);  // the first is released
    EXPECT_EQ(live, 1);
    // The second object is still stored under a, so it lives on until the map itself goes.
    EXPECT_EQ(map.Remove(b), S_OK);
    EXPECT_EQ(map.Size(), 1);
  }
  EXPECT_EQ(live, 0);
}

}  // namespace
