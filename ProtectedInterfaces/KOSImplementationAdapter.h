#pragma once

#include "KOSEventSubscriber.h"
#include "KOSListVal.h"
#include "KOSNameKind.h"
#include "KOSPlxSequence.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"
#include "KOSVar.h"

using KOSListValKOSBaseUnknown_var = KOSListVal<KOSBaseUnknown_var>;

// Base of implementations that answer the component model's adapter
// operations with empty defaults (metaobject "KOSImplementationAdapter",
// late type "KOSNull", framework "Quorvex"). Derived classes override what
// they support. It keeps no state, so any thread may call the defaults.
class KOSQVX_EXPORT KOSImplementationAdapter : public KOSEventSubscriber {
  KOS_DECLARE_CLASS

 public:
  // Releases the link's reference; nothing is kept.
  virtual void AddInverseLink(KOSBaseUnknown_var iLink);
  // Releases the link's reference; nothing is kept.
  virtual void RemoveInverseLink(KOSBaseUnknown_var iLink);
  // An empty list.
  virtual KOSListValKOSBaseUnknown_var GetInverseLinks();
  // The empty string.
  virtual KOSUnicodeString GetName(KOSNameKind iKind);
  // An empty sequence.
  virtual _SEQUENCE_octet GetLocatorType();
  // 0.
  virtual int GetLocatorVersion();
  // Does nothing.
  virtual void SetLocator(const _SEQUENCE_octet& iLocator);
  // 0.
  virtual int IsLocatorResolved();
  // An empty sequence.
  virtual _SEQUENCE_octet GetLocator();
  // An empty sequence.
  virtual _SEQUENCE_octet GetPersistentIdentifier();
  // Does nothing.
  virtual void ResetAreas();
  // False.
  virtual bool HasArea(const KOSUnicodeString& iName);
  // Does nothing.
  virtual void FillArea(const KOSUnicodeString& iName, _SEQUENCE_octet iContent, unsigned char iMode);
  // An empty sequence.
  virtual _SEQUENCE_octet ReadArea(const KOSUnicodeString& iName);
  // An empty list.
  virtual KOSListValKOSBaseUnknown_var GetLinkedObjects();

 protected:
  ~KOSImplementationAdapter() override = default;
};
