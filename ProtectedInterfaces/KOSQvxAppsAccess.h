#pragma once

#include <map>
#include <string>
#include <vector>

#include "KOSBinary.h"
#include "KOSHResult.h"
#include "KOSListVal.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

// Where an application's description came from; 3 by default.
enum AppsInfoOrigin : int { AppsInfoOrigin_Default = 3 };
// How the applications-services component refreshes what it answers; its
// values belong to that component.
enum RefreshMode : int {};

// Supplied and called by the applications-services component; this library
// only passes them on.
class KOSQvxAppsInfosCB;
class KOSQvxAppsResourcesCB;
class KOSQvxFavoriteAppsCB;
class KOSQvxAppsProvider;

// One application's description. Plain value.
class KOSQVX_EXPORT KOSQvxAppsInfo {
 public:
  KOSQvxAppsInfo() = default;
  KOSQvxAppsInfo(const KOSBinary& iContent, AppsInfoOrigin iOrigin) : _content(iContent), _origin(iOrigin) {}
  KOSQvxAppsInfo(const void* iBytes, std::size_t iLength, AppsInfoOrigin iOrigin)
      : _content(iBytes, iLength), _origin(iOrigin)
  {
  }

  const KOSBinary& AppsInfosContent() const { return _content; }
  AppsInfoOrigin AppsInfosOrigin() const { return _origin; }

 private:
  KOSBinary _content;
  AppsInfoOrigin _origin = AppsInfoOrigin_Default;
};

// A list of application descriptions, in the order appended. Plain value.
class KOSQVX_EXPORT KOSQvxAppsInfos {
 public:
  // Walks the list: Next gives each description in turn, then false.
  class Iterator {
   public:
    bool Next(const KOSQvxAppsInfo*& oInfo)
    {
      if (_at == _end) return false;
      oInfo = &*_at++;
      return true;
    }

   private:
    friend class KOSQvxAppsInfos;
    using Position = std::vector<KOSQvxAppsInfo>::const_iterator;
    Iterator(Position iBegin, Position iEnd) : _at(iBegin), _end(iEnd) {}
    Position _at, _end;
  };

  void Append(const KOSQvxAppsInfo& iInfo) { _infos.push_back(iInfo); }
  // Valid while the list is not changed.
  Iterator GetIterator() const { return Iterator(_infos.begin(), _infos.end()); }

 private:
  std::vector<KOSQvxAppsInfo> _infos;
};

// Resources by name (names in byte order of their UTF-8). Plain value.
class KOSQVX_EXPORT KOSQvxAppsRessources {
 public:
  class Iterator {
   public:
    bool Next(KOSUnicodeString& oName, const KOSBinary*& oContent)
    {
      if (_at == _end) return false;
      oName = KOSUnicodeString(_at->first);
      oContent = &_at->second;
      ++_at;
      return true;
    }

   private:
    friend class KOSQvxAppsRessources;
    using Position = std::map<std::string, KOSBinary>::const_iterator;
    Iterator(Position iBegin, Position iEnd) : _at(iBegin), _end(iEnd) {}
    Position _at, _end;
  };

  // Sets or replaces the content of iName.
  void SetAppRessource(const KOSUnicodeString& iName, const KOSBinary& iContent)
  {
    _ressources.insert_or_assign(iName.ConvertToUTF8(), iContent);
  }
  // S_OK with the content, E_INVALIDARG (oContent untouched) for a name never set.
  HRESULT GetAppRessource(const KOSUnicodeString& iName, KOSBinary& oContent) const
  {
    const auto found = _ressources.find(iName.ConvertToUTF8());
    if (found == _ressources.end()) return E_INVALIDARG;
    oContent = found->second;
    return S_OK;
  }
  Iterator GetIterator() const { return Iterator(_ressources.begin(), _ressources.end()); }

 private:
  std::map<std::string, KOSBinary> _ressources;
};

// The applications-services component, as the library "KOSQvxAppsServices"
// gives it through its function "GetMyAppsAccessInstance" (called with the
// address of a pointer that it fills). Its operations may be called from any
// thread.
class KOSIQvxAppsServices {
 public:
  virtual HRESULT GetAvailableApps(KOSQvxAppsInfosCB* iCallback, RefreshMode iMode,
                                   KOSQvxAppsProvider* iProvider) = 0;
  virtual HRESULT GetAppsResources(const KOSListValKOSUnicodeString& iNames, KOSQvxAppsResourcesCB* iCallback,
                                   unsigned char iFlag, RefreshMode iMode, KOSQvxAppsProvider* iProvider) = 0;
  virtual HRESULT SetFavoriteApps(const KOSListValKOSUnicodeString& iApps, KOSQvxFavoriteAppsCB* iCallback,
                                  KOSQvxAppsProvider* iProvider) = 0;
  virtual HRESULT SetAppsPreference(const KOSListValKOSUnicodeString& iApps, KOSQvxFavoriteAppsCB* iCallback,
                                    KOSQvxAppsProvider* iProvider) = 0;

 protected:
  virtual ~KOSIQvxAppsServices() = default;
};

// The applications launcher's access point: each request goes to the
// applications-services instance, looked up once per process (under a mutex
// of its own) in the library "KOSQvxAppsServices" beside this library, and
// answers what it answers; E_NOINTERFACE when there is no such library or
// instance. Any thread.
class KOSQVX_EXPORT KOSQvxAppsAccess {
 public:
  KOSQvxAppsAccess() = delete;

  static HRESULT GetAvailableApps(KOSQvxAppsInfosCB* iCallback, RefreshMode iMode, KOSQvxAppsProvider* iProvider);
  static HRESULT GetAppsResources(const KOSListValKOSUnicodeString& iNames, KOSQvxAppsResourcesCB* iCallback,
                                  unsigned char iFlag, RefreshMode iMode, KOSQvxAppsProvider* iProvider);
  static HRESULT SetFavoriteApps(const KOSListValKOSUnicodeString& iApps, KOSQvxFavoriteAppsCB* iCallback,
                                 KOSQvxAppsProvider* iProvider);
  static HRESULT SetAppsPreference(const KOSListValKOSUnicodeString& iApps, KOSQvxFavoriteAppsCB* iCallback,
                                   KOSQvxAppsProvider* iProvider);

  // "code/apps/development".
  static KOSUnicodeString GetAppsDevelopmentSubDirInRTV();
};
