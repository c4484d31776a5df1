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
  // The only reference: nobody else can add one meanwhile, so the last owner
  // frees without a read-modify-write.
  if (_refs.load(std::memory_order_acquire) == 1) {
    _refs.store(0, std::memory_order_relaxed);
    delete this;
    return 0;
  }
  const std::uint32_t before = _refs.fetch_sub(1, std::memory_order_acq_rel);
  KOS_FATAL_CHECK(before > 0);  // released more often than referenced
  if (before == 1) delete this;
  return before - 1;
}

void KOSPlxSharable::ReleaseRefs(std::uint32_t iCount)
{
  if (iCount == 0) return;
  const std::uint32_t before = _refs.fetch_sub(iCount, std::memory_order_acq_rel);
  KOS_FATAL_CHECK(before >= iCount);  // released more often than referenced
  if (before == iCount) delete this;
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
