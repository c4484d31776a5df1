/*
 * Gives tests scratch directories, whole-file read and write helpers, and a switch that blocks
 * changes around a file. Directories are made under one process-wide root, which a caller may set
 * beforehand and which otherwise is taken from TMPDIR or /tmp at first use. A TempDir makes its
 * directory when constructed and deletes the whole tree when destroyed.
 */
#include "KOSTestTempDir.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kostest {

namespace {
std::string& RootStorage()
{
  static std::string root;
  return root;
}
}  // namespace

void SetTestRoot(const std::string& iRoot) { RootStorage() = iRoot; }

const std::string& TestRoot()
{
  std::string& root = RootStorage();
  if (root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    root = std::string(tmp && *tmp ? tmp : "/tmp");
  }
  return root;
}

TempDir::TempDir()
{
  static std::atomic<unsigned> counter{0};
  std::string base = TestRoot() + "/t" + std::to_string(::getpid()) + "_" +
                     std::to_string(counter.fetch_add(1)) + "_XXXXXX";
  // mkdtemp replaces the six X characters in place, so base holds the real directory name only
  // after this call.
  if (::mkdtemp(base.data()) == nullptr) std::abort();
  _path = base;
}

TempDir::~TempDir()
{
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor.
  std::filesystem::remove_all(_path, ec);
}

std::string TempDir::File(const std::string& iName) const { return _path + "/" + iName; }

bool WriteFile(const std::string& iPath, const std::string& iContent)
{
  std::ofstream out(iPath, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(iContent.data(), static_cast<std::streamsize>(iContent.size()));
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& iPath)
{
  std::ifstream in(iPath, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Pin(const std::string& iFile, bool iOn)
{
  // Root bypasses permission bits, so it needs the immutable flag below; other users lose write
  // access to the parent directory instead.
  if (::geteuid() != 0)
    return ::chmod(std::filesystem::path(iFile).parent_path().c_str(), iOn ? 0500 : 0700) == 0;
  const int fd = ::open(iFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // Starts from the flags just read, so the file's other attributes survive.
  flags = iOn ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

}  // namespace kostest
