#pragma once

#include <utility>

#include "KOSPlxAny.h"
#include "KOSPlxArray.h"
#include "KOSPlxCollectionManager.h"
#include "KOSQvxExport.h"

// Collection managers of the library's element types. Each is one instance,
// made on first use under thread-safe static initialisation and read-only
// after, so any thread may use it.
namespace KOSQVXCollections {

// An array of variants, as an element of a collection.
using AnyArray = KOSPlxArray<KOSPlxAny>;
// A variant with a Boolean.
using AnyToBool = std::pair<KOSPlxAny, bool>;

// Arrays of variants, ordered: element by element by KOSPlxAny::Compare, then
// by size; the hash combines the elements' hashes, so equal arrays hash alike.
KOSQVX_EXPORT const KOSPlxCollectionManager& mngrAnyArray();
// Pairs of a variant and a Boolean; not ordered.
KOSQVX_EXPORT const KOSPlxCollectionManager& mngrAnyToBool();

}  // namespace KOSQVXCollections
