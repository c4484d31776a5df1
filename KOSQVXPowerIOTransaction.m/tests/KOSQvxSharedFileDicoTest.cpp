// Contexts of one URL waiting for the first one's cached connection.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "KOSPlxSR.h"
#include "KOSQvxSharedFileDico.h"
#include "tests/KOSTestUsageCtx.h"

namespace {

using kostest::CountingConnection;
using kostest::VaultUrl;

// Each call builds a separate context held only by the returned pointer, so resetting that pointer
// can end the context.
KOSPlxSR<KOSQvxCioUrlUsageCtx> Context(const char* iPath)
{
  return KOSPlxSR<KOSQvxCioUrlUsageCtx>(new KOSQvxCioUrlUsageLoadingCtx(VaultUrl(iPath), 1, "LT"));
}

TEST(KOSQvxSharedFileDico, WaitersShareTheConnectionThatOutlivesItsOwner)
{
  std::atomic<int> deaths{0};
  KOSPlxSR<KOSQvxCioUrlUsageCtx> owner = Context("/a"), first = Context("/a"), second = Context("/a");
  // The raw pointer is kept for comparisons and reads. Once installed, the connection lives as
  // long as the contexts that hold it, so the test must not delete it.
  auto* connection = new CountingConnection(deaths);
  ASSERT_EQ(S_OK, KOSQvxCioUrlUsageCtxAccess::Install(*owner, connection, true));
  auto dico = std::make_unique<KOSQvxSharedFileDico>();
  EXPECT_EQ(S_OK, dico->AddContext(VaultUrl("/a"), first.get()));
  EXPECT_EQ(S_OK, dico->AddContext(VaultUrl("/a"), second.get()));
  // Trying the wrong URL first lets the null check below show that a failed share leaves the
  // waiters untouched.
  EXPECT_EQ(E_FAIL, dico->ShareConnection(connection, VaultUrl("/other"))) << "a URL nobody waits for";
  EXPECT_EQ(nullptr, first->GetConnection());
  EXPECT_EQ(S_OK, dico->ShareConnection(connection, VaultUrl("/a")));
  EXPECT_EQ(connection, first->GetConnection());
  EXPECT_EQ(connection, second->GetConnection());

  // The owner and the dictionary go first: the waiters still read it.
  owner.Reset();
  // From here only the two waiters hold the connection, so the death count must stay 0 until the
  // second one is reset.
  dico.reset();
  EXPECT_EQ(0, deaths.load());
  EXPECT_EQ(connection->GetUrl(), first->GetConnection()->GetUrl());
  first.Reset();
  EXPECT_EQ(0, deaths.load());
  EXPECT_EQ(connection->GetUrl(), second->GetConnection()->GetUrl());
  second.Reset();
  EXPECT_EQ(1, deaths.load()) << "destroyed once, with its last holder";
}

TEST(KOSQvxSharedFileDico, AConnectionNoHolderOwnsIsNotShared)
{
  std::atomic<int> deaths{0};
  // It lives on the stack and is never installed in a context, so a waiter that took ownership
  // would end up deleting a stack object.
  CountingConnection unowned(deaths);
  KOSPlxSR<KOSQvxCioUrlUsageCtx> waiter = Context("/a");
  KOSQvxSharedFileDico dico;
  dico.AddContext(VaultUrl("/a"), waiter.get());
  EXPECT_EQ(E_INVALIDARG, dico.ShareConnection(&unowned, VaultUrl("/a")));
  EXPECT_EQ(nullptr, waiter->GetConnection());
}

TEST(KOSQvxSharedFileDicoDeathTest, NullArgumentsStopOnTheirChecks)
{
  KOSQvxSharedFileDico dico;
  // The death check runs the call in a child process and matches the text against its error
  // output, so the dictionary here survives for the second check.
  EXPECT_DEATH(dico.AddContext(VaultUrl("/a"), nullptr), "pLoadingContext");
  EXPECT_DEATH(dico.ShareConnection(nullptr, VaultUrl("/a")), "pConnection");
}

}  // namespace
