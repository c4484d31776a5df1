#pragma once

#include <cstddef>

#include "KOSPlxCollectionManager.h"

// Collection managers used inside the library only.
namespace KOSQVXCollectionsPrivate {

// A character pointer (not owned) and a size.
struct KOSQVXPairCharSizeT {
  const char* first = nullptr;
  std::size_t second = 0;
};

// Pairs of a character pointer and a size; not ordered. One instance, made
// on first use; any thread.
const KOSPlxCollectionManager& mngrKOSQVXPairCharSizeT();

}  // namespace KOSQVXCollectionsPrivate
