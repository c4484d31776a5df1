#pragma once

#include "KOSMetaClass.h"
#include "KOSQvxExport.h"

// The type of a KOSObject: a component-model metaclass whose base is its
// super type. Meta types form one process-wide tree rooted at "KOSObject",
// declared in code (create, KOSObject::DefType) or read from the meta types
// file "KOSObjectMetaTypes.txt" found on "$KOSDictionaryPath". The table of
// meta types and the file's load state belong to the main thread; nothing
// here locks. A meta type lives for the process (RemoveAllMeta only empties
// the table), so its pointer can be kept.
class KOSQVX_EXPORT KOSObjectMetaType {
 public:
  // Loads the file up to its container section when that was not tried yet,
  // then gives the meta type named iName, or null.
  static KOSObjectMetaType* find(const char* iName);
  // Loads as find does; gives the meta type named iName, made with the
  // super type iSuperType (null: KOSObject) when it is new. A new type whose
  // super type fails the check (a redefinition, logged "QVSMETA01") is
  // entered as the invalid meta type; an existing one is returned as it is,
  // or the invalid meta type when iSuperType is given and fails the check.
  // A null name, or a type given as its own super type, is a fatal check.
  static KOSObjectMetaType* create(const char* iName, KOSObjectMetaType* iSuperType = nullptr);
  // Empties the table and sets the load state back to "not loaded".
  static void RemoveAllMeta();
  // The type that stands for a refused definition: metaobject
  // "InvalidMetaObject <uuid>", framework "Nuxwerk", made once.
  static KOSObjectMetaType* Invalid();

  // The type's name.
  const char* IsA() const;
  // 1 when the type or one of its super types is named iName, else 0.
  int IsAKindOf(const char* iName) const;
  // The super type, or null when it is KOSObject (or for KOSObject itself).
  KOSObjectMetaType* superType() const;
  KOSMetaClass* GetMetaClass() const { return _metaClass; }

  KOSObjectMetaType(const KOSObjectMetaType&) = delete;
  KOSObjectMetaType& operator=(const KOSObjectMetaType&) = delete;

 private:
  friend struct KOSObjectMetaTypeAccess;
  explicit KOSObjectMetaType(KOSMetaClass* iMetaClass) : _metaClass(iMetaClass) {}

  KOSMetaClass* _metaClass;
};

// Loads the meta types file: up to its container section when
// iLoadContainersMetaObjects is 0, else the rest of it too. 0 when it was
// loaded or there is nothing left to load (also while a load runs, after a
// full load and after a failure); -1 when the file is missing or malformed
// (an error record names the fault), and no later call tries again. Main
// thread.
KOSQVX_EXPORT int KOSQvxInitKOSObjectMetaTypes(int iLoadContainersMetaObjects);
