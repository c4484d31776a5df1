#pragma once

#include <string>

#include "KOSBaseUnknown.h"
#include "KOSICreateInstance.h"

// Creation function of a class: a new object with one reference, or null.
using KOSCreateFunction = KOSBaseUnknown* (*)();
// Cast from a component's root to one interface it implements.
using KOSInterfaceCast = void* (*)(KOSBaseUnknown*);

// The component model's registry: interfaces with their parents, the classes
// that implement them (basic object adapters, with a creation function or
// none, and tie objects), creation functions by class name and data
// extensions. It is filled
// at load by static registration objects, in whatever order the linker runs
// them; names and identifiers are resolved when they are looked up. One
// reader-writer lock guards it: lookups share it, registrations take it alone.
class KOSComponentRegistry {
 public:
  static KOSComponentRegistry& Get();

  void AddInterface(const KOSIID& iIID, const char* iName, const KOSIID* iParent, KOSInterfaceCast iCast);
  void AddAdapter(const char* iClassName, const KOSIID& iIID, KOSCreateFunction iCreate);
  void AddCreation(const char* iClassName, KOSCreateFunction iCreate);
  void AddDataExtension(const char* iExtClass, const char* iExtendedClass, const KOSIID& iIID,
                        KOSCreateFunction iCreate);
  // Class iClassName implements iIID through a tie object that iCreate makes
  // (see KOSTie).
  void AddTie(const char* iClassName, const KOSIID& iIID, KOSCreateFunction iCreate);

  // The creation function registered for iClassName, or null.
  KOSCreateFunction FindCreation(const char* iClassName) const;
  // The factory of iClassName: a new object (one reference) made from the
  // class's data extension for KOSICreateInstance, standing alone; null when
  // the class has none.
  KOSICreateInstance* MakeFactory(const char* iClassName) const;
  // 1 when the interface iIID is iAncestor or derives from it, else 0.
  int InterfaceIsAKindOf(const KOSIID& iIID, const KOSIID& iAncestor) const;
  // 1 when class iClassName (or one of its bases) is registered, as an
  // adapter or a tie, for iIID or an interface deriving from it; else 0.
  // Asks nothing of the class: nothing is created.
  int ClassImplements(const char* iClassName, const KOSIID& iIID) const;
  // Every registration in a fixed order, one per line; the same whatever the
  // order of registration.
  std::string Describe() const;

  // The lookup behind KOSBaseUnknown::QueryInterface.
  HRESULT Query(KOSBaseUnknown* iObject, const KOSIID& iIID, void** oInterface) const;

  KOSComponentRegistry(const KOSComponentRegistry&) = delete;
  KOSComponentRegistry& operator=(const KOSComponentRegistry&) = delete;

 private:
  friend class KOSMetaClass;
  KOSComponentRegistry();
  struct State;
  State* _state;
};

// Creates an object of class iClassName and queries it for iIID: by the
// class's creation function, else through its factory (KOSICreateInstance).
// S_OK with one reference in *oInterface; otherwise *oInterface is null and
// the answer is E_FAIL (unknown class, or a class whose adapter has no
// creation function, or a failed creation) or E_NOINTERFACE. Any thread.
HRESULT KOSInstantiateComponent(const char* iClassName, const KOSIID& iIID, void** oInterface);

// Static registration objects: define one at namespace scope per
// registration; their constructors fill the registry at load.

// Interface T with identifier iIID, deriving from the interface iParent (null
// for one that derives from KOSBaseUnknown alone).
template <class T>
struct KOSRegisterInterface {
  KOSRegisterInterface(const KOSIID& iIID, const char* iName, const KOSIID* iParent = nullptr)
  {
    KOSComponentRegistry::Get().AddInterface(iIID, iName, iParent, [](KOSBaseUnknown* p) -> void* {
      return static_cast<void*>(static_cast<T*>(p));
    });
  }
};
// Class iClassName implements interface iIID through a basic object adapter;
// a null creation function makes it not creatable by name.
struct KOSRegisterAdapter {
  KOSRegisterAdapter(const char* iClassName, const KOSIID& iIID, KOSCreateFunction iCreate)
  {
    KOSComponentRegistry::Get().AddAdapter(iClassName, iIID, iCreate);
  }
};
// The creation function of a class made by its default constructor.
template <class T>
KOSBaseUnknown* KOSCreateByDefault()
{
  return static_cast<KOSBaseUnknown*>(new T);
}
// Creation function under a class name.
struct KOSRegisterCreation {
  KOSRegisterCreation(const char* iClassName, KOSCreateFunction iCreate)
  {
    KOSComponentRegistry::Get().AddCreation(iClassName, iCreate);
  }
};
// Class iExtClass is a data extension of iExtendedClass (and of the classes
// derived from it) for interface iIID, made by iCreate at the first query.
struct KOSRegisterDataExtension {
  KOSRegisterDataExtension(const char* iExtClass, const char* iExtendedClass, const KOSIID& iIID,
                           KOSCreateFunction iCreate)
  {
    KOSComponentRegistry::Get().AddDataExtension(iExtClass, iExtendedClass, iIID, iCreate);
  }
};

// Class iClassName implements interface iIID through a tie object.
struct KOSRegisterTie {
  KOSRegisterTie(const char* iClassName, const KOSIID& iIID, KOSCreateFunction iCreate)
  {
    KOSComponentRegistry::Get().AddTie(iClassName, iIID, iCreate);
  }
};

// Base of a tie object: it implements interface T for an implementation
// object of class Impl that does not derive from T, each operation calling
// Impl's. One tie per object and interface is made at the first query; like
// a data extension it forwards its counting and queries to its object
// (GetImpl) and dies with it. It answers its object's class.
template <class T, class Impl>
class KOSTie : public T {
 public:
  KOSMetaClass* GetMetaObject() const override
  {
    const KOSBaseUnknown* object = this->GetExtendedObject();
    return object ? object->GetMetaObject() : T::GetMetaObject();
  }

 protected:
  Impl& TheImpl() { return *static_cast<Impl*>(this->GetImpl()); }
};

// The metaobject boilerplate of a class: KOS_DECLARE_CLASS in the class body,
// KOS_DEFINE_CLASS in one source file.
#define KOS_DECLARE_CLASS                   \
 public:                                    \
  static KOSMetaClass* MetaObject();        \
  KOSMetaClass* GetMetaObject() const override;

#define KOS_DEFINE_CLASS(Class, Base, LateType, Framework)                                           \
  KOSMetaClass* Class::MetaObject()                                                                   \
  {                                                                                                   \
    static KOSMetaClass* const sMeta = KOSMetaClass::Define(#Class, Base::MetaObject(), LateType, Framework); \
    return sMeta;                                                                                     \
  }                                                                                                   \
  KOSMetaClass* Class::GetMetaObject() const { return MetaObject(); }
