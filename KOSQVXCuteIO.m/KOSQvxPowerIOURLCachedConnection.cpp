/*
 * Clones a cached connection by copy construction, returning null if the allocation fails.
 */
#include "KOSQvxPowerIOURLCachedConnection.h"

#include <new>

KOSQvxPowerIOURLCachedConnection::~KOSQvxPowerIOURLCachedConnection() = default;

KOSVVSURLConnection* KOSQvxPowerIOURLCachedConnection::Clone() const
{
  return new (std::nothrow) KOSQvxPowerIOURLCachedConnection(*this);
}
