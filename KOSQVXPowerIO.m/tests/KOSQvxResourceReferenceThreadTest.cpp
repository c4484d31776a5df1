// One shared const reference read from several threads at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "KOSQvxCioUtils.h"
#include "KOSQvxResourceReference.h"

TEST(KOSQvxResourceReferenceThreads, EightThreadsOnOneConstReferenceAgree)
{
  for (int round = 0; round < 50; ++round) {
    // A new reference each round gives the threads an identifier nobody has asked for yet.
    const KOSQvxResourceReference ref(KOSVVSUrl("vault", "site1", KOSUnicodeString("/a/" + std::to_string(round))), 7,
                                      KOSUnicodeString("CATPart"));
    KOSQvxStreamId expected;
    // Computed from the URL and type, without asking ref for its identifier first.
    ASSERT_EQ(KOSQvxCioUtils::CreateStreamId(ref.GetVVSUrl(), ref.GetLateType(), 7, &expected), S_OK);
    // Each thread writes its own element of a vector that no longer grows, so no lock is needed.
    std::vector<KOSQvxStreamId> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        if (t % 2)
          seen[t] = KOSQvxResourceReference(ref).GetStreamId();  // a copy while others compute
        else
          seen[t] = ref.GetStreamId();
      });
    // Joining makes the writes visible here.
    for (auto& th : threads) th.join();
    for (const auto& id : seen) EXPECT_EQ(id, expected);
  }
}
