// A host of one helper: starts it, prints "helper <pid>" once the helper is
// spawned, then waits on the bus until it is killed.

#include <iostream>
#include <string>
#include <vector>

#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"

int main()
{
  KOSQvxAsyncMPConstants* state = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  int id = 0;
  if (!state || FAILED(state->CreateProcess(id))) return 1;
  KOSQvxAsyncProcessImplZOLTA* proxy = state->GetTask(id);
  std::vector<std::string> arguments;
  state->GetProcessDefaultArguments(arguments);
  if (!proxy || FAILED(proxy->Begin(arguments, false))) return 2;
  std::cout << "helper " << proxy->GetPID() << std::endl;
  for (;;) proxy->IPCWaitForMessage(false);  // until the test kills this host
}
