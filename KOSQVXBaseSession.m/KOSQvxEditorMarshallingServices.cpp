/*
 * Saves the editors of a registry to a structured storage file and rebuilds them from it. The file
 * has one header stream, plus a stream per editor with its id, the class able to rebuild it and
 * its bytes. The marshaller fills these streams in a fixed field order and the unmarshaller reads
 * them back in the same order, so the two must change together. The services on top take the
 * current image from the session coordinator and run one or the other on its two pairs of registry
 * and file: editors and infrastructure editors.
 */
#include "KOSQvxEditorMarshallingServices.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KOSComponentRegistry.h"
#include "KOSIQvxEditorInterfaces.h"
#include "KOSQvsStreamHelper.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxBaseSessionCoordinator.h"
#include "KOSQvxEditorRegistry.h"
#include "KOSQvxLocalSaveImage.h"
#include "KOSQvxLocalSaveTransaction.h"
#include "KOSQvxSessionHolders.h"
#include "KOSStorage.h"

namespace {

// Shared by writer and reader: the reader uses it both to open the header and to leave it out of
// the editor streams.
const KOSUnicodeString& HeaderStreamName()
{
  static const KOSUnicodeString sName("EditorStreamHeader");
  return sName;
}

// Id 12 gives "EditorNumber12". The longest int takes 11 characters after the 12 of the prefix, so
// 32 bytes hold any id and the final null.
KOSUnicodeString EditorStreamName(int iId)
{
  char name[32];
  std::snprintf(name, sizeof name, "EditorNumber%d", iId);
  return KOSUnicodeString(name);
}

void Report(int iLine, const char* iMessage)
{
  __QvxAssertionFailed(__FILE__, iLine, KOSUnicodeString(iMessage));
}

// Closes a storage at the end of a scope unless it was closed already.
struct StorageCloser {
  KOSStorage* p = nullptr;
  // Forgets the pointer whatever the result, so the destructor does not close a second time. Code
  // that needs the result of the close calls this; early returns leave it to the destructor, which
  // drops it.
  HRESULT Close()
  {
    const HRESULT hr = p ? p->Close() : S_OK;
    p = nullptr;
    return hr;
  }
  ~StorageCloser() { Close(); }
};

// Takes over a reference that is already owned: it adds none and releases one at the end of the
// scope. A null pointer is allowed.
template <class T>
struct Released {
  T* p = nullptr;
  ~Released()
  {
    if (p) p->Release();
  }
};

}  // namespace

// ---- KOSQvxEditorRegistryMarshaller ----

KOSQvxEditorRegistryMarshaller::KOSQvxEditorRegistryMarshaller(KOSQvxEditorRegistry* iRegistry)
    : _registry(iRegistry)
{
  // The marshaller holds its own reference, given back in the destructor, so the registry stays
  // alive even if the caller lets go first.
  if (_registry) _registry->AddRef();
}

KOSQvxEditorRegistryMarshaller::~KOSQvxEditorRegistryMarshaller()
{
  if (_registry) _registry->Release();
}

// Writes the header, then the editors, then commits. An editor that fails does not stop the loop:
// if the second of three fails, the third is still written and the commit still happens, but the
// caller gets E_FAIL.
HRESULT KOSQvxEditorRegistryMarshaller::StreamRegistry(const KOSUnicodeString& iPath)
{
  if (!_registry) return E_FAIL;
  // Write access without keeping the content: the file is rewritten whole,
  // so editors removed since the last write leave no stream behind.
  StorageCloser storage;
  if (FAILED(KOSStorage::OpenRootStg(iPath, KOSStorage::kReadWrite, storage.p, KOSStorage::kCreateMissing)) ||
      !storage.p)
    return E_FAIL;
  const HRESULT header = _StreamFileHeader(storage.p);
  if (FAILED(header)) return header;  // closed without commit

  HRESULT result = S_OK;
  // The iterator is allocated for this method, hence the delete below; the editors it gives are
  // borrowed from the registry and are not released here.
  KOSQvxEditorIterator* it = nullptr;
  _registry->RetrieveEditors(it);
  if (it) {
    int id = 0;
    KOSQvxEditor* editor = nullptr;
    while (it->Next(id, editor) == S_OK)
      if (FAILED(_StreamCurrentEditor(storage.p, editor))) result = E_FAIL;
    delete it;
  } else {
    result = E_FAIL;
  }

  // The commit must come before the close. The close is explicit because the destructor would lose
  // its failure.
  const HRESULT committed = storage.p->Commit();
  const HRESULT closed = storage.Close();
  if (FAILED(committed) || FAILED(closed)) return E_FAIL;
  return result;
}

// The count is taken from the registry before the editors are streamed, so it includes those that
// fail afterwards.
HRESULT KOSQvxEditorRegistryMarshaller::_StreamFileHeader(KOSStorage* iStorage)
{
  KOSStream* stream = nullptr;
  HRESULT hr = iStorage->OpenStream(HeaderStreamName(), KOSStorage::kReadWrite, stream);
  if (FAILED(hr) || !stream) return FAILED(hr) ? hr : E_FAIL;
  HRESULT status = stream->SetSize(0);
  if (SUCCEEDED(status)) {
    // The helper lives only in this block, so it is gone before the stream it works on is closed.
    KOSQvsStreamHelper helper(*stream);
    helper.WriteEndian();
    helper.WriteInt(kFormatVersion);
    helper.WriteInt(static_cast<std::int32_t>(_registry->GetEditorNumber()));
    status = helper.GetStatus();
  }
  if (FAILED(stream->Close())) return E_FAIL;
  return status;
}

// Asks the implementation for its bytes, then writes endian mark, id, late type, length and bytes.
// _UnstreamEditorFromStream depends on exactly this order.
HRESULT KOSQvxEditorRegistryMarshaller::_StreamCurrentEditor(KOSStorage* iStorage, KOSQvxEditor* iEditor)
{
  if (!iStorage || !iEditor) return E_FAIL;
  Released<KOSIQvxEditorStream> implementation;
  HRESULT hr = iEditor->GetEditorImplementation(IID_KOSIQvxEditorStream, reinterpret_cast<void**>(&implementation.p));
  if (FAILED(hr)) return hr;
  // Filled by the implementation and freed here with std::free, also when StreamEditor fails.
  // Implementations must therefore allocate it with malloc or its kin, not with new.
  char* buffer = nullptr;
  int length = 0;
  hr = implementation.p->StreamEditor(buffer, length);
  if (FAILED(hr)) {
    std::free(buffer);
    return hr;
  }

  int id = 0;
  iEditor->GetEditorId(id);
  KOSStream* stream = nullptr;
  hr = iStorage->OpenStream(EditorStreamName(id), KOSStorage::kReadWrite, stream);
  if (SUCCEEDED(hr) && stream) {
    HRESULT status = stream->SetSize(0);
    if (SUCCEEDED(status)) {
      KOSQvsStreamHelper helper(*stream);
      helper.WriteEndian();
      // A stream of id 0 could not be told from a missing id when read back.
      if (SUCCEEDED(helper.GetStatus()) && id == 0) {
        status = E_FAIL;
      } else {
        helper.WriteInt(id);
        KOSUnicodeString lateType;
        implementation.p->GetUnstreamLateType(lateType);  // written as it stands
        helper.WriteString(lateType, 0);
        helper.WriteUInt(static_cast<std::uint32_t>(length));
        if (length != 0) helper.WriteBytes(buffer, length);
        status = helper.GetStatus();
      }
    }
    // A failed close overrides a good write status, since the content can then not be relied on.
    hr = FAILED(stream->Close()) ? E_FAIL : status;
  } else if (SUCCEEDED(hr)) {
    hr = E_FAIL;
  }
  std::free(buffer);
  // Called only when the stream was written and closed without error, so an editor that failed is
  // not told it was marshalled.
  if (SUCCEEDED(hr)) iEditor->HasBeenMarshalled();
  return hr;
}

// ---- KOSQvxEditorRegistryUnmarshaller ----

HRESULT KOSQvxEditorRegistryUnmarshaller::UnstreamRegistry(KOSQvxEditorRegistry* iRegistry)
{
  if (!iRegistry) return E_INVALIDARG;
  StorageCloser storage;
  if (FAILED(KOSStorage::OpenRootStg(_path, KOSStorage::kRead, storage.p, 1)) || !storage.p) return E_FAIL;
  int version = 0;
  int count = 0;
  const HRESULT header = _UnstreamFileHeader(storage.p, version, count);
  if (FAILED(header)) return header;

  // The header's count is not trusted: every editor stream is read.
  std::vector<KOSUnicodeString> names;
  // If the enumeration fails, the names found so far are still read. An editor that cannot be
  // rebuilt does not stop the others: the result becomes E_FAIL and the registry keeps those that
  // succeeded.
  HRESULT result = _RetrieveEditorsStreamNames(storage.p, names);
  for (const KOSUnicodeString& name : names)
    if (FAILED(_UnstreamCurrentEditor(iRegistry, storage.p, name))) result = E_FAIL;
  if (FAILED(storage.Close())) return E_FAIL;
  return result;
}

// Gives the count recorded in the header without rebuilding an editor. oCount is left untouched
// when the header cannot be read.
HRESULT KOSQvxEditorRegistryUnmarshaller::GetNumberOfRegistries(int& oCount)
{
  StorageCloser storage;
  if (FAILED(KOSStorage::OpenRootStg(_path, KOSStorage::kRead, storage.p, 1)) || !storage.p) return E_FAIL;
  int version = 0;
  int count = 0;
  HRESULT hr = _UnstreamFileHeader(storage.p, version, count);
  if (SUCCEEDED(hr)) oCount = count;
  if (FAILED(storage.Close()) && SUCCEEDED(hr)) hr = E_FAIL;
  return hr;
}

// The outputs are set only after both numbers were read. A failed open is passed on as it is,
// while a failed read or close becomes E_FAIL.
HRESULT KOSQvxEditorRegistryUnmarshaller::_UnstreamFileHeader(KOSStorage* iStorage, int& oVersion, int& oCount)
{
  KOSStream* stream = nullptr;
  const HRESULT hr = iStorage->OpenStream(HeaderStreamName(), KOSStorage::kRead, stream);
  if (FAILED(hr) || !stream) return FAILED(hr) ? hr : E_FAIL;
  HRESULT status = S_OK;
  {
    KOSQvsStreamHelper helper(*stream);
    std::int32_t version = 0;
    std::int32_t count = 0;
    helper.ReadEndian();
    helper.ReadInt(version);
    helper.ReadInt(count);
    status = helper.GetStatus();
    if (SUCCEEDED(status)) {
      oVersion = version;
      oCount = count;
    }
  }
  if (FAILED(stream->Close()) || FAILED(status)) return E_FAIL;
  return S_OK;
}

// Gathers the names first, so the enumeration is over before an editor stream is opened. Names are
// not matched against the EditorNumber pattern: a stream or property other than the header counts
// as an editor.
HRESULT KOSQvxEditorRegistryUnmarshaller::_RetrieveEditorsStreamNames(KOSStorage* iStorage,
                                                                      std::vector<KOSUnicodeString>& oNames)
{
  KOSUnicodeString name;
  int type = 0;
  bool restart = true;
  HRESULT hr = S_OK;
  // The first call starts the enumeration and later ones continue it. A success code other than
  // S_OK is the normal end; a failure also ends the loop and is told apart below.
  while ((hr = iStorage->EnumElements(restart, name, type)) == S_OK) {
    restart = false;
    if ((type == KOSStgTypeStream || type == KOSStgTypeProperty) && name != HeaderStreamName())
      oNames.push_back(name);
  }
  return FAILED(hr) ? E_FAIL : S_OK;
}

HRESULT KOSQvxEditorRegistryUnmarshaller::_UnstreamCurrentEditor(KOSQvxEditorRegistry* iRegistry,
                                                                 KOSStorage* iStorage,
                                                                 const KOSUnicodeString& iStreamName)
{
  KOSStream* stream = nullptr;
  if (FAILED(iStorage->OpenStream(iStreamName, KOSStorage::kRead, stream)) || !stream) return E_FAIL;
  const HRESULT hr = _UnstreamEditorFromStream(iRegistry, stream);
  stream->Close();
  return hr;
}

HRESULT KOSQvxEditorRegistryUnmarshaller::_UnstreamEditorFromStream(KOSQvxEditorRegistry* iRegistry,
                                                                    KOSStream* iStream)
{
  KOSQvsStreamHelper helper(*iStream);
  std::int32_t id = 0;
  helper.ReadEndian();
  helper.ReadInt(id);
  if (FAILED(helper.GetStatus()) || id == 0) return E_FAIL;
  KOSUnicodeString lateType;
  std::uint32_t length = 0;
  helper.ReadString(lateType, 0);
  helper.ReadUInt(length);
  if (FAILED(helper.GetStatus())) return E_FAIL;
  // A damaged length must not decide what is allocated: it may not go beyond
  // the stream, nor beyond what the editor interfaces can take.
  if (length > helper.BytesLeft() || length > static_cast<std::uint32_t>(INT_MAX)) return E_FAIL;
  // With 10 bytes left and a length field of 4000000000 the method has already returned, so the
  // vector is never longer than the rest of the stream.
  std::vector<unsigned char> buffer(length);
  if (length != 0 && FAILED(helper.ReadBytes(buffer.data(), length))) return E_FAIL;
  // The cast is exact because of the INT_MAX bound above. Empty content is passed as a null
  // pointer, so rebuilders must accept null with length 0.
  return _UnmarshallEditorFromData(iRegistry, lateType, id, static_cast<int>(length),
                                   length != 0 ? buffer.data() : nullptr);
}

// Tries the two ways of a rebuilder in turn: UnstreamEditorToRegistry, which registers the editor
// itself, then, if that fails, UnstreamEditor, whose editor is checked and registered here.
HRESULT KOSQvxEditorRegistryUnmarshaller::_UnmarshallEditorFromData(KOSQvxEditorRegistry* iRegistry,
                                                                    const KOSUnicodeString& iLateType, int iId,
                                                                    int iLength, const unsigned char* iBuffer)
{
  // The late type comes from the file: only a class that declares itself a
  // rebuilder of editors may be created from it.
  const std::string className = iLateType.ConvertToUTF8();
  if (!KOSComponentRegistry::Get().ClassImplements(className.c_str(), IID_KOSIQvxEditorUnstream)) return E_FAIL;
  Released<KOSIQvxEditorUnstream> unstream;
  if (FAILED(KOSInstantiateComponent(className.c_str(), IID_KOSIQvxEditorUnstream,
                                     reinterpret_cast<void**>(&unstream.p))) ||
      !unstream.p)
    return E_FAIL;

  int length = iLength;
  KOSQvxEditor* editor = nullptr;
  HRESULT hr = unstream.p->UnstreamEditorToRegistry(iRegistry, iBuffer, length, editor);
  if (SUCCEEDED(hr)) return hr;  // the rebuilder registered it

  // length and editor went by reference into the first attempt and may have changed, so they are
  // reset. id is a copy, so that the check below still compares with the id from the stream.
  int id = iId;
  length = iLength;
  editor = nullptr;
  hr = unstream.p->UnstreamEditor(id, iBuffer, length, editor);
  if (FAILED(hr) || !editor) return hr;
  int editorId = 0;
  editor->GetEditorId(editorId);
  // Register files an editor under its own id, so one with a different id could not be found under
  // the id it was saved with.
  if (editorId != iId) {
    editor->Release();  // ours, and not kept
    return E_FAIL;
  }
  // The rebuilt editor goes into the registry (which takes over our
  // reference), unless the rebuilder registered it itself.
  KOSQvxEditor* registered = nullptr;
  // The pointer found is borrowed, so it is only compared and not released.
  iRegistry->FindEditorByIdentifier(iId, registered);
  if (registered == editor) return hr;
  if (FAILED(iRegistry->Register(editor))) {
    editor->Release();  // another editor holds the id
    return E_FAIL;
  }
  return hr;
}

// ---- KOSQvxEditorMarshallingServices ----

KOSQvxLocalSaveImage* KOSQvxEditorMarshallingServices::GetPrivateSID()
{
  KOSQvxBaseSessionCoordinator* coordinator = QvxSessionCoordinatorInstance::GetCoordinator();
  if (!coordinator) {
    Report(__LINE__, "No local-save coordinator.");
    return nullptr;
  }
  KOSQvxSessionImageDescriptor_var current = coordinator->GetCurrentImage();
  KOSQvxSessionImageDescriptor* object = current.get();
  if (!object || !object->IsAKindOf("KOSQvxLocalSaveImage")) return nullptr;
  auto* image = dynamic_cast<KOSQvxLocalSaveImage*>(object);
  // The caller gets a reference of its own, which outlasts current, and must release it; the
  // callers here do so through Released.
  if (image) image->AddRef();
  return image;
}

// A null registry is reported and refused here, so callers can pass on what the image returned
// without testing it.
HRESULT KOSQvxEditorMarshallingServices::StreamEditorRegistry(KOSQvxEditorRegistry* iRegistry,
                                                             const KOSUnicodeString& iPath)
{
  if (!iRegistry) {
    Report(__LINE__, "No editor registry.");
    return E_UNEXPECTED;
  }
  KOSQvxEditorRegistryMarshaller marshaller(iRegistry);
  return marshaller.StreamRegistry(iPath);
}

HRESULT KOSQvxEditorMarshallingServices::UnstreamEditorRegistry(const KOSUnicodeString& iPath,
                                                               KOSQvxEditorRegistry* iRegistry)
{
  if (!iRegistry) {
    Report(__LINE__, "No editor registry.");
    return E_UNEXPECTED;
  }
  KOSQvxEditorRegistryUnmarshaller unmarshaller(iPath);
  return unmarshaller.UnstreamRegistry(iRegistry);
}

// Both paths are fetched before either file is opened. The editors go first; if they fail, the
// infrastructure editors are not tried.
HRESULT KOSQvxEditorMarshallingServices::StreamAllEditors()
{
  Released<KOSQvxLocalSaveImage> image{GetPrivateSID()};
  if (!image.p) return E_FAIL;
  KOSUnicodeString editorsPath;
  KOSUnicodeString infraPath;
  if (FAILED(image.p->GetEditorsFilePath(editorsPath)) || FAILED(image.p->GetInfraEditorsFilePath(infraPath))) {
    Report(__LINE__, "No transaction directory for the editors.");
    return E_FAIL;
  }
  {
    Released<KOSQvxEditorRegistry> registry{image.p->GetEditorRegistry()};
    const HRESULT hr = StreamEditorRegistry(registry.p, editorsPath);
    if (FAILED(hr)) {
      Report(__LINE__, "Unable to stream the editors.");
      return hr;
    }
  }
  Released<KOSQvxEditorRegistry> infra{image.p->GetInfraEditorRegistry()};
  const HRESULT hr = StreamEditorRegistry(infra.p, infraPath);
  if (FAILED(hr)) {
    Report(__LINE__, "Unable to stream the infrastructure editors.");
    return hr;
  }
  return S_OK;
}

// iInfra picks path and registry together: mixing the two sides would rebuild editors into the
// wrong registry.
HRESULT KOSQvxEditorMarshallingServices::_Unstream(bool iInfra)
{
  Released<KOSQvxLocalSaveImage> image{GetPrivateSID()};
  if (!image.p) return E_FAIL;
  KOSUnicodeString path;
  const HRESULT found = iInfra ? image.p->GetInfraEditorsFilePath(path) : image.p->GetEditorsFilePath(path);
  if (FAILED(found)) return E_FAIL;
  Released<KOSQvxEditorRegistry> registry{iInfra ? image.p->GetInfraEditorRegistry()
                                                 : image.p->GetEditorRegistry()};
  return UnstreamEditorRegistry(path, registry.p);
}

HRESULT KOSQvxEditorMarshallingServices::UnstreamEditors() { return _Unstream(false); }
HRESULT KOSQvxEditorMarshallingServices::UnstreamInfraEditors() { return _Unstream(true); }

// Counts for iTransaction or, when that is null, for the current image. Another kind of descriptor
// gives E_FAIL. Only the editors file is read, so infrastructure editors are not included.
HRESULT KOSQvxEditorMarshallingServices::GetNumberOfEditors(int& oCount, KOSQvxSessionImageDescriptor* iTransaction)
{
  Released<KOSQvxLocalSaveTransaction> transaction;
  if (iTransaction) {
    if (iTransaction->IsAKindOf("KOSQvxLocalSaveTransaction"))
      transaction.p = dynamic_cast<KOSQvxLocalSaveTransaction*>(iTransaction);
    // Released gives back one reference at the end, and the caller's pointer brings none for it,
    // so one is added. GetPrivateSID already returns one, so the other branch adds nothing.
    if (transaction.p) transaction.p->AddRef();
  } else {
    transaction.p = GetPrivateSID();
  }
  if (!transaction.p) return E_FAIL;
  KOSUnicodeString path;
  if (FAILED(transaction.p->GetEditorsFilePath(path))) return E_FAIL;
  KOSQvxEditorRegistryUnmarshaller unmarshaller(path);
  return unmarshaller.GetNumberOfRegistries(oCount);
}
