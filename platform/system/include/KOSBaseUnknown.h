#pragma once

#include <atomic>
#include <cstdint>

#include "KOSHResult.h"
#include "KOSIID.h"

class KOSMetaClass;
struct KOSWeakControl;
struct KOSExtensionTable;

inline constexpr KOSIID IID_KOSBaseUnknown = KOSIID::FromText("{5E0A7C31-2B94-4D6F-9C1E-8A3B7D2F4E60}");

// Root of every component: an atomic reference count, QueryInterface by
// interface identifier and a metaobject (class name, base, late type,
// framework). A component starts with one reference, owned by its creator,
// and deletes itself when the last one is released. AddRef, Release and
// QueryInterface may be called from any thread.
//
// A data extension (made by the component model at the first query of one of
// its interfaces) forwards its counting and its queries to the object it
// extends and dies with it.
class KOSBaseUnknown {
 public:
  KOSBaseUnknown() = default;
  KOSBaseUnknown(const KOSBaseUnknown&) = delete;
  KOSBaseUnknown& operator=(const KOSBaseUnknown&) = delete;

  // On success *oInterface holds the interface with one reference for the
  // caller and S_OK is returned; otherwise *oInterface is null and the answer
  // is E_NOINTERFACE (E_INVALIDARG for a null oInterface). The default answers
  // IID_KOSBaseUnknown, the interfaces the registry declares for the class or
  // one of its bases (with their parents), and their data extensions.
  virtual HRESULT QueryInterface(const KOSIID& iIID, void** oInterface);
  // Both return the count after the change.
  virtual std::uint32_t AddRef();
  virtual std::uint32_t Release();

  // The class's metaobject; every registered class overrides it.
  virtual KOSMetaClass* GetMetaObject() const;
  // The metaobject's class name.
  virtual const char* IsA() const;
  // 1 when the class or one of its bases is named iClassName, else 0.
  virtual int IsAKindOf(const char* iClassName) const;
  // The implementation object behind this interface pointer (no reference
  // added); the extended object for a data extension.
  virtual KOSBaseUnknown* GetImpl(int iFlag = 0);

  // Metaobject "KOSBaseUnknown", the root of every base chain.
  static KOSMetaClass* MetaObject();

  // For a data extension, the object it extends (no reference); else null.
  KOSBaseUnknown* GetExtendedObject() const { return _extended; }

 protected:
  virtual ~KOSBaseUnknown();
  // The current count: 0 in a destructor reached through the last Release,
  // above 0 in one reached any other way (a direct delete, a stack object).
  std::uint32_t _GetRefCount() const { return _refCount.load(std::memory_order_acquire); }

 private:
  friend class KOSBaseUnknown_WR;
  friend class KOSComponentRegistry;

  void _Destroy();
  KOSWeakControl* _WeakControl();
  HRESULT _FindOrMakeExtension(const char* iExtClass, KOSBaseUnknown* (*iCreate)(), void* (*iCast)(KOSBaseUnknown*),
                               void** oInterface);

  std::atomic<std::uint32_t> _refCount{1};
  std::atomic<KOSWeakControl*> _weak{nullptr};        // made by the first weak reference
  std::atomic<KOSExtensionTable*> _extensions{nullptr};  // made by the first extension
  KOSBaseUnknown* _extended = nullptr;                // set on data extensions only
};

// A weak reference: gives the component with a new reference while it lives,
// null once its last reference is gone, even when that release races with
// GetComponent on another thread. Copies may be used from any thread.
class KOSBaseUnknown_WR {
 public:
  KOSBaseUnknown_WR() = default;
  explicit KOSBaseUnknown_WR(KOSBaseUnknown* iComponent);
  KOSBaseUnknown_WR(const KOSBaseUnknown_WR& iOther);
  KOSBaseUnknown_WR& operator=(const KOSBaseUnknown_WR& iOther);
  ~KOSBaseUnknown_WR();

  // The component with one reference for the caller, or null.
  KOSBaseUnknown* GetComponent() const;

 private:
  KOSWeakControl* _control = nullptr;
};

using KOSSysWeakRef = KOSBaseUnknown_WR;
