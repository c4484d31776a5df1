#pragma once

#include <atomic>

struct KOSQueryCacheNode;

// The metaobject of a component class: class name, base metaclass, late type
// and framework. Metaclasses are made once per name and live for the process,
// so their pointers can be kept. Every operation may be called from any
// thread; the table of names is guarded by the component registry's lock.
class KOSMetaClass {
 public:
  // The metaclass named iName, made (without base) on the first call; the
  // same object for every call with that name. Null only for a null name.
  static KOSMetaClass* Get(const char* iName);
  // The metaclass named iName, or null when none was made.
  static KOSMetaClass* Find(const char* iName);
  // Get, then set the base, late type and framework (null leaves a field as
  // it is). Classes define their metaobject with it on first use.
  static KOSMetaClass* Define(const char* iName, KOSMetaClass* iBase, const char* iLateType,
                              const char* iFramework);

  const char* GetClassName() const { return _name; }
  KOSMetaClass* GetBase() const { return _base.load(std::memory_order_acquire); }
  // Replaces the base; a base that would make a cycle is refused (false).
  bool SetBase(KOSMetaClass* iBase);
  // Empty text when unset.
  const char* GetLateType() const { return _lateType.load(std::memory_order_acquire); }
  const char* GetFramework() const { return _framework.load(std::memory_order_acquire); }

  // 1 when this class or one of its bases is named iName, else 0.
  int IsAKindOf(const char* iName) const;

  KOSMetaClass(const KOSMetaClass&) = delete;
  KOSMetaClass& operator=(const KOSMetaClass&) = delete;

 private:
  friend class KOSComponentRegistry;
  explicit KOSMetaClass(const char* iInternedName);

  const char* _name;                        // interned, lives for the process
  std::atomic<KOSMetaClass*> _base{nullptr};
  std::atomic<const char*> _lateType;       // interned
  std::atomic<const char*> _framework;      // interned
  std::atomic<KOSQueryCacheNode*> _queryCache{nullptr};  // answers of the registry, see KOSComponentRegistry.cpp
};
