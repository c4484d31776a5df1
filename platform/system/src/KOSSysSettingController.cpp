/*
 * Stores settings as text in one key-value file per repository, below the user's configuration
 * directory. The typed readers and writers convert to and from text and share _ReadText and
 * _WriteText, which go to the file on each call, so no value is cached here. A lock is an extra
 * entry in the same file that makes later writes to its key fail. The int methods return 1 for
 * success and 0 for failure.
 */
#include "KOSSysSettingController.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>

#include "KOSEnv.h"
#include "KOSFile.h"
#include "KOSKeyValueFile.h"
#include "KOSMetaClass.h"

KOS_DEFINE_CLASS(KOSSysSettingController, KOSBaseUnknown, nullptr, "System")

namespace {

KOSRegisterInterface<KOSISysSettingController> sInterface(IID_KOSISysSettingController, "KOSISysSettingController");

// Administrator locks live in the same file under a prefix no key has.
std::string LockKey(const char* iKey) { return std::string("\x01lock:") + iKey; }

}  // namespace

// Relative values of XDG_CONFIG_HOME and HOME are passed over. If neither is usable, _path stays
// empty, and the other methods take that as "no store" and fail.
KOSSysSettingController::KOSSysSettingController(const char* iRepository)
{
  std::string base;
  if (const char* config = KOSGetEnv("XDG_CONFIG_HOME"); config && config[0] == '/') base = config;
  else if (const char* home = KOSGetEnv("HOME"); home && home[0] == '/') base = std::string(home) + "/.config";
  if (base.empty()) return;
  const std::string dir = KOSMakePath(base, "KOSQVX");
  KOSMakeDirectoryTree(dir);
  _path = KOSMakePath(dir, std::string(iRepository ? iRepository : "") + ".settings");
}

// Leaves oText untouched when it returns 0, which stands for a missing key as well as a missing
// store.
int KOSSysSettingController::_ReadText(const char* iKey, std::string& oText) const
{
  if (_path.empty() || !iKey) return 0;
  const auto values = KOSKeyValueFile::Read(_path);
  const auto it = values.find(iKey);
  if (it == values.end()) return 0;
  oText = it->second;
  return 1;
}

int KOSSysSettingController::_WriteText(const char* iKey, const std::string& iText)
{
  if (_path.empty() || !iKey || !*iKey) return 0;
  const auto values = KOSKeyValueFile::Read(_path);
  // A locked key is refused before the update, so its stored value stays as it was.
  if (values.count(LockKey(iKey))) return 0;
  return SUCCEEDED(KOSKeyValueFile::Update(_path, iKey, iText)) ? 1 : 0;
}

bool KOSSysSettingController::HasAttr(const char* iKey) const
{
  std::string text;
  return _ReadText(iKey, text) == 1;
}

int KOSSysSettingController::ReadAttr(const char* iKey, KOSUnicodeString& oValue) const
{
  std::string text;
  if (!_ReadText(iKey, text)) return 0;
  oValue = KOSUnicodeString(text);
  return 1;
}

int KOSSysSettingController::ReadAttr(const char* iKey, std::uint32_t& oValue) const
{
  std::string text;
  // Empty text must be refused here: strtoull would stop at the terminator at once and the checks
  // below would accept 0.
  if (!_ReadText(iKey, text) || text.empty()) return 0;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // strtoull accepts a minus sign and wraps the value, so "-18446744073709551615" would come out
  // as 1 without the sign test. *end catches trailing text such as "12x".
  if (*end || errno || text[0] == '-' || v > 0xFFFFFFFFull) return 0;
  oValue = static_cast<std::uint32_t>(v);
  return 1;
}

int KOSSysSettingController::ReadAttr(const char* iKey, std::int32_t& oValue) const
{
  std::string text;
  if (!_ReadText(iKey, text) || text.empty()) return 0;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // Parsing in the wider type lets the range be checked afterwards: 2147483647 passes and
  // 2147483648 is refused.
  if (*end || errno || v < INT32_MIN || v > INT32_MAX) return 0;
  oValue = static_cast<std::int32_t>(v);
  return 1;
}

int KOSSysSettingController::ReadAttr(const char* iKey, bool& oValue) const
{
  std::string text;
  // Just the two texts that the bool writer produces are accepted; "true" or "2" leaves oValue
  // unchanged.
  if (!_ReadText(iKey, text) || (text != "0" && text != "1")) return 0;
  oValue = text == "1";
  return 1;
}

int KOSSysSettingController::WriteAttr(const char* iKey, const KOSUnicodeString& iValue)
{
  return _WriteText(iKey, iValue.ConvertToUTF8());
}
int KOSSysSettingController::WriteAttr(const char* iKey, std::uint32_t iValue)
{
  return _WriteText(iKey, std::to_string(iValue));
}
int KOSSysSettingController::WriteAttr(const char* iKey, std::int32_t iValue)
{
  return _WriteText(iKey, std::to_string(iValue));
}
int KOSSysSettingController::WriteAttr(const char* iKey, bool iValue) { return _WriteText(iKey, iValue ? "1" : "0"); }

int KOSSysSettingController::RemoveAttr(const char* iKey)
{
  if (_path.empty() || !iKey) return 0;
  return SUCCEEDED(KOSKeyValueFile::Update(_path, iKey, std::nullopt)) ? 1 : 0;
}

// Reports the lock state and doesn't check that the key itself exists. With a null oInfo, S_OK
// says no more than that a store path and a key were given.
HRESULT KOSSysSettingController::GetInfo(const char* iKey, KOSSettingInfo* oInfo) const
{
  if (_path.empty() || !iKey) return E_FAIL;
  if (oInfo) oInfo->SetLocked(KOSKeyValueFile::Read(_path).count(LockKey(iKey)) != 0);
  return S_OK;
}

// Only the presence of the lock entry is tested elsewhere, so the stored "1" carries no meaning;
// Unlock removes the entry.
HRESULT KOSSysSettingController::Lock(const char* iKey)
{
  if (_path.empty() || !iKey) return E_FAIL;
  return KOSKeyValueFile::Update(_path, LockKey(iKey), std::string("1"));
}

HRESULT KOSSysSettingController::Unlock(const char* iKey)
{
  if (_path.empty() || !iKey) return E_FAIL;
  return KOSKeyValueFile::Update(_path, LockKey(iKey), std::nullopt);
}
