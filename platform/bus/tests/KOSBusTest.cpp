// The message bus between real processes: a probe program (testing/) is the
// peer; it is killed with SIGKILL where a death is the point.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "KOSBusErrors.h"
#include "KOSCommunicatorFactory.h"
#include "KOSICommMsg.h"
#include "KOSICommunicator.h"
#include "KOSIMessageReceiver.h"
#include "KOSTestBusMessages.h"
#include "KOSTestChild.h"
#include "KOSTestProbe.h"

namespace {

using Clock = std::chrono::steady_clock;

// What a receiver got, in order.
struct Got {
  std::string kind;  // "text", "pair" or "death"
  std::string destination;
  int number = 0;
  std::string text;
  std::size_t bytes = 0;
  int senderPid = -1;
  int deathPid = 0;
  std::string appClass, host, user;
};

class Recorder : public KOSIMessageReceiver {
 public:
  HRESULT HandleMessage(KOSICommMsg* iMessage) override
  {
    Got got;
    got.destination = iMessage->GetDestination();
    got.senderPid = iMessage->GetSenderPid();
    if (auto* text = dynamic_cast<KOSTestBusTextMsg*>(iMessage)) {
      got.kind = "text";
      got.number = text->number;
      got.text = text->text;
      got.bytes = text->bytes.size();
    } else if (auto* pair = dynamic_cast<KOSTestBusPairMsg*>(iMessage)) {
      got.kind = "pair";
      got.number = pair->second;
      got.text = std::to_string(pair->first);
    } else if (SUCCEEDED(GetEndedProcessInfo(iMessage, got.deathPid, got.appClass, got.host, got.user))) {
      got.kind = "death";
    }
    received.push_back(got);
    return S_OK;
  }
  std::vector<Got> received;
};

struct Bus {
  explicit Bus(const KOSBusDescriptor& iBus = KOSGetDefaultBus()) : c(KOSICommunicatorFactory::GetConnection(iBus)) {}
  ~Bus()
  {
    if (c) c->Release();
  }
  // Loop waits until iReceiver holds iCount messages or 20 s passed.
  bool LoopUntil(Recorder& iReceiver, std::size_t iCount)
  {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (iReceiver.received.size() < iCount && Clock::now() < deadline) {
      int flag = 0;
      c->Wait(-1, 200, flag);
    }
    return iReceiver.received.size() >= iCount;
  }
  KOSICommunicator* c;
};

std::unique_ptr<Recorder, void (*)(Recorder*)> NewRecorder()
{
  return {new Recorder, [](Recorder* r) { r->Release(); }};
}

KOSTestBusTextMsg* Text(int iNumber, const std::string& iText, bool iRequest = false)
{
  auto* m = new KOSTestBusTextMsg;
  m->number = iNumber;
  m->text = iText;
  m->SetMessageHeader();
  if (iRequest) m->SetMessageType(KOSBB_RequestType);
  return m;
}

HRESULT SendText(KOSICommunicator* iBus, const char* iTo, int iNumber, const std::string& iText)
{
  KOSTestBusTextMsg* m = Text(iNumber, iText);
  const HRESULT hr = iBus->Send(iTo, m);
  m->Release();
  return hr;
}

std::unique_ptr<kostest::Child> Probe(const std::string& iBus = "default")
{
  auto probe = std::make_unique<kostest::Child>(kostest::ProgramBeside("kos_test_bus_probe"),
                                                std::vector<std::string>{});
  EXPECT_TRUE(probe->Started());
  EXPECT_EQ(probe->Command("open " + iBus), "= ok");
  return probe;
}

std::string BusDirectory(const std::string& iBus)
{
  return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/kos-bus/" + iBus;
}

TEST(KOSBus, MessagesOfSeveralClassesArriveInOrderOnlyInsideLoopWaits)
{
  Bus bus;
  ASSERT_NE(bus.c, nullptr);
  ASSERT_EQ(bus.c->Declare("Host"), S_OK);
  auto recorder = NewRecorder();
  ASSERT_EQ(bus.c->AssociateHandler("Host", "KOSTestBusTextMsg", recorder.get()), S_OK);
  ASSERT_EQ(bus.c->AssociateHandler("Host", "KOSTestBusPairMsg", recorder.get()), S_OK);

  auto probe = Probe();
  ASSERT_EQ(probe->Command("declare Helper"), "= ok");
  ASSERT_EQ(probe->Command("send Host text 1 first"), "= ok");
  ASSERT_EQ(probe->Command("send Host pair 4000000000 -6"), "= ok");
  ASSERT_EQ(probe->Command("send Host text 2 second"), "= ok");
  // All three are written to this process; none is delivered before a wait.
  EXPECT_TRUE(recorder->received.empty());

  ASSERT_TRUE(bus.LoopUntil(*recorder, 3));
  const std::vector<Got>& got = recorder->received;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, "text");
  EXPECT_EQ(got[0].number, 1);
  EXPECT_EQ(got[0].text, "first");
  EXPECT_EQ(got[1].kind, "pair");
  EXPECT_EQ(got[1].text, "4000000000");
  EXPECT_EQ(got[1].number, -6);
  EXPECT_EQ(got[2].text, "second");
  for (const Got& g : got) {
    EXPECT_EQ(g.senderPid, probe->Pid());
    EXPECT_EQ(g.destination, "Host");
  }
}

TEST(KOSBus, RequestsAreAnsweredAndOthersWaitForTheNextLoop)
{
  Bus bus;
  ASSERT_EQ(bus.c->Declare("Asker"), S_OK);
  auto recorder = NewRecorder();
  bus.c->AssociateHandler("Asker", "KOSTestBusTextMsg", recorder.get());
  auto probe = Probe();
  ASSERT_EQ(probe->Command("declare Answerer"), "= ok");
  ASSERT_EQ(probe->Command("receive Answerer KOSTestBusTextMsg answer"), "= ok");
  ASSERT_EQ(probe->Command("receive Answerer KOSTestBusPairMsg"), "= ok");

  // Two messages reach this process before the answer does.
  KOSTestBusTextMsg* request = Text(5, "ask", true);
  ASSERT_EQ(bus.c->Send("Answerer", request), S_OK);
  ASSERT_EQ(probe->Command("send Asker text 10 x"), "= ok");
  ASSERT_EQ(probe->Command("send Asker text 11 y"), "= ok");
  ASSERT_TRUE(probe->Write("loop 20000"));
  KOSICommMsg* answer = nullptr;
  ASSERT_EQ(bus.c->GetRequestAnswer(request, &answer, 20000), S_OK);
  ASSERT_NE(answer, nullptr);
  EXPECT_STREQ(answer->GetMessageClass(), "KOSTestBusAckMsg");
  EXPECT_EQ(answer->GetSenderPid(), probe->Pid());
  answer->Release();
  EXPECT_EQ(probe->Reply(), "= loop 00000000");
  ASSERT_TRUE(probe->WaitEvent("msg Answerer KOSTestBusTextMsg 5 ask 0"));
  // The answer wait delivered nothing; the next loop wait gives both, in order.
  EXPECT_TRUE(recorder->received.empty());
  ASSERT_TRUE(bus.LoopUntil(*recorder, 2));
  EXPECT_EQ(recorder->received[0].number, 10);
  EXPECT_EQ(recorder->received[1].number, 11);
  // Asked twice: the answer was taken.
  EXPECT_EQ(bus.c->GetRequestAnswer(request, &answer, 10), E_UNEXPECTED);
  request->Release();

  // A request nobody answers fails at its time-out.
  auto* pair = new KOSTestBusPairMsg;
  pair->SetMessageHeader();
  pair->SetMessageType(KOSBB_RequestType);
  ASSERT_EQ(bus.c->Send("Answerer", pair), S_OK);
  ASSERT_EQ(probe->Command("loop 20000"), "= loop 00000000");
  EXPECT_EQ(bus.c->GetRequestAnswer(pair, &answer, 100), KOSBB_E_TIMEOUT);
  EXPECT_EQ(answer, nullptr);
  pair->Release();

  // Waiting for what was never sent as a request, and answering what was
  // never received as one.
  KOSTestBusTextMsg* plain = Text(1, "plain");
  EXPECT_EQ(bus.c->GetRequestAnswer(plain, &answer, 10), E_UNEXPECTED);
  EXPECT_EQ(plain->Answers(plain), E_UNEXPECTED);
  plain->Release();

  // A request whose peer dies fails at once, not at its time-out.
  KOSTestBusTextMsg* last = Text(6, "last", true);
  ASSERT_EQ(bus.c->Send("Answerer", last), S_OK);
  probe->Kill(SIGKILL);
  const auto before = Clock::now();
  EXPECT_EQ(bus.c->GetRequestAnswer(last, &answer, 120000), KOSBB_E_DISCONNECTED);
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(60));
  last->Release();
}

TEST(KOSBus, KilledPeerGivesOneDeathToProcessesThatAsked)
{
  Bus bus;
  ASSERT_EQ(bus.c->Declare("Watcher"), S_OK);
  auto recorder = NewRecorder();
  bus.c->DeclareEventManaged(KOSBB_ClientDeathEvent);
  bus.c->AssociateHandler(KOSBB_AllApplications, KOSBB_ClientDeathEvent, recorder.get());
  KOSICommMsg* wake = KOSCommunicatorFactory::GetServiceMessage(KOSBB_WakeMeOnClientDisconnection);
  ASSERT_EQ(bus.c->Send(KOSBB_BackboneBus, wake), S_OK);
  wake->Release();

  // A peer that never asked, and one that dies before sending anything: it
  // only joined the bus, with a child started while its sockets were open.
  auto deaf = Probe();
  ASSERT_EQ(deaf->Command("declare Deaf"), "= ok");
  ASSERT_EQ(deaf->Command("receive Deaf KOSTestBusTextMsg"), "= ok");
  auto victim = Probe();
  ASSERT_EQ(victim->Command("declare Victim"), "= ok");
  EXPECT_EQ(victim->Command("spawn"), "= sockets 0");
  const int pid = victim->Pid();
  ASSERT_TRUE(victim->Kill(SIGKILL));

  ASSERT_TRUE(bus.LoopUntil(*recorder, 1));
  const Got& death = recorder->received[0];
  EXPECT_EQ(death.kind, "death");
  EXPECT_EQ(death.deathPid, pid);
  EXPECT_EQ(death.appClass, "Victim");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(death.host, host);
  EXPECT_EQ(death.user, ::getpwuid(::getuid())->pw_name);
  // One death only, and the peer that did not ask hears nothing.
  int flag = 0;
  EXPECT_EQ(bus.c->Wait(-1, 300, flag), KOSBB_E_TIMEOUT);
  EXPECT_EQ(recorder->received.size(), 1u);
  EXPECT_EQ(deaf->Command("loop 300"), "= loop " + std::string("800705B4"));
  for (const std::string& e : deaf->Events()) EXPECT_NE(e.rfind("death", 0), 0u) << e;

  // A living process that closes its connections is no death; its later
  // death is one.
  auto closer = Probe();
  ASSERT_EQ(closer->Command("declare Closer"), "= ok");
  ASSERT_EQ(closer->Command("open private-elsewhere"), "= ok");
  EXPECT_EQ(bus.c->Wait(-1, 300, flag), KOSBB_E_TIMEOUT);
  EXPECT_EQ(recorder->received.size(), 1u);
  const int closerPid = closer->Pid();
  closer->Kill(SIGKILL);
  ASSERT_TRUE(bus.LoopUntil(*recorder, 2));
  EXPECT_EQ(recorder->received[1].deathPid, closerPid);
}

TEST(KOSBus, DeclarationsAreOwnedByLivingProcesses)
{
  auto probe = Probe();
  ASSERT_EQ(probe->Command("declare Shared"), "= ok");
  Bus bus;
  EXPECT_EQ(bus.c->Declare("Shared"), KOSBB_E_DECLARED);
  // Its socket file outlives it; the next declaration replaces it.
  probe->Kill(SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(BusDirectory("default") + "/Shared.sock"));
  ASSERT_EQ(bus.c->Declare("Shared"), S_OK);
  EXPECT_EQ(bus.c->Declare("Shared"), S_OK);  // already ours

  // A second communicator of this process shares the declaration and the
  // receivers; a send to an id nobody declared fails at once.
  Bus other;
  auto recorder = NewRecorder();
  other.c->AssociateHandler("Shared", "KOSTestBusTextMsg", recorder.get());
  EXPECT_EQ(SendText(other.c, "Nobody", 1, "lost"), KOSBB_E_NO_PEER);
  EXPECT_EQ(SendText(other.c, "bad/name", 1, "lost"), E_INVALIDARG);
  ASSERT_EQ(SendText(other.c, "Shared", 2, "mine"), S_OK);
  ASSERT_TRUE(bus.LoopUntil(*recorder, 1));
  EXPECT_EQ(recorder->received[0].text, "mine");
  EXPECT_EQ(recorder->received[0].senderPid, ::getpid());
}

// A send meant for one process is refused, with nothing written, when
// another process declared the destination.
TEST(KOSBus, ASendForOneProcessReachesOnlyThatProcess)
{
  Bus bus;
  auto probe = Probe();
  ASSERT_EQ(probe->Command("declare Chosen"), "= ok");
  ASSERT_EQ(probe->Command("receive Chosen KOSTestBusTextMsg"), "= ok");
  KOSTestBusTextMsg* m = Text(1, "not-for-you");
  EXPECT_EQ(bus.c->SendToPeer("Chosen", ::getpid(), m), KOSBB_E_WRONG_PEER);
  EXPECT_EQ(bus.c->SendToPeer("Chosen", 0, m), E_INVALIDARG);
  EXPECT_EQ(bus.c->SendToPeer("Nobody", probe->Pid(), m), KOSBB_E_NO_PEER);
  m->Release();
  m = Text(2, "for-you");
  EXPECT_EQ(bus.c->SendToPeer("Chosen", probe->Pid(), m), S_OK);
  m->Release();
  ASSERT_EQ(probe->Command("loop 30000"), "= loop 00000000");
  const std::string me = std::to_string(::getpid());
  EXPECT_EQ(probe->Events(), std::vector<std::string>{"msg Chosen KOSTestBusTextMsg 2 for-you 0 " + me})
      << "the refused message never arrived";
}

TEST(KOSBus, ReceiversChooseWhatIsMadeAndDelivered)
{
  Bus bus;
  ASSERT_EQ(bus.c->Declare("Picky"), S_OK);
  auto recorder = NewRecorder();
  bus.c->AssociateHandler("Picky", "KOSTestBusPairMsg", recorder.get());
  bus.c->AssociateHandler("Picky", "KOSTestBusTextMsg", recorder.get());
  int flag = 0;

  // Removed for one class: the other still comes.
  EXPECT_EQ(bus.c->RemoveHandler("Picky", "KOSTestBusTextMsg", recorder.get()), S_OK);
  EXPECT_EQ(bus.c->RemoveHandler("Picky", "KOSTestBusTextMsg", recorder.get()), S_FALSE);
  const int madeBefore = KOSTestBusTextMsg::made.load();
  ASSERT_EQ(SendText(bus.c, "Picky", 1, "unwanted"), S_OK);
  auto* pair = new KOSTestBusPairMsg;
  pair->SetMessageHeader();
  pair->second = 42;
  ASSERT_EQ(bus.c->Send("Picky", pair), S_OK);
  ASSERT_TRUE(bus.LoopUntil(*recorder, 1));
  EXPECT_EQ(recorder->received[0].kind, "pair");
  // The text message without a receiver was never made here (only the sent one).
  EXPECT_EQ(KOSTestBusTextMsg::made.load(), madeBefore + 1);

  // Removed altogether: nothing comes.
  EXPECT_EQ(bus.c->RemoveHandler(recorder.get()), S_OK);
  EXPECT_EQ(bus.c->RemoveHandler(recorder.get()), S_FALSE);
  ASSERT_EQ(bus.c->Send("Picky", pair), S_OK);
  EXPECT_EQ(bus.c->Wait(-1, 5000, flag), S_OK);  // it arrives and is dropped
  EXPECT_EQ(recorder->received.size(), 1u);
  pair->Release();

  // An idle loop wait fails at its time-out.
  EXPECT_EQ(bus.c->Wait(-1, 50, flag), KOSBB_E_TIMEOUT);
}

TEST(KOSBus, PrivateBusesAreApart)
{
  Bus mine(GetBusDescriptor("private-one"));
  ASSERT_NE(mine.c, nullptr);
  ASSERT_EQ(mine.c->Declare("Alone"), S_OK);
  Bus fallback;
  EXPECT_EQ(SendText(fallback.c, "Alone", 1, "x"), KOSBB_E_NO_PEER);
  auto probe = Probe("private-one");
  ASSERT_EQ(probe->Command("send Alone text 3 there"), "= ok");
  auto recorder = NewRecorder();
  mine.c->AssociateHandler("Alone", "KOSTestBusTextMsg", recorder.get());
  ASSERT_TRUE(mine.LoopUntil(*recorder, 1));
  EXPECT_EQ(recorder->received[0].text, "there");

  for (const char* bad : {"", "a/b", "..", "with space"})
    EXPECT_FALSE(GetBusDescriptor(bad).IsValid()) << bad;
  EXPECT_FALSE(GetBusDescriptor("two", "names").IsValid());
  EXPECT_EQ(KOSICommunicatorFactory::GetConnection(GetBusDescriptor("a/b")), nullptr);
}

TEST(KOSBus, UnsafeBusDirectoriesAreRefused)
{
  const std::string root = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/kos-bus";
  std::filesystem::create_directories(root);
  ::chmod(root.c_str(), 0700);
  ASSERT_EQ(::mkdir((root + "/grouped").c_str(), 0700), 0);
  ::chmod((root + "/grouped").c_str(), 0770);
  ASSERT_EQ(::mkdir((root + "/target").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((root + "/target").c_str(), (root + "/linked").c_str()), 0);
  std::vector<std::string> refused = {"grouped", "linked"};
  if (::getuid() == 0) {  // only root can give a directory away
    ASSERT_EQ(::mkdir((root + "/foreign").c_str(), 0700), 0);
    ASSERT_EQ(::chown((root + "/foreign").c_str(), 65534, 65534), 0);
    refused.push_back("foreign");
  }
  for (const std::string& name : refused)
    EXPECT_EQ(KOSICommunicatorFactory::GetConnection(GetBusDescriptor(name.c_str())), nullptr) << name;
}

// Raw bytes to a declared socket, as a peer that does not speak the protocol.
int RawConnect(const std::string& iPath)
{
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, iPath.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

bool ClosedByPeer(int iFd)
{
  struct pollfd p = {iFd, POLLIN, 0};
  if (::poll(&p, 1, 20000) <= 0) return false;
  char c;
  return ::recv(iFd, &c, 1, 0) <= 0;
}

TEST(KOSBus, BadFramesCloseOnlyTheirConnection)
{
  Bus bus;
  ASSERT_EQ(bus.c->Declare("Sturdy"), S_OK);
  auto recorder = NewRecorder();
  bus.c->AssociateHandler("Sturdy", "KOSTestBusTextMsg", recorder.get());
  const std::string path = BusDirectory("default") + "/Sturdy.sock";

  // A frame announcing 4,000,000,000 bytes: closed at once, nothing kept.
  const int huge = RawConnect(path);
  const unsigned char announce[4] = {0x00, 0x28, 0x6B, 0xEE};
  ASSERT_EQ(::send(huge, announce, 4, MSG_NOSIGNAL), 4);
  EXPECT_TRUE(ClosedByPeer(huge));
  ::close(huge);

  // A frame cut by its writer's end: thrown away.
  const int cut = RawConnect(path);
  const unsigned char start[8] = {100, 0, 0, 0, 2, 0, 0, 0};
  ASSERT_EQ(::send(cut, start, sizeof start, MSG_NOSIGNAL), 8);
  ::close(cut);

  // A header whose names run past the frame.
  const int lying = RawConnect(path);
  std::vector<unsigned char> bad = {24, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0, 0, 0, 0, 200, 0, 'S', 't', 'u', 'r', 'd', 'y'};
  ASSERT_EQ(::send(lying, bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size()));
  EXPECT_TRUE(ClosedByPeer(lying));
  ::close(lying);

  // The process goes on.
  auto probe = Probe();
  ASSERT_EQ(probe->Command("send Sturdy text 9 fine"), "= ok");
  ASSERT_TRUE(bus.LoopUntil(*recorder, 1));
  EXPECT_EQ(recorder->received[0].text, "fine");
}

}  // namespace
