// Runs one merge of a session image and kills itself with SIGKILL at a
// chosen step of it:
//   kosqvx_merge_probe <image> <step> <occurrence> <seconds> <transaction>...
// step and occurrence as KOSQvxFileTransactionMerger's test hook counts them
// (-1: never); seconds fixes the clock that names the merged transactions.
#include <csignal>
#include <cstdio>
#include <string>

#include "KOSQvxFileTransactionMerger.h"
#include "KOSSysTime.h"

namespace {
int sStep = -1;
int sLeft = 0;
void Hook(int iStep)
{
  if (iStep == sStep && --sLeft == 0) std::raise(SIGKILL);
}
}  // namespace

int main(int argc, char** argv)
{
  if (argc < 5) return 2;
  sStep = std::stoi(argv[2]);
  sLeft = std::stoi(argv[3]);
  HLMSysTimeOfDay time;
  time.tv_sec = std::stoll(argv[4]);
  KOSSysSetFixedTimeOfDay(&time);
  KOSQvxFileTransactionMerger::SetStepHookForTest(&Hook);
  KOSListValKOSUnicodeString names;
  for (int i = 5; i < argc; ++i) names.Append(argv[i]);
  KOSQvxLocalSaveIsLogData isLog;
  isLog._status = 3;
  HRESULT hr;
  {
    KOSQvxFileTransactionMerger merger(argv[1], names, isLog);
    KOSQvxTransactionMerges merges;
    KOSUnicodeString merged;
    hr = merger.MergeAndGetMerges(merges, merged);
  }
  std::printf("= %08x\n", static_cast<unsigned>(hr));
  return 0;
}
