// The single-process engine behind the cache interface: its site property,
// local-save ids, cache URLs, finds under transfer, injection, and the codes
// it gives for references without identifier and for an index that did not
// open.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "KOSIntSHA_256.h"
#include "KOSQvxPowerIOCache.h"
#include "KOSQvxPowerIOIndexTestUtil.h"
#include "KOSVVSBrodaServicesAccess.h"

namespace {

using kostest::PwStream;

// Fixture that runs the whole engine on the directory and site of the index fixture. Both outlive
// an engine, so a test can destroy one and call Engine() again to see what the next start reads
// back from the index files and the site property.
class PowerIOEngine : public PowerIOIndex {
 public:
  std::unique_ptr<KOSQvxPowerIOCache> Engine()
  {
    return std::make_unique<KOSQvxPowerIOCache>(KOSUnicodeString("PowerIOCache"), sites.site, sites.site, 8,
                                                KOSUnicodeString(dir.path()));
  }
  std::string Property() const
  {
    KOSUnicodeString text;
    KOSVVSPLMAndVaultSiteManager::GetVaultSiteProperty(sites.site, KOSUnicodeString("FVS.CacheVersioningData"), text);
    return text.ConvertToUTF8();
  }
  void SetProperty(const std::string& iText) const
  {
    KOSVVSPLMAndVaultSiteManager::SetVaultSiteProperty(sites.site, KOSUnicodeString("FVS.CacheVersioningData"),
                                                       KOSUnicodeString(iText));
  }
  // A new cache URL for vault stream iName, downloaded and committed with iLocks.
  KOSVVSUrl Commit(KOSQvxPowerIOCache& ioEngine, const std::string& iName, long iBytes,
                   const std::vector<std::uint32_t>& iLocks = {})
  {
    // Goes through the three steps of a download in their order: reserve a cache URL, put iBytes
    // bytes behind it, then commit with the locks. The checks are EXPECT because a gtest ASSERT
    // cannot be used in a function that returns a value.
    const KOSQvxResourceReference ref = kostest::PwSites::Ref(iName);
    KOSVVSUrl url;
    EXPECT_EQ(S_OK, ioEngine.CreateUrlIntoCache(ref, url, 0));
    PwStream s{ref, ref.GetStreamId(), url, {}};
    sites.Fill(s, iBytes);
    EXPECT_EQ(S_OK, ioEngine.CommitUrlEntryAndLock(ref, url, Ids(iLocks)));
    return url;
  }
  static KOSPlxArray<KOSUuid> Ids(const std::vector<std::uint32_t>& iIds)
  {
    KOSPlxArray<KOSUuid> ids;
    for (std::uint32_t n : iIds) ids.Append(Uuid(n));
    return ids;
  }
  // The entries the engine's index holds once flushed.
  int CountEntries(KOSQvxPowerIOCache& ioEngine)
  {
    // The count is made by a second database object that opens the index file itself, so the
    // engine's pending changes must be flushed first. An index that cannot be opened or started
    // gives -1, which keeps it apart from an empty one.
    EXPECT_EQ(S_OK, ioEngine.FlushCache(1));
    KOSQvxPowerIOIndexBasics::Engine db(32, 512);
    if (db.open(KOSUnicodeString(dir.File("Index/Index_Main"))) != Tagdb::Ok || db.start(Tagdb::NoLock) != Tagdb::Ok)
      return -1;
    const char zero[32] = {};
    KOSQvxPowerIOIndexBasics::Iterator itr(db, Tagdb::tagdbShaStringKey::newInstance(zero));
    int count = 0, found = 0;
    while (itr.next(found) == Tagdb::Ok && found) ++count;
    return count;
  }
  static KOSUuid Uuid(std::uint32_t iId)
  {
    KOSUuid id;
    KOSQvxCioUtils::Uint2Uuid(iId, id);
    return id;
  }
};

TEST_F(PowerIOEngine, ThePropertyReadsSizeVersionMaskAndFlag)
{
  {
    auto engine = Engine();
    EXPECT_EQ("0#21#0#0", Property()) << "a first start on an empty property";
    KOSUuid id;
    ASSERT_EQ(S_OK, engine->GetLSId(id));
    ASSERT_EQ(S_OK, engine->GetLSId(id));
    Commit(*engine, "a", 2048);
    EXPECT_EQ("0#21#0#0", Property()) << "written at the next flush";
    ASSERT_EQ(S_OK, engine->FlushCache(1));
    // The fields are size in KB, version, mask of reserved ids and closed flag. The 2048 bytes
    // give 2, and ids 0 and 1 set bits 0 and 1, so the mask is 1 + 2 = 3. The flag stays 0 as long
    // as the engine runs.
    EXPECT_EQ("2#21#3#0", Property());
  }
  // The engine was destroyed at the end of the block above, and that is what turns the flag to 1.
  // The next start takes over the size and the mask and puts the flag back to 0.
  EXPECT_EQ("2#21#3#1", Property()) << "closed cleanly";
  auto engine = Engine();
  EXPECT_EQ(3u, engine->GetReservedLsIds());
  EXPECT_EQ("2#21#3#0", Property());
  std::uint64_t found = 9, downloaded = 9, size = 9;
  EXPECT_EQ(S_OK, engine->GetCacheStats(found, downloaded, size));
  EXPECT_EQ(2u, size);
}

TEST_F(PowerIOEngine, LocalSaveIdsAreTwentySevenAndTheTwentyEighthFails)
{
  auto engine = Engine();
  // Ids are handed out in rising order from 0 to 26, one bit of the mask for each.
  for (std::uint32_t n = 0; n < 27; ++n) {
    KOSUuid id;
    ASSERT_EQ(S_OK, engine->GetLSId(id));
    unsigned int value = 99;
    ASSERT_EQ(S_OK, KOSQvxCioUtils::Uuid2Uint(id, value));
    EXPECT_EQ(n, value);
  }
  KOSUuid id = Uuid(99);
  EXPECT_EQ(E_FAIL, engine->GetLSId(id)) << "id 0 is held by another session";
  // A failed request leaves the caller's id as it was, here the marker 99.
  EXPECT_EQ(Uuid(99), id);

  EXPECT_EQ(S_OK, engine->IsLSIdReserved(Uuid(5)));
  EXPECT_EQ(S_OK, engine->ReleaseLSId(Uuid(5), 0));
  EXPECT_EQ(S_FALSE, engine->IsLSIdReserved(Uuid(5)));
  // Released ids are kept in a mask of their own, separate from the reserved ones, until the id is
  // handed out again.
  EXPECT_EQ(1u << 5, engine->GetReleasedLsIds());
  // Overwrites the property with a text the engine would not write, so that the next check can
  // tell a rewrite from a value left in place.
  SetProperty("stale");
  EXPECT_EQ(S_FALSE, engine->ReleaseLSId(Uuid(5), 0)) << "not reserved";
  // All 27 ids make the mask 2^27 - 1 = 134217727; without bit 5, worth 32, it is 134217695.
  EXPECT_EQ("0#21#134217695#0", Property()) << "rewritten all the same";
  EXPECT_EQ(S_FALSE, engine->IsAValidLsId(Uuid(5)));
  // Id 5 is the only free one, so it comes back, and this also clears its bit in the released
  // mask.
  ASSERT_EQ(S_OK, engine->GetLSId(id));
  EXPECT_EQ(Uuid(5), id);
  EXPECT_EQ(S_OK, engine->IsAValidLsId(Uuid(5)));
  EXPECT_EQ(0u, engine->GetReleasedLsIds());

  KOSUuid bad = Uuid(1);
  KOSUuid::Bytes bytes = bad.GetBytes();
  // One changed byte makes this an id that does not stand for a number. The answer is E_FAIL and
  // not the S_FALSE of an unreserved id, although id 1 itself is reserved at this point.
  bytes[9] = 1;
  bad = KOSUuid(bytes);
  EXPECT_EQ(E_FAIL, engine->IsLSIdReserved(bad));
  EXPECT_EQ(E_FAIL, engine->ReleaseLSId(bad, 1));
  EXPECT_EQ(E_FAIL, engine->CommitUrlEntryAndLock(kostest::PwSites::Ref("x"), KOSVVSUrl(), [&] {
    KOSPlxArray<KOSUuid> ids = Ids({1});
    ids.Append(bad);
    return ids;
  }()));
}

TEST_F(PowerIOEngine, ReleasingWithPurgeDropsTheLockFromEveryEntry)
{
  auto engine = Engine();
  KOSUuid id;
  ASSERT_EQ(S_OK, engine->GetLSId(id));
  ASSERT_EQ(S_OK, engine->GetLSId(id));
  Commit(*engine, "a", 1024, {0, 1});
  Commit(*engine, "b", 1024, {1});
  // Takes id 0 off entry "a" alone, which leaves "a" and "b" both locked by id 1. Without this
  // step "a" would still be locked in the loop at the end.
  EXPECT_EQ(S_OK, engine->ReleaseUrlLSId(kostest::PwSites::Ref("a"), Uuid(0)));
  EXPECT_EQ(S_FALSE, engine->ReleaseUrlLSId(kostest::PwSites::Ref("a"), Uuid(0))) << "no longer on the entry";
  EXPECT_EQ(S_FALSE, engine->ReleaseUrlLSId(kostest::PwSites::Ref("a"), Uuid(7))) << "not reserved";
  // The second argument asks for the purge: besides freeing the id, the call takes its lock off
  // the entries that carry it.
  EXPECT_EQ(S_OK, engine->ReleaseLSId(Uuid(1), 1));
  for (const char* name : {"a", "b"}) {
    KOSQvxPowerIOEntry e;
    ASSERT_EQ(S_OK, engine->GetIndex()->GetMainEntryRecord(kostest::PwSites::Ref(name).GetStreamId(), e));
    EXPECT_FALSE(e.met.IsLocked()) << name;
  }
}

TEST_F(PowerIOEngine, CacheUrlsAreMadeOnceFoundWhenCommittedAndHiddenUnderTransfer)
{
  auto engine = Engine();
  KOSVVSUrl url;
  EXPECT_EQ(E_FAIL, engine->CreateUrlIntoCache(KOSQvxResourceReference(), url, 0)) << "no vault URL";
  const KOSQvxResourceReference ref = kostest::PwSites::Ref("a");
  unsigned char underTransfer = 9;
  EXPECT_EQ(S_FALSE, engine->FindUrl(ref, url, underTransfer));
  const KOSVVSUrl committed = Commit(*engine, "a", 1024);
  EXPECT_EQ("PW", committed.GetProtocol().GetUTF8());
  EXPECT_EQ(S_OK, engine->FindUrl(ref, url, underTransfer));
  EXPECT_EQ(committed, url);
  EXPECT_EQ(0, underTransfer);
  EXPECT_EQ(1, engine->isUrlBelongingToCache(ref));
  EXPECT_EQ(0, engine->isUrlBelongingToCache(kostest::PwSites::Ref("unknown")));
  // Preset so that the S_FALSE for a stream already in the cache can be seen to leave the caller's
  // URL alone; the entry counts before and after show that nothing was added either.
  KOSVVSUrl out = KOSVVSUrl(KOSUnicodeString("PW:///untouched"));
  const int entries = CountEntries(*engine);
  EXPECT_EQ(S_FALSE, engine->CreateUrlIntoCache(ref, out, 0));
  EXPECT_EQ(KOSVVSUrl(KOSUnicodeString("PW:///untouched")), out);
  EXPECT_EQ(entries, CountEntries(*engine));
  unsigned int kb = 0;
  EXPECT_EQ(S_OK, engine->GetSizeOfStreamKByte(ref, kb));
  EXPECT_EQ(1u, kb);

  const KOSQvxResourceReference async = kostest::PwSites::Ref("async");
  // The last argument, 1, creates the entry as under transfer. No commit follows, so it stays in
  // that state for the checks below.
  ASSERT_EQ(S_OK, engine->CreateUrlIntoCache(async, url, 1));
  // Starts from a URL that is set, so that the unset one afterwards proves that FindUrl cleared
  // it. S_OK alone therefore does not mean that a URL came back: the flag must be read too.
  url = committed;
  EXPECT_EQ(S_OK, engine->FindUrl(async, url, underTransfer));
  EXPECT_EQ(1, underTransfer);
  EXPECT_FALSE(url.IsSet());
  EXPECT_EQ(0, engine->isUrlBelongingToCache(async));
}

TEST_F(PowerIOEngine, DownloadIdsAreNotImplemented)
{
  auto engine = Engine();
  KOSUuid id;
  EXPECT_EQ(E_NOTIMPL, engine->GetDLId(id));
  EXPECT_EQ(E_NOTIMPL, engine->IsDLIdReserved(id));
  EXPECT_EQ(E_NOTIMPL, engine->ReleaseDLId(id));
}

TEST_F(PowerIOEngine, InjectionHandsTheFileToTheFirstStreamAndMakesTheSecondWeak)
{
  auto engine = Engine();
  // The 3072 bytes count as 3 KB, the size that must move to "first" with the URL.
  const KOSVVSUrl url = Commit(*engine, "second", 3072);
  const KOSQvxResourceReference first = kostest::PwSites::Ref("first");
  EXPECT_EQ(S_OK, engine->InjectUrlIntoCacheAndReindex(first, kostest::PwSites::Ref("second"), url));
  KOSQvxPowerIOEntry e;
  ASSERT_EQ(S_OK, engine->GetIndex()->GetMainEntryRecord(kostest::PwSites::Ref("second").GetStreamId(), e));
  EXPECT_TRUE(e.met.Is(KOSQvxPowerIOEntryMetadata::kWeak));
  ASSERT_EQ(S_OK, engine->GetIndex()->GetMainEntryRecord(first.GetStreamId(), e));
  EXPECT_EQ(url.ToUnicodeString().ConvertToUTF8(), e.url) << "kept in the long form";
  EXPECT_EQ(3u, e.met.size);
  std::uint64_t found = 0, downloaded = 0, size = 9;
  engine->GetCacheStats(found, downloaded, size);
  // The commit of "second" had added 3 KB. Making it weak takes them off, and "first" adds nothing
  // before its own commit, so the total is 0.
  EXPECT_EQ(0u, size) << "the weak entry's size left, the first is not committed";
  // An empty second reference is accepted, as there is then no entry to make weak; a second
  // reference that names a stream without an entry is an error.
  EXPECT_EQ(S_OK, engine->InjectUrlIntoCacheAndReindex(kostest::PwSites::Ref("third"), KOSQvxResourceReference(), url));
  EXPECT_EQ(E_FAIL, engine->InjectUrlIntoCacheAndReindex(first, kostest::PwSites::Ref("never committed"), url))
      << "the caller's error, not the end of the process";
}

TEST_F(PowerIOEngine, CleanRemovesWhatTheSessionReleased)
{
  auto engine = Engine();
  const KOSVVSUrl url = Commit(*engine, "a", 1024);
  // Only marks the entry as a candidate for removal, which is why the next call answers S_FALSE;
  // the file and the entry are gone once Clean has run.
  EXPECT_EQ(S_OK, engine->RemoveAnEntryFromSession(kostest::PwSites::Ref("a")));
  EXPECT_EQ(S_FALSE, engine->TryToRemoveUrlFromCache(kostest::PwSites::Ref("a"), url)) << "a candidate already";
  EXPECT_EQ(S_OK, engine->Clean());
  EXPECT_NE(S_OK, KOSVVSUrlAndStreamManager::QueryUrl(url));
  EXPECT_EQ(0, engine->isUrlBelongingToCache(kostest::PwSites::Ref("a")));
  EXPECT_EQ(S_OK, engine->ClearWholeCache()) << "nothing waiting: the clean touches nothing and the index is flushed";
}

TEST_F(PowerIOEngine, TheDebugStoreKeepsTheVaultUrlUnderTheDigestOfTheIdentifier)
{
  ::setenv("QVX_POWER_IO_DEBUG_TRACES", "1", 1);
  {
    auto engine = Engine();
    Commit(*engine, "a", 1024);
  }
  ::unsetenv("QVX_POWER_IO_DEBUG_TRACES");
  // Rebuilds the key the way the store forms it: the digest of the raw identifier bytes, eight
  // words written in hex one after the other.
  const KOSQvxStreamId id = kostest::PwSites::Ref("a").GetStreamId();
  std::uint32_t words[8];
  KOSIntSHA_256(reinterpret_cast<const char*>(id.GetBytes()), KOSQvxStreamId::kSize, words);
  std::string key;
  for (std::uint32_t word : words) {
    char hex[9];
    // The words are not padded: 0x0000ab12 adds "ab12" and not "0000ab12", so a key can be shorter
    // than 64 characters. With %08x the lookup would miss such keys.
    std::snprintf(hex, sizeof hex, "%x", word);
    key += hex;
  }
  Tagdb::tagdbEngineStrBlb db(32, 512);
  ASSERT_EQ(Tagdb::Ok, db.open(KOSUnicodeString(dir.File("Index/Index_Debug"))));
  ASSERT_EQ(Tagdb::Ok, db.start(Tagdb::NoLock));
  const char* text = nullptr;
  ASSERT_EQ(Tagdb::Ok, db.get(key.c_str(), text));
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(kostest::PwSites::Ref("a").GetVVSUrl().ToUnicodeString().ConvertToUTF8(), text);
}

KOSVVSBrodaServicesAccess::Canonicalizer sPrevious = nullptr;
// Stands in for the canonicalizer and fails for every URL, so a "broda" reference built while it
// is installed gets no stream identifier.
HRESULT NoCanonicalForm(const KOSUnicodeString&, KOSUnicodeString&) { return E_FAIL; }

TEST_F(PowerIOEngine, AReferenceWithoutIdentifierIsRefused)
{
  auto engine = Engine();
  // Committed before the canonicalizer is replaced, to have one valid entry and a real cache URL
  // for the calls below.
  const KOSVVSUrl good = Commit(*engine, "good", 1024);
  sPrevious = KOSVVSBrodaServicesAccess::SetCanonicalizerForTests(&NoCanonicalForm);
  const KOSQvxResourceReference ref(KOSVVSUrl("broda", "k", KOSUnicodeString("/x")), 0, KOSUnicodeString("LT"));
  ASSERT_EQ(E_FAIL, ref.GetStreamIdStatus());
  KOSVVSUrl url;
  unsigned char flag = 0;
  unsigned int kb = 0;
  KOSUuid id;
  // Reserves id 0, so that the commit and the lock release below are refused for the reference and
  // not for an unknown id.
  ASSERT_EQ(S_OK, engine->GetLSId(id));
  EXPECT_EQ(E_FAIL, engine->CreateUrlIntoCache(ref, url, 0));
  EXPECT_EQ(E_FAIL, engine->FindUrl(ref, url, flag));
  EXPECT_EQ(E_FAIL, engine->CommitUrlEntryAndLock(ref, good, Ids({0})));
  EXPECT_EQ(E_FAIL, engine->GetSizeOfStreamKByte(ref, kb));
  EXPECT_EQ(E_FAIL, engine->RemoveAnEntryFromSession(ref));
  EXPECT_EQ(E_FAIL, engine->ReleaseUrlLSId(ref, id));
  EXPECT_EQ(E_FAIL, engine->InjectUrlIntoCacheAndReindex(ref, KOSQvxResourceReference(), good));
  // This call answers yes or no and has no failure code, so a reference without identifier is
  // simply not in the cache.
  EXPECT_EQ(0, engine->isUrlBelongingToCache(ref));
  EXPECT_EQ(1, CountEntries(*engine)) << "nothing stored under the zero key";
  // The canonicalizer is shared by the whole process, so the former one is put back for the tests
  // that follow.
  KOSVVSBrodaServicesAccess::SetCanonicalizerForTests(sPrevious);
}

TEST_F(PowerIOEngine, AnIndexThatCannotBeOpenedAnswersFailures)
{
  ::mkdir(dir.File("Index").c_str(), 0700);
  // Must be in place before the engine is built, since the constructor is what meets the
  // unreadable index. It still yields an object, and the failure shows in the later calls.
  ASSERT_TRUE(kostest::WriteFile(dir.File("Index/Index_Main"), "garbage root"));
  auto engine = Engine();
  const KOSQvxResourceReference ref = kostest::PwSites::Ref("a");
  KOSVVSUrl url;
  unsigned char flag = 0;
  EXPECT_EQ(E_FAIL, engine->CreateUrlIntoCache(ref, url, 0));
  EXPECT_EQ(E_FAIL, engine->FindUrl(ref, url, flag));
  EXPECT_EQ(E_FAIL, engine->CommitUrlEntryAndLock(ref, url, Ids({})));
  EXPECT_EQ(E_FAIL, engine->FlushCache(1));
  EXPECT_EQ(E_FAIL, engine->Clean());
  EXPECT_EQ(E_FAIL, engine->CheckCacheIntegrity(0));
  EXPECT_EQ(E_FAIL, engine->CheckCacheCoherency(0));
  EXPECT_EQ(E_FAIL, engine->RemoveAnEntryFromSession(ref));
  EXPECT_EQ(0, engine->isUrlBelongingToCache(ref));
  KOSUuid id;
  EXPECT_EQ(S_OK, engine->GetLSId(id)) << "the ids live in the property";
}

}  // namespace
