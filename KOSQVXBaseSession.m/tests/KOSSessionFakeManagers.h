#pragma once

#include <string>

// Counts of the calls that the fake maintenance managers (modes 5, 6 and 7)
// received in this process, as "init=N mode=N reporter=N set=N has=N get=N".
std::string KOSTestFakeManagerCalls();

// What the fake tube factory was given to record: "category|kind|value|...;"
// per AddLogInfos.
std::string& KOSTestFakeTubeLog();
