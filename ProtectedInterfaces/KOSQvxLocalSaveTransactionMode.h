#pragma once

// Mode of a local-save transaction; its journal letter: 1 "V", 2 "B", 3 "M".
namespace LocalSaveTransaction {
enum Mode : int { None = 0, Valid = 1, Broken = 2, Merged = 3 };
}
