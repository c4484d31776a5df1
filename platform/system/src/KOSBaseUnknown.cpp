#include "KOSBaseUnknown.h"

#include <mutex>
#include <utility>
#include <vector>

#include "KOSComponentRegistry.h"
#include "KOSMetaClass.h"

// Shared by a component and its weak references. The component clears
// _object under _mutex before it is deleted; GetComponent takes a reference
// under the same mutex, and only while the count is not yet 0.
struct KOSWeakControl {
  std::mutex mutex;
  KOSBaseUnknown* object;
  std::atomic<int> holders{1};  // the component, plus one per weak reference

  explicit KOSWeakControl(KOSBaseUnknown* iObject) : object(iObject) {}
  void Hold() { holders.fetch_add(1, std::memory_order_relaxed); }
  void Drop()
  {
    if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

// The data extensions of one object, each made once under _mutex.
struct KOSExtensionTable {
  std::mutex mutex;
  std::vector<std::pair<const char*, KOSBaseUnknown*>> entries;  // interned class name -> extension
};

KOSBaseUnknown::~KOSBaseUnknown()
{
  // Reached through _Destroy, which has already emptied both; a derived
  // class deleting a component directly still frees them here.
  if (KOSExtensionTable* table = _extensions.exchange(nullptr)) {
    for (auto& entry : table->entries) delete entry.second;
    delete table;
  }
  if (KOSWeakControl* weak = _weak.exchange(nullptr)) {
    {
      std::lock_guard lock(weak->mutex);
      weak->object = nullptr;
    }
    weak->Drop();
  }
}

KOSMetaClass* KOSBaseUnknown::MetaObject()
{
  static KOSMetaClass* const sMeta = KOSMetaClass::Define("KOSBaseUnknown", nullptr, nullptr, nullptr);
  return sMeta;
}

KOSMetaClass* KOSBaseUnknown::GetMetaObject() const { return MetaObject(); }

const char* KOSBaseUnknown::IsA() const { return GetMetaObject()->GetClassName(); }

int KOSBaseUnknown::IsAKindOf(const char* iClassName) const { return GetMetaObject()->IsAKindOf(iClassName); }

KOSBaseUnknown* KOSBaseUnknown::GetImpl(int) { return _extended ? _extended : this; }

std::uint32_t KOSBaseUnknown::AddRef()
{
  if (_extended) return _extended->AddRef();
  return _refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint32_t KOSBaseUnknown::Release()
{
  if (_extended) return _extended->Release();
  const std::uint32_t before = _refCount.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 1) _Destroy();
  return before - 1;
}

void KOSBaseUnknown::_Destroy()
{
  if (KOSWeakControl* weak = _weak.exchange(nullptr, std::memory_order_acq_rel)) {
    {
      std::lock_guard lock(weak->mutex);
      weak->object = nullptr;
    }
    weak->Drop();
  }
  // Extensions go before the object, so they never see it half destroyed.
  if (KOSExtensionTable* table = _extensions.exchange(nullptr, std::memory_order_acq_rel)) {
    for (auto& entry : table->entries) delete entry.second;
    delete table;
  }
  delete this;
}

HRESULT KOSBaseUnknown::QueryInterface(const KOSIID& iIID, void** oInterface)
{
  if (!oInterface) return E_INVALIDARG;
  *oInterface = nullptr;
  if (_extended) return _extended->QueryInterface(iIID, oInterface);
  if (iIID == IID_KOSBaseUnknown) {
    AddRef();
    *oInterface = this;
    return S_OK;
  }
  return KOSComponentRegistry::Get().Query(this, iIID, oInterface);
}

HRESULT KOSBaseUnknown::_FindOrMakeExtension(const char* iExtClass, KOSBaseUnknown* (*iCreate)(),
                                             void* (*iCast)(KOSBaseUnknown*), void** oInterface)
{
  KOSExtensionTable* table = _extensions.load(std::memory_order_acquire);
  if (!table) {
    auto* fresh = new KOSExtensionTable;
    if (_extensions.compare_exchange_strong(table, fresh, std::memory_order_acq_rel))
      table = fresh;
    else
      delete fresh;  // another thread published its table first
  }
  KOSBaseUnknown* extension = nullptr;
  {
    std::lock_guard lock(table->mutex);
    for (auto& entry : table->entries)
      if (entry.first == iExtClass) extension = entry.second;
    if (!extension) {
      extension = iCreate ? iCreate() : nullptr;
      if (!extension) return E_NOINTERFACE;
      extension->_extended = this;
      table->entries.emplace_back(iExtClass, extension);
    }
  }
  AddRef();
  *oInterface = iCast(extension);
  return S_OK;
}

KOSWeakControl* KOSBaseUnknown::_WeakControl()
{
  KOSWeakControl* weak = _weak.load(std::memory_order_acquire);
  if (weak) return weak;
  auto* fresh = new KOSWeakControl(this);
  if (_weak.compare_exchange_strong(weak, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;
  return weak;
}

// ---- weak references ----

KOSBaseUnknown_WR::KOSBaseUnknown_WR(KOSBaseUnknown* iComponent)
{
  if (!iComponent) return;
  KOSBaseUnknown* root = iComponent->_extended ? iComponent->_extended : iComponent;
  _control = root->_WeakControl();
  _control->Hold();
}

KOSBaseUnknown_WR::KOSBaseUnknown_WR(const KOSBaseUnknown_WR& iOther) : _control(iOther._control)
{
  if (_control) _control->Hold();
}

KOSBaseUnknown_WR& KOSBaseUnknown_WR::operator=(const KOSBaseUnknown_WR& iOther)
{
  if (iOther._control) iOther._control->Hold();
  if (_control) _control->Drop();
  _control = iOther._control;
  return *this;
}

KOSBaseUnknown_WR::~KOSBaseUnknown_WR()
{
  if (_control) _control->Drop();
}

KOSBaseUnknown* KOSBaseUnknown_WR::GetComponent() const
{
  if (!_control) return nullptr;
  std::lock_guard lock(_control->mutex);
  KOSBaseUnknown* object = _control->object;
  if (!object) return nullptr;
  std::uint32_t count = object->_refCount.load(std::memory_order_relaxed);
  while (count != 0)
    if (object->_refCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return object;
  return nullptr;  // the last release is under way
}
