#pragma once

#include "KOSImplementationAdapter.h"
#include "KOSListVal.h"
#include "KOSObjectMetaType.h"
#include "KOSQvxExport.h"

// A component typed by a meta type (KOSObjectMetaType): its metaobject, IsA
// and IsAKindOf answer for that type. Main thread, like the meta types.
class KOSQVX_EXPORT KOSObject : public KOSImplementationAdapter {
 public:
  // Creates the super type (when given) and then the type with it as super
  // type; the result is this object's meta type.
  KOSObject(const char* iType, const char* iSuperType = nullptr);

  // The same creation without an object.
  static void DefType(const char* iType, const char* iSuperType = nullptr);
  // One process-wide list, always empty; iType is not read.
  static KOSListPtr<KOSObject>& Extent(const char* iType);
  // "KOSObject".
  static const char* ClassName();

  // Metaobject "KOSObject" (late type "KOSNull", framework "Quorvex").
  static KOSMetaClass* MetaObject();
  // The meta type's metaclass; KOSObject's own metaobject for an object
  // without a meta type.
  KOSMetaClass* GetMetaObject() const override;
  // The meta type's name; null without a meta type.
  const char* IsA() const override;
  // The meta type's answer; 0 without a meta type.
  int IsAKindOf(const char* iClassName) const override;

  KOSObjectMetaType* GetMetaType() const { return _metaType; }

 protected:
  // The copy has no meta type.
  KOSObject(const KOSObject& iOther);
  ~KOSObject() override = default;

 private:
  KOSObjectMetaType* _metaType = nullptr;
};
