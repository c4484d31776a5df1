// Child program of the switch and reporter tests: runs its arguments as steps,
// in order, in a fresh process, and prints what the accessors answer.
//
//   app=none|plain|interactive     install a main application
//   master=0|1                     play a helper process or the master
//   offline-mode=N, offline-init=0|1, emulate-navigation, register=CAP:NAME
//   trace-start, trace-stop        the XML trace session
//   putenv=NAME=VALUE              change the environment after the fact
//   provider=NAME|-:0|1            CheckProviderSupportedForMP (- is null)
//   disable, suspend, jovq=0|1, capability=N
//   comment=TEXT, comment-null, comment-reset
//   asserts=on|off                 SetAsserts or SetNoAsserts
//   report=KIND|FILE|LINE[|MESSAGE]  KIND: assert, warning, message, replay
//   add-log-infos                  a session record with no manager
//   print                          every accessor: "-- print", "Name value" lines, "-- end"
#include "KOSTestText.h"
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KOSApplication.h"
#include "KOSEnv.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxOnlineOfflineSwitch.h"
#include "KOSQvxSessionMngtToolbox.h"
#include "KOSQvxSessionHolders.h"
#include "KOSQvxSessionRecordServices.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxVariables.h"

class KOSProbePlainApplication : public KOSApplication {
  KOS_DECLARE_CLASS
};
// Adds nothing that the plain application lacks, so its type alone tells the two apart. The tests
// expect a process with this one installed to count as interactive.
class KOSInteractiveApplication : public KOSApplication {
  KOS_DECLARE_CLASS
};
KOS_DEFINE_CLASS(KOSProbePlainApplication, KOSApplication, nullptr, "Probe")
KOS_DEFINE_CLASS(KOSInteractiveApplication, KOSApplication, nullptr, "Probe")

namespace {

// RunSwitchesProbe cuts the line at its first blank, so iName must not contain one.
void Say(const std::string& iName, long iValue) { std::printf("%s %ld\n", iName.c_str(), iValue); }

// The printed names are the keys the tests look up, so renaming one here makes ExpectPrint or a
// map's at() fail. The marker lines must match the ones RunSwitchesProbe compares with, character
// for character.
void Print()
{
  using V = KOSQvxVariables;
  std::printf("-- print\n");
  Say("ActivatePerfoTrace", V::ActivatePerfoTrace());
  Say("CachePerServer", V::CachePerServer());
  Say("CancelOnStartReentranceAndWait", V::CancelOnStartReentranceAndWait());
  Say("DoNotCallArchivesSessionDirectly", V::DoNotCallArchivesSessionDirectly());
  Say("ForceAsyncPlatformStart", V::ForceAsyncPlatformStart());
  Say("IsFullAsyncConnection", V::IsFullAsyncConnection());
  Say("IsMemoryBufferActivated", V::IsMemoryBufferActivated());
  Say("LaunchProcessAtConnect", V::LaunchProcessAtConnect());
  Say("LoadWithPipeline", V::LoadWithPipeline());
  Say("ReplaceMpWithMt", V::ReplaceMpWithMt());
  Say("SharedFileInCache", V::SharedFileInCache());
  Say("SharedFilePacketCutter", V::SharedFilePacketCutter());
  Say("IsAsyncPlatformNotifiersOnIdle", V::IsAsyncPlatformNotifiersOnIdle());
  Say("IsExternalAuthentificationActivated", V::IsExternalAuthentificationActivated());
  Say("CheckZOLTAExe", V::CheckZOLTAExe());
  // With true the offline check is skipped, so a print shows this answer whatever the offline mode
  // is. The step jovq=0 is the way to ask with that check included.
  Say("CheckAsyncTasksAreAuthorizedForJOVQ", V::CheckAsyncTasksAreAuthorizedForJOVQ(true));
  Say("CheckAsyncTasksAreAuthorizedForMP", V::CheckAsyncTasksAreAuthorizedForMP(true));
  Say("CheckAsyncVVSIsAuthorizedForMP", V::CheckAsyncVVSIsAuthorizedForMP());
  Say("CheckAsyncPLMQLIsAuthorizedForMP", V::CheckAsyncPLMQLIsAuthorizedForMP());
  Say("CheckAsyncGenericIsAuthorizedForMP", V::CheckAsyncGenericIsAuthorizedForMP());
  Say("LaunchRemoteProcessesOnStartUp", V::LaunchRemoteProcessesOnStartUp());
  Say("DisconnectAsyncProcessWhenMasterDisconnects", V::DisconnectAsyncProcessWhenMasterDisconnects());
  Say("isUQTReplay", V::isUQTReplay());
  Say("ReplayWithDepartmentConfiguration", V::ReplayWithDepartmentConfiguration());
  Say("QvxUseWycTrevol", QvxUseWycTrevol());
  Say("QvxUseNewG7WycContainer", QvxUseNewG7WycContainer());
  Say("DoesAssert", KOSQvxAssertsFlipFlop::DoesAssert());
  // The brackets make an empty comment visible as "[]" and show where a text with blanks at its
  // ends starts and stops.
  std::printf("UTComment [%s]\n", V::GetUTComment().ConvertToUTF8().c_str());
  std::printf("-- end\n");
}

using kostest::Split;

// Takes its fields in the order KIND|FILE|LINE|MESSAGE. The first three are required: at() throws
// when one is missing and nothing here catches it, so a malformed step ends the child instead of
// reporting a wrong place.
void Report(const std::string& iSpec)
{
  const std::vector<std::string> p = Split(iSpec, '|');
  const std::string& kind = p.at(0);
  // Points into p, which outlives the calls below.
  const char* file = p.at(1).c_str();
  const int line = std::atoi(p.at(2).c_str());
  // Three parts, as in "assert|a.cpp|12", select the overload without a message; a fourth part
  // selects the one with it.
  const bool hasMessage = p.size() > 3;
  const KOSUnicodeString message(hasMessage ? p[3] : std::string());
  if (kind == "assert") {
    if (hasMessage) __QvxAssertionFailed(file, line, message);
    else __QvxAssertionFailed(file, line);
  } else if (kind == "warning") {
    if (hasMessage) __QvxWarningFailure(file, line, message);
    else __QvxWarningFailure(file, line);
  } else if (kind == "message") {
    // This kind and replay have no overload without a message here, so they pass an empty one when
    // the step gave none.
    __QvxWarningMessage(file, line, message);
  } else if (kind == "replay") {
    __QvxAssertOnSpecificReplay(file, line, message);
  }
}

// The value "none", like any value other than the two kinds, leaves the pointer null, and that
// null is what gets installed.
void SetApplication(const std::string& iKind)
{
  KOSApplication* application = nullptr;
  if (iKind == "plain") application = new KOSProbePlainApplication;
  else if (iKind == "interactive") application = new KOSInteractiveApplication;
  KOSApplication::SetMainApplication(application);
  // Gives up this function's own reference; from here on the object lives only by references held
  // elsewhere.
  if (application) application->Release();
}

// Returns false just for an unknown step name. Steps work on state of the whole process, so what
// one sets is there for the later ones, and their order matters.
bool Step(const std::string& iStep)
{
  const auto equals = iStep.find('=');
  // The cut is at the first equals sign: "putenv=VVS_PERFOLOG=1" gives the name "putenv" and the
  // value "VVS_PERFOLOG=1". Without one, equals is npos and substr takes the whole step as the
  // name.
  const std::string name = iStep.substr(0, equals);
  const std::string value = equals == std::string::npos ? std::string() : iStep.substr(equals + 1);
  if (name == "print") Print();
  else if (name == "app") SetApplication(value);
  else if (name == "master") {
    KOSQvxAsyncMPConstants::GetAsyncMPConstants()->SetCurrentAppli(
        value == "1" ? KOSQvxAsyncProcessConstants::Appli_ZOLTA : KOSQvxAsyncProcessConstants::Appli_VVS);
  } else if (name == "trace-start") KOSQvsXmlTraces::StartTrace();
  else if (name == "trace-stop") KOSQvsXmlTraces::StopTrace();
  else if (name == "offline-mode") KOSQvxOnlineOfflineSwitch::SetModeForTest(std::atoi(value.c_str()));
  else if (name == "offline-init") KOSQvxOnlineOfflineSwitch::SetOfflineInitDoneForTest(value == "1");
  else if (name == "emulate-navigation") KOSQvxSessionMngtToolbox::_emulateNavigationOk = 1;
  else if (name == "register") {
    // "0:kosqvx_switches_probe" registers that program name for capability 0.
    const auto colon = value.find(':');
    KOSQvxSessionMngtToolbox::RegisterExecutableForTest(
        static_cast<QvxWorkspaceCapability>(std::atoi(value.substr(0, colon).c_str())), value.substr(colon + 1));
  } else if (name == "putenv") KOSPutEnv(value.c_str());
  else if (name == "provider") {
    // The last colon separates the flag, so a provider name may contain colons: "PLM1:1" asks for
    // "PLM1" with true, and "-:1" passes a null pointer with true.
    const auto colon = value.rfind(':');
    const std::string provider = value.substr(0, colon);
    const HRESULT hr = KOSQvxVariables::CheckProviderSupportedForMP(provider == "-" ? nullptr : provider.c_str(),
                                                                    value.substr(colon + 1) == "1");
    // Eight hexadecimal digits, so that a failure has a fixed text such as 0x80004005 for the
    // tests to compare.
    std::printf("provider 0x%08X\n", static_cast<unsigned>(hr));
  } else if (name == "disable") KOSQvxVariables::DisableAsyncTasks();
  else if (name == "suspend") KOSQvxVariables::SuspendAsyncTasks();
  else if (name == "jovq") Say("jovq", KOSQvxVariables::CheckAsyncTasksAreAuthorizedForJOVQ(value == "1"));
  else if (name == "capability") {
    // The number is cast without a range check, which lets a test pass a value outside the known
    // capabilities, such as 3, and see the error code that comes back.
    const HRESULT hr =
        KOSQvxSessionMngtToolbox::CheckWorkspaceCapability(static_cast<QvxWorkspaceCapability>(std::atoi(value.c_str())));
    std::printf("capability 0x%08X\n", static_cast<unsigned>(hr));
  } else if (name == "comment") KOSQvxVariables::SetUTComment(value.c_str());
  else if (name == "comment-null") KOSQvxVariables::SetUTComment(nullptr);
  else if (name == "comment-reset") KOSQvxVariables::ResetUTComment();
  else if (name == "asserts") {
    if (value == "on") KOSQvxAssertsFlipFlop::SetAsserts();
    else KOSQvxAssertsFlipFlop::SetNoAsserts();
  } else if (name == "report") Report(value);
  else if (name == "add-log-infos") {
    // Must come before the call, which is to run with the record manager refused. The step doesn't
    // undo it, so the refusal is still in force for later steps.
    QvxSessionCoordinatorInstance::SetRecordManagerRefusedForTest(true);
    KOSQvxSessionRecordServices::AddLogInfos("Perfo", "Begin", {"a", "b"});
  }
  else return false;
  return true;
}

}  // namespace

// Exits with 0 when all steps were known and with 2 at the first unknown one. The steps before
// that one have already run and printed, so a test should check the exit code before it relies on
// the answers.
int main(int argc, char** argv)
{
  for (int i = 1; i < argc; ++i) {
    if (!Step(argv[i])) {
      std::fprintf(stderr, "unknown step %s\n", argv[i]);
      return 2;
    }
    // Standard output to a pipe is normally buffered in full, so without this flush a later step
    // that ends the process abnormally would take the earlier answers with it.
    std::fflush(stdout);
  }
  return 0;
}
