// The cache probe's commands through the identifier services of the caching
// logic (see KOSQvxCcProbe.cpp and, for the streams, KOSQvxCcLogicProbe.cpp).
//
//   idreservels                         "idreservels <hr> <id>" of ReserveLsId
//   idaddls <id>                        "idaddls <hr>" of AddLSId
//   idbelongs <id>                      "idbelongs <hr>" of IsLsIdBelongs
//   idreleasels <id>                    "idreleasels <hr>" of ReleaseLSId
//   idreservedl                         reserves a download id and attaches it:
//                                       "idreservedl <hr> <id>"
//   idreleasedl <id>                    "idreleasedl <hr>" of ReleaseDLId
//   idcheck                             "idcheck <hr> <state> <hr> <state>" of
//                                       CheckPowerIO and FullCheckPowerIO
//   idclean                             the logic's whole clean: "idclean <hr>"
//   idfound <a> <first> <last>          in a transaction of its own, the streams
//                                       (a, first..last) found, without opening
//                                       them, and their bytes:
//                                       "idfound <found> <bytes>"
#include <iostream>
#include <sstream>
#include <string>

#include "KOSQvxExposedCacheServicesForDownload.h"
#include "KOSQvxExposedCacheServicesForLocalSave.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"

namespace kostest {

bool CcIdsCommand(const std::string& iCommand, const std::string& iArg, std::istringstream& ioRest)
{
  using Download = KOSQvxExposedCacheServicesForDownload;
  using LocalSave = KOSQvxExposedCacheServicesForLocalSave;
  if (iCommand.rfind("id", 0) != 0) return false;
  std::ostringstream out;
  out << iCommand;
  KOSUuid id(iArg.c_str());
  if (iCommand == "idreservels") {
    const long hr = LocalSave::ReserveLsId(id);
    out << " " << hr << " " << id.ToString();
  } else if (iCommand == "idaddls") {
    out << " " << LocalSave::AddLSId(id);
  } else if (iCommand == "idbelongs") {
    out << " " << LocalSave::IsLsIdBelongs(id);
  } else if (iCommand == "idreleasels") {
    out << " " << LocalSave::ReleaseLSId(id);
  } else if (iCommand == "idreservedl") {
    long hr = Download::ReserveDLId(id);
    if (SUCCEEDED(hr)) hr = Download::AddDLId(id);
    out << " " << hr << " " << id.ToString();
  } else if (iCommand == "idreleasedl") {
    out << " " << Download::ReleaseDLId(id);
  } else if (iCommand == "idcheck") {
    LocalSave::Instanciation state = LocalSave::MainCache, full = LocalSave::MainCache;
    const long hr = LocalSave::CheckPowerIO(state);
    const long fullHr = LocalSave::FullCheckPowerIO(full);
    out << " " << hr << " " << state << " " << fullHr << " " << full;
  } else if (iCommand == "idclean") {
    unsigned long long size = 0;
    out << " " << KOSQvxPowerIOCachingBusinessLogic::Get().Clean(size);
  } else if (iCommand == "idfound") {
    const int a = std::stoi(iArg);
    int first = 0, last = 0;
    ioRest >> first >> last;
    KOSQvxPowerIOAutoTransaction guard(1);
    int found = 0;
    long long bytes = 0;
    for (int b = first; b <= last && guard.Held(); ++b) {
      const KOSQvxResourceReference ref(
          KOSVVSUrl("VAULT", "Store", ("/s" + std::to_string(a) + "_" + std::to_string(b)).c_str()), 1, "LT");
      KOSVVSUrl url;
      unsigned char underTransfer = 0;
      if (guard->FindInCache(ref, url, underTransfer) != 0) continue;
      ++found;
      bytes += 1000 + b;  // the size of stream (a, b)
    }
    out << " " << found << " " << bytes;
  } else {
    out << " unknown";
  }
  std::cout << out.str() << std::endl;
  return true;
}

}  // namespace kostest
