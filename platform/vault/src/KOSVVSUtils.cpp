#include "KOSVVSUtils.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<std::uint32_t> g_traceCounter{0};
}

std::uint32_t KOSVVSUtils::GetTraceCounterAsUInt32(bool iIncrement)
{
  if (iIncrement) return g_traceCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  return g_traceCounter.load(std::memory_order_relaxed);
}

KOSUnicodeString KOSVVSUtils::StreamCounter(std::uint32_t iCounter)
{
  char text[16];
  std::snprintf(text, sizeof text, "%05u", iCounter);
  return KOSUnicodeString(text);
}
