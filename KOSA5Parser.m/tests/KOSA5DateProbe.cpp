// Writes each time given in the slash-and-at form, with its failed flag, one
// line each; "trace" first starts the XML trace session; "t=<text>" reads the
// text as a time value and writes "read=<value>".

#include <cstdio>
#include <cstdlib>
#include <string>

#include "KOSA5Dates.h"
#include "KOSQvsXmlTraces.h"

int main(int argc, char** argv)
{
  int i = 1;
  const bool trace = argc > 1 && std::string(argv[1]) == "trace";
  if (trace) {
    KOSQvsXmlTraces::StartTrace();
    ++i;
  }
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("t=", 0) == 0) {
      std::fflush(stdout);
      const long long value = KOSA5::convert_date_TIME_T_FORMAT(KOSUnicodeString(arg.substr(2)));
      std::fflush(stdout);
      std::printf("read=%lld\n", value);
      continue;
    }
    bool failed = false;
    const KOSUnicodeString text =
        KOSA5::convert_date_ISOA8601_WITH_SLASH_AROBASE(KOSTime(std::strtoll(argv[i], nullptr, 10)), failed);
    std::printf("%s %d\n", text.ConvertToUTF8().c_str(), failed ? 1 : 0);
  }
  if (trace) KOSQvsXmlTraces::StopTrace();
  return 0;
}
