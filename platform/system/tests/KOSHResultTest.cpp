/*
 * Checks that only the sign of an HRESULT decides between failure and success, so that non-zero
 * codes such as S_FALSE still count as successes.
 */
#include <gtest/gtest.h>

#include "KOSHResult.h"

TEST(KOSHResult, SignDecidesFailure)
{
  struct Row { HRESULT hr; bool failed; };
  const Row rows[] = {
      {S_OK, false}, {S_FALSE, false}, {KOS_S_EMPTY_LIST, false}, {E_FAIL, true},
      {E_UNEXPECTED, true}, {E_NOT_FOUND, true}, {KOS_E_RSC_NOT_FOUND, true}, {E_PENDING, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(FAILED(r.hr), r.failed) << std::hex << r.hr;
    EXPECT_EQ(SUCCEEDED(r.hr), !r.failed) << std::hex << r.hr;
  }
  EXPECT_EQ(static_cast<std::uint32_t>(E_FAIL), 0x80004005u);
}
