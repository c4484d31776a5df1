#pragma once

// Ranked clean-up at the end of a module's life. Each module (the shared
// library, a program) that links the system layer keeps its own list; it runs
// once, when the process exits normally (exit, return from main) or when the
// module is unloaded (dlclose), whichever comes first, and before the
// destructors of the globals that the module built while loading. A process
// that aborts (a fatal check, a signal) runs none.
//
// Order: lower priority numbers first (1 before 3); within one priority the
// callback registered last runs first. Each registration runs once, with the
// argument 0; its result is ignored. A callback may register another, which
// then runs in the same pass. Any thread may register; the callbacks run on
// the thread that exits or unloads, without the list's lock held.

namespace hlm::internal::v1 {

using exit_function = int (*)(int);

// Returns 0, or -1 for a null function. Registered after the pass has run
// (from a global's destructor), the callback runs at once.
int exit_callback(exit_function iFunction, int iPriority);

}  // namespace hlm::internal::v1
