#include "KOSCommunicatorFactory.h"

#include <atomic>

namespace {
std::atomic<KOSCommunicatorFactory::Provider> gProvider{nullptr};
}

KOSBaseUnknown* KOSCommunicatorFactory::GetDefaultConnection()
{
  Provider provider = gProvider.load(std::memory_order_acquire);
  return provider ? provider() : nullptr;
}

void KOSCommunicatorFactory::SetDefaultConnectionProvider(Provider iProvider)
{
  gProvider.store(iProvider, std::memory_order_release);
}
