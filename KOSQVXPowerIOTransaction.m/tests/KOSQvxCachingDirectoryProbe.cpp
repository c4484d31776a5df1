// A process that takes its cache directory. Options first: "force ROOT"
// forces the cache root, "transient" forces the transient cache, "remote"
// plants a remote file system, "unlinkafterlock" makes the first lock file
// taken vanish from its path before it is checked (as when its holder
// deletes it at that moment). Then one command:
//   "root": prints "root <path> kind <main|persistent|transient|none>";
//   "hold": the same line, then it writes its marker "probe-marker.<pid>"
//     under the root, prints "others <n>" (live markers of other processes
//     found there) and waits until its input ends; it removes its marker
//     and exits normally;
//   "handles": prints what the handles answer, one fact a line;
//   "paths": prints the paths and whether a handle is null;
//   "suffix": prints the cache suffix and touches nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include "KOSDiskInfo.h"
#include "KOSFile.h"
#include "KOSProcess.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxCachingDirectory.h"

namespace {

std::string U8(const KOSUnicodeString& iText) { return iText.ConvertToUTF8(); }

// A running process that is not a zombie.
bool IsLive(int iPid)
{
  if (::kill(iPid, 0) != 0) return false;
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(iPid) + "/stat").c_str(), "r");
  if (!stat) return false;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, stat) != nullptr;
  std::fclose(stat);
  const char* close = read ? std::strrchr(line, ')') : nullptr;
  return close && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X';
}

int OtherLiveMarkers(const std::string& iRoot)
{
  int others = 0;
  DIR* dir = ::opendir(iRoot.c_str());
  if (!dir) return -1;
  const std::string prefix = "probe-marker.";
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    const int pid = std::atoi(name.c_str() + prefix.size());
    if (pid != KOSGetProcessId() && IsLive(pid)) ++others;
  }
  ::closedir(dir);
  return others;
}

std::string Kind(KOSQvxCachingDirectoryRef* iRoot)
{
  if (!iRoot) return "none";
  if (iRoot->IsMainCache()) return "main";
  if (iRoot->IsSecondaryPersistentCache()) return "persistent";
  return iRoot->IsTransientCache() ? "transient" : "?";
}

bool Under(const KOSUnicodeString& iPath, const std::string& iRoot)
{
  const std::string path = U8(iPath);
  return !iRoot.empty() && path.rfind(iRoot + "/", 0) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "force" && i + 1 < argc) {
      KOSUnicodeString root(argv[++i]);
      if (FAILED(KOSQvxCacheServices::ForceCachePath(root))) return 3;
    } else if (arg == "transient") {
      KOSQvxCacheServices::ForceCacheToBeTransient(1);
    } else if (arg == "remote") {
      KOSPlantDiskInfoForTests(std::nullopt, true);
    } else if (arg == "unlinkafterlock") {
      KOSQvxCachingDirectory::SetLockTakenHookForTests([](const std::string& iLockFile) {
        static bool sDone = false;
        if (!sDone) ::unlink(iLockFile.c_str());
        sDone = true;
      });
    } else {
      break;
    }
  }
  const std::string command = i < argc ? argv[i] : "root";
  if (command == "suffix") {
    std::printf("%s\n", U8(KOSQvxCacheServices::CacheSuffix()).c_str());
    return 0;
  }
  KOSQvxCachingDirectoryRef* root = KOSQvxCachingDirectory::GetCacheDirectoryRef(KOSUnicodeString(), 0);
  const std::string rootPath = root ? U8(root->GetPath()) : std::string();
  if (command == "root" || command == "hold") {
    std::printf("root %s kind %s\n", rootPath.c_str(), Kind(root).c_str());
    std::fflush(stdout);
  }
  if (command == "hold" && root) {
    const std::string marker = KOSMakePath(rootPath, "probe-marker." + std::to_string(KOSGetProcessId()));
    if (std::FILE* f = std::fopen(marker.c_str(), "w")) std::fclose(f);
    std::printf("others %d\n", OtherLiveMarkers(rootPath));
    std::fflush(stdout);
    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    ::unlink(marker.c_str());
  }
  if (command == "handles") {
    const std::string mainRoot = U8(KOSQvxCachingDirectory::GetCacheDirectoryPath(KOSUnicodeString(), 1));
    std::printf("streams before: [%s]\n", U8(KOSQvxCachingDirectory::GetStreamCachePath()).c_str());
    KOSQvxCachingDirectoryRef* shared = KOSQvxCachingDirectory::GetCacheDirectoryRef(KOSUnicodeString("Streams"), 1);
    KOSQvxCachingDirectoryRef* again = KOSQvxCachingDirectory::GetCacheDirectoryRef(KOSUnicodeString("Streams"), 1);
    std::printf("shared: same %d key %s under main %d\n", shared && shared == again, U8(shared->GetKey()).c_str(),
                Under(shared->GetPath(), mainRoot));
    std::printf("streams with a shared one: [%s]\n", U8(KOSQvxCachingDirectory::GetStreamCachePath()).c_str());
    KOSQvxCachingDirectoryRef* locked = KOSQvxCachingDirectory::GetCacheDirectoryRef(KOSUnicodeString("Streams"), 0);
    KOSQvxCachingDirectoryRef* lockedAgain =
        KOSQvxCachingDirectory::GetCacheDirectoryRef(KOSUnicodeString("Streams"), 0);
    std::printf("locked: same %d key %s under root %d transient %d\n", locked && locked == lockedAgain,
                U8(locked->GetKey()).c_str(), Under(locked->GetPath(), rootPath), locked->IsTransientCache());
    std::printf("streams: %d\n", KOSQvxCachingDirectory::GetStreamCachePath() == locked->GetPath());
    std::printf("paths: %d %d\n",
                KOSQvxCachingDirectory::GetCacheDirectoryPath(KOSUnicodeString("Dictionary"), 0) ==
                    KOSUnicodeString(KOSMakePath(rootPath, "Dictionary")),
                KOSQvxCachingDirectory::GetLockedRootCachePath() == KOSUnicodeString(rootPath));
    std::printf("refused: %d %d %d\n", KOSQvxCachingDirectory::GetCacheDirectoryRef(KOSUnicodeString(".."), 0) == nullptr,
                KOSQvxCachingDirectory::GetCacheDirectoryRef(KOSUnicodeString("a/b"), 1) == nullptr,
                KOSQvxCachingDirectory::GetCacheDirectoryPath(KOSUnicodeString("."), 0).IsEmpty());
    for (KOSQvxCachingDirectoryRef* handle : {shared, again, locked, lockedAgain}) handle->Release();
  }
  if (command == "paths") {
    // Everything a process without a caching directory is answered.
    std::printf("paths [%s] [%s] [%s] [%s] null %d\n",
                U8(KOSQvxCachingDirectory::GetCacheDirectoryPath(KOSUnicodeString("Streams"), 1)).c_str(),
                U8(KOSQvxCachingDirectory::GetCacheDirectoryPath(KOSUnicodeString("Streams"), 0)).c_str(),
                U8(KOSQvxCachingDirectory::GetLockedRootCachePath()).c_str(),
                U8(KOSQvxCachingDirectory::GetStreamCachePath()).c_str(),
                KOSQvxCachingDirectory::GetCacheDirectoryRef(KOSUnicodeString("Streams"), 1) == nullptr);
  }
  if (root) root->Release();
  return 0;
}
