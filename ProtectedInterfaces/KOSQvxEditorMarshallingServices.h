#pragma once

#include <utility>
#include <vector>

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSQvxEditor;
class KOSQvxEditorRegistry;
class KOSQvxSessionImageDescriptor;
class KOSQvxLocalSaveImage;
class KOSStorage;
class KOSStream;

// Editors storages: a transaction's "editors" file (and its ".infra" twin) is
// a structured storage holding the header stream "EditorStreamHeader"
// (endian mark, format version 2040000, number of editors) and one stream
// "EditorNumber<id>" per editor (endian mark, id, late type, length, bytes).
// Main thread.

// Writes a registry into an editors storage. Holds one reference on it.
class KOSQVX_EXPORT KOSQvxEditorRegistryMarshaller {
 public:
  static constexpr int kFormatVersion = 2040000;

  // iRegistry may be null (StreamRegistry then fails).
  explicit KOSQvxEditorRegistryMarshaller(KOSQvxEditorRegistry* iRegistry);
  ~KOSQvxEditorRegistryMarshaller();
  KOSQvxEditorRegistryMarshaller(const KOSQvxEditorRegistryMarshaller&) = delete;
  KOSQvxEditorRegistryMarshaller& operator=(const KOSQvxEditorRegistryMarshaller&) = delete;

  // Rewrites the storage at iPath with the header and every editor. One
  // failed editor makes the answer E_FAIL but the others are written and the
  // storage is committed; a failed open or header leaves the file as it was.
  HRESULT StreamRegistry(const KOSUnicodeString& iPath);

 private:
  HRESULT _StreamFileHeader(KOSStorage* iStorage);
  HRESULT _StreamCurrentEditor(KOSStorage* iStorage, KOSQvxEditor* iEditor);

  KOSQvxEditorRegistry* _registry;  // one reference, or null
};

// Rebuilds the editors of an editors storage into a registry.
class KOSQVX_EXPORT KOSQvxEditorRegistryUnmarshaller {
 public:
  explicit KOSQvxEditorRegistryUnmarshaller(KOSUnicodeString iPath) : _path(std::move(iPath)) {}

  // Every editor stream of the storage is rebuilt by the component named by
  // its late type (only a class registered for KOSIQvxEditorUnstream). One
  // failed stream makes the answer E_FAIL; the others are still rebuilt.
  // E_INVALIDARG for a null registry, before the file is opened.
  HRESULT UnstreamRegistry(KOSQvxEditorRegistry* iRegistry);
  // The number of editors the header records.
  HRESULT GetNumberOfRegistries(int& oCount);

 private:
  HRESULT _UnstreamFileHeader(KOSStorage* iStorage, int& oVersion, int& oCount);
  HRESULT _RetrieveEditorsStreamNames(KOSStorage* iStorage, std::vector<KOSUnicodeString>& oNames);
  HRESULT _UnstreamCurrentEditor(KOSQvxEditorRegistry* iRegistry, KOSStorage* iStorage,
                                 const KOSUnicodeString& iStreamName);
  HRESULT _UnstreamEditorFromStream(KOSQvxEditorRegistry* iRegistry, KOSStream* iStream);
  HRESULT _UnmarshallEditorFromData(KOSQvxEditorRegistry* iRegistry, const KOSUnicodeString& iLateType, int iId,
                                    int iLength, const unsigned char* iBuffer);

  KOSUnicodeString _path;
};

// What the session calls to save and restore the current image's editors.
// Never fails hard: without image or registry the answer is E_FAIL or
// E_UNEXPECTED after an assertion report.
class KOSQVX_EXPORT KOSQvxEditorMarshallingServices {
 public:
  KOSQvxEditorMarshallingServices() = delete;

  // The editor registry into the current transaction's "editors", then the
  // infrastructure registry into its twin; a failure of the first leaves
  // the twin unwritten.
  static HRESULT StreamAllEditors();
  static HRESULT UnstreamEditors();
  static HRESULT UnstreamInfraEditors();
  // The count in the header of the "editors" file of iTransaction (a
  // local-save transaction or image), or of the current image when null.
  static HRESULT GetNumberOfEditors(int& oCount, KOSQvxSessionImageDescriptor* iTransaction);

 private:
  // The current local-save image with one reference, or null.
  static KOSQvxLocalSaveImage* GetPrivateSID();
  static HRESULT StreamEditorRegistry(KOSQvxEditorRegistry* iRegistry, const KOSUnicodeString& iPath);
  static HRESULT UnstreamEditorRegistry(const KOSUnicodeString& iPath, KOSQvxEditorRegistry* iRegistry);
  static HRESULT _Unstream(bool iInfra);
};
