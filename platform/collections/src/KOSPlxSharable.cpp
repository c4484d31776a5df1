#include "KOSPlxSharable.h"

#include <functional>

#include "KOSFatalCheck.h"

HRESULT KOSPlxSharable::QueryInterface(const KOSIID&, void** oObject)
{
  if (oObject) *oObject = nullptr;
  return E_NOINTERFACE;
}

std::uint32_t KOSPlxSharable::AddRef() { return _refs.fetch_add(1, std::memory_order_relaxed) + 1; }

std::uint32_t KOSPlxSharable::Release()
{
  const std::uint32_t before = _refs.fetch_sub(1, std::memory_order_acq_rel);
  KOS_FATAL_CHECK(before > 0);  // released more often than referenced
  if (before == 1) delete this;
  return before - 1;
}

std::uint32_t KOSPlxSharable::Hash() const
{
  const auto bits = reinterpret_cast<std::uintptr_t>(this);
  return static_cast<std::uint32_t>(bits ^ (bits >> 32));
}

int KOSPlxSharable::Cmp(const KOSPlxSharable* iOther) const
{
  if (this == iOther) return 0;
  return std::less<const KOSPlxSharable*>()(this, iOther) ? -1 : 1;
}
