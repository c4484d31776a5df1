#include "KOSA5TclBuildConsistentList.h"

namespace {

// The element kind an empty typed list is built with: binaries are byte
// buffers, and kinds without a mapping keep their own code.
int ListElementKind(int iKind)
{
  return iKind == KOSPlxKind::Binary ? KOSPlxKind::Bytes : iKind;
}

}  // namespace

void KOSA5TclBuildConsistentList::Build(const KOSPlxAny& iValue, KOSPlxKind::Code iKind, KOSPlxAny& oResult)
{
  if (iValue.IsList()) {
    const int element = iValue.GetExtendedKind();
    if (element == iKind || (element == KOSPlxKind::Void && iKind == KOSPlxKind::List)) {
      oResult = iValue;
      return;
    }
  }
  KOSPlxAny list;
  const int element = ListElementKind(iKind);
  list.BuildDefaultValue(KOSPlxKind::List, true, element);
  const int size = iValue.Size();
  list.Reserve(size);
  for (int i = 1; i <= size; ++i)
    if (const KOSPlxAny* item = iValue.At(i)) list.Append(*item);
  oResult.Swap(list);
}
