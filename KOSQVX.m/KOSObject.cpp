/*
 * Ties an object to a KOSObjectMetaType found or created by type name and answers its type queries
 * through it.
 */
#include "KOSObject.h"

KOSMetaClass* KOSObject::MetaObject()
{
  static KOSMetaClass* const sMeta =
      KOSMetaClass::Define("KOSObject", KOSImplementationAdapter::MetaObject(), "KOSNull", "Quorvex");
  return sMeta;
}

KOSObject::KOSObject(const char* iType, const char* iSuperType)
{
  // The base is registered first because create needs it for the derived type. Without a base
  // name, a new type goes directly under KOSObject.
  KOSObjectMetaType* super = iSuperType ? KOSObjectMetaType::create(iSuperType) : nullptr;
  _metaType = KOSObjectMetaType::create(iType, super);
}

// Nothing is taken over from the source object, not even its _metaType.
KOSObject::KOSObject(const KOSObject&) : KOSImplementationAdapter() {}

void KOSObject::DefType(const char* iType, const char* iSuperType)
{
  KOSObjectMetaType* super = iSuperType ? KOSObjectMetaType::create(iSuperType) : nullptr;
  KOSObjectMetaType::create(iType, super);
}

KOSListPtr<KOSObject>& KOSObject::Extent(const char*)
{
  // One list serves every type name. It is never deleted, so it stays usable during static
  // destruction.
  static auto* const sExtent = new KOSListPtr<KOSObject>;
  return *sExtent;
}

const char* KOSObject::ClassName() { return MetaObject()->GetClassName(); }

// Without a meta type the class's own metaobject answers, so that queries
// never meet a null metaobject.
KOSMetaClass* KOSObject::GetMetaObject() const { return _metaType ? _metaType->GetMetaClass() : MetaObject(); }

const char* KOSObject::IsA() const { return _metaType ? _metaType->IsA() : nullptr; }

int KOSObject::IsAKindOf(const char* iClassName) const { return _metaType ? _metaType->IsAKindOf(iClassName) : 0; }
