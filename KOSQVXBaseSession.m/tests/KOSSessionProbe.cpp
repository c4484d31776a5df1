// A second process for the session-storage tests. Commands:
//   trylock <path>   try to hold the file; prints "lock=<code>"
//   hold <path>      hold the file, print "held=<code>", then wait to be killed
//   wait             print "waiting", then wait to be killed
//   readdir <dir>    read "is.log" of the directory; prints "read=<code>"
//   steps <step>...  the session steps below, one line each
//   exec-as <argv0|-> <step>...
//                    runs the steps in this program started again with
//                    argv0 as its only argument ("-": none)
// Steps:
//   reason=<n>           the coordinator's reason
//   resolve=<path>:<m>   "mode=<resolved>"
//   install=<m>          InitRecordManager("", m): "install=<code> mode=<current>"
//   manager              "manager=<mode>" of GetRecordManager, or "manager=none"
//   offline-arg          "offline=<0|1>" (the process argument)
//   pref / pref=<n>      "pref=<n|none>" of "Quenzel"/"Mode", or writes n
//   reporter=<a|b|null>  SetTubeErrorReporter: "reporter=<code> held=<name|none>"
//   calls                the fake managers' call counts
//   hardlink-vault       the vault answers yes, yes, no, yes from now on
//   hardlink             four hard-link questions: "hardlink=<answers> asked=<n>"
//   name                 "name=<executable name>"
//   emulate-navigation   sets _emulateNavigationOk
//   capability=<n>       "capability=<code>"
// Local-save steps (the session services):
//   ls-host              this program has the local-save capability
//   ls-cache=<n|fail>    the cache checks answer instanciation n (or fail)
//   ls-init              "init=<code> reason=<n>"
//   ls-list[=keep]       "list=<code> n=<count>", then one "entry=<image>|<transaction or ->|<status>" each
//   ls-select=<i>,<d>,<a>  selects entry i (negative: from the end) (deleteOthers d, activate a): "select=<code> reason=<n> current=<image|none>"
//   ls-activate          "activate=<code>"
//   ls-islog             "islog=<status line of the current image's is.log>"
//   ls-save=<text>       writes men.tos of the current image
//   ls-commit=<name>     commits a valid transaction of the current image's men.tos, restorable: "commit=<code>"
//   ls-connection=<name> "connection=<code>" of ConnectionDone (a fake session-image manager prints "sim=<name>")
//   ls-cachechange       "cachechange=<code>"
//   ls-remove=<i>,...    "remove=<code>" of RemoveImagesFromDisk of those entries
//   ls-name=<text>       "name=<code>" of SetImageName
//   ls-editors=<b>,...   adds one editor per text to the current image's registry and writes its
//                        editors into the current transaction: "editors=<code>"
//   ls-rebuild=<i>       rebuilds the editors of listed entry i into a new registry:
//                        "rebuilt=<code> <id>:<text>,..."
//   ls-gate              each new image stops before it is held: "gate=<unlisted path>", then
//                        goes on when a line comes on the standard input
//   pause                prints "paused", goes on when a line comes on the standard input
//   wait                 prints "waiting" and waits to be killed
#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "HLMLocalSaveSettingsCoordinator.h"
#include "KOSILockBytes2.h"
#include "KOSIPLMSessionImageManager.h"
#include "KOSIQvxEditorInterfaces.h"
#include "KOSIQvxTransactionsManager.h"
#include "KOSMetaClass.h"
#include "KOSQvxServicesForSession.h"
#include "KOSQvxEditorMarshallingServices.h"
#include "KOSQvxEditorRegistry.h"
#include "KOSQvxLocalSaveTransaction.h"
#include "KOSQvxFileServices.h"
#include "KOSQvxLocalSaveIsLogData.h"
#include "KOSQvxBaseSessionCoordinator.h"
#include "KOSQvxOnlineOfflineSwitch.h"
#include "KOSQvxServicesForSIM.h"
#include "KOSQvxSessionHolders.h"
#include "KOSQvxSessionMngtToolbox.h"
#include "KOSSessionFakeManagers.h"
#include "KOSSysSettingController.h"
#include "KOSVVSUrl.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

// Flushes after each line, because the process may next block, be killed or be replaced by execv,
// and text still in the buffer would then not reach the reader.
void Print(const std::string& iLine)
{
  std::fputs((iLine + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The cast to unsigned gives negative codes their full eight digits; S_OK prints as "00000000",
// which callers compare as text.
std::string Hex(HRESULT iCode)
{
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(iCode));
  return text;
}

[[noreturn]] void WaitForKill()
{
  // pause returns after a handled signal, so only the loop keeps the process here until it is
  // killed.
  for (;;) ::pause();
}

// The using declarations make ReadAttr and WriteAttr public here, so that the "pref" steps can
// call them on a temporary object.
class Preference : public KOSSysSettingController {
 public:
  Preference() : KOSSysSettingController("Quenzel") {}
  using KOSSysSettingController::ReadAttr;
  using KOSSysSettingController::WriteAttr;
};

// A reporter that knows its name.
class NamedReporter : public KOSIPLMMaintenanceTubeErrorReporter {
 public:
  explicit NamedReporter(std::string iName) : name(std::move(iName)) {}
  HRESULT ReportTubeError(PLMMaintenanceTubeTubeErrorType, const KOSUnicodeString&, const KOSUnicodeString&) override
  {
    return S_OK;
  }
  // Read back by HeldReporter to tell which reporter the coordinator holds.
  const std::string name;
};

// The session-image manager another library would give each image.
class FakeSessionImageManager : public KOSIPLMSessionImageManager {
  KOS_DECLARE_CLASS
  static KOSBaseUnknown* Create() { return new FakeSessionImageManager; }
  HRESULT ConnectionDone(const KOSUnicodeString* iName) override
  {
    Print("sim=" + (iName ? iName->ConvertToUTF8() : std::string("none")));
    return S_OK;
  }
};
KOS_DEFINE_CLASS(FakeSessionImageManager, KOSBaseUnknown, "KOSTestFakeSessionImageManager", "Test")
KOSRegisterDataExtension sFakeManager("KOSTestFakeSessionImageManager", "KOSQvxLocalSaveImage",
                                      IID_KOSIPLMSessionImageManager, &FakeSessionImageManager::Create);

// The entries of the latest "ls-list". The steps that take an index look it up here, so they need
// an "ls-list" before them in the same process.
KOSQvxSessionImageDescriptorList gListed;

// Ties the two classes below together: the state returns this name as its late type, and the
// rebuilder is registered under it. If the two differed, saved bytes would not lead back to the
// rebuilder.
constexpr const char* kEditorRebuilder = "KOSTestProbeEditorRebuilder";

// An editor's saved bytes, rebuilt by the class below.
class KOSTestProbeEditorState : public KOSQvxEditorStreamAdaptor {
  KOS_DECLARE_CLASS
  explicit KOSTestProbeEditorState(std::string iBytes) : _bytes(std::move(iBytes)) {}
  // Hands out a malloc buffer and keeps no pointer to it, so freeing it is up to the receiver. The
  // extra byte avoids a zero-sized allocation for an empty state and is not counted in oLength.
  HRESULT StreamEditor(char*& oBuffer, int& oLength) override
  {
    oLength = static_cast<int>(_bytes.size());
    oBuffer = static_cast<char*>(std::malloc(_bytes.size() + 1));
    std::memcpy(oBuffer, _bytes.data(), _bytes.size());
    return S_OK;
  }
  HRESULT GetUnstreamLateType(KOSUnicodeString& oLateType) override
  {
    oLateType = KOSUnicodeString(kEditorRebuilder);
    return S_OK;
  }
  const std::string& Bytes() const { return _bytes; }

 private:
  std::string _bytes;
};
KOS_DEFINE_CLASS(KOSTestProbeEditorState, KOSBaseUnknown, "KOSTestProbeEditorState", "Test")
KOSRegisterAdapter sProbeEditorState("KOSTestProbeEditorState", IID_KOSIQvxEditorStream, nullptr);

class KOSTestProbeEditorRebuilder : public KOSQvxEditorUnstreamAdaptor {
  KOS_DECLARE_CLASS
  static KOSBaseUnknown* Create() { return new KOSTestProbeEditorRebuilder; }
  // Turns saved bytes back into an editor that keeps the identifier it is given. The editor is
  // made through a scratch registry that is released before returning, so oEditor has to stay
  // valid without that registry.
  HRESULT UnstreamEditor(int& ioId, const unsigned char* iBuffer, int& ioLength, KOSQvxEditor*& oEditor) override
  {
    // No buffer is accepted with length 0 and gives an empty state; with any other length there
    // would be nothing to read from.
    if (ioLength != 0 && !iBuffer) return E_FAIL;
    const std::string bytes = iBuffer ? std::string(reinterpret_cast<const char*>(iBuffer), ioLength) : "";
    auto* state = new KOSTestProbeEditorState(bytes);
    auto* scratch = new KOSQvxEditorRegistry;
    oEditor = scratch->CreateEditorWithIdentifier(ioId, "probe", kEditorRebuilder, state);
    scratch->Release();
    // Drops this method's own reference; from here on the state lives through the editor.
    state->Release();
    return S_OK;
  }
};
KOS_DEFINE_CLASS(KOSTestProbeEditorRebuilder, KOSBaseUnknown, "KOSTestProbeEditorRebuilder", "Test")
KOSRegisterAdapter sProbeEditorRebuilder(kEditorRebuilder, IID_KOSIQvxEditorUnstream,
                                         &KOSTestProbeEditorRebuilder::Create);

// "<id>:<bytes>,..." of a registry's editors, by id.
std::string EditorsOf(KOSQvxEditorRegistry* iRegistry)
{
  // The map sorts by identifier, so the text does not depend on the order in which the registry
  // hands out its editors.
  std::map<int, std::string> editors;
  KOSQvxEditorIterator* it = nullptr;
  iRegistry->RetrieveEditors(it);
  int unused = 0;
  KOSQvxEditor* editor = nullptr;
  // A null iterator is skipped and leaves the result empty.
  while (it && it->Next(unused, editor) == S_OK) {
    int id = 0;
    editor->GetEditorId(id);
    KOSIQvxEditorStream* stream = nullptr;
    editor->GetEditorImplementation(IID_KOSIQvxEditorStream, reinterpret_cast<void**>(&stream));
    // The cast holds because the editors in this program are created with a
    // KOSTestProbeEditorState. An editor without a stream shows as "?".
    editors[id] = stream ? static_cast<KOSTestProbeEditorState*>(stream)->Bytes() : "?";
    if (stream) stream->Release();
  }
  delete it;
  std::string text;
  // Editors 1 with "ab" and 2 with "c" give "1:ab,2:c".
  for (const auto& [id, bytes] : editors) text += (text.empty() ? "" : ",") + std::to_string(id) + ":" + bytes;
  return text;
}

// A file that can't be opened reads as empty text, the same as an empty file.
std::string ReadFile(const std::string& iPath)
{
  std::ifstream in(iPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// Replaces what the file held before; a failed write is not reported.
void WriteFile(const std::string& iPath, const std::string& iText) { std::ofstream(iPath, std::ios::binary) << iText; }

// Goes through GetImage first, so an entry that stands for a transaction is named after the image
// it belongs to. The kind is tested before the cast, and a null descriptor, another kind or a
// failing path query all give "none".
std::string ImageName(KOSQvxSessionImageDescriptor* iDescriptor)
{
  if (!iDescriptor) return "none";
  const KOSQvxSessionImageDescriptor_var image = iDescriptor->GetImage();
  KOSUnicodeString path;
  if (!image || !image->IsAKindOf("QvxSessionImageAdapter") ||
      static_cast<QvxSessionImageAdapter*>(image.get())->GetImagePath(path) != S_OK)
    return "none";
  return KOSQvxFileServices::LastName(path).ConvertToUTF8();
}

// Gives empty text when there is no current image.
std::string CurrentImagePath()
{
  const KOSQvxSessionImageDescriptor_var image = KOSQvxSessionImageAccess::GetCurrentImageAdapter();
  KOSUnicodeString path;
  if (image) static_cast<QvxSessionImageAdapter*>(image.get())->GetImagePath(path);
  return path.ConvertToUTF8();
}

// Items that are not numbers become 0: "2,,x" gives 2, 0, 0. Empty text gives an empty list, which
// callers must expect.
std::vector<int> Numbers(const std::string& iText)
{
  std::vector<int> numbers;
  std::istringstream in(iText);
  for (std::string item; std::getline(in, item, ',');) numbers.push_back(std::atoi(item.c_str()));
  return numbers;
}

// Runs one "ls-" step and returns false only when the name is unknown, so that Step can report it.
// A step that fails still returns true and shows its failure in the printed code.
bool LocalSaveStep(const std::string& name, const std::string& value)
{
  using Services = KOSQvxServicesForSession;
  KOSQvxBaseSessionCoordinator* coordinator = QvxSessionCoordinatorInstance::GetCoordinator();
  // Asks the coordinator again at each use, so the printed reason is the one left by the service
  // call just made.
  const auto reason = [] { return std::to_string(QvxSessionCoordinatorInstance::GetCoordinator()->GetReason()); };
  if (name == "ls-gate") {
    // Prints the path before it blocks, so whoever reads the output knows that the creation has
    // stopped and can act before sending a line.
    HLMLocalSaveSettingsCoordinator::SetCreationGateForTest([](const std::string& iPath) {
      Print("gate=" + iPath);
      std::string line;
      std::getline(std::cin, line);
    });
  } else if (name == "ls-host") {
    // The capability is registered for the name reported at this moment, so a program restarted
    // under another name has to run this step itself.
    KOSQvxSessionMngtToolbox::RegisterExecutableForTest(QvxWorkspaceCapability_LocalSave,
                                                        KOSQvxSessionMngtToolbox::GetExecutableName());
  } else if (name == "ls-cache") {
    const bool fail = value == "fail";
    const int state = std::atoi(value.c_str());
    // The lambda copies both values, since it is called long after this step has returned. With
    // "fail" it returns before it touches oState.
    KOSQvxBaseSessionCoordinator::SetCacheCheckForTest(
        [fail, state](bool, KOSQvxExposedCacheServicesForLocalSave::Instanciation& oState) -> long {
          if (fail) return E_FAIL;
          oState = static_cast<KOSQvxExposedCacheServicesForLocalSave::Instanciation>(state);
          return S_OK;
        });
  } else if (name == "ls-init") {
    const HRESULT hr = Services::Init(nullptr);
    Print("init=" + Hex(hr) + " reason=" + reason());
  } else if (name == "ls-list") {
    // Old entries go first, so an index can't reach back to an earlier list.
    gListed.clear();
    const HRESULT hr = Services::GetImageList(gListed, value == "keep");
    Print("list=" + Hex(hr) + " n=" + std::to_string(gListed.size()));
    for (const KOSQvxSessionImageDescriptor_var& entry : gListed) {
      // The starting value is what gets printed if the query does not set a status.
      ImageType status = ImageType_Released;
      entry->GetImageStatus(status);
      const KOSUnicodeString transaction = entry->GetTransactionName();
      Print("entry=" + ImageName(entry.get()) + "|" + (transaction.IsEmpty() ? "-" : transaction.ConvertToUTF8()) +
            "|" + std::to_string(status));
    }
  } else if (name == "ls-select") {
    // With three listed entries, "-1,1,0" picks 3 - 1 = 2, the last one, with deleteOthers true
    // and activate false. Flags left out count as false.
    const std::vector<int> args = Numbers(value);
    // A negative index counts from the end (-1: the new image).
    const int wanted = args.empty() ? 0 : args[0];
    // A result still below zero, such as -4 + 3 = -1, turns into a huge unsigned number and fails
    // the range test below.
    const std::size_t index = static_cast<std::size_t>(wanted < 0 ? static_cast<int>(gListed.size()) + wanted : wanted);
    // An index out of range passes an empty descriptor instead of stopping, so a test can also see
    // how SelectImage answers to that.
    const HRESULT hr = Services::SelectImage(index < gListed.size() ? gListed[index] : KOSQvxSessionImageDescriptor_var(),
                                             args.size() > 1 && args[1], args.size() > 2 && args[2]);
    Print("select=" + Hex(hr) + " reason=" + reason() + " current=" + ImageName(coordinator->GetCurrentImage().get()));
  } else if (name == "ls-activate") {
    Print("activate=" + Hex(Services::ActivateImage()));
  } else if (name == "ls-islog") {
    std::istringstream text(ReadFile(CurrentImagePath() + "/is.log"));
    std::string line;
    // Read twice on purpose: the first line is skipped and the second holds the status.
    std::getline(text, line);
    std::getline(text, line);
    Print("islog=" + line);
  } else if (name == "ls-save") {
    WriteFile(CurrentImagePath() + "/men.tos", value);
  } else if (name == "ls-commit") {
    const KOSQvxSessionImageDescriptor_var image = KOSQvxSessionImageAccess::GetCurrentImageAdapter();
    const KOSIQvxTransactionsManager_var manager = KOSIQvxTransactionsManager_var::Query(image.get());
    auto* adapter = static_cast<QvxSessionImageAdapter*>(image.get());
    // Each later call runs only if the one before succeeded, so the printed code is that of the
    // first failure, or of the last call. Without a transactions manager it is E_FAIL from the
    // start.
    HRESULT hr = manager ? manager->CommitWithState(KOSUnicodeString(value), LocalSaveTransaction::Valid) : E_FAIL;
    // Makes the transaction's directory inside the image. The result is not checked, so a
    // directory that already exists does no harm and a failure does not show in the printed code.
    if (SUCCEEDED(hr)) ::mkdir((CurrentImagePath() + "/" + value).c_str(), 0700);
    if (SUCCEEDED(hr)) hr = adapter->SetImageValidity(1, 1, 1);
    if (SUCCEEDED(hr)) hr = adapter->SetCurrentTransactionRestorable();
    Print("commit=" + Hex(hr));
  } else if (name == "ls-editors") {
    const KOSQvxSessionImageDescriptor_var image = KOSQvxSessionImageAccess::GetCurrentImageAdapter();
    KOSQvxEditorRegistry* registry =
        image ? static_cast<QvxSessionImageAdapter*>(image.get())->GetEditorRegistry() : nullptr;
    // Without a current image the step ends as E_FAIL, and the loop, the release and the streaming
    // are skipped.
    HRESULT hr = registry ? S_OK : E_FAIL;
    std::istringstream in(value);
    for (std::string bytes; registry && std::getline(in, bytes, ',');) {
      auto* state = new KOSTestProbeEditorState(bytes);
      KOSQvxEditor* editor = registry->CreateEditor("probe", kEditorRebuilder, state);
      state->Release();
      // One failed registration does not stop the others from being added, but it keeps the
      // editors from being written.
      if (FAILED(registry->Register(editor))) hr = E_FAIL;
    }
    // Gives back the reference taken above; the streaming call finds the editors by itself and
    // takes no registry.
    if (registry) registry->Release();
    if (SUCCEEDED(hr)) hr = KOSQvxEditorMarshallingServices::StreamAllEditors();
    Print("editors=" + Hex(hr));
  } else if (name == "ls-rebuild") {
    // Unlike in "ls-select", a negative index does not count from the end: it becomes a huge
    // number and leaves entry null.
    const std::size_t index = static_cast<std::size_t>(std::atoi(value.c_str()));
    KOSQvxSessionImageDescriptor* entry = index < gListed.size() ? gListed[index].get() : nullptr;
    KOSUnicodeString path;
    // Only a transaction entry has an editors file, so the kind is tested before the cast and an
    // image entry gives E_FAIL.
    HRESULT hr = entry && entry->IsAKindOf("KOSQvxLocalSaveTransaction")
                     ? static_cast<KOSQvxLocalSaveTransaction*>(entry)->GetEditorsFilePath(path)
                     : E_FAIL;
    // Starts from an empty registry, so the editors printed come from the file and not from the
    // session. On E_FAIL above it stays empty and only the code is printed.
    auto* registry = new KOSQvxEditorRegistry;
    if (SUCCEEDED(hr)) hr = KOSQvxEditorRegistryUnmarshaller(path).UnstreamRegistry(registry);
    Print("rebuilt=" + Hex(hr) + " " + EditorsOf(registry));
    registry->Release();
  } else if (name == "ls-connection") {
    Print("connection=" + Hex(KOSQvxServicesForSIM::ConnectionDone(value.c_str())));
  } else if (name == "ls-cachechange") {
    // Needed for the call but not printed; the step shows only the code.
    unsigned char changed = 0;
    Print("cachechange=" + Hex(Services::CheckImageCacheSettingChange(changed)));
  } else if (name == "ls-remove") {
    KOSQvxSessionImageDescriptorList chosen;
    // Indexes out of range are dropped without a message, negative ones included, so the call may
    // receive fewer entries than were named, or none.
    for (int index : Numbers(value))
      if (index >= 0 && static_cast<std::size_t>(index) < gListed.size()) chosen.push_back(gListed[index]);
    Print("remove=" + Hex(Services::RemoveImagesFromDisk(chosen)));
  } else if (name == "ls-name") {
    Print("name=" + Hex(Services::SetImageName(KOSUnicodeString(value))));
  } else {
    return false;
  }
  return true;
}

// Counts the questions that reached the vault function over the life of the process; it is not
// reset between "hardlink" steps.
int gVaultAsked = 0;
// Counts before it compares, so calls 1 and 2 give S_OK, call 3 gives S_FALSE and all later ones
// S_OK.
HRESULT YesYesNoYes(const KOSVVSUrl&) { return ++gVaultAsked == 3 ? S_FALSE : S_OK; }

// The cast relies on the "reporter" step, which installs nothing but NamedReporter objects. The
// name is copied before the release, as the object may go with it.
std::string HeldReporter()
{
  KOSIPLMMaintenanceTubeErrorReporter* held = QvxSessionCoordinatorInstance::GetTubeErrorReporter();
  if (!held) return "none";
  const std::string name = static_cast<NamedReporter*>(held)->name;
  held->Release();
  return name;
}

// Splits a step at its first "=", runs it and prints its result. Names not handled here go to
// LocalSaveStep, and an unknown one is reported without ending the run, so the steps after it
// still execute.
void Step(const std::string& iStep)
{
  // Only the first "=" splits, so a value may contain more of them. Without one, the whole text is
  // the name and the value is empty.
  const auto equals = iStep.find('=');
  const std::string name = iStep.substr(0, equals);
  const std::string value = equals == std::string::npos ? std::string() : iStep.substr(equals + 1);
  if (name == "reason") {
    QvxSessionCoordinatorInstance::GetCoordinator()->SetReasonForTest(std::atoi(value.c_str()));
  } else if (name == "resolve") {
    // Splits at the last colon, because the path may contain some itself: "/a:b:5" gives the path
    // "/a:b" and mode 5.
    const auto colon = value.rfind(':');
    Print("mode=" + std::to_string(QvxPLMMaintenanceManagerFactory::ResolveMode(
                        value.substr(0, colon), std::atoi(value.substr(colon + 1).c_str()))));
  } else if (name == "install") {
    const HRESULT hr = QvxSessionCoordinatorInstance::InitRecordManager("", std::atoi(value.c_str()));
    // The mode is read after the attempt, so a refused install shows the mode that is in force
    // then.
    Print("install=" + Hex(hr) + " mode=" + std::to_string(QvxSessionCoordinatorInstance::GetCurrentRecordMode()));
  } else if (name == "manager") {
    KOSIQvxSessionRecordManager* manager = QvxSessionCoordinatorInstance::GetRecordManager();
    Print(manager ? "manager=" + std::to_string(manager->GetRecordMode()) : "manager=none");
    if (manager) manager->Release();
  } else if (name == "offline-arg") {
    // Stays false, and prints as 0, unless the call sets it.
    bool set = false;
    KOSQvxOnlineOfflineSwitch::IsOfflineProcessArgumentSet(set);
    Print(std::string("offline=") + (set ? "1" : "0"));
  } else if (name == "pref" && value.empty()) {
    std::int32_t mode = 0;
    // Only a return value of 1 counts as a stored preference; any other prints "none" and ignores
    // mode.
    Print(Preference().ReadAttr("Mode", mode) == 1 ? "pref=" + std::to_string(mode) : "pref=none");
  } else if (name == "pref") {
    Preference().WriteAttr("Mode", static_cast<std::int32_t>(std::atoi(value.c_str())));
  } else if (name == "reporter") {
    NamedReporter* reporter = value == "null" ? nullptr : new NamedReporter(value);
    const HRESULT hr = QvxSessionCoordinatorInstance::SetTubeErrorReporter(reporter);
    // Released before the coordinator is asked what it holds, so the name printed next depends on
    // the coordinator having a reference of its own.
    if (reporter) reporter->Release();
    Print("reporter=" + Hex(hr) + " held=" + HeldReporter());
  } else if (name == "calls") {
    Print("calls " + KOSTestFakeManagerCalls());
  } else if (name == "hardlink-vault") {
    KOSVVSUrlAndStreamManager::SetLargeFileAnswerForTest(&YesYesNoYes);
  } else if (name == "hardlink") {
    const KOSVVSUrl url(KOSUnicodeString("PW:///D1/D2/stream.D1"));
    std::string answers;
    // Asks about the same URL each time. If all four questions reached YesYesNoYes and S_FALSE
    // counted as no, the line would be "hardlink=1101 asked=4"; a lower count means that some were
    // answered without asking the vault. The "hardlink-vault" step has to come first.
    for (int i = 0; i < 4; ++i) answers += KOSQvxServicesForSIM::HardLinkSupportIsActivatedForURL(url) ? "1" : "0";
    Print("hardlink=" + answers + " asked=" + std::to_string(gVaultAsked));
  } else if (name == "name") {
    Print("name=" + KOSQvxSessionMngtToolbox::GetExecutableName().ConvertToUTF8());
  } else if (name == "emulate-navigation") {
    KOSQvxSessionMngtToolbox::_emulateNavigationOk = 1;
  } else if (name == "capability") {
    Print("capability=" + Hex(KOSQvxSessionMngtToolbox::CheckWorkspaceCapability(
                              static_cast<QvxWorkspaceCapability>(std::atoi(value.c_str())))));
  } else if (name == "wait") {
    Print("waiting");
    WaitForKill();
  } else if (name == "pause") {
    Print("paused");
    std::string line;
    // The line's content is ignored, and the end of the input also lets the step go on.
    std::getline(std::cin, line);
  } else if (!LocalSaveStep(name, value)) {
    Print("unknown step " + iStep);
  }
}

}  // namespace

// Looks at the environment before the arguments, because a program restarted by exec-as has no
// command in argv. Returns 0 after a command has run, whatever codes it printed, 2 for an unknown
// command and 3 if the restart failed.
int main(int argc, char** argv)
{
  // Steps handed over by exec-as.
  if (const char* steps = std::getenv("KOS_SESSION_PROBE_STEPS")) {
    std::istringstream in(steps);
    std::vector<std::string> list;
    // Splits at white space, so a step passed through exec-as can't contain any: "ls-name=a b"
    // arrives as the two steps "ls-name=a" and "b".
    for (std::string step; in >> step;) list.push_back(step);
    ::unsetenv("KOS_SESSION_PROBE_STEPS");
    // Runs only after the variable has been removed, so a program started by one of the steps does
    // not inherit the list and run it again.
    for (const std::string& step : list) Step(step);
    return 0;
  }
  const std::string command = argc > 1 ? argv[1] : "";
  const std::string arg = argc > 2 ? argv[2] : "";
  if (command == "trylock" || command == "hold") {
    KOSILockBytes2* lock = nullptr;
    const HRESULT hr = KOSQvxFileServices::TryLockFile(KOSUnicodeString(arg), lock, 0);
    Print((command == "hold" ? "held=" : "lock=") + Hex(hr));
    // Waits even if the lock failed, so the parent has to read the code to know whether the file
    // is held. The lock is not released here; it ends with the process.
    if (command == "hold") WaitForKill();
    if (lock) lock->Release();
    return 0;
  }
  if (command == "readdir") {
    KOSQvxLocalSaveIsLogData data;
    Print("read=" + Hex(data.ReadFromDirectory(KOSUnicodeString(arg))));
    return 0;
  }
  if (command == "steps") {
    // Each argument is one step as it stands, so spaces inside a step survive here, unlike with
    // exec-as.
    for (int i = 2; i < argc; ++i) Step(argv[i]);
    return 0;
  }
  if (command == "exec-as" && argc > 2) {
    std::string steps;
    for (int i = 3; i < argc; ++i) steps += std::string(argv[i]) + " ";
    ::setenv("KOS_SESSION_PROBE_STEPS", steps.c_str(), 1);
    // A copy, because execv takes pointers to writable characters.
    std::string argv0 = argv[2];
    // For "-" the call below starts one element further on, at the null, so the program gets an
    // argument array with no entries.
    char* arguments[] = {argv0.data(), nullptr};
    ::execv("/proc/self/exe", argv0 == "-" ? arguments + 1 : arguments);
    // Reached only if execv failed, since on success it does not return.
    Print("exec failed");
    return 3;
  }
  if (command == "wait") {
    Print("waiting");
    WaitForKill();
  }
  // Also the result of exec-as without a name to start under.
  return 2;
}
