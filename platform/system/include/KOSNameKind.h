#pragma once

// Which name of a component an adapter is asked for.
enum KOSNameKind : int {
  KOSNameKind_Default = 0,
};
