#pragma once

#include <cstdint>
#include <map>

#include "KOSBaseUnknown.h"
#include "KOSComponentRegistry.h"
#include "KOSHResult.h"
#include "KOSPlxSharable.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSIQvxEditorStream;

// One piece of application state saved with a session image: an id unique in
// its registry, a display name, the class name that rebuilds it and its
// implementation (another library's), on which it holds one reference.
// Reference counted; made only by KOSQvxEditorRegistry. Main thread.
class KOSQVX_EXPORT KOSQvxEditor : public KOSPlxSharable {
 public:
  HRESULT GetEditorId(int& oId) const;
  HRESULT GetEditorDisplayName(KOSUnicodeString& oName) const;
  HRESULT GetUnmarshallingLateType(KOSUnicodeString& oLateType) const;
  // S_OK with the implementation queried for iIID (one reference for the
  // caller); E_FAIL without implementation, without oInterface or when the
  // query fails.
  HRESULT GetEditorImplementation(const KOSIID& iIID, void** oInterface) const;
  // Whether the editor must be written at the next save.
  bool IsMarshallingNecessary() const { return _marshallingNecessary != 0; }
  void HasToBeMarshalled() { _marshallingNecessary = 1; }

 private:
  friend class KOSQvxEditorRegistry;
  friend class KOSQvxEditorRegistryMarshaller;
  friend struct KOSQvxEditorTestAccess;  // tests: editors no registry would make (id 0)
  KOSQvxEditor(int iId, KOSUnicodeString iName, KOSUnicodeString iLateType, KOSBaseUnknown* iImplementation);
  ~KOSQvxEditor() override;
  void HasBeenMarshalled() { _marshallingNecessary = 0; }

  int _id;
  KOSUnicodeString _displayName;
  KOSUnicodeString _lateType;
  KOSBaseUnknown* _implementation;  // one reference, or null
  unsigned char _marshallingNecessary = 0;
};

class KOSQvxEditorIterator;

// The editors of a session image by id. Each entry holds one reference on
// its editor. New ids are never given twice in a registry's life. Reference
// counted (one reference for its creator). Main thread.
class KOSQVX_EXPORT KOSQvxEditorRegistry : public KOSBaseUnknown {
  KOS_DECLARE_CLASS
  KOSQvxEditorRegistry() = default;
  // A registry holding the same editors (one more reference each) and the same last id.
  KOSQvxEditorRegistry(const KOSQvxEditorRegistry& iOther);

  // A new editor with a new id (not registered), one reference for the
  // caller; the editor takes a reference on iImplementation.
  KOSQvxEditor* CreateEditor(const KOSUnicodeString& iDisplayName, const KOSUnicodeString& iLateType,
                             KOSIQvxEditorStream* iImplementation);
  // The same without class name; null (and no id used) for a null implementation.
  KOSQvxEditor* CreateEditor(const KOSUnicodeString& iDisplayName, KOSBaseUnknown* iImplementation);
  // A new editor with the id it was saved under (read back from a storage):
  // the last id does not move, and later new ids skip it. Null for an id
  // under 1.
  KOSQvxEditor* CreateEditorWithIdentifier(int iId, const KOSUnicodeString& iDisplayName,
                                           const KOSUnicodeString& iLateType, KOSBaseUnknown* iImplementation);
  // Takes over the caller's reference: S_OK, and iEditor stays valid while
  // registered. E_FAIL for a null editor or an id already registered (the
  // caller keeps its reference).
  HRESULT Register(KOSQvxEditor* const& iEditor);
  // S_OK with the editor (no reference added); E_FAIL and null otherwise.
  HRESULT FindEditorByIdentifier(int iId, KOSQvxEditor*& oEditor) const;
  // Removes (and releases) the editor of iId if there is one; S_OK.
  HRESULT RemoveEditor(int iId);
  unsigned int GetEditorNumber() const { return static_cast<unsigned int>(_editors.size()); }
  // A new iterator over the editors in id order, which the caller deletes;
  // it must not outlive the registry nor see it change. S_OK.
  HRESULT RetrieveEditors(KOSQvxEditorIterator*& oIterator) const;

 protected:
  ~KOSQvxEditorRegistry() override;

 private:
  int NewId();

  std::map<int, KOSQvxEditor*> _editors;  // one reference each
  int _lastId = 0;                         // last number tried for a new id
};

// The editors of a registry, one by one.
class KOSQVX_EXPORT KOSQvxEditorIterator {
 public:
  explicit KOSQvxEditorIterator(const std::map<int, KOSQvxEditor*>& iEditors)
      : _at(iEditors.begin()), _end(iEditors.end())
  {
  }
  virtual ~KOSQvxEditorIterator() = default;
  // S_OK with the next editor (no reference added), S_FALSE at the end;
  // oId is always -1 (the id is the editor's).
  virtual HRESULT Next(int& oId, KOSQvxEditor*& oEditor);

 private:
  std::map<int, KOSQvxEditor*>::const_iterator _at, _end;
};

// Another library's handle on a registry, holding one reference on it.
// Without a registry, CreateEditor gives null and the rest E_FAIL.
class KOSQVX_EXPORT KOSQvxClientEditorRegistry {
 public:
  // The current session image's editor registry (none without an image).
  KOSQvxClientEditorRegistry();
  // iRegistry (null allowed), with one more reference.
  explicit KOSQvxClientEditorRegistry(KOSQvxEditorRegistry* iRegistry);
  ~KOSQvxClientEditorRegistry();
  KOSQvxClientEditorRegistry(const KOSQvxClientEditorRegistry&) = delete;
  KOSQvxClientEditorRegistry& operator=(const KOSQvxClientEditorRegistry&) = delete;

  KOSQvxEditor* CreateEditor(const KOSUnicodeString& iDisplayName, const KOSUnicodeString& iLateType,
                             KOSIQvxEditorStream* iImplementation);
  KOSQvxEditor* CreateEditor(const KOSUnicodeString& iDisplayName, KOSBaseUnknown* iImplementation);
  HRESULT FindEditorByIdentifier(int iId, KOSQvxEditor*& oEditor) const;
  HRESULT Register(KOSQvxEditor* const& iEditor);
  HRESULT RemoveEditor(int iId);
  HRESULT RetrieveEditors(KOSQvxEditorIterator*& oIterator) const;

 private:
  KOSQvxEditorRegistry* _registry = nullptr;  // one reference, or null
};
