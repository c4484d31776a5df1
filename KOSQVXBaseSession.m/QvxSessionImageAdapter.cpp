/*
 * Supplies a default session image descriptor in which most operations answer E_NOTIMPL, so that a
 * derived class needs to override only what it supports. The real state is a pair of editor
 * registries, created with the object and handed out with an added reference. Static objects
 * register the interfaces and adapters when the module is loaded, before any of the methods are
 * needed.
 */
#include "KOSMetaClass.h"
#include "KOSQvxEditorRegistry.h"
#include "KOSQvxSessionImageDescriptor.h"

KOS_DEFINE_CLASS(QvxSessionImageAdapter, KOSBaseUnknown, "QvxSessionImageAdapter", "Quorvex")
KOS_DEFINE_CLASS(QvxNoLocalSaveImage, QvxSessionImageAdapter, "QvxNoLocalSaveImage", "Quorvex")

namespace {
// Statics of one file are initialised in the order they are written, so the descriptor interface
// is registered before the two adapters that name its IID.
KOSRegisterInterface<KOSQvxSessionImageDescriptor> sDescriptor(IID_KOSQvxSessionImageDescriptor,
                                                               "KOSQvxSessionImageDescriptor");
KOSRegisterInterface<KOSIQvxSessionImageChooser> sChooser(IID_KOSIQvxSessionImageChooser,
                                                          "KOSIQvxSessionImageChooser");
KOSRegisterAdapter sAdapter("QvxSessionImageAdapter", IID_KOSQvxSessionImageDescriptor, nullptr);
// Answers for the same interface as the adapter above, but gives a function that creates a fresh
// object at each call.
KOSRegisterAdapter sNoLocalSave("QvxNoLocalSaveImage", IID_KOSQvxSessionImageDescriptor,
                                []() -> KOSBaseUnknown* { return new QvxNoLocalSaveImage; });
}  // namespace

// Each registry starts with the reference held by this object, which the destructor gives back.
QvxSessionImageAdapter::QvxSessionImageAdapter()
    : _editorRegistry(new KOSQvxEditorRegistry), _infraEditorRegistry(new KOSQvxEditorRegistry)
{
}

QvxSessionImageAdapter::~QvxSessionImageAdapter()
{
  // Gives up only this object's own reference; a caller that still holds one from a getter can go
  // on using the registry.
  _editorRegistry->Release();
  _infraEditorRegistry->Release();
}

// Like the other E_NOTIMPL defaults, it does not touch its output arguments, so callers must test
// the result before reading them.
HRESULT QvxSessionImageAdapter::GetTimes(KOSTime&, KOSTime&) { return E_NOTIMPL; }
HRESULT QvxSessionImageAdapter::GetImageStatus(ImageType&) { return E_NOTIMPL; }
HRESULT QvxSessionImageAdapter::GetName(KOSUnicodeString&) { return E_NOTIMPL; }
HRESULT QvxSessionImageAdapter::GetSizeKB(std::int32_t&) { return E_NOTIMPL; }
HRESULT QvxSessionImageAdapter::GetSessionPreviewFilePath(KOSUnicodeString&) { return E_NOTIMPL; }
HRESULT QvxSessionImageAdapter::GetLoginParts(KOSUnicodeString&, KOSUnicodeString&, KOSUnicodeString&,
                                              KOSUnicodeString&)
{
  return E_NOTIMPL;
}
// Returns an empty handle, so the caller must test it before use.
KOSQvxSessionImageDescriptor_var QvxSessionImageAdapter::GetImage() { return {}; }
KOSUnicodeString QvxSessionImageAdapter::GetTransactionName() { return {}; }
// S_FALSE counts as success under SUCCEEDED, although the identifier is not filled in. Compare
// with S_OK to know whether there is one.
HRESULT QvxSessionImageAdapter::GetLocalSaveId(KOSUuid&) { return S_FALSE; }
HRESULT QvxSessionImageAdapter::GetLoginInfos(KOSQVXUnicodeStringHTab&) { return E_NOTIMPL; }
HRESULT QvxSessionImageAdapter::GetImagePath(KOSUnicodeString& oPath)
{
  // The path is cleared as well, so a value left in the caller's variable is not taken for an
  // image path.
  oPath = KOSUnicodeString();
  return S_FALSE;
}
HRESULT QvxSessionImageAdapter::Hibernate() { return E_NOTIMPL; }
HRESULT QvxSessionImageAdapter::SetImageName(const KOSUnicodeString&) { return E_NOTIMPL; }
KOSQvxEditorRegistry* QvxSessionImageAdapter::GetEditorRegistry()
{
  // The reference is added for the caller, who must release it. Without it, the caller's Release
  // would use up the one the destructor gives back.
  _editorRegistry->AddRef();
  return _editorRegistry;
}
KOSQvxEditorRegistry* QvxSessionImageAdapter::GetInfraEditorRegistry()
{
  _infraEditorRegistry->AddRef();
  return _infraEditorRegistry;
}
HRESULT QvxSessionImageAdapter::Unused16() { return E_NOTIMPL; }
HRESULT QvxSessionImageAdapter::GetTOSFilePath(KOSUnicodeString&) { return E_NOTIMPL; }
HRESULT QvxSessionImageAdapter::GetUFOFilePath(KOSUnicodeString&) { return E_NOTIMPL; }
HRESULT QvxSessionImageAdapter::SetStatusInUse() { return E_NOTIMPL; }
HRESULT QvxSessionImageAdapter::SetImageBroken() { return E_NOTIMPL; }
HRESULT QvxSessionImageAdapter::SetImageValidity(unsigned char) { return E_NOTIMPL; }
HRESULT QvxSessionImageAdapter::SetImageValidity(unsigned char, std::int32_t, std::int32_t) { return E_NOTIMPL; }
HRESULT QvxSessionImageAdapter::SetLoginInfos(const KOSQVXUnicodeStringHTab&) { return E_NOTIMPL; }
HRESULT QvxSessionImageAdapter::SetCurrentTransactionRestorable() { return E_NOTIMPL; }
HRESULT QvxSessionImageAdapter::IsSessionInitializedFromHibernatedSession(unsigned char&) { return E_NOTIMPL; }

// Fails without touching the selection, so a caller must not read a choice from it.
HRESULT KOSQvxSessionImageChooserAdaptor::ChooseImage(const KOSListPtrKOSQvxSessionImageDescriptor&,
                                                      KOSIQvxSessionImageSelection*)
{
  return E_NOTIMPL;
}
