/*
 * Keeps named string arguments in one mutex-guarded map for the whole process, and separately
 * serves the process's own command line. The set, get and reset functions reject a null or empty
 * name before they take the lock. The command line is read once, on first use, and its list is
 * then shared without locking because nothing changes it.
 */
#include "HLMSysTSArgs.h"

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace {

struct Arguments {
  std::mutex mutex;
  std::map<std::string, KOSUnicodeString, std::less<>> values;  // guarded by mutex
};

Arguments& TheArguments()
{
  static Arguments* sArguments = new Arguments;  // left to the end of the process
  return *sArguments;
}

bool BadName(const char* iName) { return iName == nullptr || *iName == '\0'; }

}  // namespace

HRESULT HLMSysTSGetArg(const char* iName, KOSUnicodeString& oValue)
{
  if (BadName(iName)) return E_INVALIDARG;
  Arguments& arguments = TheArguments();
  std::lock_guard lock(arguments.mutex);
  // The transparent std::less<> lets find take a view, so a lookup builds no std::string.
  const auto found = arguments.values.find(std::string_view(iName));
  if (found == arguments.values.end()) {
    oValue = KOSUnicodeString();
    // S_FALSE passes a SUCCEEDED test, so a caller must compare with S_OK to tell an unset name
    // from one set to an empty value.
    return S_FALSE;
  }
  oValue = found->second;
  return S_OK;
}

HRESULT HLMSysTSAddArg(const char* iName, const KOSUnicodeString& iValue)
{
  if (BadName(iName)) return E_INVALIDARG;
  Arguments& arguments = TheArguments();
  std::lock_guard lock(arguments.mutex);
  arguments.values.insert_or_assign(std::string(iName), iValue);
  return S_OK;
}

HRESULT HLMSysTSResetArg(const char* iName)
{
  if (BadName(iName)) return E_INVALIDARG;
  Arguments& arguments = TheArguments();
  std::lock_guard lock(arguments.mutex);
  if (const auto found = arguments.values.find(std::string_view(iName)); found != arguments.values.end())
    arguments.values.erase(found);
  return S_OK;
}

const std::vector<std::string>& GetMainArguments()
{
  static const std::vector<std::string>* sArguments = [] {
    auto* made = new std::vector<std::string>;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each argument ends with a NUL.
    std::size_t start = 0;
    // For "prog\0-x\0", 8 bytes, start goes 0, 5, 8 and the loop ends with two arguments. Two NULs
    // in a row keep an empty argument.
    while (start < text.size()) {
      std::size_t end = text.find('\0', start);
      if (end == std::string::npos) end = text.size();
      made->emplace_back(text, start, end - start);
      start = end + 1;
    }
    return made;
  }();
  return *sArguments;
}
