/*
 * Gives a KOSError a numeric tag, kept in an extension object that is found by querying the error
 * for its interface. GetTag and SetTag both go through Extension(), which checks the query result.
 */
#include "KOSQvxErrorExtension.h"

#include "KOSFatalCheck.h"
#include "KOSVar.h"

KOS_DEFINE_CLASS(KOSQvxErrorExtension, KOSBaseUnknown, nullptr, "Quorvex")

KOSBaseUnknown* KOSQvxErrorExtension::Create() { return new KOSQvxErrorExtension; }

namespace {

using Extension_var = KOSVar<KOSIQvxErrorExtension, IID_KOSIQvxErrorExtension>;

// The tag counter of the process; the first tag drawn is 1.
std::atomic<std::uint64_t> sLastTag{0};

// The static_cast relies on this class being the one that implements the queried interface.
KOSQvxErrorExtension* Extension(const Extension_var& iVar)
{
  KOSQvxErrorExtension* extension = static_cast<KOSQvxErrorExtension*>(iVar.get());
  KOS_NULL_CHECK(extension);
  return extension;
}

}  // namespace

namespace KOSQvxErrorExtensions {

std::uint64_t GetTag(const KOSError& iError)
{
  const Extension_var var = Extension_var::Query(const_cast<KOSError*>(&iError));
  return Extension(var)->tag.load(std::memory_order_relaxed);
}

void SetTag(KOSError& iError, std::uint64_t iTag)
{
  const Extension_var var = Extension_var::Query(&iError);
  KOSQvxErrorExtension* extension = Extension(var);
  // fetch_add returns the old count, hence the + 1; 0 stays free to mean "no tag".
  if (iTag == 0) iTag = sLastTag.fetch_add(1, std::memory_order_relaxed) + 1;
  extension->tag.store(iTag, std::memory_order_relaxed);
}

}  // namespace KOSQvxErrorExtensions
