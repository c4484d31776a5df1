/*
 * Keeps the process-wide tables that say which interfaces a class offers, and makes components
 * from class names. Registrations change the tables under a unique lock and bump a generation
 * number; lookups read them under a shared lock. Query first tries a lock-free list of answers on
 * the object's metaclass, then walks the class and its bases, and leaves ties and data extensions
 * to the object's _FindOrMakeExtension. Creation functions run outside the lock, because the mutex
 * is not recursive and they may call back into the registry.
 */
#include "KOSComponentRegistry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "KOSMetaClass.h"

namespace {

std::string IIDText(const KOSIID& iId)
{
  // Two braces, 32 hex digits, four dashes and the terminator take 39 bytes.
  char buf[40];
  const std::uint8_t* b = iId.bytes;
  std::snprintf(buf, sizeof buf, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

// parent has a meaning only when hasParent is true. cast turns a component pointer into a pointer
// to this interface.
struct InterfaceEntry {
  const char* name;
  bool hasParent;
  KOSIID parent;
  KOSInterfaceCast cast;
};

// A null create still declares that the class implements iid; FindCreation just passes over the
// entry.
struct AdapterEntry {
  KOSIID iid;
  KOSCreateFunction create;
};

// extClass must be an interned pointer: _FindOrMakeExtension compares addresses, not text, to see
// whether an object already has the extension.
struct ExtensionEntry {
  const char* extClass;
  KOSIID iid;
  KOSCreateFunction create;
};

// Longest interface chain followed; a longer one is taken for a cycle.
constexpr int kMaxInterfaceDepth = 64;
// Answers kept per class; past that, queries take the slow path.
constexpr int kMaxCachedAnswers = 32;

// kNone is cached like the others, so a repeated query for an interface the class lacks stays
// cheap.
enum class Answer { kNone, kImplemented, kExtension };

}  // namespace

// One answer of Query for a class and an interface, valid while the
// registry's generation (bumped by every change) is the one it was made in.
// Nodes are pushed lock-free on the metaclass's list and never freed.
struct KOSQueryCacheNode {
  // Set before the node is published and not changed afterwards, which lets readers follow the
  // list without a lock.
  KOSQueryCacheNode* next;
  std::uint64_t generation;
  int depth;  // position in the list, for the size limit
  KOSIID iid;
  Answer answer;
  KOSInterfaceCast cast;
  ExtensionEntry extension;
};

struct KOSComponentRegistry::State {
  mutable std::shared_mutex mutex;
  std::atomic<std::uint64_t> generation{1};  // bumped under the unique lock by every change
  std::unordered_set<std::string> strings;  // interned texts; nodes never move
  // The keys are views that own no characters, so they must point at interned text. The same holds
  // for creations.
  std::unordered_map<std::string_view, KOSMetaClass*> classes;
  std::unordered_map<KOSIID, InterfaceEntry> interfaces;
  // Entries keep the order of registration, and searches take the first match.
  std::unordered_map<const KOSMetaClass*, std::vector<AdapterEntry>> adapters;
  std::unordered_map<const KOSMetaClass*, std::vector<ExtensionEntry>> extensions;
  // Ties are kept as extensions named after their class and interface.
  std::unordered_map<const KOSMetaClass*, std::vector<ExtensionEntry>> ties;
  std::unordered_map<std::string_view, KOSCreateFunction> creations;

  // Needs the unique lock, as it may insert. Equal texts give the same pointer, and it stays valid
  // because nothing is erased from strings. Null counts as the empty text.
  const char* Intern(const char* iText)
  {
    return strings.emplace(iText ? iText : "").first->c_str();
  }
  // Finds or adds a class; the caller holds the unique lock. A class may thus be named by a
  // registration before Define gives it a base.
  KOSMetaClass* ClassLocked(const char* iName)
  {
    if (auto it = classes.find(iName); it != classes.end()) return it->second;
    const char* name = Intern(iName);
    auto* meta = new KOSMetaClass(name);
    meta->_lateType.store(Intern(""), std::memory_order_relaxed);
    meta->_framework.store(Intern(""), std::memory_order_relaxed);
    classes.emplace(name, meta);
    return meta;
  }
  // Walks from iIID up through the parents. With C under B under A, asking whether C is a kind of
  // A compares C, B, then A and returns true. An id equals itself even when it is not registered;
  // the caller holds the lock in either mode.
  bool KindOfLocked(KOSIID iIID, const KOSIID& iAncestor) const
  {
    for (int depth = 0; depth < kMaxInterfaceDepth; ++depth) {
      if (iIID == iAncestor) return true;
      auto it = interfaces.find(iIID);
      if (it == interfaces.end() || !it->second.hasParent) return false;
      iIID = it->second.parent;
    }
    return false;
  }
};

KOSComponentRegistry::KOSComponentRegistry() : _state(new State) {}

namespace {
KOSRegisterInterface<KOSICreateInstance> sCreateInstance(IID_KOSICreateInstance, "KOSICreateInstance");
}  // namespace

KOSComponentRegistry& KOSComponentRegistry::Get()
{
  // Never destroyed: objects released by other globals' destructors still
  // reach it at exit.
  static KOSComponentRegistry* const sRegistry = new KOSComponentRegistry;
  return *sRegistry;
}

void KOSComponentRegistry::AddInterface(const KOSIID& iIID, const char* iName, const KOSIID* iParent,
                                        KOSInterfaceCast iCast)
{
  std::unique_lock lock(_state->mutex);
  // The number moves before the table does, but both happen under the unique lock. A Query that
  // reads the new number must still wait for the shared lock, so it sees the finished change.
  _state->generation.fetch_add(1, std::memory_order_acq_rel);
  InterfaceEntry entry{_state->Intern(iName), iParent != nullptr, iParent ? *iParent : KOSIID{}, iCast};
  // Registering an id again replaces its name, parent and cast.
  _state->interfaces.insert_or_assign(iIID, entry);
}

void KOSComponentRegistry::AddAdapter(const char* iClassName, const KOSIID& iIID, KOSCreateFunction iCreate)
{
  std::unique_lock lock(_state->mutex);
  _state->generation.fetch_add(1, std::memory_order_acq_rel);
  _state->adapters[_state->ClassLocked(iClassName)].push_back({iIID, iCreate});
}

void KOSComponentRegistry::AddCreation(const char* iClassName, KOSCreateFunction iCreate)
{
  std::unique_lock lock(_state->mutex);
  _state->generation.fetch_add(1, std::memory_order_acq_rel);
  // The last creation registered for a class wins, unlike adapters, where the first usable one
  // does.
  _state->creations.insert_or_assign(std::string_view(_state->Intern(iClassName)), iCreate);
}

void KOSComponentRegistry::AddDataExtension(const char* iExtClass, const char* iExtendedClass, const KOSIID& iIID,
                                            KOSCreateFunction iCreate)
{
  std::unique_lock lock(_state->mutex);
  _state->generation.fetch_add(1, std::memory_order_acq_rel);
  // Taking the name from the metaclass gives one interned pointer for each extension class, so one
  // extension class registered for several interfaces yields a single extension object per
  // component.
  const char* ext = _state->ClassLocked(iExtClass)->GetClassName();
  _state->extensions[_state->ClassLocked(iExtendedClass)].push_back({ext, iIID, iCreate});
}

void KOSComponentRegistry::AddTie(const char* iClassName, const KOSIID& iIID, KOSCreateFunction iCreate)
{
  std::unique_lock lock(_state->mutex);
  _state->generation.fetch_add(1, std::memory_order_acq_rel);
  KOSMetaClass* cls = _state->ClassLocked(iClassName);
  // The interface id is part of the key, so two interfaces tied to one class get separate tie
  // objects on a component.
  const std::string key = "tie " + std::string(cls->GetClassName()) + " " + IIDText(iIID);
  _state->ties[cls].push_back({_state->Intern(key.c_str()), iIID, iCreate});
}

// A non-null registered creation comes first, then the first adapter of the class that has a
// create function. Base classes are not searched, since their functions would make a base object.
KOSCreateFunction KOSComponentRegistry::FindCreation(const char* iClassName) const
{
  if (!iClassName) return nullptr;
  std::shared_lock lock(_state->mutex);
  if (auto it = _state->creations.find(iClassName); it != _state->creations.end() && it->second) return it->second;
  auto cls = _state->classes.find(iClassName);
  if (cls == _state->classes.end()) return nullptr;
  auto ad = _state->adapters.find(cls->second);
  if (ad == _state->adapters.end()) return nullptr;
  for (const AdapterEntry& a : ad->second)
    if (a.create) return a.create;
  return nullptr;
}

// Looks for a data extension of the class that offers KOSICreateInstance, or an interface derived
// from it, and makes that extension by itself, attached to no component. The caller releases the
// result.
KOSICreateInstance* KOSComponentRegistry::MakeFactory(const char* iClassName) const
{
  if (!iClassName) return nullptr;
  KOSCreateFunction create = nullptr;
  KOSInterfaceCast cast = nullptr;
  {
    std::shared_lock lock(_state->mutex);
    auto cls = _state->classes.find(iClassName);
    auto itf = _state->interfaces.find(IID_KOSICreateInstance);
    if (cls == _state->classes.end() || itf == _state->interfaces.end()) return nullptr;
    auto ex = _state->extensions.find(cls->second);
    if (ex == _state->extensions.end()) return nullptr;
    for (const ExtensionEntry& e : ex->second)
      if (e.create && _state->KindOfLocked(e.iid, IID_KOSICreateInstance)) {
        create = e.create;
        // The cast is the one for KOSICreateInstance, even when the entry was registered for a
        // derived interface.
        cast = itf->second.cast;
        break;
      }
  }
  if (!create) return nullptr;
  KOSBaseUnknown* object = create();  // outside the lock: it may register or query
  return object ? static_cast<KOSICreateInstance*>(cast(object)) : nullptr;
}

int KOSComponentRegistry::InterfaceIsAKindOf(const KOSIID& iIID, const KOSIID& iAncestor) const
{
  std::shared_lock lock(_state->mutex);
  return _state->KindOfLocked(iIID, iAncestor) ? 1 : 0;
}

// Counts adapters and ties of the class and its bases, but not data extensions. Query can
// therefore succeed for an interface where this returns 0.
int KOSComponentRegistry::ClassImplements(const char* iClassName, const KOSIID& iIID) const
{
  if (!iClassName) return 0;
  std::shared_lock lock(_state->mutex);
  auto cls = _state->classes.find(iClassName);
  if (cls == _state->classes.end()) return 0;
  for (const KOSMetaClass* m = cls->second; m; m = m->GetBase()) {
    if (auto ad = _state->adapters.find(m); ad != _state->adapters.end())
      for (const AdapterEntry& a : ad->second)
        if (_state->KindOfLocked(a.iid, iIID)) return 1;
    if (auto tie = _state->ties.find(m); tie != _state->ties.end())
      for (const ExtensionEntry& t : tie->second)
        if (_state->KindOfLocked(t.iid, iIID)) return 1;
  }
  return 0;
}

// Adapters and ties are searched first, class by class from the most derived up; data extensions
// are tried only if that whole walk finds nothing. So a tie on a derived class beats an adapter on
// its base, while a base's adapter beats an extension of the derived class.
HRESULT KOSComponentRegistry::Query(KOSBaseUnknown* iObject, const KOSIID& iIID, void** oInterface) const
{
  KOSMetaClass* meta = iObject->GetMetaObject();
  // Read before the tables are. If a change slips in between, the new answer is stored under the
  // old number and is not matched again; reading the number later could mark an old answer as
  // current.
  const std::uint64_t generation = _state->generation.load(std::memory_order_acquire);
  KOSQueryCacheNode* head = meta->_queryCache.load(std::memory_order_acquire);
  const KOSQueryCacheNode* found = nullptr;
  for (const KOSQueryCacheNode* n = head; n; n = n->next)
    if (n->generation == generation && n->iid == iIID) {
      found = n;
      break;
    }
  KOSQueryCacheNode fresh{};
  if (!found) {
    fresh.generation = generation;
    fresh.iid = iIID;
    fresh.answer = Answer::kNone;
    {
      std::shared_lock lock(_state->mutex);
      auto itf = _state->interfaces.find(iIID);
      // An unregistered interface has no cast, so it keeps the answer kNone until a registration
      // bumps the generation.
      if (itf != _state->interfaces.end()) {
        fresh.cast = itf->second.cast;
        for (const KOSMetaClass* m = meta; m && fresh.answer == Answer::kNone; m = m->GetBase()) {
          if (auto ad = _state->adapters.find(m); ad != _state->adapters.end())
            for (const AdapterEntry& a : ad->second)
              if (_state->KindOfLocked(a.iid, iIID)) {
                fresh.answer = Answer::kImplemented;
                break;
              }
          if (auto tie = _state->ties.find(m); fresh.answer == Answer::kNone && tie != _state->ties.end())
            for (const ExtensionEntry& t : tie->second)
              if (_state->KindOfLocked(t.iid, iIID)) {
                fresh.extension = t;
                fresh.answer = Answer::kExtension;
                break;
              }
        }
        for (const KOSMetaClass* m = meta; m && fresh.answer == Answer::kNone; m = m->GetBase()) {
          auto ex = _state->extensions.find(m);
          if (ex == _state->extensions.end()) continue;
          for (const ExtensionEntry& e : ex->second)
            if (_state->KindOfLocked(e.iid, iIID)) {
              fresh.extension = e;
              fresh.answer = Answer::kExtension;
              break;
            }
        }
      }
    }
    found = &fresh;
    // The first node has depth 0 and the last one allowed has 31, which makes 32. Nodes from older
    // generations count too.
    const int depth = head ? head->depth + 1 : 0;
    if (depth < kMaxCachedAnswers) {
      auto* node = new KOSQueryCacheNode(fresh);
      node->depth = depth;
      node->next = head;
      // If another thread pushed a node first, this one is dropped. The answer is still used from
      // fresh, so only the caching is lost.
      if (!meta->_queryCache.compare_exchange_strong(head, node, std::memory_order_acq_rel)) delete node;
    }
  }
  switch (found->answer) {
    case Answer::kImplemented:
      // The reference belongs to the caller, who gets it along with the pointer.
      iObject->AddRef();
      *oInterface = found->cast(iObject);
      return S_OK;
    case Answer::kExtension:
      // The shared lock is already released here, which matters because making the extension runs
      // its creation function.
      return iObject->_FindOrMakeExtension(found->extension.extClass, found->extension.create, found->cast,
                                           oInterface);
    case Answer::kNone:
      break;
  }
  return E_NOINTERFACE;
}

// Gives one line for each registration.
std::string KOSComponentRegistry::Describe() const
{
  std::shared_lock lock(_state->mutex);
  std::vector<std::string> lines;
  // An id with no registered interface is shown as its hex text.
  auto name = [&](const KOSIID& id) -> std::string {
    auto it = _state->interfaces.find(id);
    return it == _state->interfaces.end() ? IIDText(id) : std::string(it->second.name);
  };
  for (const auto& [id, e] : _state->interfaces)
    lines.push_back("interface " + std::string(e.name) + " " + IIDText(id) + " parent " +
                    (e.hasParent ? name(e.parent) : std::string("-")));
  for (const auto& [cls, list] : _state->adapters)
    for (const AdapterEntry& a : list)
      lines.push_back("adapter " + std::string(cls->GetClassName()) + " " + name(a.iid) +
                      (a.create ? " creatable" : " not-creatable"));
  for (const auto& [cls, list] : _state->extensions)
    for (const ExtensionEntry& e : list)
      lines.push_back("extension " + std::string(e.extClass) + " of " + cls->GetClassName() + " for " + name(e.iid));
  for (const auto& [cls, list] : _state->ties)
    for (const ExtensionEntry& t : list) lines.push_back("tie " + std::string(cls->GetClassName()) + " " + name(t.iid));
  for (const auto& [cls, fn] : _state->creations)
    lines.push_back("creation " + std::string(cls) + (fn ? "" : " null"));
  // The hash maps have no fixed order; sorting makes equal registrations give equal text.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Uses a direct creation function if there is one, otherwise a factory extension. A failed query
// of the new object is reported as E_NOINTERFACE, and a failure to make it as E_FAIL.
HRESULT KOSInstantiateComponent(const char* iClassName, const KOSIID& iIID, void** oInterface)
{
  if (!oInterface) return E_INVALIDARG;
  *oInterface = nullptr;
  KOSBaseUnknown* object = nullptr;
  if (KOSCreateFunction create = KOSComponentRegistry::Get().FindCreation(iClassName)) {
    object = create();
  } else if (KOSICreateInstance* factory = KOSComponentRegistry::Get().MakeFactory(iClassName)) {
    void* made = nullptr;
    // Every interface derives singly from KOSBaseUnknown, so the pointer is one.
    if (FAILED(factory->CreateInstance(&made))) made = nullptr;
    factory->Release();
    object = static_cast<KOSBaseUnknown*>(made);
  }
  if (!object) return E_FAIL;
  const HRESULT hr = object->QueryInterface(iIID, oInterface);
  object->Release();  // the query's reference, if any, keeps it alive
  return SUCCEEDED(hr) ? S_OK : E_NOINTERFACE;
}

// ---- KOSMetaClass ----

KOSMetaClass::KOSMetaClass(const char* iInternedName) : _name(iInternedName) {}

// Returns the existing class or adds it. The shared lock serves the common case; it can't be
// upgraded, so ClassLocked searches again under the unique lock in case another thread added the
// name in between.
KOSMetaClass* KOSMetaClass::Get(const char* iName)
{
  if (!iName) return nullptr;
  auto& state = *KOSComponentRegistry::Get()._state;
  {
    std::shared_lock lock(state.mutex);
    if (auto it = state.classes.find(iName); it != state.classes.end()) return it->second;
  }
  std::unique_lock lock(state.mutex);
  return state.ClassLocked(iName);
}

// Unlike Get, this leaves the tables alone and returns null for an unknown name.
KOSMetaClass* KOSMetaClass::Find(const char* iName)
{
  if (!iName) return nullptr;
  auto& state = *KOSComponentRegistry::Get()._state;
  std::shared_lock lock(state.mutex);
  auto it = state.classes.find(iName);
  return it == state.classes.end() ? nullptr : it->second;
}

KOSMetaClass* KOSMetaClass::Define(const char* iName, KOSMetaClass* iBase, const char* iLateType,
                                   const char* iFramework)
{
  // Get and SetBase each take the mutex themselves, so they must run before the lock below. A null
  // base, late type or framework leaves the earlier value in place.
  KOSMetaClass* meta = Get(iName);
  if (!meta) return nullptr;
  if (iBase) meta->SetBase(iBase);
  auto& state = *KOSComponentRegistry::Get()._state;
  std::unique_lock lock(state.mutex);
  if (iLateType) meta->_lateType.store(state.Intern(iLateType), std::memory_order_release);
  if (iFramework) meta->_framework.store(state.Intern(iFramework), std::memory_order_release);
  return meta;
}

bool KOSMetaClass::SetBase(KOSMetaClass* iBase)
{
  auto& state = *KOSComponentRegistry::Get()._state;
  std::unique_lock lock(state.mutex);
  state.generation.fetch_add(1, std::memory_order_acq_rel);
  // Refuses a base whose chain already contains this class, including the class itself. The
  // unlocked walks over GetBase rely on this to come to an end.
  for (const KOSMetaClass* m = iBase; m; m = m->GetBase())
    if (m == this) return false;
  _base.store(iBase, std::memory_order_release);
  return true;
}

int KOSMetaClass::IsAKindOf(const char* iName) const
{
  if (!iName) return 0;
  // Compares text, so iName need not be interned, and a class is a kind of itself.
  for (const KOSMetaClass* m = this; m; m = m->GetBase())
    if (std::strcmp(m->_name, iName) == 0) return 1;
  return 0;
}
