// The first Validate of the process, from several threads at once: one of
// them loads the meta-schema, all see it.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KOSPlxJsonObject.h"
#include "KOSPlxJsonSchema.h"

TEST(KOSPlxJsonSchemaThreads, FirstValidateRacesSafely)
{
  constexpr int kThreads = 8;
  std::atomic<int> ready{0}, accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      KOSPlxJsonSchema schema{KOSUnicodeString(R"({"properties":{"n":{"$ref":"#/definitions/n"}},"definitions":{"n":{"type":"integer"}}})")};
      const KOSPlxJsonObject value{KOSUnicodeString(R"({"n":3})")};
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      bool valid = false;
      if (schema.Validate(value, valid) == S_OK && valid) accepted.fetch_add(1);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(accepted.load(), kThreads);
}
