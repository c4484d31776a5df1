// URL usage contexts, transfer contexts and URL iterations: defaults, holders,
// the saving kinds' URL updates, the transfer flags and helpers, and every
// fatal check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "KOSComponentRegistry.h"
#include "KOSQvxCioTransferCtx.h"
#include "KOSQvxCioUrlIteration.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSTestCachingLogic.h"
#include "KOSTestUsageCtx.h"

namespace {

using kostest::CacheUrl;
using kostest::CountingConnection;
using kostest::VaultUrl;
using Ctx = KOSPlxSR<KOSQvxCioUrlUsageCtx>;

// The path and the WS are the only parts that vary between contexts; the late type is the same
// throughout, so references built with "LT" can be compared with them.
Ctx Loading(const char* iPath, int iWS = 0) { return Ctx(new KOSQvxCioUrlUsageLoadingCtx(VaultUrl(iPath), iWS, "LT")); }

// Builds a transfer in the usual order, cached URL first. An unset cached URL is not passed on,
// while an unset destination is, because SetDestinationUrl ignores it.
KOSPlxSR<KOSQvxCioTransferCtx> Transfer(KOSQvxCioUrlUsageCtx* iCtx, const KOSVVSUrl& iCached,
                                        const KOSVVSUrl& iDestination)
{
  KOSPlxSR<KOSQvxCioTransferCtx> transfer(new KOSQvxCioTransferCtx(iCtx));
  if (iCached.IsSet()) transfer->SetRelativeUrlFoundInCache(iCached);
  transfer->SetDestinationUrl(&iDestination);
  return transfer;
}

// Sets only the first byte, which is enough to give digests that differ from each other and, for
// the values used here, from the default.
KOSMD5 Digest(std::uint8_t iFirst)
{
  KOSMD5 md5;
  md5.bytes[0] = iFirst;
  return md5;
}

// Writes the cache file of iUrl ("D1/D2/name") under the stream cache's
// site, where the vault keeps it: "D1/D2-name".
void MakeCacheFile(kostest::CachingLogicOnRecorder& ioCache, const KOSVVSUrl& iUrl)
{
  const std::filesystem::path url(iUrl.GetPath().ConvertToUTF8());
  // For "d/1/x" the directory is "d" under the cache path and the file is "1-x". The path must not
  // begin with a slash: its first component would then be "/", and joining an absolute path
  // replaces the cache path instead of extending it.
  const std::filesystem::path dir =
      std::filesystem::path(ioCache.Logic().GetStreamCachePath().ConvertToUTF8()) / *url.begin();
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of the statement, so the file is complete when the
  // function returns.
  std::ofstream(dir / (url.parent_path().filename().string() + "-" + url.filename().string())) << "cached";
}

// The references whose cached connection was opened: their lock-bytes were made.
std::vector<KOSQvxResourceReference> Opened(kostest::CachingLogicOnRecorder& ioCache)
{
  std::vector<KOSQvxResourceReference> refs;
  // The recorder notes other lock-bytes calls too; only those with the creation flag set to 1
  // count as an opening.
  for (const auto& call : ioCache.Engine().lockByteCalls)
    if (call.creation == 1) refs.push_back(call.ref);
  return refs;
}

}  // namespace

// Checks the values that all three kinds of context must start with, then sets them on a loading
// context and reads them back. The outputs begin with values no getter should return, so that a
// getter that forgets to write is noticed.
TEST(KOSQvxCioUrlUsageCtx, NewContextsKnowNothingYet)
{
  const Ctx contexts[] = {
      Loading("/a"),
      Ctx(new KOSQvxCioUrlUsageSavingCtx(VaultUrl("/a"), 1, "LT")),
      Ctx(new KOSQvxCioNoCacheUrlUsageSavingCtx(VaultUrl("/a"), 1, "LT", false, nullptr, VaultUrl("/src"), 0)),
  };
  for (const Ctx& ctx : contexts) {
    EXPECT_EQ(-1, ctx->GetStreamSize());
    EXPECT_EQ(KOSQvxCioUrlUsageCtx::NotSet, ctx->GetTransactionStatus());
    const KOSUuid before;
    // GetUuid must leave its output alone when it fails, which the comparison with the saved value
    // shows.
    KOSUuid uuid = before;
    EXPECT_EQ(E_FAIL, ctx->GetUuid(uuid));
    EXPECT_EQ(before, uuid);
    // GetConnection behaves differently from GetUuid on failure: it must overwrite the output with
    // null. The invented non-null address makes that visible.
    KOSVVSURLConnection* connection = reinterpret_cast<KOSVVSURLConnection*>(1);
    EXPECT_EQ(E_FAIL, ctx->GetConnection(connection));
    EXPECT_EQ(nullptr, connection);
    // GetExpectedMD5 has no failure code here; an unset digest is reported as the default one, so
    // a caller has to compare with that.
    KOSMD5 md5 = Digest(9);
    ctx->GetExpectedMD5(md5);
    EXPECT_EQ(KOSMD5::DEFAULT_KOSMD5, md5);
  }
  const Ctx& ctx = contexts[0];
  const KOSUuid uuid;
  KOSQvxCioUrlUsageCtxAccess::SetUuid(*ctx, uuid);
  KOSUuid got;
  EXPECT_EQ(S_OK, ctx->GetUuid(got));
  EXPECT_EQ(uuid, got);
  ctx->SetStreamSize(1536);
  EXPECT_EQ(1536, ctx->GetStreamSize());
  KOSMD5 md5 = Digest(4);
  ctx->SetExpectedMD5(md5);
  KOSMD5 back;
  ctx->GetExpectedMD5(back);
  EXPECT_EQ(md5, back);
  KOSVVSUrl url;
  // Starts at -1 because the expected WS is 0, which an untouched variable could hold by chance.
  int ws = -1;
  EXPECT_EQ(S_OK, ctx->GetUrlToBeOpened(url, ws));
  EXPECT_EQ(VaultUrl("/a"), url);
  EXPECT_EQ(0, ws);
}

// A constructor called without a holder argument makes its own holder, while an explicit null
// leaves the context with none. The WS may be given by value or by pointer, and a null pointer
// stands for 0.
TEST(KOSQvxCioUrlUsageCtx, HoldersTheConstructorsGiveOrAttach)
{
  const int ws = 5;
  const struct {
    const char* name;
    Ctx ctx;
    bool hasHolder;
    int ws;
  } rows[] = {
      {"from a reference", Ctx(new KOSQvxCioUrlUsageLoadingCtx(KOSQvxResourceReference(VaultUrl("/a"), 2, "LT"))),
       true, 2},
      {"from a URL", Loading("/a", 3), true, 3},
      {"with a null holder", Ctx(new KOSQvxCioUrlUsageLoadingCtx(VaultUrl("/a"), 1, "LT", nullptr)), false, 1},
      {"flags and a null holder", Ctx(new KOSQvxCioUrlUsageLoadingCtx(VaultUrl("/a"), 1, "LT", true, true, nullptr)),
       false, 1},
      {"WS by pointer", Ctx(new KOSQvxCioUrlUsageLoadingCtx(VaultUrl("/a"), "LT", false, false, nullptr, &ws)), false,
       5},
      {"no WS pointer", Ctx(new KOSQvxCioUrlUsageLoadingCtx(VaultUrl("/a"), "LT", false, false, nullptr, nullptr)),
       false, 0},
      {"saving", Ctx(new KOSQvxCioUrlUsageSavingCtx(VaultUrl("/a"), 1, "LT")), true, 1},
      {"saving, null holder", Ctx(new KOSQvxCioUrlUsageSavingCtx(VaultUrl("/a"), 1, "LT", nullptr)), false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // An invented address, so that a null result must have been written by the call. Having no
    // holder is still reported as S_OK.
    KOSQvxVVSURLConnectionHolder* holder = reinterpret_cast<KOSQvxVVSURLConnectionHolder*>(1);
    EXPECT_EQ(S_OK, row.ctx->GetURLConnectionHolder(holder));
    EXPECT_EQ(row.hasHolder, holder != nullptr);
    // The getter hands out a reference of its own, which the caller has to give back.
    if (holder) holder->Release();
    EXPECT_EQ(row.ws, row.ctx->GetWSOfSDToOpen());
    EXPECT_EQ(KOSUnicodeString("LT"), row.ctx->GetLTOfSDToOpen());
    // Neither an empty holder nor a missing one can supply lock-bytes, so every row fails here.
    KOSILockBytes2* bytes = nullptr;
    EXPECT_EQ(E_FAIL, row.ctx->GetILockBytes2(bytes));
    if (!row.hasHolder) {
      std::atomic<int> deaths{0};
      // Lives on the stack although it is passed as owned. That works only because a context
      // without a holder takes nothing over, so nobody tries to delete it.
      CountingConnection connection(deaths);
      EXPECT_EQ(S_OK, KOSQvxCioUrlUsageCtxAccess::Install(*row.ctx, &connection, true));
      EXPECT_EQ(nullptr, row.ctx->GetConnection()) << "nothing to install it into";
    }
  }
}

// A holder belongs to the context that attached it last. Attaching clears whatever connection it
// held, even if another context still uses the same holder.
TEST(KOSQvxCioUrlUsageCtx, AttachingAHolderEmptiesIt)
{
  std::atomic<int> deaths{0};
  KOSPlxSR<KOSQvxVVSURLConnectionHolder> holder(new KOSQvxVVSURLConnectionHolder);
  holder->Release();  // the SR keeps the one reference
  Ctx first = Loading("/a");
  // A holder shared with a context that installed an owned connection...
  Ctx owner(new KOSQvxCioUrlUsageLoadingCtx(VaultUrl("/b"), 0, "LT", holder.get()));
  // Allocated on the heap because it is installed as owned, so the holder side destroys it.
  KOSQvxCioUrlUsageCtxAccess::Install(*owner, new CountingConnection(deaths), true);
  ASSERT_NE(nullptr, owner->GetConnection());
  // ... loses it when another context attaches the same holder.
  Ctx second(new KOSQvxCioUrlUsageLoadingCtx(VaultUrl("/c"), 0, "LT", holder.get()));
  // One death means the owned connection was destroyed, not merely detached from the holder.
  EXPECT_EQ(1, deaths.load());
  // The first owner still points to the same holder, so it sees the connection disappear too.
  EXPECT_EQ(nullptr, owner->GetConnection());
}

// Both switches start off, and each can be read back after it is set.
TEST(KOSQvxCioUrlUsageCtx, LoadingFlags)
{
  KOSPlxSR<KOSQvxCioUrlUsageLoadingCtx> ctx(new KOSQvxCioUrlUsageLoadingCtx(VaultUrl("/a"), 0, "LT"));
  EXPECT_FALSE(ctx->IsCachingDisable());
  EXPECT_FALSE(ctx->IsLocalVaultCaching());
  EXPECT_EQ(S_OK, ctx->DisableCaching(true));
  EXPECT_EQ(S_OK, ctx->EnableLocalVaultCaching(true));
  EXPECT_TRUE(ctx->IsCachingDisable());
  EXPECT_TRUE(ctx->IsLocalVaultCaching());
}

// A context is marked for update only when the new URL is set and either the URL or the WS differs
// from its own. An unset URL never marks it, even with another WS such as 7.
TEST(KOSQvxCioUrlUsageSavingCtx, UrlToUpdate)
{
  const struct {
    const char* name;
    KOSVVSUrl url;
    int ws;
    bool marked;
  } rows[] = {
      {"its own URL and WS", VaultUrl("/a"), 1, false},
      {"an unset URL", KOSVVSUrl(), 7, false},
      {"its own URL, another WS", VaultUrl("/a"), 2, true},
      {"another URL", VaultUrl("/b"), 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> ctx(new KOSQvxCioUrlUsageSavingCtx(VaultUrl("/a"), 1, "LT"));
    ctx->SetUrlToUpdate(row.url, row.ws);
    EXPECT_EQ(row.marked, ctx->SupposedToBeUpdated());
    if (!row.marked) {
      // With no mark there is nothing to apply: UpdateUrl fails and the reference must stay as it
      // was.
      EXPECT_EQ(E_FAIL, KOSQvxCioUrlUsageCtxAccess::UpdateUrl(*ctx));
      EXPECT_EQ(KOSQvxResourceReference(VaultUrl("/a"), 1, "LT"), ctx->GetSDRefToOpen());
      continue;
    }
    int ws = -1;
    EXPECT_EQ(row.url, ctx->GetUrlForUpdateCtx(&ws));
    EXPECT_EQ(row.ws, ws);
    // UpdateUrl moves the pending URL and WS into the reference, keeps the late type and clears
    // the mark. That is why a second call fails.
    EXPECT_EQ(S_OK, KOSQvxCioUrlUsageCtxAccess::UpdateUrl(*ctx));
    EXPECT_FALSE(ctx->SupposedToBeUpdated());
    EXPECT_EQ(KOSQvxResourceReference(row.url, row.ws, "LT"), ctx->GetSDRefToOpen());
    EXPECT_EQ(E_FAIL, KOSQvxCioUrlUsageCtxAccess::UpdateUrl(*ctx)) << "only once";
  }
  // An update URL given to the constructor marks the context just as SetUrlToUpdate does: "/b"
  // with 4 differs from "/a" with 1.
  KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> byConstructor(
      new KOSQvxCioUrlUsageSavingCtx(VaultUrl("/a"), 1, "LT", false, nullptr, VaultUrl("/b"), 4));
  EXPECT_TRUE(byConstructor->SupposedToBeUpdated());
}

// SetPrepared marks a context as ready and fills in a URL and WS only when it has no URL yet. The
// second half shows where each saving kind finds the URL to save to.
TEST(KOSQvxCioUrlUsageSavingCtx, PreparedAndUrlsToSave)
{
  const KOSVVSUrl url = VaultUrl("/given");
  const int ws = 6;
  KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> unnamed(new KOSQvxCioUrlUsageSavingCtx(KOSVVSUrl(), 0, "LT"));
  EXPECT_FALSE(unnamed->IsPrepared());
  EXPECT_EQ(S_OK, KOSQvxCioUrlUsageCtxAccess::SetPrepared(*unnamed, &url, &ws));
  EXPECT_TRUE(unnamed->IsPrepared());
  EXPECT_EQ(KOSQvxResourceReference(url, ws, "LT"), unnamed->GetSDRefToOpen());

  KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> named(new KOSQvxCioUrlUsageSavingCtx(VaultUrl("/own"), 1, "LT"));
  EXPECT_EQ(S_OK, KOSQvxCioUrlUsageCtxAccess::SetPrepared(*named, &url, &ws));
  EXPECT_EQ(KOSQvxResourceReference(VaultUrl("/own"), 1, "LT"), named->GetSDRefToOpen()) << "keeps its own";
  KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> half(new KOSQvxCioUrlUsageSavingCtx(KOSVVSUrl(), 0, "LT"));
  // The call succeeds although the WS is missing, but it copies neither value, so the success code
  // alone does not mean that the context has a URL.
  EXPECT_EQ(S_OK, KOSQvxCioUrlUsageCtxAccess::SetPrepared(*half, &url, nullptr));
  EXPECT_FALSE(half->GetUrlOfSDToOpen().IsSet()) << "both are needed";

  EXPECT_TRUE(named->NeedToBeCached());
  std::atomic<int> deaths{0};
  // A caching context saves to the URL of its connection, so a connection has to be installed
  // before GetUrlToSave is called.
  KOSQvxCioUrlUsageCtxAccess::Install(*named, new CountingConnection(deaths, CacheUrl("/d1/d2/saved")), true);
  KOSVVSUrl toSave;
  EXPECT_EQ(S_OK, KOSQvxCioUrlUsageCtxAccess::GetUrlToSave(*named, toSave));
  EXPECT_EQ(CacheUrl("/d1/d2/saved"), toSave);

  // The kind without a cache needs no connection: it saves to the URL passed to its constructor.
  KOSPlxSR<KOSQvxCioNoCacheUrlUsageSavingCtx> noCache(
      new KOSQvxCioNoCacheUrlUsageSavingCtx(VaultUrl("/a"), 1, "LT", false, nullptr, VaultUrl("/local"), 0));
  EXPECT_FALSE(noCache->NeedToBeCached());
  EXPECT_EQ(S_OK, KOSQvxCioUrlUsageCtxAccess::GetUrlToSave(*noCache, toSave));
  EXPECT_EQ(VaultUrl("/local"), toSave);
}

// The set stores pointers but hashes and compares what they point to. Two separate contexts with
// the same path and WS are therefore one element, while another WS makes a second one.
TEST(KOSQvxCioUrlUsageCtx, ContextsOfOneStreamAreOneSetElement)
{
  const Ctx a = Loading("/s", 1), same = Loading("/s", 1), otherWS = Loading("/s", 2);
  std::unordered_set<KOSQvxCioUrlUsageCtx*, KOSQvxCioUrlUsageCtxHash, KOSQvxCioUrlUsageCtxEqual> set;
  EXPECT_TRUE(set.insert(a.get()).second);
  EXPECT_FALSE(set.insert(same.get()).second);
  EXPECT_TRUE(set.insert(otherWS.get()).second);
  EXPECT_EQ(2u, set.size());
  // The manager takes the address of a context pointer, so the pointers need variables of their
  // own. A result of 0 means equal, and equal contexts must also hash alike.
  KOSQvxCioUrlUsageCtx* pa = a.get();
  KOSQvxCioUrlUsageCtx* pb = same.get();
  EXPECT_EQ(0, KOSQvxCioUrlUsageCtxManager::Get().Compare(&pa, &pb));
  EXPECT_EQ(KOSQvxCioUrlUsageCtxManager::Get().Hash(&pa), KOSQvxCioUrlUsageCtxManager::Get().Hash(&pb));
}

// A transfer is needed only when a cached URL and a destination are both known and differ. The
// rows set them in either order, because each setter has to bring the flag up to date.
TEST(KOSQvxCioTransferCtx, TransferFlags)
{
  const KOSVVSUrl x = CacheUrl("/d/1/x"), y = CacheUrl("/d/1/y");
  const struct {
    const char* name;
    std::vector<std::pair<char, KOSVVSUrl>> steps;  // 'c' cached URL, 'd' destination
    bool needsTransfer;
  } rows[] = {
      {"nothing", {}, false},
      {"cached only", {{'c', x}}, false},
      {"destination only", {{'d', x}}, false},
      {"cached, then the same destination", {{'c', x}, {'d', x}}, false},
      {"destination, then the same cached", {{'d', x}, {'c', x}}, false},
      {"cached, then another destination", {{'c', x}, {'d', y}}, true},
      {"destination, then another cached", {{'d', y}, {'c', x}}, true},
      {"an unset destination is ignored", {{'c', x}, {'d', KOSVVSUrl()}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new context and transfer for each row, so no URL or flag is carried over from the row
    // before.
    const Ctx ctx = Loading("/a");
    KOSQvxCioTransferCtx transfer(ctx.get());
    for (const auto& [kind, url] : row.steps) {
      if (kind == 'c') transfer.SetRelativeUrlFoundInCache(url);
      else transfer.SetDestinationUrl(&url);
    }
    EXPECT_EQ(row.needsTransfer, transfer.NeedsATransfer());
  }
  const Ctx ctx = Loading("/a", 4);
  KOSQvxCioTransferCtx transfer(ctx.get());
  // A null destination is accepted and ignored, just like an unset URL.
  transfer.SetDestinationUrl(nullptr);
  // Starts as a set URL, so that the failing getter must clear it to pass the check below.
  KOSVVSUrl url = x;
  EXPECT_EQ(E_FAIL, transfer.GetDestinationUrl(url));
  EXPECT_FALSE(url.IsSet());
  EXPECT_EQ(E_FAIL, transfer.GetRelativeUrlFoundInCache(url));
  EXPECT_EQ(KOSQvxResourceReference(VaultUrl("/a"), 4, "LT"), transfer.GetAskedUrl());
  EXPECT_EQ(KOSUnicodeString("LT"), transfer.getLateType());
  EXPECT_EQ(ctx.get(), transfer.GetAssociatedContext());
  EXPECT_TRUE(transfer.NeedToCreateConnection()) << "a holder without a connection";
  const Ctx bare(new KOSQvxCioUrlUsageLoadingCtx(VaultUrl("/a"), 0, "LT", nullptr));
  EXPECT_FALSE(KOSQvxCioTransferCtx(bare.get()).NeedToCreateConnection()) << "no holder at all";
  transfer.SetRelativeUrlFoundInCache(y);
  // Taken after the cached URL was set: the copy has to carry that URL and refer to the same
  // context, not to a clone of it.
  const KOSQvxCioTransferCtx copy(transfer);
  EXPECT_EQ(S_OK, copy.GetRelativeUrlFoundInCache(url));
  EXPECT_EQ(y, url);
  EXPECT_EQ(ctx.get(), copy.GetAssociatedContext());
  EXPECT_EQ(3u, ctx->GetRefCount()) << "the list's, the transfer's and its copy's";
}

// A destination is preferred over the cached URL as the final one. With a cached URL the answer is
// S_OK at once; without one, the vault's own answer about the destination is passed on.
TEST(KOSQvxCioTransferCtx, FinalUrlAsksTheVaultOnlyWhenNothingWasFoundInCache)
{
  // No file exists behind these URLs, so the vault never answers S_OK.
  const KOSVVSUrl cached = CacheUrl("/nowhere/1/cached"), destination = CacheUrl("/nowhere/1/dest");
  // The test depends on this: if the vault answered S_OK here, the two cases could not be told
  // apart by their result.
  ASSERT_NE(S_OK, KOSVVSUrlAndStreamManager::QueryUrl(cached));
  const Ctx ctx = Loading("/a");
  {
    KOSQvxCioTransferCtx found(ctx.get());
    found.SetRelativeUrlFoundInCache(cached);
    KOSVVSUrl url;
    EXPECT_EQ(S_OK, found.GetFinalURL(url));
    EXPECT_EQ(cached, url);
    found.SetDestinationUrl(&destination);
    EXPECT_EQ(S_OK, found.GetFinalURL(url));
    EXPECT_EQ(destination, url);
  }
  {
    KOSQvxCioTransferCtx created(ctx.get());
    created.SetDestinationUrl(&destination);
    KOSVVSUrl url;
    // The URL is filled in even though the vault's answer is not S_OK, so a caller has to look at
    // both.
    EXPECT_EQ(KOSVVSUrlAndStreamManager::QueryUrl(destination), created.GetFinalURL(url));
    EXPECT_EQ(destination, url);
  }
}

// Sorts five transfers into copies to make and connections to open. A stream found in the cache
// gets its connection whether or not it must also be copied; one that is not in the cache is read
// from its asked URL.
TEST(KOSQvxCioTransferCtx, SourcesAndDestinations)
{
  // No leading slash, unlike in the other tests, because MakeCacheFile builds file names from
  // these paths.
  const KOSVVSUrl x = CacheUrl("d/1/x"), y = CacheUrl("d/1/y");
  kostest::CachingLogicOnRecorder cache;
  // Both files are written before the call that opens connections on these cached URLs.
  MakeCacheFile(cache, x);
  MakeCacheFile(cache, y);
  const Ctx a = Loading("/a"), b = Loading("/b"), c = Loading("/c"), d = Loading("/d");
  const Ctx unnamed(new KOSQvxCioUrlUsageLoadingCtx(KOSVVSUrl(), 0, "LT"));
  KOSPlxList<KOSQvxCioTransferCtx> transfers;
  transfers.Append(Transfer(a.get(), KOSVVSUrl(), x).get());  // nothing in cache: from the vault
  transfers.Append(Transfer(b.get(), x, x).get());            // already where it goes: skipped
  transfers.Append(Transfer(c.get(), x, y).get());            // from the cached copy
  transfers.Append(Transfer(d.get(), y, KOSVVSUrl()).get());  // no destination: only opened
  transfers.Append(Transfer(unnamed.get(), KOSVVSUrl(), y).get());  // no asked URL: skipped
  // The stale entry shows that the arrays are replaced and not appended to.
  KOSPlxArray<KOSVVSUrl> sources = {VaultUrl("/stale")}, destinations;
  KOSQvxCioTransferCtx::GetSourceAndDestinationUrls(transfers, sources, destinations);
  // The two arrays are parallel, with one position for each copy: "/a" goes to x, and x goes to y.
  EXPECT_EQ((KOSPlxArray<KOSVVSUrl>{VaultUrl("/a"), x}), sources);
  EXPECT_EQ((KOSPlxArray<KOSVVSUrl>{x, y}), destinations);
  EXPECT_EQ((std::vector<KOSQvxResourceReference>{b->GetSDRefToOpen(), c->GetSDRefToOpen(), d->GetSDRefToOpen()}),
            Opened(cache))
      << "the streams found in cache get their connection";
  // The list counts from 1, so 2, 3 and 4 are the transfers of b, c and d, the three with a cached
  // URL.
  for (int i : {2, 3, 4}) EXPECT_FALSE(transfers.Get(i)->NeedToCreateConnection()) << i;
  EXPECT_EQ(y, d->GetConnection()->GetUrl());

  // On a second run the connections already exist, so the count of openings stays at 3. The arrays
  // are rebuilt, so there are 2 sources and not 4.
  KOSQvxCioTransferCtx::GetSourceAndDestinationUrls(transfers, sources, destinations);
  EXPECT_EQ(3u, Opened(cache).size()) << "connections are made once";
  EXPECT_EQ(2, sources.Size());

  // An empty list must still clear the arrays, which hold two entries from the run before.
  KOSPlxList<KOSQvxCioTransferCtx> empty;
  KOSQvxCioTransferCtx::GetSourceAndDestinationUrls(empty, sources, destinations);
  EXPECT_EQ(0, sources.Size());
  EXPECT_EQ(0, destinations.Size());
}

// The answer is yes only if every transfer has a destination, that destination is an archive, and
// its context carries an expected digest. One exception is enough for a no, and an empty list
// gives a yes because it has none.
TEST(KOSQvxCioTransferCtx, AllDestinationsArchivesWithMD5)
{
  // The paths look alike, but the second URL is of another kind, so the check cannot rest on the
  // path alone.
  const KOSVVSUrl aw = CacheUrl("/d/1/x"), pw("PW", "", "/d/1/x.d");
  const struct {
    const char* name;
    std::vector<std::pair<KOSVVSUrl, bool>> rows;  // destination, has an expected MD5
    bool expected;
  } cases[] = {
      {"empty list", {}, true},
      {"archives with digests", {{aw, true}, {aw, true}}, true},
      {"one without a digest", {{aw, true}, {aw, false}}, false},
      {"one not an archive", {{aw, true}, {pw, true}}, false},
      {"no destination", {{KOSVVSUrl(), true}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KOSPlxList<KOSQvxCioTransferCtx> transfers;
    std::vector<Ctx> contexts;
    for (const auto& [destination, digest] : c.rows) {
      contexts.push_back(Loading("/a"));
      if (digest) {
        KOSMD5 md5 = Digest(1);
        contexts.back()->SetExpectedMD5(md5);
      }
      KOSPlxSR<KOSQvxCioTransferCtx> transfer(new KOSQvxCioTransferCtx(contexts.back().get()));
      transfer->SetDestinationUrl(&destination);
      transfers.Append(transfer.get());
    }
    EXPECT_EQ(c.expected, KOSQvxCioTransferCtx::AreAllDestinationsArchivesWithMD5(transfers));
  }
}

TEST(KOSQvxCioUrlIteration, CopiesItsUrlAndIsNotMadeByName)
{
  KOSQvxCioUrlIteration* iteration = new KOSQvxCioUrlIteration(VaultUrl("/a"), "LT", 3);
  // GetUrl returns a new copy that the caller must delete, so it goes straight into a unique_ptr.
  std::unique_ptr<KOSVVSUrl> url(iteration->GetUrl());
  ASSERT_NE(nullptr, url);
  EXPECT_EQ(VaultUrl("/a"), *url);
  EXPECT_EQ(3, iteration->GetValue());
  EXPECT_STREQ("KOSQvxCioUrlIteration", iteration->IsA());
  iteration->Release();
  // The class is registered, but its creation function returns null because an iteration needs a
  // URL. Creating it by name therefore fails with E_FAIL and leaves the output null.
  KOSCreateFunction create = KOSComponentRegistry::Get().FindCreation("KOSQvxCioUrlIteration");
  ASSERT_NE(nullptr, create);
  EXPECT_EQ(nullptr, create());
  void* made = nullptr;
  EXPECT_EQ(E_FAIL, KOSInstantiateComponent("KOSQvxCioUrlIteration", IID_KOSBaseUnknown, &made));
  EXPECT_EQ(nullptr, made);
}

using KOSQvxCioUrlUsageCtxDeathTest = ::testing::Test;

// Each block breaks one rule, and the expected text is the condition of the check that must stop
// it, so dying for another reason does not pass. The blocks run in child processes and need no
// clean-up.
TEST_F(KOSQvxCioUrlUsageCtxDeathTest, InvariantsEndTheProcess)
{
  // The context already has the holder its constructor made, and a second one may not be attached.
  EXPECT_DEATH(
      {
        const Ctx ctx = Loading("/a");
        KOSQvxCioUrlUsageCtxAccess::Attach(*ctx, new KOSQvxVVSURLConnectionHolder);
      },
      "iConnectionHolder && !_spConnectionHolder");
  // The other half of the same condition: there is room for a holder, but the one offered is null.
  EXPECT_DEATH(
      {
        const Ctx ctx(new KOSQvxCioUrlUsageLoadingCtx(VaultUrl("/a"), 0, "LT", nullptr));
        KOSQvxCioUrlUsageCtxAccess::Attach(*ctx, nullptr);
      },
      "iConnectionHolder && !_spConnectionHolder");
  // GetUrlToSave on the caching kind requires a holder, and this context was given a null one.
  EXPECT_DEATH(
      {
        KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> ctx(new KOSQvxCioUrlUsageSavingCtx(VaultUrl("/a"), 0, "LT", nullptr));
        KOSVVSUrl url;
        KOSQvxCioUrlUsageCtxAccess::GetUrlToSave(*ctx, url);
      },
      "!!_spConnectionHolder");
  // Here the holder exists but has no connection yet, so a later check in the same call fails.
  EXPECT_DEATH(
      {
        KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> ctx(new KOSQvxCioUrlUsageSavingCtx(VaultUrl("/a"), 0, "LT"));
        KOSVVSUrl url;
        KOSQvxCioUrlUsageCtxAccess::GetUrlToSave(*ctx, url);
      },
      "pConnection");
  EXPECT_DEATH(KOSQvxCioTransferCtx(nullptr), "!!_spAssociatedUrlContext");
  // The cast makes the argument a typed null pointer. The list takes it as an element, which then
  // has no context, and the check fires when the loop reaches it.
  EXPECT_DEATH(
      {
        KOSPlxList<KOSQvxCioTransferCtx> transfers;
        transfers.Append(static_cast<KOSQvxCioTransferCtx*>(nullptr));
        KOSPlxArray<KOSVVSUrl> sources;
        KOSPlxArray<KOSVVSUrl> destinations;
        KOSQvxCioTransferCtx::GetSourceAndDestinationUrls(transfers, sources, destinations);
      },
      "!!curElem._spAssociatedUrlContext");
  // The same kind of list is stopped by a different check, so the expected text differs.
  EXPECT_DEATH(
      {
        KOSPlxList<KOSQvxCioTransferCtx> transfers;
        transfers.Append(static_cast<KOSQvxCioTransferCtx*>(nullptr));
        KOSQvxCioTransferCtx::AreAllDestinationsArchivesWithMD5(transfers);
      },
      "NULL != pCtx");
  // The address passed is valid, but the pointer stored there is null, and that is what the check
  // tests.
  EXPECT_DEATH(
      {
        KOSQvxCioUrlUsageCtx* none = nullptr;
        KOSQvxCioUrlUsageCtxManager::Get().Hash(&none);
      },
      "\"ctx\"");
  // One null among the two is enough; the first context is a real one.
  EXPECT_DEATH(
      {
        const Ctx ctx = Loading("/a");
        KOSQvxCioUrlUsageCtx* some = ctx.get();
        KOSQvxCioUrlUsageCtx* none = nullptr;
        KOSQvxCioUrlUsageCtxManager::Get().Compare(&some, &none);
      },
      "ctx1 && ctx2");
}
