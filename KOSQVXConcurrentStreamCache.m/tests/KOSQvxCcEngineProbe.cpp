// The cache probe's engine commands (see KOSQvxCcProbe.cpp):
//
//   engine <cache root>                 makes the engine on the root
//   dropengine                          destroys it
//   start [<ticks>]                     answers "start <hr> <depth>"
//   end [<force> [<try cleaner>]]       answers "end <hr> <depth>"
//   flush                               FlushCacheTransaction(0, 1)
//   record <a> <b>                      records a LOCK of stream (a, b) on a new
//                                       URL of the cache site (see "site"),
//                                       size 1000 + b, held by the session id
//   commit <n>                          commits document n (CcRef) on a new
//                                       cache URL of the site whose file holds
//                                       10 bytes; answers "commit <hr> <path>"
//   session                             reserves the session id (host and pid)
//   dlid                                reserves a download id
//   memory                              "memory <streams> <lsids> <dlids>":
//                                       the memory orders' entries and ids
//                                       reserved
//   lsid <uuid>                         "lsid 1|0|-1": reserved, released,
//                                       unknown to the memory orders
//   trystart <sync> <all> <log size>    TryStartCleaner
//   inhibit <0|1>
//   pauseat <point>                     at <point> prints "paused <point>" and
//                                       waits for the line "go"
//   steps                               prints "at <point>" at each named
//                                       point reached
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include "KOSQvxCcOrdersTestUtil.h"
#include "KOSQvxCcPowerIOCacheImpl.h"
#include "KOSVvsCacheUtil.h"

namespace kostest {

std::string sPausePoint;
bool sAnnounceSteps = false;
void CcReached(const std::string& iPoint);  // the probe's kill points

// Called at every named point of the probe and of the engine.
void CcPoint(const std::string& iPoint)
{
  if (sAnnounceSteps) std::cout << "at " << iPoint << std::endl;
  CcReached(iPoint);
  if (iPoint == sPausePoint) {
    std::cout << "paused " << iPoint << std::endl;
    for (std::string line; std::getline(std::cin, line) && line != "go";) {
    }
  }
}

namespace {

std::unique_ptr<KOSQvxCcPowerIOCacheImpl> sEngine;

void EngineStep(const char* iPoint) { CcPoint(iPoint); }

std::string Hr(HRESULT iHr) { return std::to_string(static_cast<long>(iHr)); }

}  // namespace

// Runs an engine command: false when iCommand is none.
bool CcEngineCommand(const std::string& iCommand, const std::string& iArg, std::istringstream& ioRest)
{
  std::ostringstream out;
  if (iCommand == "engine") {
    KOSQvxCcPowerIOCacheImpl::SetStepHookForTest(&EngineStep);
    sEngine.reset();
    sEngine = std::make_unique<KOSQvxCcPowerIOCacheImpl>(KOSUnicodeString(iArg));
    out << "engine " << (sEngine->GetDirPaths() != nullptr);
  } else if (iCommand == "dropengine") {
    sEngine.reset();
    out << "dropped";
  } else if (iCommand == "pauseat") {
    sPausePoint = iArg;
    out << "pausing";
  } else if (iCommand == "steps") {
    sAnnounceSteps = true;
    out << "announcing";
  } else if (!sEngine) {
    return false;
  } else if (iCommand == "start") {
    int depth = -1;
    HRESULT hr;
    if (iArg.empty()) {
      hr = sEngine->StartCacheTransaction(depth, nullptr);
    } else {
      const std::uint32_t ticks = static_cast<std::uint32_t>(std::stoul(iArg));
      hr = sEngine->StartCacheTransaction(depth, &ticks);
    }
    out << "start " << Hr(hr) << " " << depth;
  } else if (iCommand == "end") {
    int tryCleaner = 0, depth = -1;
    ioRest >> tryCleaner;
    const HRESULT hr = sEngine->EndCacheTransaction(static_cast<unsigned char>(tryCleaner),
                                                    static_cast<unsigned char>(iArg.empty() ? 0 : std::stoi(iArg)), depth);
    out << "end " << Hr(hr) << " " << depth;
  } else if (iCommand == "flush") {
    out << "flush " << Hr(sEngine->FlushCacheTransaction(0, 1));
  } else if (iCommand == "record") {
    std::uint32_t b = 0;
    ioRest >> b;
    KOSUuid session;
    KOSVVSUrl url;
    HRESULT hr = KOSVvsCacheUtil::CreateUrlFromUrlPattern(KOSVVSUrl("v", "", KOSUnicodeString("s")), url);
    if (SUCCEEDED(hr)) hr = sEngine->GetSessionId(session);
    if (SUCCEEDED(hr)) {
      const std::uint32_t a = static_cast<std::uint32_t>(std::stoul(iArg));
      KOSPlxArray<KOSUuid> ids;
      ids.Append(session);
      KOSPlxSR<KOSQvxCcLockIndexOrder> order(
          new KOSQvxCcLockIndexOrder(CcStreamId(a, b), KOSQvxCcUrlInfo(url, ids), 1000 + b));
      hr = sEngine->RecordOrder(order.get());
    }
    out << "record " << Hr(hr);
  } else if (iCommand == "commit") {
    KOSVVSUrl url;
    KOSUnicodeString dir, name, path;
    KOSFVSArchiveEntryId entry;
    HRESULT hr = KOSVvsCacheUtil::CreateUrlFromUrlPattern(KOSVVSUrl("v", "", KOSUnicodeString("s")), url);
    if (SUCCEEDED(hr)) hr = KOSVvsCacheUtil::FromUrlToAWInfos(url, dir, name, entry);
    if (SUCCEEDED(hr)) hr = KOSVvsCacheUtil::GetArchivePath(dir, name, path);
    if (SUCCEEDED(hr)) {
      const std::string file = path.ConvertToUTF8();
      ::mkdir(file.substr(0, file.rfind('/')).c_str(), 0700);
      std::ofstream(file, std::ios::binary) << "0123456789";
      hr = sEngine->CommitUrlEntryAndLock(CcRef(std::stoi(iArg)), url, KOSPlxArray<KOSUuid>());
    }
    out << "commit " << Hr(hr) << " " << path.ConvertToUTF8();
  } else if (iCommand == "session") {
    KOSUuid session;
    const HRESULT hr = sEngine->GetSessionId(session);
    out << "session " << Hr(hr) << " " << session.ConvertToString().ConvertToUTF8();
  } else if (iCommand == "dlid") {
    KOSUuid id;
    const HRESULT hr = sEngine->GetLockId(id, 0, DLID);
    out << "dlid " << Hr(hr) << " " << id.ConvertToString().ConvertToUTF8();
  } else if (iCommand == "memory") {
    const KOSQvxCcMemoryOrders& memory = sEngine->GetMemoryOrders();
    int lsids = 0, dlids = 0;
    for (const auto& [id, state] : memory.GetLocalSaveIds()) lsids += state;
    for (const auto& [id, state] : memory.GetDownloadIds()) dlids += state;
    out << "memory " << const_cast<KOSQvxCcMemoryOrders&>(memory).GetEntries().size() << " " << lsids << " " << dlids;
  } else if (iCommand == "lsid") {
    const auto& ids = sEngine->GetMemoryOrders().GetLocalSaveIds();
    const auto found = ids.find(KOSUuid(iArg.c_str()));
    out << "lsid " << (found == ids.end() ? -1 : static_cast<int>(found->second));
  } else if (iCommand == "trystart") {
    int all = 0;
    long long logSize = -1;
    ioRest >> all >> logSize;
    out << "trystart "
        << Hr(sEngine->TryStartCleaner(static_cast<unsigned char>(std::stoi(iArg)), static_cast<unsigned char>(all),
                                       logSize));
  } else if (iCommand == "inhibit") {
    sEngine->InhibitCleaner(static_cast<unsigned char>(std::stoi(iArg)));
    out << "inhibited";
  } else {
    return false;
  }
  std::cout << out.str() << std::endl;
  return true;
}

// Destroys the engine before the probe's other objects.
void CcEngineExit() { sEngine.reset(); }

}  // namespace kostest
