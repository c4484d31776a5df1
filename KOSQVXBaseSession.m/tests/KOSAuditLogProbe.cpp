// A process of its own for the audit log tests (the audit file is made once
// per process, from the environment it starts with). Arguments, in order:
//   add=<text>       the current writer adds the record of that text form
//                    (a line feed appended)
//   writer           a new current writer (the others stay open)
//   file             "file=<0|1>" (the current writer has the file) and
//                    "path=<audit file path>"
//   link=<target>    replaces the audit file by a symbolic link to target
//   listen           listens to every event of the request notifier
//   listen-updates   listens to its "update" events only
//   trace-start, trace-stop   the XML trace session
// At the end, for each end event heard: "end type=<n> bytes=<n> second=<n>
// ordered=<0|1>", then "ends=<count>".
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "KOSPlxSR.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxAsyncRequestNotifier.h"
#include "KOSQvxAuditLogMgt.h"

namespace {

void Print(const std::string& iLine)
{
  std::fputs((iLine + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class EndListener : public KOSPlxEventListener {
 public:
  void Receive(KOSPlxEventContext& iContext) override
  {
    if (iContext.event.value != KOSQvxAsyncRequestNotifier::Event_End || iContext.info.IsEmpty()) return;
    const KOSPlxAny& value = iContext.info[0];
    int type = -1, bytes = -1, second = -1;
    KOSPlxKeyString name;
    std::int64_t begin = 0, end = 0;
    if (value.At(1)) value.At(1)->TryGetEnum(type, name);
    if (value.At(2)) value.At(2)->TryGetInt64(begin);
    if (value.At(3)) value.At(3)->TryGetInt64(end);
    if (value.At(4)) value.At(4)->TryGetInt(bytes);
    if (value.At(5)) value.At(5)->TryGetInt(second);
    lines.push_back("end type=" + std::to_string(type) + " bytes=" + std::to_string(bytes) +
                    " second=" + std::to_string(second) + " ordered=" + (begin > 0 && begin <= end ? "1" : "0"));
  }
  std::vector<std::string> lines;
};

}  // namespace

int main(int argc, char** argv)
{
  std::vector<std::unique_ptr<KOSQvxAuditLogMgt>> writers;
  writers.push_back(std::make_unique<KOSQvxAuditLogMgt>());
  KOSPlxSR<EndListener> listener(new EndListener);
  bool listening = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (name == "add") {
      KOSQvxLogInfos infos(KOSUnicodeString(value + "\n"));
      writers.back()->AddLogInfo(infos);
    } else if (name == "writer") {
      writers.push_back(std::make_unique<KOSQvxAuditLogMgt>());
    } else if (name == "file") {
      Print(std::string("file=") + (writers.back()->HasFile() ? "1" : "0"));
      Print("path=" + KOSQvxAuditLogMgt::GetAuditFilePath());
    } else if (name == "link") {
      const std::string path = KOSQvxAuditLogMgt::GetAuditFilePath();
      if (path.empty() || ::unlink(path.c_str()) != 0 || ::symlink(value.c_str(), path.c_str()) != 0) return 3;
    } else if (name == "listen" || name == "listen-updates") {
      KOSQvxAsyncRequestNotifier& notifier = KOSQvxAsyncRequestNotifier::get();
      if (name == "listen")
        notifier.AddListener(*listener);
      else
        notifier.source()->AddListener(*listener, 1 << KOSQvxAsyncRequestNotifier::Event_Update);
      listening = true;
    } else if (name == "trace-start") {
      KOSQvsXmlTraces::StartTrace();
    } else if (name == "trace-stop") {
      KOSQvsXmlTraces::StopTrace();
    } else {
      Print("unknown " + arg);
      return 2;
    }
  }
  if (listening) KOSQvxAsyncRequestNotifier::get().RemoveListener(*listener);
  for (const std::string& line : listener->lines) Print(line);
  Print("ends=" + std::to_string(listener->lines.size()));
  return 0;
}
