#pragma once

#include "KOSBaseUnknown.h"
#include "KOSIID.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSQvxEditor;
class KOSQvxEditorRegistry;

inline constexpr KOSIID IID_KOSIQvxEditorStream = KOSIID::FromText("{3BC4F566-B857-49EF-80A3-7CF9F9860D6B}");
inline constexpr KOSIID IID_KOSIQvxEditorUnstream = KOSIID::FromText("{04D0A6E4-4314-4281-BD1B-1780FAC7C81B}");
inline constexpr KOSIID IID_KOSIQvxEditorStreamManagement =
    KOSIID::FromText("{3AC73F0E-9A76-4FA3-B074-1FFAA182DCB8}");

// What an editor's implementation (another library's) offers to save it.
// Main thread.
class KOSQVX_EXPORT KOSIQvxEditorStream : public KOSBaseUnknown {
 public:
  // The editor's state in a buffer from malloc, which the caller frees.
  virtual HRESULT StreamEditor(char*& oBuffer, int& oLength) = 0;
  // The class name of the component that rebuilds the editor.
  virtual HRESULT GetUnstreamLateType(KOSUnicodeString& oLateType) = 0;
};

// What rebuilds an editor from its saved buffer. Main thread.
class KOSQVX_EXPORT KOSIQvxEditorUnstream : public KOSBaseUnknown {
 public:
  // Rebuilds the editor and registers it in iRegistry.
  virtual HRESULT UnstreamEditorToRegistry(KOSQvxEditorRegistry* iRegistry, const unsigned char* iBuffer,
                                           int& ioLength, KOSQvxEditor*& oEditor) = 0;
  // Rebuilds the editor with the identifier ioId.
  virtual HRESULT UnstreamEditor(int& ioId, const unsigned char* iBuffer, int& ioLength, KOSQvxEditor*& oEditor) = 0;
};

// Called before the editors are saved. Main thread.
class KOSQVX_EXPORT KOSIQvxEditorStreamManagement : public KOSBaseUnknown {
 public:
  virtual HRESULT PrepareEditorStreaming() = 0;
};

// Bases for implementations: every operation answers E_NOTIMPL.
class KOSQVX_EXPORT KOSQvxEditorStreamAdaptor : public KOSIQvxEditorStream {
 public:
  KOSQvxEditorStreamAdaptor() = default;
  KOSQvxEditorStreamAdaptor(const KOSQvxEditorStreamAdaptor&) : KOSIQvxEditorStream() {}
  HRESULT StreamEditor(char*& oBuffer, int& oLength) override;
  HRESULT GetUnstreamLateType(KOSUnicodeString& oLateType) override;
};

class KOSQVX_EXPORT KOSQvxEditorUnstreamAdaptor : public KOSIQvxEditorUnstream {
 public:
  KOSQvxEditorUnstreamAdaptor() = default;
  KOSQvxEditorUnstreamAdaptor(const KOSQvxEditorUnstreamAdaptor&) : KOSIQvxEditorUnstream() {}
  HRESULT UnstreamEditorToRegistry(KOSQvxEditorRegistry* iRegistry, const unsigned char* iBuffer, int& ioLength,
                                   KOSQvxEditor*& oEditor) override;
  HRESULT UnstreamEditor(int& ioId, const unsigned char* iBuffer, int& ioLength, KOSQvxEditor*& oEditor) override;
};

class KOSQVX_EXPORT KOSQvxEditorStreamManagementAdaptor : public KOSIQvxEditorStreamManagement {
 public:
  KOSQvxEditorStreamManagementAdaptor() = default;
  KOSQvxEditorStreamManagementAdaptor(const KOSQvxEditorStreamManagementAdaptor&)
      : KOSIQvxEditorStreamManagement()
  {
  }
  HRESULT PrepareEditorStreaming() override;
};
