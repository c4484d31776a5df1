/*
 * Serves loopback TCP connections for tests and runs the caller's handler for each connection in
 * its own thread. The constructor binds a port chosen by the kernel and starts the accept thread;
 * handlers can use ReadRequest, SendAll and WaitForClose on their descriptor. Stop wakes the
 * accept loop and waiting readers through a pipe and joins the threads. _lock guards the
 * descriptors, threads and recorded requests, while the counters are atomic.
 */
#include "KOSTestSocketServer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kostest {

namespace {

std::string Lower(std::string iText)
{
  std::transform(iText.begin(), iText.end(), iText.begin(), [](unsigned char c) { return std::tolower(c); });
  return iText;
}

}  // namespace

SocketServer::SocketServer(Handler iHandler) : _handler(std::move(iHandler))
{
  // An early return leaves the accept thread unstarted, which Stop allows for with joinable.
  if (::pipe2(_stopPipe, O_CLOEXEC) != 0) return;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  _port = ntohs(addr.sin_port);
  _listenFd = fd;
  _acceptThread = std::thread([this] { _AcceptLoop(); });
}

SocketServer::~SocketServer()
{
  Stop();
  for (int& fd : _stopPipe)
    if (fd >= 0) ::close(fd);
}

std::string SocketServer::Url(const std::string& iPath) const
{
  return "http://127.0.0.1:" + std::to_string(_port) + iPath;
}

void SocketServer::Stop()
{
  // Only the first call does the work; a later one returns at once, even while the first is still
  // joining.
  if (_stopping.exchange(true)) return;
  if (_stopPipe[1] >= 0) {
    // Nothing reads this byte, so the pipe stays readable and wakes every poll that watches it,
    // not just one.
    const char c = 'x';
    (void)!::write(_stopPipe[1], &c, 1);
  }
  // The accept thread has to end first, or it could add a connection after the lists below are
  // taken.
  if (_acceptThread.joinable()) _acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(_lock);
    // This wakes handlers blocked on their socket but leaves closing to their own threads. The
    // joins come after the lock is released, because a finishing handler needs it.
    for (int fd : _fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(_threads);
  }
  for (auto& t : threads) t.join();
  if (_listenFd >= 0) ::close(_listenFd);
  _listenFd = -1;
}

void SocketServer::_AcceptLoop()
{
  while (!_stopping.load()) {
    pollfd fds[2] = {{_listenFd, POLLIN, 0}, {_stopPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    _accepted.fetch_add(1);
    const int open = _open.fetch_add(1) + 1;
    int peak = _peak.load();
    // A failed exchange reloads peak, so the loop ends once the value is stored or another thread
    // has set one at least as high.
    while (open > peak && !_peak.compare_exchange_weak(peak, open)) {
    }
    std::lock_guard<std::mutex> guard(_lock);
    _fds.push_back(fd);
    _threads.emplace_back([this, fd] {
      _handler(*this, fd);
      {
        std::lock_guard<std::mutex> inner(_lock);
        // The descriptor leaves the list before it is closed; afterwards its number may belong to
        // something else, which Stop would shut down.
        _fds.erase(std::remove(_fds.begin(), _fds.end(), fd), _fds.end());
      }
      _open.fetch_sub(1);
      ::close(fd);
    });
  }
}

bool SocketServer::_WaitReadable(int iFd, int iTimeoutMs)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
  while (!_stopping.load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{iFd, POLLIN, 0}, {_stopPipe[0], POLLIN, 0}};
    const int rc = ::poll(fds, 2, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    // A stop wins even if the connection has data as well.
    if (rc <= 0 || fds[1].revents != 0) return false;
    return true;
  }
  return false;
}

std::string SocketServer::ReadRequest(int iFd, int iTimeoutMs)
{
  std::string raw;
  std::size_t headEnd = std::string::npos;
  std::size_t need = std::string::npos;  // total bytes for a Content-Length body
  bool chunked = false;
  char buf[65536];
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = raw.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        // The + 2 keeps the line end of the last header. The search texts begin with a line end,
        // so they match a name only at the start of a line.
        const std::string head = Lower(raw.substr(0, headEnd + 2));
        const std::size_t cl = head.find("\r\ncontent-length:");
        // 17 is the length of the search text and 4 that of the blank line: a head ending at 100
        // with a length of 20 needs 124 bytes.
        if (cl != std::string::npos) need = headEnd + 4 + std::strtoull(head.c_str() + cl + 17, nullptr, 10);
        chunked = head.find("\r\ntransfer-encoding: chunked") != std::string::npos;
        if (need == std::string::npos && !chunked) need = headEnd + 4;
      }
    }
    if (headEnd != std::string::npos) {
      if (need != std::string::npos && raw.size() >= need) break;
      if (chunked && raw.size() >= headEnd + 4 && raw.compare(raw.size() - 5, 5, "0\r\n\r\n") == 0) break;
    }
    // The timeout starts anew for each wait, so it limits silence and not the whole request. An
    // incomplete request gives an empty string and is not recorded.
    if (!_WaitReadable(iFd, iTimeoutMs)) return std::string();
    const ssize_t n = ::recv(iFd, buf, sizeof(buf), 0);
    if (n <= 0) return std::string();
    raw.append(buf, static_cast<std::size_t>(n));
  }
  std::lock_guard<std::mutex> guard(_lock);
  _requests.push_back(raw);
  return raw;
}

bool SocketServer::SendAll(int iFd, const std::string& iBytes)
{
  std::size_t done = 0;
  while (done < iBytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would end the whole test
    // program.
    const ssize_t n = ::send(iFd, iBytes.data() + done, iBytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void SocketServer::WaitForClose(int iFd)
{
  char buf[4096];
  // Incoming bytes are dropped until the peer closes, an error occurs, the server stops or 60
  // seconds pass in silence.
  while (_WaitReadable(iFd, 60000)) {
    if (::recv(iFd, buf, sizeof(buf), 0) <= 0) return;
  }
}

std::vector<std::string> SocketServer::Requests() const
{
  std::lock_guard<std::mutex> guard(_lock);
  return _requests;
}

}  // namespace kostest
