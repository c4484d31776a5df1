/*
 * Keeps editors by id and governs their lifetime through reference counts. An editor starts with
 * one reference held by its creator; Register moves that reference into the registry's map, and
 * removal or the registry's destruction releases it. Creating an editor does not register it, so
 * callers need both steps. The client registry forwards to a registry it holds and answers with
 * null or E_FAIL when it has none. The adaptors give implementers default bodies that return
 * E_NOTIMPL.
 */
#include "KOSQvxEditorRegistry.h"

#include "KOSIQvxEditorInterfaces.h"
#include "KOSMetaClass.h"
#include "KOSQvxServicesForSIM.h"

KOS_DEFINE_CLASS(KOSQvxEditorRegistry, KOSBaseUnknown, nullptr, "Quorvex")

namespace {
// Nothing refers to these objects by name: their constructors do the work during static
// initialisation.
KOSRegisterInterface<KOSIQvxEditorStream> sStream(IID_KOSIQvxEditorStream, "KOSIQvxEditorStream");
KOSRegisterInterface<KOSIQvxEditorUnstream> sUnstream(IID_KOSIQvxEditorUnstream, "KOSIQvxEditorUnstream");
KOSRegisterInterface<KOSIQvxEditorStreamManagement> sManagement(IID_KOSIQvxEditorStreamManagement,
                                                                "KOSIQvxEditorStreamManagement");
}  // namespace

// KOSQvxEditor

KOSQvxEditor::KOSQvxEditor(int iId, KOSUnicodeString iName, KOSUnicodeString iLateType,
                           KOSBaseUnknown* iImplementation)
    : _id(iId), _displayName(std::move(iName)), _lateType(std::move(iLateType)), _implementation(iImplementation)
{
  if (_implementation) _implementation->AddRef();
  AddRef();  // the creator's reference
}

KOSQvxEditor::~KOSQvxEditor()
{
  if (_implementation) _implementation->Release();
}

HRESULT KOSQvxEditor::GetEditorId(int& oId) const
{
  oId = _id;
  return S_OK;
}

HRESULT KOSQvxEditor::GetEditorDisplayName(KOSUnicodeString& oName) const
{
  oName = _displayName;
  return S_OK;
}

HRESULT KOSQvxEditor::GetUnmarshallingLateType(KOSUnicodeString& oLateType) const
{
  oLateType = _lateType;
  return S_OK;
}

// An editor may have no implementation, and then this fails whatever interface is asked for. On
// success the caller must release the interface it gets.
HRESULT KOSQvxEditor::GetEditorImplementation(const KOSIID& iIID, void** oInterface) const
{
  if (!_implementation || !oInterface) return E_FAIL;
  return SUCCEEDED(_implementation->QueryInterface(iIID, oInterface)) ? S_OK : E_FAIL;
}

// KOSQvxEditorRegistry

KOSQvxEditorRegistry::KOSQvxEditorRegistry(const KOSQvxEditorRegistry& iOther)
    : KOSBaseUnknown(), _editors(iOther._editors), _lastId(iOther._lastId)
{
  // The copied map points to the same editors, and each registry releases them when destroyed, so
  // the copy needs a reference of its own on each.
  for (auto& [id, editor] : _editors) editor->AddRef();
}

KOSQvxEditorRegistry::~KOSQvxEditorRegistry()
{
  for (auto& [id, editor] : _editors) editor->Release();
}

// Counts up until a number is free: with _lastId at 4 and 5 already registered, it gives 6.
// _lastId moves even if the editor is never registered, so two editors created in a row get
// different ids.
int KOSQvxEditorRegistry::NewId()
{
  do ++_lastId;
  while (_editors.count(_lastId));
  return _lastId;
}

KOSQvxEditor* KOSQvxEditorRegistry::CreateEditor(const KOSUnicodeString& iDisplayName,
                                                 const KOSUnicodeString& iLateType,
                                                 KOSIQvxEditorStream* iImplementation)
{
  return new KOSQvxEditor(NewId(), iDisplayName, iLateType, iImplementation);
}

KOSQvxEditor* KOSQvxEditorRegistry::CreateEditor(const KOSUnicodeString& iDisplayName,
                                                 KOSBaseUnknown* iImplementation)
{
  // The overload with a late type accepts a null implementation; this one does not.
  if (!iImplementation) return nullptr;
  return new KOSQvxEditor(NewId(), iDisplayName, KOSUnicodeString(), iImplementation);
}

// Refuses ids below 1 but does not look whether iId is in use; Register finds that out.
KOSQvxEditor* KOSQvxEditorRegistry::CreateEditorWithIdentifier(int iId, const KOSUnicodeString& iDisplayName,
                                                               const KOSUnicodeString& iLateType,
                                                               KOSBaseUnknown* iImplementation)
{
  if (iId < 1) return nullptr;
  return new KOSQvxEditor(iId, iDisplayName, iLateType, iImplementation);
}

// On failure the caller still owns its reference and must release it, as _UnmarshallEditorFromData
// does. After success it must not.
HRESULT KOSQvxEditorRegistry::Register(KOSQvxEditor* const& iEditor)
{
  if (!iEditor || _editors.count(iEditor->_id)) return E_FAIL;
  _editors.emplace(iEditor->_id, iEditor);  // the caller's reference moves into the entry
  return S_OK;
}

// The pointer is borrowed: without an AddRef of its own, the caller may use it only while the
// registry keeps the editor.
HRESULT KOSQvxEditorRegistry::FindEditorByIdentifier(int iId, KOSQvxEditor*& oEditor) const
{
  oEditor = nullptr;
  const auto it = _editors.find(iId);
  if (it == _editors.end()) return E_FAIL;
  oEditor = it->second;
  return S_OK;
}

// An unknown id is no error and gives S_OK.
HRESULT KOSQvxEditorRegistry::RemoveEditor(int iId)
{
  const auto it = _editors.find(iId);
  if (it != _editors.end()) {
    KOSQvxEditor* editor = it->second;
    // The entry goes before the release, so that code run by the editor's destruction cannot find
    // it in the map.
    _editors.erase(it);
    editor->Release();
  }
  return S_OK;
}

// The caller owns the iterator and must delete it.
HRESULT KOSQvxEditorRegistry::RetrieveEditors(KOSQvxEditorIterator*& oIterator) const
{
  oIterator = new KOSQvxEditorIterator(_editors);
  return S_OK;
}

// KOSQvxEditorIterator

HRESULT KOSQvxEditorIterator::Next(int& oId, KOSQvxEditor*& oEditor)
{
  oId = -1;
  oEditor = nullptr;
  // S_FALSE is a success code, so loops must compare with S_OK; a SUCCEEDED test would never end.
  if (_at == _end) return S_FALSE;
  oEditor = _at->second;
  ++_at;
  return S_OK;
}

// KOSQvxClientEditorRegistry

// GetEditorRegistry hands over one reference.
KOSQvxClientEditorRegistry::KOSQvxClientEditorRegistry() : _registry(KOSQvxServicesForSIM::GetEditorRegistry()) {}

KOSQvxClientEditorRegistry::KOSQvxClientEditorRegistry(KOSQvxEditorRegistry* iRegistry) : _registry(iRegistry)
{
  // The caller keeps its own reference, so one is added here, while the default constructor is
  // handed one. The destructor releases one in both cases.
  if (_registry) _registry->AddRef();
}

KOSQvxClientEditorRegistry::~KOSQvxClientEditorRegistry()
{
  if (_registry) _registry->Release();
}

KOSQvxEditor* KOSQvxClientEditorRegistry::CreateEditor(const KOSUnicodeString& iDisplayName,
                                                       const KOSUnicodeString& iLateType,
                                                       KOSIQvxEditorStream* iImplementation)
{
  return _registry ? _registry->CreateEditor(iDisplayName, iLateType, iImplementation) : nullptr;
}

KOSQvxEditor* KOSQvxClientEditorRegistry::CreateEditor(const KOSUnicodeString& iDisplayName,
                                                       KOSBaseUnknown* iImplementation)
{
  return _registry ? _registry->CreateEditor(iDisplayName, iImplementation) : nullptr;
}

HRESULT KOSQvxClientEditorRegistry::FindEditorByIdentifier(int iId, KOSQvxEditor*& oEditor) const
{
  // Cleared here as well, because without a registry the forwarded call that clears it is not
  // made.
  oEditor = nullptr;
  return _registry ? _registry->FindEditorByIdentifier(iId, oEditor) : E_FAIL;
}

HRESULT KOSQvxClientEditorRegistry::Register(KOSQvxEditor* const& iEditor)
{
  return _registry ? _registry->Register(iEditor) : E_FAIL;
}

HRESULT KOSQvxClientEditorRegistry::RemoveEditor(int iId) { return _registry ? _registry->RemoveEditor(iId) : E_FAIL; }

HRESULT KOSQvxClientEditorRegistry::RetrieveEditors(KOSQvxEditorIterator*& oIterator) const
{
  oIterator = nullptr;
  return _registry ? _registry->RetrieveEditors(oIterator) : E_FAIL;
}

// Adaptors

HRESULT KOSQvxEditorStreamAdaptor::StreamEditor(char*&, int&) { return E_NOTIMPL; }
HRESULT KOSQvxEditorStreamAdaptor::GetUnstreamLateType(KOSUnicodeString&) { return E_NOTIMPL; }
// This failure is what makes _UnmarshallEditorFromData go on to UnstreamEditor, so a rebuilder may
// override that method alone.
HRESULT KOSQvxEditorUnstreamAdaptor::UnstreamEditorToRegistry(KOSQvxEditorRegistry*, const unsigned char*, int&,
                                                              KOSQvxEditor*&)
{
  return E_NOTIMPL;
}
HRESULT KOSQvxEditorUnstreamAdaptor::UnstreamEditor(int&, const unsigned char*, int&, KOSQvxEditor*&)
{
  return E_NOTIMPL;
}
HRESULT KOSQvxEditorStreamManagementAdaptor::PrepareEditorStreaming() { return E_NOTIMPL; }
