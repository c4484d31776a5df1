#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KOSBusFrame.h"
#include "KOSHResult.h"

class KOSICommMsg;
class KOSIMessageReceiver;
class KOSBBMessage;

namespace KOSBus {

// One socket connection with a peer process of the same user. The reader
// thread reads it; any thread may write whole frames to it.
class Connection {
 public:
  Connection(int iFd, int iPeerPid) : _fd(iFd), _peerPid(iPeerPid) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes all of iBytes, waiting at most a stall bound for the peer to make
  // room. KOSBB_E_DISCONNECTED once the connection is closed or broken.
  HRESULT Write(const std::vector<std::uint8_t>& iBytes);
  // Stops both directions; the descriptor is closed with the object.
  void Close();
  bool IsClosed() const { return _closed.load(std::memory_order_acquire); }

  int Fd() const { return _fd; }
  int PeerPid() const { return _peerPid; }

  // Reader thread only: bytes read and not yet framed.
  std::vector<std::uint8_t> inBuffer;
  std::size_t inStart = 0;

 private:
  const int _fd;
  const int _peerPid;
  std::mutex _writeMutex;  // one frame at a time
  std::atomic<bool> _closed{false};
};

// The bus of one process: its declared ids, its connections with the other
// processes on that bus, its receivers and the messages that arrived and wait
// for a loop wait. A reader thread accepts, reads and frames; it only queues.
// Everything is delivered by LoopWait on the caller's thread.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // The process's endpoint on bus iBusName, made on first use and kept while
  // a communicator holds it; null when the bus directory is refused.
  static std::shared_ptr<Endpoint> Get(const std::string& iBusName);
  ~Endpoint();

  HRESULT Declare(const std::string& iAppId);
  HRESULT Associate(const std::string& iAppId, const std::string& iClass, KOSIMessageReceiver* iReceiver);
  HRESULT Remove(KOSIMessageReceiver* iReceiver, const std::string* iAppId, const std::string* iClass);
  // iPeerPid > 0: only to that process (KOSBB_E_WRONG_PEER otherwise).
  HRESULT Send(const std::string& iAppId, KOSICommMsg* iMessage, int iPeerPid = 0);
  HRESULT WaitAnswer(KOSICommMsg* iRequest, KOSICommMsg** oAnswer, unsigned int iTimeoutMs);
  HRESULT LoopWait(unsigned int iTimeoutMs);

  // Streams iAnswer and sends it as the answer to request iRequestId over
  // iConnection.
  static HRESULT SendAnswer(const std::shared_ptr<Connection>& iConnection, std::uint64_t iRequestId,
                            KOSICommMsg* iAnswer);

  const std::string& Directory() const { return _directory; }

 private:
  struct Listener {
    std::string appId;
    int lockFd = -1;
  };
  struct Peer {
    int pidfd = -1;
    std::string appClass;
    unsigned int uid = 0;
  };
  struct Inbound {
    bool death = false;
    Frame frame;
    int senderPid = -1;
    std::weak_ptr<Connection> from;
    std::string appClass, host, user;  // of a death
  };
  struct Pending {
    std::weak_ptr<Connection> connection;
    int peerPid = -1;
    std::optional<Frame> answer;
  };
  struct Handler {
    std::string appId, className;
    KOSIMessageReceiver* receiver;
  };

  Endpoint(std::string iBusName, std::string iDirectory);
  HRESULT _Start();
  void _ReaderBody();
  void _Accept(int iListenFd);
  void _Read(const std::shared_ptr<Connection>& iConnection);
  void _HandleFrame(const std::shared_ptr<Connection>& iConnection, Frame& ioFrame);
  void _Drop(const std::shared_ptr<Connection>& iConnection);  // reader thread
  void _Register(const std::shared_ptr<Connection>& iConnection, unsigned int iUid);
  void _WatchPeerLocked(int iPid, unsigned int iUid);
  void _PeerEnded(int iPid);
  HRESULT _Connect(const std::string& iAppId, std::shared_ptr<Connection>& oConnection);
  HRESULT _Outgoing(const std::string& iAppId, bool iFresh, std::shared_ptr<Connection>& oConnection);
  std::vector<std::uint8_t> _HelloFrame();
  void _Join();
  void _Deliver(Inbound& ioInbound);
  std::string _SocketPath(const std::string& iAppId) const;

  const std::string _busName;
  const std::string _directory;
  int _epoll = -1;
  int _wake = -1;  // eventfd that stops the reader
  std::thread _reader;

  std::mutex _mutex;  // guards everything below
  std::condition_variable _arrived;  // inbox or answers changed
  std::map<int, Listener> _listeners;  // by listening fd
  std::map<int, std::shared_ptr<Connection>> _connections;  // by fd
  std::map<std::string, std::shared_ptr<Connection>> _outgoing;  // by destination id
  std::map<int, Peer> _peers;  // by pid, each watched through its pidfd
  std::map<int, int> _pidfds;  // pidfd -> pid
  std::deque<Inbound> _inbox;
  std::map<std::uint64_t, Pending> _pending;  // requests sent, by id
  std::vector<Handler> _handlers;
  std::vector<std::string> _declared;
  bool _deathEvents = false;
  std::uint64_t _nextRequest = 0;

  std::mutex _connectMutex;  // one connection per destination at a time
};

}  // namespace KOSBus
