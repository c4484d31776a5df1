// Runs descriptor operations in a process of its own, so that the switches
// read once per process take the environment the test gives. Prints log
// records as "LOG <key>: <text>", error-stream lines as "ES <letter> <text>"
// and each answer as "= ...".

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "KOSPLMSDProperties.h"
#include "KOSPlxErrorStream.h"
#include "KOSPlxLogError.h"

namespace {

void OnLog(int, const char*, int, const char* iKey, const std::string& iText)
{
  std::printf("LOG %s: %s\n", iKey, iText.c_str());
}

void OnErrorStream(char iLetter, const char*, const std::string& iText)
{
  std::printf("ES %c %s\n", iLetter, iText.c_str());
}

std::string Text(const KOSPLMSDProperties& iProps, const KOSPlxKeyString& iKey)
{
  KOSUnicodeString text;
  iProps.GetPropertyAsString(iKey, true, text);
  return text.ConvertToUTF8();
}

}  // namespace

// probe marshal F R L M S PT PN FLAG | probe unmarshal TEXT | probe toint-threads
int main(int argc, char** argv)
{
  KOSPlxLogErrorInXmlTraces.store(&OnLog);
  KOSPlxErrorStreamHook.store(&OnErrorStream);
  const std::string command = argc > 1 ? argv[1] : "";
  const KOSPLMStreamDescriptorKeys& k = sd_keys();
  if (command == "marshal" && argc == 10) {
    KOSPLMSDProperties props;
    const KOSPlxKeyString keys[] = {k.Format, k.Role, k.LateType, k.MarkStamp, k.SynchroStamp,
                                    k.PersistencyType, k.PersistencyName};
    for (int i = 0; i < 7; ++i)
      if (*argv[2 + i]) props.SetProperty(keys[i], KOSPlxAny(argv[2 + i]));
    KOSUnicodeString sd;
    const HRESULT hr = props.MarshalSD(sd, std::string(argv[9]) == "1");
    std::printf("= %s\n", SUCCEEDED(hr) ? sd.ConvertToUTF8().c_str() : "fail");
    return 0;
  }
  if (command == "unmarshal" && argc == 3) {
    KOSPLMSDProperties props;
    if (FAILED(props.UnmarshalSD(KOSUnicodeString(argv[2])))) {
      std::printf("= fail\n");
      return 0;
    }
    std::printf("= %s|%s|%s|%s|%s|%s|%s\n", Text(props, k.Format).c_str(), Text(props, k.Role).c_str(),
                Text(props, k.LateType).c_str(), Text(props, k.MarkStamp).c_str(),
                Text(props, k.SynchroStamp).c_str(), Text(props, k.PersistencyType).c_str(),
                Text(props, k.PersistencyName).c_str());
    return 0;
  }
  if (command == "stamp" && argc == 3) {
    int value = 0;
    const bool ok = KOSPLMSDProperties::StampStringToInt(KOSUnicodeString(argv[2]), value);
    std::printf("= %s %d\n", ok ? "ok" : "fail", value);
    return 0;
  }
  if (command == "toint-threads") {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([] {
        for (int i = 0; i < 10; ++i) {
          int value = 0;
          if (!KOSPLMSDProperties::ToInt(KOSUnicodeString("12ab"), value) || value != 12) std::printf("BAD\n");
        }
      });
    for (auto& t : threads) t.join();
    std::printf("= done\n");
    return 0;
  }
  std::printf("= usage\n");
  return 2;
}
