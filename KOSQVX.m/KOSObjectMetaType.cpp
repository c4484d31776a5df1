/*
 * Keeps a registry from type names to KOSObjectMetaType wrappers around KOSMetaClass, filled from
 * a text file of type and base names. find and create load that file on first use, and the loader
 * itself calls create for the lines it accepts. Container types follow a marker line and are read
 * only when the loader gets a nonzero argument. A type whose base is refused is represented by the
 * shared Invalid wrapper.
 */
#include "KOSObjectMetaType.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>

#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSFile.h"
#include "KOSHashTable.h"
#include "KOSObject.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxLogError.h"
#include "KOSQvxVariables.h"
#include "KOSUuid.h"

namespace {

constexpr const char* kFileName = "KOSObjectMetaTypes.txt";
constexpr const char* kContainerMarker = "meta_container_old.txt late types";

// 0 not loaded, 1 loaded up to the container section, 2 loaded, -1 loading
// or failed.
int sLoadState = 0;

struct Entry {
  KOSPlxKeyString name;
  KOSObjectMetaType* type;
};

unsigned int HashEntry(void* iElement) { return static_cast<Entry*>(iElement)->name.GetHashKey(); }
int CompareEntries(void* a, void* b) { return static_cast<Entry*>(a)->name == static_cast<Entry*>(b)->name ? 0 : 1; }

// The meta types by name; the entries are owned here.
KOSHashTable& Table()
{
  static KOSHashTable* table = new KOSHashTable(1021, HashEntry, CompareEntries);
  return *table;
}

KOSObjectMetaType* Lookup(const char* iName)
{
  if (!iName) return nullptr;
  // Hashing and comparing use only the name, so the probe needs no type.
  Entry probe{KOSPlxKeyString(iName), nullptr};
  auto* found = static_cast<Entry*>(Table().Locate(&probe));
  return found ? found->type : nullptr;
}

void Enter(const char* iName, KOSObjectMetaType* iType)
{
  auto* entry = new Entry{KOSPlxKeyString(iName), iType};
  if (!Table().Insert(entry)) delete entry;
}

void EnsureLoaded()
{
  // Only state 0 starts a load. A create made by the loader itself therefore does not recurse, and
  // a failed load is not tried again.
  if (sLoadState == 0) KOSQvxInitKOSObjectMetaTypes(0);
}

const char* BaseName(const KOSMetaClass& iClass)
{
  const KOSMetaClass* base = iClass.GetBase();
  return base ? base->GetClassName() : "?";
}

// Whether iSuperType may be the base of iType.
bool CheckSuperType(KOSMetaClass& iType, KOSMetaClass& iSuperType)
{
  KOS_FATAL_CHECK(&iType != &iSuperType);
  const KOSMetaClass* base = iType.GetBase();
  // A type without a base, or one that already has this base, passes as long as the new base
  // descends from KOSObject.
  if ((!base || base == &iSuperType) && iSuperType.IsAKindOf("KOSObject")) return true;
  KOSPlx::LogError(1, __FILE__, __LINE__, "QVSMETA01", [&] {
    return std::string("Invalid KOSObjectMetaType redefinition: type=") + iType.GetClassName() + " (inheriting " +
           BaseName(iType) + ")" + ", new base type=" + iSuperType.GetClassName() + " (inheriting " +
           BaseName(iSuperType) + ")";
  });
  // A mismatch has been logged but is not yet refused: it still passes if KOSSpecVirtualRoot is
  // unknown or if neither type descends from it.
  if (!KOSMetaClass::Find("KOSSpecVirtualRoot")) return true;
  if (iType.IsAKindOf("KOSSpecVirtualRoot")) return false;
  return !iSuperType.IsAKindOf("KOSSpecVirtualRoot");
}

// A malformed file: one error record, and the loader's failure.
int FileFault(const std::string& iPath, int iLine, const char* iCondition)
{
  KOSPlx::LogError(1, __FILE__, __LINE__, "QVSMETA02", [&] {
    return "Invalid meta types file " + iPath + " (line " + std::to_string(iLine) + "): " + iCondition;
  });
  return -1;
}

}  // namespace

// One wrapper per metaclass, made on first need and never freed.
struct KOSObjectMetaTypeAccess {
  static KOSObjectMetaType* Wrap(KOSMetaClass* iMetaClass)
  {
    if (!iMetaClass) return nullptr;
    static auto* wrappers = new std::unordered_map<KOSMetaClass*, KOSObjectMetaType*>;
    // The reference points into the map, so the assignment below stores the new wrapper. One
    // wrapper per metaclass lets types be compared by pointer, as the loader does.
    KOSObjectMetaType*& wrapper = (*wrappers)[iMetaClass];
    if (!wrapper) wrapper = new KOSObjectMetaType(iMetaClass);
    return wrapper;
  }
};

KOSObjectMetaType* KOSObjectMetaType::Invalid()
{
  static KOSObjectMetaType* const sInvalid = [] {
    // The UUID keeps this name from matching a real type.
    const std::string name = "InvalidMetaObject " + KOSUuid().ToString();
    KOSMetaClass* s_InvalidKOSObjectMetaObject = KOSMetaClass::Define(name.c_str(), nullptr, nullptr, "Nuxwerk");
    KOS_FATAL_CHECK(s_InvalidKOSObjectMetaObject);
    return KOSObjectMetaTypeAccess::Wrap(s_InvalidKOSObjectMetaObject);
  }();
  return sInvalid;
}

KOSObjectMetaType* KOSObjectMetaType::find(const char* iName)
{
  EnsureLoaded();
  return Lookup(iName);
}

KOSObjectMetaType* KOSObjectMetaType::create(const char* iName, KOSObjectMetaType* iSuperType)
{
  KOS_NULL_CHECK(iName);
  EnsureLoaded();
  KOSMetaClass* const objectMeta = KOSObject::MetaObject();
  if (KOSObjectMetaType* existing = Lookup(iName)) {
    // For a type already registered the base is only checked, never changed.
    if (iSuperType && !CheckSuperType(*existing->_metaClass, *iSuperType->_metaClass)) return Invalid();
    return existing;
  }
  KOSMetaClass* meta = KOSMetaClass::Get(iName);
  KOSObjectMetaType* result = KOSObjectMetaTypeAccess::Wrap(meta);
  // KOSObject is the root of these types and is given no base here.
  if (meta != objectMeta) {
    KOSMetaClass* super = iSuperType ? iSuperType->_metaClass : objectMeta;
    // A base that would close a cycle is refused like a failed check.
    const bool accepted = CheckSuperType(*meta, *super) && (meta->GetBase() == super || meta->SetBase(super));
    if (!accepted) result = Invalid();
  }
  // A refused type is entered too, so later lookups of its name also give Invalid.
  Enter(iName, result);
  return result;
}

// Only the name entries go. Wrappers and metaclasses stay, so pointers handed out earlier remain
// valid, and state 0 makes the next find or create read the file again.
void KOSObjectMetaType::RemoveAllMeta()
{
  KOSHashTable& table = Table();
  KOSHashTableIterator all(table);
  while (void* entry = all.Next()) delete static_cast<Entry*>(entry);
  table.RemoveAll();
  sLoadState = 0;
}

const char* KOSObjectMetaType::IsA() const { return _metaClass->GetClassName(); }

int KOSObjectMetaType::IsAKindOf(const char* iName) const { return _metaClass->IsAKindOf(iName); }

KOSObjectMetaType* KOSObjectMetaType::superType() const
{
  KOSMetaClass* base = _metaClass->GetBase();
  // KOSObject is not reported as a supertype: a type directly under it yields null.
  if (!base || base == KOSObject::MetaObject()) return nullptr;
  return KOSObjectMetaTypeAccess::Wrap(base);
}

int KOSQvxInitKOSObjectMetaTypes(int iLoadContainersMetaObjects)
{
  if (sLoadState == 2 || sLoadState == -1 || (sLoadState == 1 && iLoadContainersMetaObjects == 0)) return 0;
  const bool partlyLoaded = sLoadState == 1;
  // Set before the create calls below, which would otherwise start the load again. Each failing
  // return leaves it at -1, so later calls return 0 without reading until RemoveAllMeta resets it.
  sLoadState = -1;

  const char* pathList = KOSGetEnv("KOSDictionaryPath");
  std::string path;
  if (FAILED(KOSFindPath(kFileName, pathList ? pathList : "", path))) {
    if (KOSDevelopmentStage(0)) std::fputs("[E] Cannot find KOSObjectMetaTypes.txt in $KOSDictionaryPath\n", stderr);
    return -1;
  }

  // Bases are looked up and not created while reading, so KOSObject must be registered before the
  // first line that names it.
  KOSObjectMetaType::create("KOSObject");
  std::ifstream fileStream(path);
  if (!fileStream) return FileFault(path, 0, "fileStream");

  const bool newContainers = QvxUseNewG7WycContainer() == 1;
  bool inContainerSection = false;
  int lineNumber = 0;
  std::string line;
  while (std::getline(fileStream, line)) {
    ++lineNumber;
    if (!line.empty() && line.front() == '#') {
      if (line.find(kContainerMarker) == std::string::npos) continue;
      if (inContainerSection) return FileFault(path, lineNumber, "!inContainerSection");
      inContainerSection = true;
      if (iLoadContainersMetaObjects == 0) {
        // The first stage ends at the marker; a later call with a nonzero argument reads on from
        // there.
        sLoadState = 1;
        return 0;
      }
      continue;
    }
    // The second stage starts again at the top of the file, so lines before the marker are skipped
    // but still counted for error messages.
    if (partlyLoaded && !inContainerSection) continue;

    std::istringstream words(line);
    std::string typeName, superName;
    // Lines with fewer than two words are ignored, as is anything after the second word.
    if (!(words >> typeName >> superName)) continue;
    // Without the new containers, KOSG7Container is not registered and its subtypes move under
    // KOSContainer: "X KOSG7Container" is read as "X KOSContainer".
    if (!newContainers) {
      if (typeName == "KOSG7Container") continue;
      if (superName == "KOSG7Container") superName = "KOSContainer";
    }
    KOSObjectMetaType* type = Lookup(typeName.c_str());
    // A repeated name is an error in the first stage. When containers are loaded it is allowed,
    // since create may have registered the type in the meantime.
    if (type && !iLoadContainersMetaObjects) return FileFault(path, lineNumber, "!type || iLoadContainersMetaObjects");
    KOSObjectMetaType* superType = Lookup(superName.c_str());
    // A base has to appear in the file before the types derived from it.
    if (!superType) return FileFault(path, lineNumber, "superType");
    if (superType == type) return FileFault(path, lineNumber, "&iType != &iSuperType");
    KOSObjectMetaType::create(typeName.c_str(), superType);
  }
  if (!inContainerSection) return FileFault(path, lineNumber, "inContainerSection");
  sLoadState = iLoadContainersMetaObjects ? 2 : 1;
  return 0;
}
