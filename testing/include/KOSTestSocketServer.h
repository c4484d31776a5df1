#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kostest {

// A small TCP server on a free loopback port for answers that a real server
// never gives: it records raw request bytes, stays silent, closes in the
// middle, answers broken HTTP. Each connection runs the handler on a thread
// of its own; the server closes the socket when the handler returns.
// Destruction (or Stop) wakes every waiting handler and joins all threads.
class SocketServer {
 public:
  using Handler = std::function<void(SocketServer& iServer, int iFd)>;

  explicit SocketServer(Handler iHandler);
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  bool IsListening() const { return _listenFd >= 0; }
  int Port() const { return _port; }
  // "http://127.0.0.1:<port>" followed by iPath.
  std::string Url(const std::string& iPath) const;
  void Stop();

  // Handler helpers.
  // Reads one request (head, then a body by Content-Length or chunked
  // framing), records its raw bytes and returns them; empty when the peer
  // closed first or the server stops (at most iTimeoutMs).
  std::string ReadRequest(int iFd, int iTimeoutMs = 10000);
  static bool SendAll(int iFd, const std::string& iBytes);
  // Waits until the peer closes the connection or the server stops.
  void WaitForClose(int iFd);

  // Raw requests read so far, in order.
  std::vector<std::string> Requests() const;
  // Connections accepted, and the most ever open at once.
  int Connections() const { return _accepted.load(); }
  int PeakOpen() const { return _peak.load(); }

 private:
  void _AcceptLoop();
  // Waits for iFd to be readable; false on stop or time-out.
  bool _WaitReadable(int iFd, int iTimeoutMs);

  Handler _handler;
  int _listenFd = -1;
  int _stopPipe[2] = {-1, -1};
  int _port = 0;
  std::atomic<bool> _stopping{false};
  std::atomic<int> _accepted{0};
  std::atomic<int> _open{0};
  std::atomic<int> _peak{0};
  mutable std::mutex _lock;
  std::vector<std::string> _requests;  // guarded by _lock
  std::vector<std::thread> _threads;   // guarded by _lock
  std::vector<int> _fds;               // open connections, guarded by _lock
  std::thread _acceptThread;
};

}  // namespace kostest
