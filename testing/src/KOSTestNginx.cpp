/*
 * Runs a private nginx on a loopback port, with its configuration, documents, logs and temporary
 * files in one directory. Start makes a certificate if TLS is wanted and then tries up to five
 * times; each try picks a port, writes the configuration, spawns nginx and waits until the port
 * accepts a connection. _pid is positive only while a process is held, so Start returns early when
 * nginx already runs and Stop when it does not. A failed start leaves its reason in _error.
 */
#include "KOSTestNginx.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KOSTestProbe.h"

extern char** environ;

namespace kostest {

namespace {

const char* const kNginx = "/usr/sbin/nginx";
const char* const kOpenssl = "/usr/bin/openssl";

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The socket is
// closed again, so nothing reserves the port until nginx binds it; 0 means failure.
int FreeLoopbackPort()
{
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool Accepts(int iPort)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(iPort));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Nginx::Nginx() : Nginx(Options()) {}

Nginx::Nginx(const Options& iOptions) : _options(iOptions) {}

Nginx::~Nginx() { Stop(); }

std::string Nginx::Url(const std::string& iPath) const
{
  return std::string(_options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(_port) + iPath;
}

bool Nginx::Serve(const std::string& iName, const std::string& iContent) const
{
  // The name may contain directories: for a/b.txt the directory a is created first. If that fails,
  // the error shows up as a failed write.
  const std::filesystem::path path = std::filesystem::path(DocRoot()) / iName;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  return WriteFile(path.string(), iContent);
}

// Counts access log lines, one per request, and gives 0 without a log. nginx writes the line when
// it finishes a request, so the count can lag briefly behind the client's response.
int Nginx::RequestCount() const
{
  std::ifstream in(_dir.File("logs/access.log"));
  int lines = 0;
  std::string line;
  while (std::getline(in, line)) ++lines;
  return lines;
}

bool Nginx::_WriteConfig()
{
  std::error_code ec;
  for (const char* sub : {"www", "logs", "tmp"}) std::filesystem::create_directories(_dir.File(sub), ec);
  const std::string d = _dir.path();
  // In the foreground the spawned pid is the nginx master itself, which is what waitpid and
  // SIGTERM need. As a daemon it would fork away and the start would look like an early end.
  std::string conf = "daemon off;\nmaster_process on;\nworker_processes 1;\n";
  if (::geteuid() == 0) {
    // Workers of a root master would switch to "nobody", who cannot read
    // the test tree: name the user that owns it.
    const passwd* pw = ::getpwuid(::geteuid());
    const group* gr = ::getgrgid(::getegid());
    if (pw && gr) conf += std::string("user ") + pw->pw_name + " " + gr->gr_name + ";\n";
  }
  conf += "pid " + d + "/nginx.pid;\nerror_log " + d + "/logs/error.log warn;\n";
  conf += "events { worker_connections 256; }\nhttp {\n";
  conf += "  access_log " + d + "/logs/access.log;\n";
  // These replace the built-in temporary paths, which the user running the tests may not be able
  // to write.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf += std::string("  ") + temp + "_temp_path " + d + "/tmp/" + temp + ";\n";
  conf += "  default_type application/octet-stream;\n  keepalive_timeout 5;\n";
  conf += "  server {\n    listen 127.0.0.1:" + std::to_string(_port) + (_options.tls ? " ssl" : "") + ";\n";
  conf += "    server_name localhost;\n    root " + d + "/www;\n";
  if (_options.tls)
    conf += "    ssl_certificate " + d + "/cert.pem;\n    ssl_certificate_key " + d + "/key.pem;\n";
  // By default nginx compresses only text/html of at least 20 bytes; these settings include other
  // types and short bodies.
  if (_options.gzip) conf += "    gzip on;\n    gzip_types *;\n    gzip_min_length 0;\n";
  // The extra text lands inside the server block, so it must consist of directives allowed there.
  conf += _options.serverExtra + "\n  }\n}\n";
  return WriteFile(_dir.File("nginx.conf"), conf);
}

bool Nginx::_StartOnce()
{
  // Each attempt takes a new port, so the configuration, which contains it, has to be written
  // again.
  _port = FreeLoopbackPort();
  if (_port == 0 || !_WriteConfig()) {
    _error = "no port or configuration";
    return false;
  }
  // The -e option names the error log before the configuration is read, so early errors also reach
  // the file quoted in _error.
  std::vector<std::string> args{kNginx, "-p", _dir.path(), "-c", _dir.File("nginx.conf"), "-e",
                                _dir.File("logs/error.log")};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, kNginx, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    _error = "cannot start nginx";
    return false;
  }
  _pid = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // An early end is reported at once instead of after 20 seconds. waitpid has reaped the process
    // here, so the pid must be dropped.
    if (::waitpid(_pid, &status, WNOHANG) == _pid) {
      _pid = -1;
      _error = "nginx ended: " + ReadFile(_dir.File("logs/error.log"));
      return false;
    }
    if (Accepts(_port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  _error = "nginx did not listen";
  Stop();
  return false;
}

bool Nginx::Start()
{
  if (_pid > 0) return true;
  if (::access(kNginx, X_OK) != 0) {
    _error = "nginx is not installed";
    return false;
  }
  // A certificate from an earlier start in the same directory is used again. The key is written
  // without a passphrase, because nginx could not ask for one here.
  if (_options.tls && !std::filesystem::exists(_dir.File("cert.pem"))) {
    const ProbeResult r = RunProbe(kOpenssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                              _dir.File("key.pem"), "-out", _dir.File("cert.pem"), "-days", "1",
                                              "-subj", "/CN=127.0.0.1"},
                                   {}, 60);
    if (!r.Exited(0)) {
      _error = "no certificate: " + r.Describe();
      return false;
    }
  }
  // The free port may be taken by someone else before nginx binds it.
  for (int attempt = 0; attempt < 5; ++attempt)
    if (_StartOnce()) return true;
  return false;
}

void Nginx::Stop()
{
  if (_pid <= 0) return;
  ::kill(_pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // A result of 0 means nginx is still running; its pid or an error ends the loop. After 10
  // seconds SIGKILL ends the master, and the blocking wait reaps it.
  while (::waitpid(_pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  _pid = -1;
}

}  // namespace kostest
