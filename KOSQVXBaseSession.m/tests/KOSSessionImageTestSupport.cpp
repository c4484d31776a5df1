/*
 * Writes image directories straight to disk and checks file locks from a second process.
 * MakeDiskImage lays down is.log first and then the optional files, while ProbeTryLock and
 * HeldFile start the probe program, since a lock has to be tested from outside the process that
 * holds it.
 */
#include "KOSSessionImageTestSupport.h"

#include <csignal>
#include <filesystem>
#include <sstream>

#include "KOSQvxExposedCacheServicesForLocalSave.h"
#include "KOSQvxLocalSaveIsLogData.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace kossessionimage {

namespace {
std::string Probe() { return kostest::ProgramBeside("kosqvx_session_probe"); }
}  // namespace

void MakeDiskImage(const std::string& iPath, const DiskImage& iImage)
{
  using LocalSave = KOSQvxExposedCacheServicesForLocalSave;
  KOSQvxLocalSaveIsLogData isLog;
  isLog._status = iImage.status;
  isLog._valid = iImage.valid;
  isLog._validity1 = iImage.validity1;
  isLog._validity2 = iImage.validity2;
  if (iImage.reserveId) {
    KOSUuid id = KOSUuid::Null();
    LocalSave::ReserveLsId(id);
    // The released identifier still goes into is.log, so the image then names one that was given
    // back.
    if (iImage.releaseId) LocalSave::ReleaseLSId(id);
    isLog._localSaveId = id;
  }
  isLog.WriteToDirectory(iPath.c_str());
  if (iImage.journal) kostest::WriteFile(iPath + "/db.dat", "T1|V||\n");
  if (iImage.restorableTransaction) {
    std::filesystem::create_directories(iPath + "/T1");
    kostest::WriteFile(iPath + "/T1/men.tos", "tos");
    // Copied after the identifier is set, so both logs carry the same one.
    KOSQvxLocalSaveIsLogData copy = isLog;
    copy._status = 3;
    copy._validity1 = copy._validity2 = 1;
    copy.WriteToDirectory((iPath + "/T1").c_str());
  }
  if (iImage.quenzel) kostest::WriteFile(iPath + "/quenzel.data", "q");
}

std::string StatusLine(const std::string& iDirectory)
{
  std::istringstream text(kostest::ReadFile(iDirectory + "/is.log"));
  std::string line;
  std::getline(text, line);
  std::getline(text, line);
  return line;
}

std::string ProbeTryLock(const std::string& iPath)
{
  std::string out = kostest::RunProbe(Probe(), {"trylock", iPath}).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

HeldFile::HeldFile(const std::string& iPath)
    : _child(std::make_unique<kostest::LiveChild>(Probe(), std::vector<std::string>{"hold", iPath}))
{
  std::string line;
  // Only a zero code on the probe's first line counts as held.
  _held = _child->ReadLine(line) && line == "held=00000000";
}

HeldFile::~HeldFile()
{
  // The probe waits forever once it has answered, so Wait would not return without the kill.
  _child->Kill(SIGKILL);
  _child->Wait();
}

}  // namespace kossessionimage
