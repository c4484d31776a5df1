/*
 * Copies a value that already counts as a list of the wanted kind and rebuilds any other element
 * by element.
 */
#include "KOSA5TclBuildConsistentList.h"

#include "KOSQVXPlxHelpers.h"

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
  KOSQVXPlxHelpers::BuildEmptyTarget(iKind, true, list);
  const int size = iValue.Size();
  list.Reserve(size);
  for (int i = 1; i <= size; ++i)
    if (const KOSPlxAny* item = iValue.At(i)) list.Append(*item);
  // Filling a local list first lets iValue and oResult be the same object.
  oResult.Swap(list);
}
