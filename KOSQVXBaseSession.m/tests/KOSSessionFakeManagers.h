#pragma once

#include <string>

// Counts of the calls that the fake maintenance managers (modes 5, 6 and 7)
// received in this process, as "init=N mode=N reporter=N set=N has=N get=N".
std::string KOSTestFakeManagerCalls();
