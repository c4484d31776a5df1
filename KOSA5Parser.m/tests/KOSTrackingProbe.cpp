// "async": every AsyncTraces form on the channel "QRW", then on a trace
// without sinks, printing whether that one was left active; "xml" starts the
// XML trace session first, "quiet" does not; both then write every QvsTraces
// form.

#include <cstdio>
#include <string>

#include "KOSAsyncTrace.h"
#include "KOSQvsXmlTraces.h"
#include "KOSTrackingOfPhysAdnRRCreated.h"

int main(int argc, char** argv)
{
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "async") {
    KOSAsync::Trace trace("QRW");
    KOSTrackingOfPhysAdnRRCreated::AsyncTraces(trace, "created 3 ids");
    KOSTrackingOfPhysAdnRRCreated::AsyncTraces(trace, "phys ", 18446744073709551615ull, " kept ", true);
    KOSTrackingOfPhysAdnRRCreated::AsyncTraces(trace, "phys ", 0, " kept ", false);
    KOSAsync::Trace none(nullptr);
    KOSTrackingOfPhysAdnRRCreated::AsyncTraces(none, "never");
    KOSTrackingOfPhysAdnRRCreated::AsyncTraces(none, "never ", 1, " ", true);
    std::printf("none active=%d\n", none.IsActive() ? 1 : 0);
    KOSAsync::Trace::Flush();
    return 0;
  }
  if (mode == "xml") KOSQvsXmlTraces::StartTrace();
  KOSTrackingOfPhysAdnRRCreated::QvsTraces("one");
  KOSTrackingOfPhysAdnRRCreated::QvsTraces("int ", -5);
  KOSTrackingOfPhysAdnRRCreated::QvsTraces("u64 ", std::uint64_t{18446744073709551615ull});
  KOSTrackingOfPhysAdnRRCreated::QvsTraces("a=", 1, " b=", std::uint64_t{2});
  KOSTrackingOfPhysAdnRRCreated::QvsTraces("rr ", 9, " new ", true);
  KOSTrackingOfPhysAdnRRCreated::QvsTraces("rr ", 9, " new ", false);
  if (mode == "xml") KOSQvsXmlTraces::StopTrace();
  return 0;
}
