/*
 * Runs one process's part of a message bus over Unix domain sockets. A reader thread accepts
 * connections, cuts their bytes into frames and files messages, answers and peer deaths; callers'
 * threads declare ids, send, and wait on _arrived. LoopWait hands queued messages to receivers,
 * while WaitAnswer takes only the answer filed under its request id. _mutex guards the shared
 * tables and is let go before a frame is written or a receiver called; where both are needed,
 * _connectMutex is taken before it. An id is a socket file plus a lock file that decides who owns
 * it.
 */
#include "KOSBusEndpoint.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "KOSBBClientDeathMsg.h"
#include "KOSBBMessage.h"
#include "KOSBusErrors.h"
#include "KOSBusNames.h"
#include "KOSComponentRegistry.h"
#include "KOSICommMsg.h"
#include "KOSICommunicator.h"
#include "KOSIMessageReceiver.h"
#include "KOSIStreamMsg.h"
#include "KOSSysErrors.h"

namespace KOSBus {

namespace {

using Clock = std::chrono::steady_clock;

// A writer that makes no progress for this long gives up: the peer is hung.
constexpr int kWriteStallMs = 10000;
// Connecting to a socket whose backlog is full is retried for this long.
constexpr int kConnectRetryMs = 2000;
constexpr std::size_t kReadChunk = 256 * 1024;

enum Tag : std::uint64_t { kTagWake = 1, kTagListen = 2, kTagConnection = 3, kTagPidfd = 4 };

// Packs the kind of descriptor above its number, so one epoll value tells the reader both: tag 2
// with descriptor 7 gives 0x200000007, which the reader splits at bit 32.
std::uint64_t Tagged(Tag iTag, int iFd) { return (static_cast<std::uint64_t>(iTag) << 32) | static_cast<unsigned>(iFd); }

HRESULT Errno() { return KOSHRFromErrno(errno); }

bool PeerCredentials(int iFd, ucred& oCred)
{
  socklen_t length = sizeof oCred;
  return ::getsockopt(iFd, SOL_SOCKET, SO_PEERCRED, &oCred, &length) == 0 && length == sizeof oCred;
}

std::string UserName(uid_t iUid)
{
  struct passwd entry{};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(iUid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
  return std::to_string(iUid);
}

std::string HostName()
{
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// Never deleted, so the registry and its mutex still work for calls made while static objects are
// destroyed.
std::mutex& RegistryMutex()
{
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::map<std::string, std::weak_ptr<Endpoint>>& Registry()
{
  static auto* registry = new std::map<std::string, std::weak_ptr<Endpoint>>;
  return *registry;
}

}  // namespace

// ---------------------------------------------------------------- Connection

Connection::~Connection() { ::close(_fd); }

// Shuts the socket down but keeps the descriptor open until the destructor, so its number cannot
// be given to another socket while a thread still uses this one. The reader then sees the end of
// the stream and drops the connection.
void Connection::Close()
{
  if (!_closed.exchange(true, std::memory_order_acq_rel)) ::shutdown(_fd, SHUT_RDWR);
}

// The mutex is held for the whole frame, so frames from several threads never mix on the stream.
// After a failure part of a frame may already be out, and anything written next would be read as
// its rest; that is why the connection is closed as well as reported.
HRESULT Connection::Write(const std::vector<std::uint8_t>& iBytes)
{
  std::lock_guard lock(_writeMutex);
  std::size_t done = 0;
  while (done < iBytes.size()) {
    if (IsClosed()) return KOSBB_E_DISCONNECTED;
    const ssize_t n = ::send(_fd, iBytes.data() + done, iBytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A poll that times out gives 0 and falls through to Close. Any progress in send starts a
      // new wait of up to kWriteStallMs, so a slow peer is not cut off, only a stuck one.
      struct pollfd p = {_fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, kWriteStallMs);
      if (ready > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL))) continue;
      if (ready < 0 && errno == EINTR) continue;
    }
    Close();
    return KOSBB_E_DISCONNECTED;
  }
  return S_OK;
}

// ---------------------------------------------------------------- Endpoint

std::shared_ptr<Endpoint> Endpoint::Get(const std::string& iBusName)
{
  if (!IsPlainName(iBusName)) return nullptr;
  // Held over lookup, start and insertion, so two threads asking for one bus get the same
  // endpoint. The registry keeps only a weak pointer, so the endpoint ends with its last user.
  std::lock_guard lock(RegistryMutex());
  if (std::shared_ptr<Endpoint> alive = Registry()[iBusName].lock()) return alive;
  std::string directory;
  if (FAILED(BusDirectory(iBusName, directory))) return nullptr;
  std::shared_ptr<Endpoint> endpoint(new Endpoint(iBusName, directory));
  if (FAILED(endpoint->_Start())) return nullptr;
  Registry()[iBusName] = endpoint;
  return endpoint;
}

Endpoint::Endpoint(std::string iBusName, std::string iDirectory)
    : _busName(std::move(iBusName)), _directory(std::move(iDirectory))
{
}

// The thread starts last, after the steps that return an error, so on such an error the destructor
// finds no thread to join and closes just what was opened.
HRESULT Endpoint::_Start()
{
  _epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (_epoll < 0) return Errno();
  _wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_wake < 0) return Errno();
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = Tagged(kTagWake, _wake);
  if (::epoll_ctl(_epoll, EPOLL_CTL_ADD, _wake, &event) != 0) return Errno();
  _reader = std::thread([this] { _ReaderBody(); });
  return S_OK;
}

// The reader is stopped and joined first, so the tables below can be taken apart without the lock.
Endpoint::~Endpoint()
{
  if (_reader.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(_wake, &one, sizeof one);
    _reader.join();
  }
  // The socket file goes while the id's lock is still held; closing lockFd then frees the id for
  // another process.
  for (auto& [fd, listener] : _listeners) {
    ::close(fd);
    ::unlink(_SocketPath(listener.appId).c_str());
    ::close(listener.lockFd);  // the lock file stays: unlinking it would race a new owner
  }
  for (auto& [fd, connection] : _connections) connection->Close();
  for (auto& [pidfd, pid] : _pidfds) ::close(pidfd);
  for (Handler& handler : _handlers) handler.receiver->Release();
  if (_wake >= 0) ::close(_wake);
  if (_epoll >= 0) ::close(_epoll);
}

std::string Endpoint::_SocketPath(const std::string& iAppId) const { return _directory + "/" + iAppId + ".sock"; }

// ------------------------------------------------------------- reader thread

void Endpoint::_ReaderBody()
{
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(_epoll, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const Tag tag = static_cast<Tag>(events[i].data.u64 >> 32);
      const int fd = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu);
      if (tag == kTagWake) return;
      if (tag == kTagListen) {
        _Accept(fd);
      } else if (tag == kTagConnection) {
        // The copy keeps the connection alive while _Read runs without the lock, as it must,
        // because _HandleFrame and _Drop take the lock themselves.
        std::shared_ptr<Connection> connection;
        {
          std::lock_guard lock(_mutex);
          if (auto found = _connections.find(fd); found != _connections.end()) connection = found->second;
        }
        if (connection) _Read(connection);
      } else if (tag == kTagPidfd) {
        int pid = -1;
        {
          std::lock_guard lock(_mutex);
          if (auto found = _pidfds.find(fd); found != _pidfds.end()) pid = found->second;
        }
        if (pid > 0) _PeerEnded(pid);
      }
    }
  }
}

// Accepts until accept4 has no more to give. A peer run by another user is closed before it is
// registered, so none of its frames is read.
void Endpoint::_Accept(int iListenFd)
{
  for (;;) {
    const int fd = ::accept4(iListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ucred cred{};
    if (!PeerCredentials(fd, cred) || cred.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    _Register(std::make_shared<Connection>(fd, cred.pid), cred.uid);
  }
}

// Called by the reader for accepted connections and by callers' threads for the ones they open. An
// event may fire as soon as epoll knows the descriptor, but the reader needs _mutex for its lookup
// and so finds the entry made below.
void Endpoint::_Register(const std::shared_ptr<Connection>& iConnection, unsigned int iUid)
{
  std::lock_guard lock(_mutex);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = Tagged(kTagConnection, iConnection->Fd());
  if (::epoll_ctl(_epoll, EPOLL_CTL_ADD, iConnection->Fd(), &event) != 0) {
    iConnection->Close();
    return;
  }
  _connections[iConnection->Fd()] = iConnection;
  _WatchPeerLocked(iConnection->PeerPid(), iUid);
}

// The caller holds _mutex. One pidfd serves a process however many connections it has, and this
// process does not watch itself. The pidfd turns readable when the process ends, which the reader
// passes to _PeerEnded.
void Endpoint::_WatchPeerLocked(int iPid, unsigned int iUid)
{
  if (iPid <= 0 || iPid == ::getpid() || _peers.count(iPid)) return;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, iPid, 0));
  if (pidfd < 0) {
    // Gone already, between its connect and now.
    if (_deathEvents) {
      Inbound death;
      death.death = true;
      death.senderPid = iPid;
      death.host = HostName();
      death.user = UserName(iUid);
      _inbox.push_back(std::move(death));
      _arrived.notify_all();
    }
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = Tagged(kTagPidfd, pidfd);
  if (::epoll_ctl(_epoll, EPOLL_CTL_ADD, pidfd, &event) != 0) {
    ::close(pidfd);
    return;
  }
  _peers[iPid] = Peer{pidfd, "", iUid};
  _pidfds[pidfd] = iPid;
}

// Forgetting the pid lets a later process with the same number be watched anew. This happens with
// death events off too, so turning them on later does not bring back earlier deaths.
void Endpoint::_PeerEnded(int iPid)
{
  std::lock_guard lock(_mutex);
  auto found = _peers.find(iPid);
  if (found == _peers.end()) return;
  Peer peer = found->second;
  _peers.erase(found);
  _pidfds.erase(peer.pidfd);
  ::epoll_ctl(_epoll, EPOLL_CTL_DEL, peer.pidfd, nullptr);
  ::close(peer.pidfd);
  if (!_deathEvents) return;
  Inbound death;
  death.death = true;
  death.senderPid = iPid;
  death.appClass = peer.appClass;
  death.host = HostName();
  death.user = UserName(peer.uid);
  _inbox.push_back(std::move(death));
  _arrived.notify_all();
}

// Receives, then cuts complete frames out of inBuffer. At most 16 rounds of 256 KiB, 4 MiB in all,
// are taken per call, so one busy peer cannot hold up the others; epoll is level-triggered here
// and reports the descriptor again for the rest.
void Endpoint::_Read(const std::shared_ptr<Connection>& iConnection)
{
  static thread_local std::vector<std::uint8_t> chunk(kReadChunk);
  bool ended = false;
  for (int round = 0; round < 16; ++round) {
    const ssize_t got = ::recv(iConnection->Fd(), chunk.data(), chunk.size(), 0);
    if (got > 0) {
      iConnection->inBuffer.insert(iConnection->inBuffer.end(), chunk.data(), chunk.data() + got);
      if (static_cast<std::size_t>(got) < chunk.size()) break;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ended = true;  // end of file or a broken connection
    break;
  }
  std::vector<std::uint8_t>& buffer = iConnection->inBuffer;
  std::size_t& start = iConnection->inStart;
  while (buffer.size() - start >= 4) {
    const std::uint8_t* p = buffer.data() + start;
    // The prefix is little-endian and counts only the bytes after itself: 44, 1, 0, 0 announces
    // 300 bytes, 304 with the prefix. The range check comes before waiting for those bytes, so a
    // senseless length ends the connection at once instead of growing the buffer.
    const std::uint32_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    if (length < kFixedHeader || length > kMaxFrameLength) {
      _Drop(iConnection);  // not a peer that speaks this protocol
      return;
    }
    if (buffer.size() - start - 4 < length) break;
    Frame frame;
    if (FAILED(DecodeFrame(p + 4, length, frame))) {
      _Drop(iConnection);
      return;
    }
    start += 4 + length;
    _HandleFrame(iConnection, frame);
  }
  // Consumed bytes are removed only when they fill more than half the buffer, which keeps the
  // copying small: with 100 bytes held, start at 44 moves nothing, while start at 88 moves the
  // last 12 to the front.
  if (start == buffer.size()) {
    buffer.clear();
    start = 0;
  } else if (start > buffer.size() / 2) {
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
    start = 0;
  }
  // Comes last so that complete frames sent just before the end are still handled.
  if (ended) _Drop(iConnection);  // a cut frame at the end is thrown away
}

void Endpoint::_HandleFrame(const std::shared_ptr<Connection>& iConnection, Frame& ioFrame)
{
  std::lock_guard lock(_mutex);
  switch (ioFrame.kind) {
    case FrameKind::Hello: {
      const std::string body(ioFrame.body.begin(), ioFrame.body.end());
      // The ids come one per line in order of declaration, so a body with A on the first line and
      // B on the second gives A. The name is set only while empty, so a later hello that lists
      // more ids does not change it.
      const std::string first = body.substr(0, body.find('\n'));
      auto peer = _peers.find(iConnection->PeerPid());
      if (peer != _peers.end() && peer->second.appClass.empty() && IsPlainName(first)) peer->second.appClass = first;
      break;
    }
    case FrameKind::Message: {
      Inbound inbound;
      inbound.frame = std::move(ioFrame);
      inbound.senderPid = iConnection->PeerPid();
      inbound.from = iConnection;
      _inbox.push_back(std::move(inbound));
      _arrived.notify_all();
      break;
    }
    case FrameKind::Answer: {
      // Only on the connection the request left by: nobody else can answer it.
      auto pending = _pending.find(ioFrame.requestId);
      // A second answer to the same request, or one that comes after the waiter gave up, is
      // dropped here.
      if (pending == _pending.end() || pending->second.answer) break;
      if (pending->second.connection.lock() != iConnection) break;
      pending->second.answer = std::move(ioFrame);
      _arrived.notify_all();
      break;
    }
  }
}

// Forgetting the outgoing entries makes the next send connect anew. The descriptor number stays
// taken until the last holder lets go of the connection, so erasing by number cannot hit a newer
// one.
void Endpoint::_Drop(const std::shared_ptr<Connection>& iConnection)
{
  std::lock_guard lock(_mutex);
  ::epoll_ctl(_epoll, EPOLL_CTL_DEL, iConnection->Fd(), nullptr);
  _connections.erase(iConnection->Fd());
  for (auto it = _outgoing.begin(); it != _outgoing.end();)
    it = it->second == iConnection ? _outgoing.erase(it) : std::next(it);
  iConnection->Close();
  _arrived.notify_all();  // answer waits on it end now
}

// ---------------------------------------------------------------- callers

std::vector<std::uint8_t> Endpoint::_HelloFrame()
{
  std::string ids;
  {
    std::lock_guard lock(_mutex);
    for (const std::string& id : _declared) ids += id + "\n";
  }
  std::vector<std::uint8_t> bytes;
  EncodeFrame(FrameKind::Hello, 0, 0, "", "", ids.data(), static_cast<std::uint32_t>(ids.size()), bytes);
  return bytes;
}

// The hello goes out before the connection is registered or handed on, so it is the first frame
// the peer reads. Accepting a connection sends no hello back, so this side takes the id it dialled
// as the peer's, unless one is known already.
HRESULT Endpoint::_Connect(const std::string& iAppId, std::shared_ptr<Connection>& oConnection)
{
  const std::string path = _SocketPath(iAppId);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its closing zero: with a field of 108 bytes the longest path that
  // passes has 107.
  if (path.size() >= sizeof address.sun_path) return E_INVALIDARG;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errno();
  const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectRetryMs);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN && Clock::now() < deadline) {  // backlog full: the reader is behind
      ::poll(nullptr, 0, 1);
      continue;
    }
    ::close(fd);
    return error == ENOENT || error == ECONNREFUSED || error == ENOTSOCK ? KOSBB_E_NO_PEER : KOSHRFromErrno(error);
  }
  ucred cred{};
  if (!PeerCredentials(fd, cred) || cred.uid != ::getuid()) {
    ::close(fd);
    return E_ACCESSDENIED;
  }
  auto connection = std::make_shared<Connection>(fd, cred.pid);
  const HRESULT written = connection->Write(_HelloFrame());
  if (FAILED(written)) return written;
  _Register(connection, cred.uid);
  {
    std::lock_guard lock(_mutex);
    auto peer = _peers.find(cred.pid);
    if (peer != _peers.end() && peer->second.appClass.empty()) peer->second.appClass = iAppId;
  }
  oConnection = std::move(connection);
  return S_OK;
}

// _connectMutex is held throughout, so two threads sending to one id share a connection, while
// _mutex is free during the connect, which can take seconds. iFresh drops the cached connection
// even if it does not look closed yet.
HRESULT Endpoint::_Outgoing(const std::string& iAppId, bool iFresh, std::shared_ptr<Connection>& oConnection)
{
  std::lock_guard connectLock(_connectMutex);
  {
    std::lock_guard lock(_mutex);
    auto found = _outgoing.find(iAppId);
    if (found != _outgoing.end()) {
      if (!iFresh && !found->second->IsClosed()) {
        oConnection = found->second;
        return S_OK;
      }
      _outgoing.erase(found);
    }
  }
  std::shared_ptr<Connection> connection;
  const HRESULT hr = _Connect(iAppId, connection);
  if (FAILED(hr)) return hr;
  std::lock_guard lock(_mutex);
  _outgoing[iAppId] = connection;
  oConnection = std::move(connection);
  return S_OK;
}

// Taking an id needs a fixed order: lock file, removal of an old socket file, new socket. Without
// the lock first, the unlink could take away a living owner's socket; without the unlink, bind
// would fail on the file a dead owner left.
HRESULT Endpoint::Declare(const std::string& iAppId)
{
  if (!IsPlainName(iAppId)) return E_INVALIDARG;
  const std::string path = _SocketPath(iAppId);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return E_INVALIDARG;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  bool first = false;
  {
    std::lock_guard lock(_mutex);
    // Needed because the lock belongs to the opened file and not to the process: a second open
    // from here would be refused just like another process's.
    for (const auto& [fd, listener] : _listeners)
      if (listener.appId == iAppId) return S_OK;
    // The id belongs to whoever holds its lock file; the lock dies with its
    // process, so a dead owner's socket is replaced and a living one kept.
    const int lockFd = ::open((_directory + "/" + iAppId + ".lock").c_str(),
                              O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) return Errno();
    // The zeroed fields make l_len 0, which locks the whole file, and l_pid 0, which this kind of
    // lock requires.
    struct flock range{};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    if (::fcntl(lockFd, F_OFD_SETLK, &range) != 0) {
      const int error = errno;
      ::close(lockFd);
      return error == EAGAIN || error == EACCES ? KOSBB_E_DECLARED : KOSHRFromErrno(error);
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const HRESULT hr = Errno();
      ::close(lockFd);
      return hr;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
      const HRESULT hr = Errno();
      if (fd >= 0) ::close(fd);
      ::close(lockFd);
      return hr;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = Tagged(kTagListen, fd);
    if (::epoll_ctl(_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
      const HRESULT hr = Errno();
      ::close(fd);
      ::unlink(path.c_str());
      ::close(lockFd);
      return hr;
    }
    _listeners[fd] = Listener{iAppId, lockFd};
    _declared.push_back(iAppId);
    first = _declared.size() == 1;
  }
  // Both branches run without _mutex, since connecting and writing can block and the reader needs
  // the lock meanwhile.
  if (first) {
    _Join();
  } else {
    // Peers learn the new id (the class their death reports name).
    const std::vector<std::uint8_t> hello = _HelloFrame();
    std::vector<std::shared_ptr<Connection>> connections;
    {
      std::lock_guard lock(_mutex);
      for (auto& [fd, connection] : _connections) connections.push_back(connection);
    }
    for (auto& connection : connections) connection->Write(hello);
  }
  return S_OK;
}

// Joining: a connection with every process that declared an id on the bus,
// so that each hears of the other's death from now on, even before they
// exchange a message.
void Endpoint::_Join()
{
  std::error_code ec;
  std::vector<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator(_directory, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) ids.push_back(name.substr(0, name.size() - 5));
  }
  for (const std::string& id : ids) {
    {
      std::lock_guard lock(_mutex);
      if (std::find(_declared.begin(), _declared.end(), id) != _declared.end()) continue;
    }
    // The result is ignored: an id that cannot be reached is no reason to fail the declaration. A
    // connection made here is kept in _outgoing, so a later Send to that id can use it.
    std::shared_ptr<Connection> connection;
    _Outgoing(id, false, connection);  // stale sockets of dead processes refuse
  }
}

HRESULT Endpoint::Associate(const std::string& iAppId, const std::string& iClass, KOSIMessageReceiver* iReceiver)
{
  if (iReceiver == nullptr || iAppId.empty() || iClass.empty()) return E_INVALIDARG;
  std::lock_guard lock(_mutex);
  for (const Handler& handler : _handlers)
    if (handler.receiver == iReceiver && handler.appId == iAppId && handler.className == iClass) return S_OK;
  iReceiver->AddRef();
  _handlers.push_back(Handler{iAppId, iClass, iReceiver});
  return S_OK;
}

// A null iAppId or iClass matches any. The references are let go after the lock, because a last
// Release may run the receiver's destructor, which may call the endpoint again.
HRESULT Endpoint::Remove(KOSIMessageReceiver* iReceiver, const std::string* iAppId, const std::string* iClass)
{
  std::vector<KOSIMessageReceiver*> removed;
  {
    std::lock_guard lock(_mutex);
    for (auto it = _handlers.begin(); it != _handlers.end();) {
      const bool match = it->receiver == iReceiver && (!iAppId || it->appId == *iAppId) &&
                         (!iClass || it->className == *iClass);
      if (match) {
        removed.push_back(it->receiver);
        it = _handlers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (KOSIMessageReceiver* receiver : removed) receiver->Release();
  return removed.empty() ? S_FALSE : S_OK;
}

// Encodes the message once, then tries at most two connections. The cached one may belong to a
// process that has ended, so a failed write is repeated on a fresh one; a second failure is
// returned.
HRESULT Endpoint::Send(const std::string& iAppId, KOSICommMsg* iMessage, int iPeerPid)
{
  if (iMessage == nullptr) return E_INVALIDARG;
  if (iAppId == KOSBB_BackboneBus) {
    // This service message does not leave the process: it only switches on this endpoint's death
    // events.
    if (std::strcmp(iMessage->GetMessageClass(), kWakeMeClass) != 0) return E_INVALIDARG;
    std::lock_guard lock(_mutex);
    _deathEvents = true;
    return S_OK;
  }
  if (!IsPlainName(iAppId)) return E_INVALIDARG;
  auto* message = dynamic_cast<KOSBBMessage*>(iMessage);
  if (message == nullptr) return E_INVALIDARG;
  void* interface = nullptr;
  HRESULT hr = iMessage->QueryInterface(IID_KOSIStreamMsg, &interface);
  if (FAILED(hr)) return hr;
  auto* stream = static_cast<KOSIStreamMsg*>(interface);
  void* body = nullptr;
  unsigned int length = 0;
  hr = stream->StreamData(&body, &length);
  std::vector<std::uint8_t> bytes;
  const bool request = (iMessage->GetMessageType() & KOSBB_RequestType) != 0;
  std::uint64_t requestId = 0;
  if (request) {
    std::lock_guard lock(_mutex);
    requestId = ++_nextRequest;
  }
  if (SUCCEEDED(hr))
    hr = EncodeFrame(FrameKind::Message, iMessage->GetMessageType(), requestId, iAppId, iMessage->GetMessageClass(),
                     body, length, bytes);
  // Also reached when streaming or encoding failed, so the buffer and the reference are given back
  // on either path.
  stream->FreeStreamData(body, length);
  stream->Release();
  if (FAILED(hr)) return hr;
  message->_requestId = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<Connection> connection;
    hr = _Outgoing(iAppId, attempt > 0, connection);
    if (FAILED(hr)) return hr;
    // Checked on each attempt and before the message is written, since the fresh connection may
    // lead to another process than the first.
    if (iPeerPid > 0 && connection->PeerPid() != iPeerPid) return KOSBB_E_WRONG_PEER;
    if (request) {
      std::lock_guard lock(_mutex);
      // Filed before the write: the answer can arrive before Write returns, and _HandleFrame drops
      // an answer it finds no entry for.
      _pending[requestId] = Pending{connection, connection->PeerPid(), std::nullopt};
    }
    hr = connection->Write(bytes);
    if (SUCCEEDED(hr)) {
      if (request) {
        message->_requestId = requestId;
        message->_sentBy = weak_from_this();
      }
      return S_OK;
    }
    std::lock_guard lock(_mutex);
    _pending.erase(requestId);
    // A cut frame is thrown away by the reader, so sending again on a new
    // connection cannot deliver it twice.
  }
  return hr;
}

HRESULT Endpoint::WaitAnswer(KOSICommMsg* iRequest, KOSICommMsg** oAnswer, unsigned int iTimeoutMs)
{
  if (oAnswer == nullptr) return E_INVALIDARG;
  *oAnswer = nullptr;
  auto* request = dynamic_cast<KOSBBMessage*>(iRequest);
  if (request == nullptr || request->_requestId == 0 || request->_sentBy.lock().get() != this) return E_UNEXPECTED;
  const std::uint64_t id = request->_requestId;
  // Cleared at once, so a sent request can be waited for only one time, whatever the result.
  request->_requestId = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(iTimeoutMs);
  Frame answer;
  int peerPid = -1;
  {
    std::unique_lock lock(_mutex);
    for (;;) {
      auto pending = _pending.find(id);
      if (pending == _pending.end()) return E_UNEXPECTED;
      // Looked at before the connection's state, so an answer that came just before the connection
      // closed still counts.
      if (pending->second.answer) {
        answer = std::move(*pending->second.answer);
        peerPid = pending->second.peerPid;
        _pending.erase(pending);
        break;
      }
      std::shared_ptr<Connection> connection = pending->second.connection.lock();
      if (!connection || connection->IsClosed()) {
        _pending.erase(pending);
        return KOSBB_E_DISCONNECTED;
      }
      if (_arrived.wait_until(lock, deadline) == std::cv_status::timeout) {
        pending = _pending.find(id);
        // An answer may have come in at the last moment; otherwise the entry goes, and a late
        // answer finds none and is dropped.
        if (pending != _pending.end() && pending->second.answer) continue;
        _pending.erase(id);
        return KOSBB_E_TIMEOUT;
      }
    }
  }
  void* made = nullptr;
  if (FAILED(KOSInstantiateComponent(answer.className.c_str(), IID_KOSICommMsg, &made))) return E_FAIL;
  auto* message = static_cast<KOSICommMsg*>(made);
  auto* bb = dynamic_cast<KOSBBMessage*>(message);
  void* interface = nullptr;
  if (bb == nullptr || FAILED(message->QueryInterface(IID_KOSIStreamMsg, &interface))) {
    message->Release();
    return E_FAIL;
  }
  auto* stream = static_cast<KOSIStreamMsg*>(interface);
  const HRESULT read = stream->UnstreamData(answer.body.data(), static_cast<unsigned int>(answer.body.size()));
  stream->Release();
  if (FAILED(read)) {
    message->Release();
    return E_FAIL;
  }
  // Set after UnstreamData, so the frame's class and type win over whatever it left there.
  bb->_class = answer.className;
  bb->_type = answer.type;
  bb->_senderPid = peerPid;
  *oAnswer = message;
  return S_OK;
}

HRESULT Endpoint::LoopWait(unsigned int iTimeoutMs)
{
  std::shared_ptr<Endpoint> self = shared_from_this();  // a receiver may drop the last communicator
  const auto deadline = Clock::now() + std::chrono::milliseconds(iTimeoutMs);
  std::unique_lock lock(_mutex);
  if (!_arrived.wait_until(lock, deadline, [&] { return !_inbox.empty(); })) return KOSBB_E_TIMEOUT;
  // What had arrived, one at a time, so that a loop wait nested in a
  // receiver goes on in order.
  for (std::size_t n = _inbox.size(); n > 0 && !_inbox.empty(); --n) {
    // Taken off the queue before the lock is released, so a nested wait cannot deliver it again.
    // If three were queued and the receiver of the first drains the other two in a nested wait,
    // this loop finds the queue empty and ends. With no nesting, what arrives during delivery is
    // left for the next wait.
    Inbound inbound = std::move(_inbox.front());
    _inbox.pop_front();
    lock.unlock();
    _Deliver(inbound);
    lock.lock();
  }
  return S_OK;
}

void Endpoint::_Deliver(Inbound& ioInbound)
{
  const std::string appId = ioInbound.death ? KOSBB_AllApplications : ioInbound.frame.destination;
  const std::string className = ioInbound.death ? KOSBB_ClientDeathEvent : ioInbound.frame.className;
  std::vector<KOSIMessageReceiver*> receivers;
  {
    // Receivers are copied with a reference each and called without the lock, so they may send,
    // associate or remove handlers. One removed meanwhile still gets this message and stays alive
    // until the loop at the end.
    std::lock_guard lock(_mutex);
    for (const Handler& handler : _handlers)
      if (handler.appId == appId && handler.className == className) {
        handler.receiver->AddRef();
        receivers.push_back(handler.receiver);
      }
  }
  if (receivers.empty()) return;  // nothing is made for a class nobody receives

  KOSBBMessage* message = nullptr;
  if (ioInbound.death) {
    message = new KOSBBClientDeathMsg(ioInbound.senderPid, ioInbound.appClass, ioInbound.host, ioInbound.user);
  } else {
    void* made = nullptr;
    if (SUCCEEDED(KOSInstantiateComponent(className.c_str(), IID_KOSICommMsg, &made))) {
      auto* commMsg = static_cast<KOSICommMsg*>(made);
      // commMsg and message point to one object with one reference, given back here on failure or
      // after the receivers on success. A message that cannot be made or read is dropped without a
      // report.
      message = dynamic_cast<KOSBBMessage*>(commMsg);
      void* interface = nullptr;
      HRESULT hr = message ? commMsg->QueryInterface(IID_KOSIStreamMsg, &interface) : E_NOINTERFACE;
      if (SUCCEEDED(hr)) {
        auto* stream = static_cast<KOSIStreamMsg*>(interface);
        hr = stream->UnstreamData(ioInbound.frame.body.data(), static_cast<unsigned int>(ioInbound.frame.body.size()));
        stream->Release();
      }
      if (FAILED(hr)) {
        commMsg->Release();
        message = nullptr;
      }
    }
    if (message) {
      message->_class = className;
      message->_type = ioInbound.frame.type;
      message->_destination = appId;
      message->_senderPid = ioInbound.senderPid;
      // Only a request gets an id and a way back, which is what Answers needs.
      if (ioInbound.frame.type & KOSBB_RequestType) {
        message->_requestId = ioInbound.frame.requestId;
        message->_replyTo = ioInbound.from;
      }
    }
  }
  if (message) {
    for (KOSIMessageReceiver* receiver : receivers) receiver->HandleMessage(message);
    message->Release();
  }
  for (KOSIMessageReceiver* receiver : receivers) receiver->Release();
}

// Uses the connection the request came by, because the asker accepts the answer only from there.
// For the same reason there is no second attempt on a new connection as in Send.
HRESULT Endpoint::SendAnswer(const std::shared_ptr<Connection>& iConnection, std::uint64_t iRequestId,
                             KOSICommMsg* iAnswer)
{
  if (iAnswer == nullptr) return E_INVALIDARG;
  if (!iConnection || iConnection->IsClosed()) return KOSBB_E_DISCONNECTED;
  void* interface = nullptr;
  HRESULT hr = iAnswer->QueryInterface(IID_KOSIStreamMsg, &interface);
  if (FAILED(hr)) return hr;
  auto* stream = static_cast<KOSIStreamMsg*>(interface);
  void* body = nullptr;
  unsigned int length = 0;
  hr = stream->StreamData(&body, &length);
  // An answer handed over as created has no class name set: its class's.
  std::string className = iAnswer->GetMessageClass();
  // The asking process makes its object by this name, so an empty one would leave it nothing to go
  // by.
  if (className.empty()) className = iAnswer->IsA();
  std::vector<std::uint8_t> bytes;
  if (SUCCEEDED(hr))
    hr = EncodeFrame(FrameKind::Answer, iAnswer->GetMessageType(), iRequestId, "", className, body, length, bytes);
  stream->FreeStreamData(body, length);
  stream->Release();
  if (FAILED(hr)) return hr;
  return iConnection->Write(bytes);
}

}  // namespace KOSBus
