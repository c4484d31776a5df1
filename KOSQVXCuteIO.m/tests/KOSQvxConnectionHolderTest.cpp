// Connection holders (who destroys which connection), cached connections and
// the stream sizes table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KOSPlxLogError.h"
#include "KOSQvxStreamSizes.h"
#include "KOSTestUsageCtx.h"

namespace {

using kostest::CacheUrl;
using kostest::CountingConnection;
using kostest::VaultUrl;

// Global because the hook signature has no context argument through which a test could pass its
// own list.
std::vector<std::string> gRecords;

// Drops the first three arguments, file and line among them, so expectations rest on key and text
// alone.
void Record(int, const char*, int, const char* iKey, const std::string& iText)
{
  gRecords.push_back(std::string(iKey) + ": " + iText);
}

// Swaps the hook in for one scope and puts the former one back at its end; the list is emptied on
// entry, so each scope starts with no records.
struct Records {
  Records() : previous(KOSPlxLogErrorInXmlTraces.exchange(Record)) { gRecords.clear(); }
  ~Records() { KOSPlxLogErrorInXmlTraces.store(previous); }
  KOSPlx::LogErrorHook previous;
};

KOSQvxResourceReference Ref(const char* iPath, int iWS = 0) { return KOSQvxResourceReference(VaultUrl(iPath), iWS, "LT"); }

}  // namespace

TEST(KOSQvxVVSURLConnectionHolder, OwnershipDecidesWhoDestroysTheConnection)
{
  std::atomic<int> deaths{0};
  KOSPlxSR<KOSQvxCioUrlUsageLoadingCtx> ctx(new KOSQvxCioUrlUsageLoadingCtx(Ref("/a")));
  auto* first = new CountingConnection(deaths);
  // Owned: from here the holder, not the test, must delete first.
  ASSERT_EQ(S_OK, KOSQvxCioUrlUsageCtxAccess::Install(*ctx, first, true));
  EXPECT_EQ(first, ctx->GetConnection());

  auto* second = new CountingConnection(deaths);
  ASSERT_EQ(S_OK, KOSQvxCioUrlUsageCtxAccess::Install(*ctx, second, false));
  EXPECT_EQ(1, deaths.load()) << "the owned one went with its replacement";
  EXPECT_EQ(second, ctx->GetConnection());

  auto* third = new CountingConnection(deaths);
  // What happens to second depends on the flag stored with it, not on the new one's: it came as
  // not owned, so the count stays 1.
  ASSERT_EQ(S_OK, KOSQvxCioUrlUsageCtxAccess::Install(*ctx, third, true));
  EXPECT_EQ(1, deaths.load()) << "a connection held but not owned stays alive";

  ASSERT_EQ(S_OK, KOSQvxCioUrlUsageCtxAccess::Install(*ctx, third, true));
  EXPECT_EQ(1, deaths.load()) << "installing the held one again keeps it";
  EXPECT_EQ(third, ctx->GetConnection());

  ctx.Reset();
  EXPECT_EQ(2, deaths.load()) << "the last owned one dies with the holder";
  // second was not the holder's to destroy, so the test deletes it, which takes the count from 2
  // to 3.
  delete second;
  EXPECT_EQ(3, deaths.load());

  // The owned one installed again, not owned: forgotten, destroyed neither then nor with the holder.
  KOSPlxSR<KOSQvxCioUrlUsageLoadingCtx> other(new KOSQvxCioUrlUsageLoadingCtx(Ref("/b")));
  auto* fourth = new CountingConnection(deaths);
  ASSERT_EQ(S_OK, KOSQvxCioUrlUsageCtxAccess::Install(*other, fourth, true));
  // Same pointer, new flag: the later call decides, so ownership passes back to the test, which
  // deletes fourth below.
  ASSERT_EQ(S_OK, KOSQvxCioUrlUsageCtxAccess::Install(*other, fourth, false));
  EXPECT_EQ(fourth, other->GetConnection());
  other.Reset();
  EXPECT_EQ(3, deaths.load());
  delete fourth;
  EXPECT_EQ(4, deaths.load());
}

TEST(KOSQvxVVSURLConnectionHolder, OneConnectionNotOwnedServesSeveralContexts)
{
  std::atomic<int> deaths{0};
  auto shared = std::make_unique<CountingConnection>(deaths);
  std::vector<KOSPlxSR<KOSQvxCioUrlUsageLoadingCtx>> contexts;
  for (const char* path : {"/a", "/b", "/c"}) {
    contexts.emplace_back(new KOSQvxCioUrlUsageLoadingCtx(Ref(path)));
    // No holder owns the connection; the unique_ptr does, so the contexts may go in any order.
    ASSERT_EQ(S_OK, KOSQvxCioUrlUsageCtxAccess::Install(*contexts.back(), shared.get(), false));
  }
  contexts.pop_back();
  for (const auto& ctx : contexts) EXPECT_EQ(shared.get(), ctx->GetConnection());
  contexts.clear();
  EXPECT_EQ(0, deaths.load());
}

TEST(KOSQvxVVSURLConnectionHolder, ReInitForgetsWithoutDestroying)
{
  std::atomic<int> deaths{0};
  auto* holder = new KOSQvxVVSURLConnectionHolder;
  KOSPlxSR<KOSQvxCioUrlUsageLoadingCtx> ctx(new KOSQvxCioUrlUsageLoadingCtx(VaultUrl("/a"), 0, "LT", holder));
  // The context keeps its own reference, so the creator's can go; holder stays valid below through
  // the context.
  holder->Release();
  CountingConnection connection(deaths);
  // Installed as owned although it lives on the stack: ReInit must drop it before the holder dies,
  // or the holder would delete a stack object.
  KOSQvxCioUrlUsageCtxAccess::Install(*ctx, &connection, true);
  KOSPlxSR<KOSQvxVVSURLConnectionHolder> same;
  {
    KOSQvxVVSURLConnectionHolder* raw = nullptr;
    ASSERT_EQ(S_OK, ctx->GetURLConnectionHolder(raw));
    // Adopt takes over the reference the getter already counted; adding another would leave the
    // holder alive after both resets.
    same = KOSPlxSR<KOSQvxVVSURLConnectionHolder>::Adopt(raw);
  }
  ASSERT_EQ(holder, same.get());
  KOSVVSURLConnection* got = nullptr;
  EXPECT_EQ(S_OK, same->GetConnection(got));
  EXPECT_EQ(&connection, got);
  same->ReInit();
  got = nullptr;
  EXPECT_EQ(E_FAIL, same->GetConnection(got));
  EXPECT_EQ(nullptr, got);
  ctx.Reset();
  // The last reference goes here, with no connection left to destroy.
  same.Reset();
  EXPECT_EQ(0, deaths.load());
}

TEST(KOSQvxVVSURLConnectionHolder, DestructionOutsideCountingIsLoggedOnce)
{
  {
    Records records;
    KOSQvxVVSURLConnectionHolder* counted = new KOSQvxVVSURLConnectionHolder;
    // Giving up the creator's single reference destroys the object in the counted way, which logs
    // nothing.
    counted->Release();
    EXPECT_TRUE(gRecords.empty());
  }
  const std::string line =
      "QVS_KOSQvxCioUrlUsageCtx_2: KOSQvxVVSURLConnectionHolder is a shared object and cannot be instantiated in stack";
  {
    Records records;
    { KOSQvxVVSURLConnectionHolder onStack; }
    EXPECT_EQ(std::vector<std::string>{line}, gRecords);
  }
  {
    Records records;
    std::atomic<int> deaths{0};
    KOSQvxVVSURLConnectionHolder* deleted = new KOSQvxVVSURLConnectionHolder;
    KOSPlxSR<KOSQvxCioUrlUsageLoadingCtx> ctx(new KOSQvxCioUrlUsageLoadingCtx(VaultUrl("/a"), 0, "LT", deleted));
    KOSQvxCioUrlUsageCtxAccess::Install(*ctx, new CountingConnection(deaths), true);
    {
      KOSQvxVVSURLConnectionHolder copy(*deleted);
      copy.ReInit();  // the copy names the same connection: it must not destroy it too
    }
    // Leaves just the creator's reference, so the delete below meets a count of one rather than
    // zero and logs.
    ctx.Reset();
    delete deleted;  // still counted once: its creator's reference
    // Logging does not stop the cleanup: the deleted holder still destroys the connection it owns.
    EXPECT_EQ(1, deaths.load());
    EXPECT_EQ(std::vector<std::string>(2, line), gRecords) << "the copy on the stack and the deleted one";
  }
}

TEST(KOSQvxPowerIOURLCachedConnection, CloneCopiesTheConnectionAndItsReference)
{
  KOSQvxPowerIOURLCachedConnection connection(Ref("/a", 3));
  connection.InitWith(CacheUrl("/d1/d2/x"), nullptr);
  // Cloning through the base type shows that the copy keeps the derived type and its resource
  // reference.
  const KOSVVSURLConnection& base = connection;
  std::unique_ptr<KOSVVSURLConnection> clone(base.Clone());
  ASSERT_NE(nullptr, clone);
  auto* cached = dynamic_cast<KOSQvxPowerIOURLCachedConnection*>(clone.get());
  ASSERT_NE(nullptr, cached);
  EXPECT_EQ(CacheUrl("/d1/d2/x"), cached->GetUrl());
  EXPECT_EQ(Ref("/a", 3), cached->GetResourceReference());
}

TEST(KOSQvxStreamSizes, EntriesByReferenceAndByIndex)
{
  KOSQvxStreamSizes sizes;
  sizes.AddStreamSizeInByte(Ref("/a"), 1536, KOSQvxCioTypeOfCache_PersistentCache, true);
  sizes.AddStreamSizeInByte(Ref("/b"), 0, KOSQvxCioTypeOfCache_VaultCache, false);
  // Differs from the first entry in size, kind and flag, so the 1536 read back below proves that
  // the first one stays.
  sizes.AddStreamSizeInByte(Ref("/a"), 99, KOSQvxCioTypeOfCache_VaultCache, false);
  ASSERT_EQ(2, sizes.Size()) << "a reference added again changes nothing";

  long long size = -7;
  KOSQvxCioTypeOfCache kind = KOSQvxCioTypeOfCache_LocalVault;
  bool flag = false;
  EXPECT_EQ(S_OK, sizes.GetStreamSizeInByte(Ref("/a"), size, &kind, &flag));
  EXPECT_EQ(1536, size);
  EXPECT_EQ(KOSQvxCioTypeOfCache_PersistentCache, kind);
  EXPECT_TRUE(flag);
  EXPECT_EQ(S_OK, sizes.GetStreamSize(Ref("/a"), size, nullptr, nullptr));
  EXPECT_EQ(static_cast<long long>(VVS::Byte2Kbyte(1536)), size);
  // 1536 bytes is 1.5 KB, and the conversion rounds up to 2.
  EXPECT_EQ(2, size);

  // Marker values make a write by the failed lookup visible.
  size = -7;
  kind = KOSQvxCioTypeOfCache_LocalVault;
  flag = true;
  EXPECT_EQ(E_FAIL, sizes.GetStreamSize(Ref("/unknown"), size, &kind, &flag));
  EXPECT_EQ(-7, size);
  EXPECT_EQ(KOSQvxCioTypeOfCache_LocalVault, kind) << "an unknown reference touches nothing";
  EXPECT_TRUE(flag);

  // Indexes run from 0, so with two entries -1 and 2 lie just outside. Unlike an unknown
  // reference, a bad index resets kind and flag, yet it still leaves size alone.
  for (int index : {-1, 2}) {
    SCOPED_TRACE(index);
    kind = KOSQvxCioTypeOfCache_LocalVault;
    flag = true;
    size = -7;
    KOSQvxResourceReference ref;
    EXPECT_EQ(E_INVALIDARG, sizes.GetStreamSize(index, size, &kind, &ref, &flag));
    EXPECT_EQ(E_INVALIDARG, sizes.GetStreamSizeInByte(index, size, &kind, &ref, &flag));
    EXPECT_EQ(KOSQvxCioTypeOfCache_None, kind);
    EXPECT_FALSE(flag);
    EXPECT_EQ(-7, size);
  }

  KOSQvxResourceReference ref;
  // Index order is the order of adding: 1 gives /b, 0 gives /a.
  EXPECT_EQ(S_OK, sizes.GetStreamSizeInByte(1, size, &kind, &ref, &flag));
  EXPECT_EQ(Ref("/b"), ref);
  EXPECT_EQ(0, size);
  EXPECT_EQ(KOSQvxCioTypeOfCache_VaultCache, kind);
  EXPECT_FALSE(flag);
  // Outputs that are not wanted may be null.
  EXPECT_EQ(S_OK, sizes.GetStreamSize(0, size, nullptr, &ref, nullptr));
  EXPECT_EQ(Ref("/a"), ref);
  EXPECT_EQ(2, size);

  const KOSQvxStreamSizes copy(sizes);
  EXPECT_EQ(S_OK, sizes.Clear());
  EXPECT_EQ(0, sizes.Size());
  EXPECT_EQ(E_FAIL, sizes.GetStreamSizeInByte(Ref("/a"), size, nullptr, nullptr));
  EXPECT_EQ(2, copy.Size()) << "a copy keeps its entries";
  EXPECT_EQ(S_OK, copy.GetStreamSizeInByte(Ref("/a"), size, nullptr, nullptr));
  EXPECT_EQ(1536, size);
}
