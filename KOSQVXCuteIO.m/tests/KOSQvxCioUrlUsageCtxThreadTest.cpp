// Contexts shared by readers and writers on many threads; run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "KOSTestUsageCtx.h"

TEST(KOSQvxCioUrlUsageCtxThreads, ReadersAndWritersShareContexts)
{
  constexpr int kContexts = 4;
  constexpr int kRounds = 2000;
  std::vector<KOSPlxSR<KOSQvxCioUrlUsageCtx>> contexts;
  for (int i = 0; i < kContexts; ++i)
    contexts.emplace_back(new KOSQvxCioUrlUsageLoadingCtx(kostest::VaultUrl("/s" + std::to_string(i)), i, "LT"));
  // Installed not owned, so they outlive every reader.
  std::atomic<int> deaths{0};
  std::vector<std::unique_ptr<kostest::CountingConnection>> connections;
  for (int i = 0; i < 8; ++i)
    connections.push_back(std::make_unique<kostest::CountingConnection>(
        deaths, kostest::CacheUrl("/d1/d2/c" + std::to_string(i))));

  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop variable changes while the threads run; the rest
    // goes by reference, which holds until the joins below.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        KOSQvxCioUrlUsageCtx& ctx = *contexts[(t + r) % kContexts];
        const long long size = ctx.GetStreamSize();
        const int status = ctx.GetTransactionStatus();
        // Writers store statuses r % 4, so 0 to 3, and sizes from 0 up; -1 is the lowest size
        // accepted here.
        if (size < -1 || status < 0 || status > 3) failed = true;
        if (KOSVVSURLConnection* connection = ctx.GetConnection()) {
          if (!connection->GetUrl().IsSet()) failed = true;
        }
        KOSMD5 md5;
        ctx.GetExpectedMD5(md5);
        // Writers set both bytes to the same value, so a difference means the copy mixed two
        // writes.
        if (md5.bytes[1] != md5.bytes[0]) failed = true;
        KOSUuid uuid;
        ctx.GetUuid(uuid);
        KOSQvxVVSURLConnectionHolder* holder = nullptr;
        ctx.GetURLConnectionHolder(holder);
        // The getter hands out a counted reference, which this thread must give back each round.
        if (holder) holder->Release();
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        KOSQvxCioUrlUsageCtx& ctx = *contexts[(t + r) % kContexts];
        // With eight connections over four contexts, context k receives just connections k and k +
        // 4, so no connection is shared between two contexts.
        KOSQvxCioUrlUsageCtxAccess::Install(ctx, connections[(t + r) % connections.size()].get(), false);
        KOSQvxCioUrlUsageCtxAccess::SetStatus(ctx, static_cast<KOSQvxCioUrlUsageCtx::TransactionStatus>(r % 4));
        ctx.SetStreamSize(r);
        KOSMD5 md5;
        md5.bytes[0] = md5.bytes[1] = static_cast<std::uint8_t>(r);
        ctx.SetExpectedMD5(md5);
        KOSQvxCioUrlUsageCtxAccess::SetUuid(ctx, KOSUuid());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(failed.load());
  // Contexts go first, while the vector still owns the connections, so a death counted here would
  // come from a holder destroying one it does not own.
  contexts.clear();
  EXPECT_EQ(0, deaths.load());
}
