// Requests with their answer, and one-way messages, between two processes
// through the bus, beside the same exchanges over a raw Unix socket (the
// ceiling: no framing, no objects, no queue). The program starts its own
// peer processes (itself with "--bus-peer" or "--raw-peer <path>").
//
//   kos_bus_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KOSCommunicatorFactory.h"
#include "KOSICommMsg.h"
#include "KOSICommunicator.h"
#include "KOSIMessageReceiver.h"
#include "KOSTestBusMessages.h"

// Main spawns two copies of this program, waits until each reports that it is ready, then connects
// to one over the bus and to the other over a socket. The benchmarks run in the main process and
// reach the peers through gBus and gRaw, which are set once before the run. Request benchmarks
// wait for an answer each time, while one-way benchmarks add a round trip after each batch and one
// at the end. The peers serve in loops until the socket closes or main kills them.
extern char** environ;

namespace {

constexpr int kBatch = 256;  // one-way messages between two acknowledgements

// ------------------------------------------------------------------ peers

class Answerer : public KOSIMessageReceiver {
 public:
  HRESULT HandleMessage(KOSICommMsg* iMessage) override
  {
    // The type is tested as a bit, so messages sent without the request bit get no answer. That is
    // what makes the one-way case one-way.
    if (iMessage->GetMessageType() & KOSBB_RequestType) {
      auto* ack = new KOSTestBusAckMsg;
      ack->SetMessageHeader();
      iMessage->Answers(ack);
      // This drops the reference held since new, once the answer has been handed over.
      ack->Release();
    }
    return S_OK;
  }
};

int BusPeer()
{
  KOSICommunicator* bus = KOSICommunicatorFactory::GetConnection(KOSGetDefaultBus());
  if (!bus || FAILED(bus->Declare("BenchPeer"))) return 1;
  auto* answerer = new Answerer;
  bus->AssociateHandler("BenchPeer", "KOSTestBusTextMsg", answerer);
  // The line is printed only after the handler is associated, so main cannot send before this peer
  // can answer. The flush is needed because stdout is a pipe here and would otherwise be held in
  // the buffer.
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int flag = 0;
    bus->Wait(-1, 1000, flag);
  }
}

bool ReadAll(int iFd, void* oData, std::size_t iLength)
{
  auto* p = static_cast<char*>(oData);
  while (iLength) {
    const ssize_t n = ::read(iFd, p, iLength);
    if (n < 0 && errno == EINTR) continue;
    // End of file counts as failure even after some bytes have arrived, so true means the whole
    // length was read.
    if (n <= 0) return false;
    p += n;
    iLength -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int iFd, const void* iData, std::size_t iLength)
{
  const auto* p = static_cast<const char*>(iData);
  while (iLength) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process. A zero length never gets here and succeeds at once, which the empty
    // acknowledgement records rely on.
    const ssize_t n = ::send(iFd, p, iLength, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    iLength -= static_cast<std::size_t>(n);
  }
  return true;
}

sockaddr_un Address(const std::string& iPath)
{
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the array keeps the final zero from the initialiser, so a longer
  // path is cut but still terminated.
  std::strncpy(address.sun_path, iPath.c_str(), sizeof address.sun_path - 1);
  return address;
}

// Each record: uint32 length, uint8 wants-ack, bytes; an ack is one byte.
int RawPeer(const std::string& iPath)
{
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = Address(iPath);
  ::unlink(iPath.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0)
    return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  const int fd = ::accept(listener, nullptr, nullptr);
  std::vector<char> buffer;
  for (;;) {
    unsigned char head[5];
    // A failed read here is the normal way out: main closes its socket and the peer returns 0.
    if (!ReadAll(fd, head, 5)) return 0;
    // The length is little-endian, matching RawSend: 65536 travels as 0, 0, 1, 0 and comes back as
    // 1 << 16. The top byte is cast first so that its shift cannot reach the sign bit of an int.
    const std::uint32_t length = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
    buffer.resize(length);
    if (!ReadAll(fd, buffer.data(), length)) return 0;
    // The acknowledgement goes out only after the payload has been read in full, so it also
    // confirms every earlier record on the stream.
    if (head[4] && !WriteAll(fd, "k", 1)) return 0;
  }
}

// ------------------------------------------------------------- the runner

struct Peer {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Peer Start(const char* iSelf, std::vector<std::string> iArgs)
{
  int pipeFds[2];
  Peer peer;
  if (::pipe(pipeFds) != 0) return peer;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<std::string> texts{iSelf};
  texts.insert(texts.end(), iArgs.begin(), iArgs.end());
  std::vector<char*> argv;
  // These pointers refer into texts, which must stay unchanged until the spawn call has returned.
  for (auto& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  ::posix_spawn(&peer.pid, iSelf, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  peer.out = ::fdopen(pipeFds[0], "r");
  char line[64] = {};
  // The parent's write end is already closed, so a child that dies early gives end of file here
  // instead of blocking main forever.
  if (!peer.out || !std::fgets(line, sizeof line, peer.out)) peer.pid = -1;  // waits for "ready"
  return peer;
}

KOSICommunicator* gBus = nullptr;
int gRaw = -1;

KOSTestBusTextMsg* Payload(std::size_t iSize, bool iRequest)
{
  auto* m = new KOSTestBusTextMsg;
  m->bytes.assign(iSize, 0x5A);
  m->SetMessageHeader();
  if (iRequest) m->SetMessageType(KOSBB_RequestType);
  return m;
}

bool BusRequest(KOSTestBusTextMsg* iRequest)
{
  if (FAILED(gBus->Send("BenchPeer", iRequest))) return false;
  KOSICommMsg* answer = nullptr;
  if (FAILED(gBus->GetRequestAnswer(iRequest, &answer, 30000))) return false;
  // The caller owns the answer and must release it. The request stays with the benchmark, which
  // sends the same object again.
  answer->Release();
  return true;
}

void BM_BusRequest(benchmark::State& state)
{
  KOSTestBusTextMsg* request = Payload(static_cast<std::size_t>(state.range(0)), true);
  for (auto _ : state)
    if (!BusRequest(request)) state.SkipWithError("request failed");
  request->Release();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_BusOneWay(benchmark::State& state)
{
  KOSTestBusTextMsg* message = Payload(static_cast<std::size_t>(state.range(0)), false);
  KOSTestBusTextMsg* request = Payload(0, true);
  int sent = 0;
  for (auto _ : state) {
    if (FAILED(gBus->Send("BenchPeer", message))) state.SkipWithError("send failed");
    // With kBatch at 256, a round trip follows messages 256, 512 and so on, which makes the sender
    // wait for the peer at regular intervals.
    if (++sent % kBatch == 0 && !BusRequest(request)) state.SkipWithError("request failed");
  }
  // After 1000 messages the last batch request followed number 768, so this one covers the
  // remaining 232. It runs outside the timed loop.
  BusRequest(request);
  message->Release();
  request->Release();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

bool RawSend(const std::vector<char>& iPayload, bool iAck)
{
  const auto length = static_cast<std::uint32_t>(iPayload.size());
  const unsigned char head[5] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                 static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24),
                                 static_cast<unsigned char>(iAck)};
  if (!WriteAll(gRaw, head, 5) || !WriteAll(gRaw, iPayload.data(), iPayload.size())) return false;
  char ack;
  // Without an acknowledgement, success means only that the bytes were handed to the socket, not
  // that the peer has read them.
  return !iAck || ReadAll(gRaw, &ack, 1);
}

void BM_RawPingPong(benchmark::State& state)
{
  const std::vector<char> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state)
    if (!RawSend(payload, true)) state.SkipWithError("raw failed");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawStream(benchmark::State& state)
{
  const std::vector<char> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  const std::vector<char> empty;
  int sent = 0;
  for (auto _ : state) {
    if (!RawSend(payload, false)) state.SkipWithError("raw failed");
    if (++sent % kBatch == 0 && !RawSend(empty, true)) state.SkipWithError("raw failed");
  }
  RawSend(empty, true);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_BusRequest)->Arg(64)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_RawPingPong)->Arg(64)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_BusOneWay)->Arg(64)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_RawStream)->Arg(64)->Arg(64 * 1024)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
  // The peer modes must be handled before anything else, or each child would spawn peers of its
  // own.
  if (argc > 1 && std::strcmp(argv[1], "--bus-peer") == 0) return BusPeer();
  if (argc > 2 && std::strcmp(argv[1], "--raw-peer") == 0) return RawPeer(argv[2]);

  // A private runtime directory, so the bench's bus is its own.
  char root[] = "/tmp/kos-bus-bench-XXXXXX";
  if (::mkdtemp(root) == nullptr) return 2;
  ::setenv("XDG_RUNTIME_DIR", root, 1);
  // The runtime directory is already in the environment at this point, so the children inherit it
  // and main's own connection uses it too.
  const std::string rawPath = std::string(root) + "/raw.sock";
  Peer busPeer = Start("/proc/self/exe", {"--bus-peer"});
  Peer rawPeer = Start("/proc/self/exe", {"--raw-peer", rawPath});
  if (busPeer.pid < 0 || rawPeer.pid < 0) return 3;
  gBus = KOSICommunicatorFactory::GetConnection(KOSGetDefaultBus());
  if (!gBus || FAILED(gBus->Declare("BenchMain"))) return 4;
  gRaw = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = Address(rawPath);
  // The raw peer reports ready only after listen, so this connection can succeed even if accept
  // has not been reached yet.
  if (::connect(gRaw, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 5;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  ::close(gRaw);
  gBus->Release();
  // The bus peer's loop has no exit, so it has to be killed. A raw peer that has already ended
  // stays a zombie until waitpid, so its pid cannot have been reused.
  for (pid_t pid : {busPeer.pid, rawPeer.pid}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // The error_code overload reports a failed removal without throwing, so clean-up cannot change
  // the exit status.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
