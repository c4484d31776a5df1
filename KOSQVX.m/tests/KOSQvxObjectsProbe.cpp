// Child program of the meta type, performance trace and test hook tests:
// runs its arguments as steps, in order, in a fresh process.
//
//   init=N                 KOSQvxInitKOSObjectMetaTypes(N): "init N <result>"
//   find=NAME              "find NAME <type or null> <super type or ->"
//   def=TYPE[:SUPER]       KOSObject::DefType
//   remove-all             KOSObjectMetaType::RemoveAllMeta
//   recorder               install the session's test recorder
//   no-manager             no maintenance manager can be had
//   records                "record <category>|<kind>|<value>|..." per kept record
//   perfo-start=N:NAME     Start with the timer 7 and the key "keep" (or the last
//                          ones): "start <timer changed 0|1> [<key>]"
//   perfo-stop=NAME[:A,B]  Stop with the last timer and the extra values A, B
//   hooks, hooks-nostage   the test-hooks accessors: "hooks ok"
//   timedump=NAME          a time dump made and ended
#include "KOSTestText.h"
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KOSNuxPerfoTraces.h"
#include "KOSObject.h"
#include "KOSObjectMetaType.h"
#include "KOSQvxSessionHolders.h"
#include "KOSQvxSessionRecordServices.h"
#include "KOSQvxTestHooksStruct.h"
#include "KOSQvxTimeDump.h"

namespace {

unsigned int sTimer = 7;
KOSUnicodeString sKey("keep");

using kostest::Split;

void Find(const std::string& iName)
{
  KOSObjectMetaType* type = KOSObjectMetaType::find(iName.c_str());
  KOSObjectMetaType* super = type ? type->superType() : nullptr;
  std::printf("find %s %s %s\n", iName.c_str(), type ? type->IsA() : "null", super ? super->IsA() : "-");
}

void Records()
{
  for (const KOSQvxSessionLogRecord& record : KOSQvxSessionRecordServices::GetTestRecords()) {
    std::string line = "record " + record.category.ConvertToUTF8() + "|" + record.kind.ConvertToUTF8();
    for (const KOSUnicodeString& value : record.values) line += "|" + value.ConvertToUTF8();
    std::printf("%s\n", line.c_str());
  }
}

bool Step(const std::string& iStep)
{
  const auto equals = iStep.find('=');
  const std::string name = iStep.substr(0, equals);
  const std::string value = equals == std::string::npos ? std::string() : iStep.substr(equals + 1);
  if (name == "init") {
    const int argument = std::atoi(value.c_str());
    std::printf("init %d %d\n", argument, KOSQvxInitKOSObjectMetaTypes(argument));
  } else if (name == "find") Find(value);
  else if (name == "def") {
    const auto colon = value.find(':');
    if (colon == std::string::npos) KOSObject::DefType(value.c_str());
    else KOSObject::DefType(value.substr(0, colon).c_str(), value.substr(colon + 1).c_str());
  } else if (name == "remove-all") KOSObjectMetaType::RemoveAllMeta();
  else if (name == "recorder") KOSQvxSessionRecordServices::SetTestRecorder(true);
  else if (name == "no-manager") QvxSessionCoordinatorInstance::SetRecordManagerRefusedForTest(true);
  else if (name == "records") Records();
  else if (name == "perfo-start") {
    const auto colon = value.find(':');
    const unsigned int before = sTimer;
    KOSNuxPerfoTraces::Start(std::atoi(value.substr(0, colon).c_str()), value.substr(colon + 1), sTimer, sKey);
    std::printf("start %d [%s]\n", sTimer != before ? 1 : 0, sKey.ConvertToUTF8().c_str());
  } else if (name == "perfo-stop") {
    const auto colon = value.find(':');
    KOSListValKOSUnicodeString extra;
    if (colon != std::string::npos)
      for (const std::string& v : Split(value.substr(colon + 1), ',')) extra.Append(v);
    KOSNuxPerfoTraces::Stop(sTimer, value.substr(0, colon), extra);
  } else if (name == "hooks") {
    KOSQvxTestHooksStruct::Get();
    std::printf("hooks ok\n");
  } else if (name == "hooks-nostage") {
    KOSQvxTestHooksStruct::GetWithoutKOSDevelopmentStage();
    std::printf("hooks ok\n");
  } else if (name == "timedump") {
    KOSQvxTimeDump dump{KOSUnicodeString(value)};
  } else return false;
  return true;
}

}  // namespace

int main(int argc, char** argv)
{
  for (int i = 1; i < argc; ++i) {
    if (!Step(argv[i])) {
      std::fprintf(stderr, "unknown step %s\n", argv[i]);
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
