// A process of its own for the offline-data and applications tests. Each
// argument is one step, each printing one line:
//   key=<name>                  "key=<name>:<1 given|0 refused>"
//   install=<mode>              a maintenance manager of that mode:
//                               "install=<code> online=<0|1>"
//   fetch=<name>|<item>|<flag>|<value>
//                               KOSQvxOfflineData whose fetch answers
//                               <value>: "fetch=<code>:<value given>:calls=<n>"
//   threads                     8 threads on "TestData" items: "threads=ok"
//                               or the first fault
//   erase                       "erase=<code>" of a bundle writer
//   write=<name>|<item>|<text>  "write=<code>", the writer gone
//   hold=<name>|<item>|<text>   writes, prints "held", waits to be killed
//   has=<name>|<item>           "has=<code>" of a bundle reader
//   get=<name>|<item>           "get=<code>:<text>"
//   trace                       starts the XML trace session
//   apps                        the four requests: "apps=<codes>", then the
//                               services' record, if any
//   apps-threads                8 threads ask at once: "lookups=<n> calls=<n>"
// <name> is a registered name (registered at first use in the process).
#include <atomic>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "KOSFunctionAddress.h"
#include "KOSIPlxBinaryStream.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxAppsAccess.h"
#include "KOSQvxAppsOfflineDataAccessTS.h"
#include "KOSQvxOfflineDataAccess.h"
#include "KOSQvxOnlineOfflineSwitch.h"
#include "KOSQvxSessionHolders.h"
#include "KOSWPlxBinaryStream.h"

namespace {

// Flushes after each line, so a parent can read "held" while this process waits, and loses nothing
// when it kills the process.
void Print(const std::string& iLine)
{
  std::fputs((iLine + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Eight digits in capitals: S_OK gives 00000000 and S_FALSE gives 00000001, so the two stay
// distinct in the output.
std::string Hex(HRESULT iCode)
{
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(iCode));
  return text;
}

// Empty parts in the middle are kept, but one at the end is not: "a||b" gives three parts and "a|"
// gives one. An empty text gives none.
std::vector<std::string> Split(const std::string& iText)
{
  std::vector<std::string> parts;
  std::string part;
  for (std::istringstream in(iText); std::getline(in, part, '|');) parts.push_back(part);
  return parts;
}

// Keys already obtained, by name. The map has no lock, so it is used from the main thread only;
// the threads below ask for their keys directly.
std::map<std::string, unsigned int> gKeys;

// A second request for the same name would be refused with 0, so the first answer is remembered. A
// refusal is remembered as well.
unsigned int Key(const std::string& iName)
{
  const auto found = gKeys.find(iName);
  if (found != gKeys.end()) return found->second;
  return gKeys[iName] = KOSQvxOfflineDataAccess::GetOfflineDataKey(KOSUnicodeString(iName));
}

class CountingData : public KOSQvxOfflineData {
 public:
  CountingData(unsigned int iKey, const KOSUnicodeString& iName, std::string iValue)
      : KOSQvxOfflineData(iKey, iName), _value(std::move(iValue))
  {
  }
  // An empty value still hands out a non-null buffer, of size 0. The caller releases it with
  // delete[].
  HRESULT FetchOnlineData(unsigned char*& oBuffer, unsigned int& oSize) override
  {
    ++calls;
    oBuffer = new unsigned char[_value.size()];
    std::copy(_value.begin(), _value.end(), oBuffer);
    oSize = static_cast<unsigned int>(_value.size());
    return S_OK;
  }
  int calls = 0;

 private:
  std::string _value;
};

std::string Text(const KOSBinary& iValue) { return std::string(iValue.Bytes().begin(), iValue.Bytes().end()); }

// A value that tells who wrote it and is whole only if every unit is there.
std::string Value(int iThread, int iRound)
{
  // For thread 3 and round 5 the unit is "t3r5;".
  const std::string unit = "t" + std::to_string(iThread) + "r" + std::to_string(iRound) + ";";
  std::string value;
  // The count is at least one and changes with thread and round. For thread 3 and round 5, 26 % 40
  // is 26, so 27 units make 135 characters. Varying lengths let leftovers of a longer value show
  // up.
  for (int i = 0; i <= (iThread * 7 + iRound) % 40; ++i) value += unit;
  return value;
}

// Takes the text up to the first semicolon as the unit and requires the rest to repeat it exactly.
// "t1r2;t1r" fails on its length, 8 not being a multiple of 5, and "t1r2;t3r4;" fails on the
// comparison. An empty text is not whole.
bool IsWhole(const std::string& iValue)
{
  const std::size_t end = iValue.find(';');
  if (end == std::string::npos) return false;
  const std::string unit = iValue.substr(0, end + 1);
  if (iValue.size() % unit.size() != 0) return false;
  for (std::size_t at = 0; at < iValue.size(); at += unit.size())
    if (iValue.compare(at, unit.size(), unit) != 0) return false;
  return true;
}

// Each thread registers its own key and works on its own item and on one
// shared item, in the three forms.
std::string Threads()
{
  // Obtained before any thread starts, because Key changes the unlocked map.
  const unsigned int shared = Key("TestDataShared");
  // Holds the threads back until all are created, so that they really overlap instead of running
  // one after the other.
  std::atomic<bool> go{false};
  // Sized beforehand and never resized, so each thread can write its own element without a lock.
  std::vector<std::string> faults(8);
  std::vector<std::thread> threads;
  // The lambda copies t, because the loop goes on changing it while the threads run. The rest is
  // captured by reference and outlives them thanks to the join below.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      // These names are admitted only under the test setting of the environment. Without it the
      // key is 0 and the thread reports that as its fault.
      const unsigned int own = KOSQvxOfflineDataAccess::GetOfflineDataKey(KOSUnicodeString("TestData" + std::to_string(t)));
      std::string& fault = faults[t];
      if (own == 0) fault = "no key for thread " + std::to_string(t);
      // Stops at the first fault, so the message kept is the one that explains the failure.
      for (int r = 0; r < 100 && fault.empty(); ++r) {
        const std::string value = Value(t, r);
        const KOSUnicodeString name("item");
        // No other thread writes this item, so the value read back must be exactly the one just
        // stored.
        if (KOSQvxOfflineDataAccess::SetOfflineData(own, name, value.data(), static_cast<unsigned>(value.size())) !=
                S_OK ||
            KOSQvxOfflineDataAccess::HasOfflineData(own, name) != S_OK)
          fault = "own item not stored";
        unsigned char* buffer = nullptr;
        unsigned int size = 0;
        if (fault.empty() && KOSQvxOfflineDataAccess::GetOfflineData(own, name, buffer, size) == S_OK) {
          if (std::string(reinterpret_cast<char*>(buffer), size) != value) fault = "own item changed";
          delete[] buffer;
        }
        const KOSBinary binary(value.data(), value.size());
        KOSBinary back;
        // Another thread may store its own value between these two calls. The content may
        // therefore differ from binary, but it must be one thread's value and not a mixture.
        if (fault.empty() && (KOSQvxOfflineDataAccess::SetOfflineData(shared, binary) != S_OK ||
                              KOSQvxOfflineDataAccess::GetOfflineData(shared, back) != S_OK || !IsWhole(Text(back))))
          fault = "shared binary not whole: " + Text(back);
        // The stream goes under the name "s", so it doesn't collide with the shared binary, which
        // has the same key and no name.
        KOSIPlxBinaryStream* stream = nullptr;
        KOSWPlxBinaryStream::CreateMemoryStream(value.data(), static_cast<std::int64_t>(value.size()), stream);
        KOSWPlxBinaryStream holder(stream);
        if (fault.empty() && KOSQvxOfflineDataAccess::SetOfflineData(shared, KOSUnicodeString("s"), stream) != S_OK)
          fault = "shared stream not stored";
        KOSIPlxBinaryStream* read = nullptr;
        KOSWPlxBinaryStream::CreateMemoryStream(nullptr, -1, read);
        KOSWPlxBinaryStream readHolder(read);
        const void* bytes = nullptr;
        std::int64_t length = 0;
        // The order matters: bytes and length are filled in by GetMemoryStreamBuffer, and the text
        // is built from them only after both calls have succeeded.
        if (fault.empty() &&
            (KOSQvxOfflineDataAccess::GetOfflineData(shared, KOSUnicodeString("s"), read) != S_OK ||
             FAILED(KOSWPlxBinaryStream::GetMemoryStreamBuffer(read, bytes, length)) ||
             !IsWhole(std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(length)))))
          fault = "shared stream not whole";
      }
    });
  go.store(true);
  // All threads must have ended before their faults are read.
  for (std::thread& thread : threads) thread.join();
  for (const std::string& fault : faults)
    if (!fault.empty()) return fault;
  return "ok";
}

HRESULT Apps(std::string& oCodes)
{
  const KOSListValKOSUnicodeString names = {KOSUnicodeString("icon1"), KOSUnicodeString("icon2")};
  // Made-up addresses that are only passed along. No objects exist behind them, so nothing may
  // call through these pointers.
  auto* callback = reinterpret_cast<KOSQvxAppsInfosCB*>(0x10);
  auto* resources = reinterpret_cast<KOSQvxAppsResourcesCB*>(0x20);
  auto* favorites = reinterpret_cast<KOSQvxFavoriteAppsCB*>(0x30);
  auto* provider = reinterpret_cast<KOSQvxAppsProvider*>(0x40);
  // A braced list is evaluated from left to right, so the requests go out in this order and the
  // codes are printed in the same order.
  const HRESULT codes[] = {
      KOSQvxAppsAccess::GetAvailableApps(callback, static_cast<RefreshMode>(2), provider),
      KOSQvxAppsAccess::GetAppsResources(names, resources, 1, static_cast<RefreshMode>(3), provider),
      KOSQvxAppsAccess::SetFavoriteApps(names, favorites, provider),
      KOSQvxAppsAccess::SetAppsPreference({KOSUnicodeString("pref")}, favorites, nullptr)};
  for (HRESULT code : codes) oCodes += (oCodes.empty() ? "" : ",") + Hex(code);
  return S_OK;
}

// Finds the function by name at run time, so the probe needs no link to the services library. If
// it isn't found, the record is empty.
std::string FixtureRecord()
{
  auto calls = reinterpret_cast<const char* (*)()>(KOSGetFunctionAddress("KOSQvxAppsServices", "KOSTestAppsCalls"));
  return calls ? calls() : "";
}

}  // namespace

// Runs the steps in the order given within one process, so keys, the installed manager and the
// trace session carry over to later steps. That is why "install" comes before "fetch".
int main(int argc, char** argv)
{
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const std::size_t equal = step.find('=');
    const std::string verb = step.substr(0, equal);
    // Only the first equals sign separates verb and arguments, so a value may contain others. A
    // step without one is all verb and has no arguments.
    const std::vector<std::string> args = equal == std::string::npos ? std::vector<std::string>() : Split(step.substr(equal + 1));
    const auto arg = [&](std::size_t iIndex) { return iIndex < args.size() ? args[iIndex] : std::string(); };
    if (verb == "key") {
      // Asks for the key directly and not through Key, whose memory would hide the refusal of a
      // repeated name.
      const unsigned int key = KOSQvxOfflineDataAccess::GetOfflineDataKey(KOSUnicodeString(arg(0)));
      // Only a valid key is saved. For "key=UserInfoData" given twice the second answer is 0, and
      // the key from the first stays usable for later steps.
      if (key != 0) gKeys[arg(0)] = key;
      Print("key=" + arg(0) + ":" + (key != 0 ? "1" : "0"));
    } else if (verb == "install") {
      // The mode must be a number, or std::stoi throws and the process ends.
      const HRESULT hr = QvxSessionCoordinatorInstance::InitRecordManager("", std::stoi(arg(0)));
      Print("install=" + Hex(hr) + " online=" + (KOSQvxOnlineOfflineSwitch::IsOnline() ? "1" : "0"));
    } else if (verb == "fetch") {
      CountingData data(Key(arg(0)), KOSUnicodeString(arg(1)), arg(3));
      unsigned char* buffer = nullptr;
      unsigned int size = 0;
      const HRESULT hr = data.GetOfflineData(buffer, size, static_cast<unsigned char>(std::stoi(arg(2))));
      // The buffer may be null, after a failure or when nothing is stored; its size then counts as
      // 0.
      Print("fetch=" + Hex(hr) + ":" + std::string(reinterpret_cast<char*>(buffer), buffer ? size : 0) +
            ":calls=" + std::to_string(data.calls));
      delete[] buffer;
    } else if (verb == "threads") {
      Print("threads=" + Threads());
    } else if (verb == "erase") {
      KOSQvxAppsOfflineDataAccessTSForWrite writer;
      Print("erase=" + Hex(writer.EraseBundleContentIfFirstCall()));
    } else if (verb == "write" || verb == "hold") {
      // Declared outside the inner block, so that "write=" is printed after the writer has been
      // destroyed. A parent that reads the line knows the writer is gone.
      HRESULT hr;
      {
        KOSQvxAppsOfflineDataAccessTSForWrite writer;
        const std::string text = arg(2);
        hr = writer.SetOfflineData(Key(arg(0)), KOSUnicodeString(arg(1)), KOSBinary(text.data(), text.size()));
        if (verb == "hold") {
          Print("held=" + Hex(hr));
          // pause returns after a handled signal, so the loop goes back to waiting. The writer
          // stays alive until the process is killed, and its destructor doesn't run.
          for (;;) ::pause();
        }
      }
      Print("write=" + Hex(hr));
    } else if (verb == "has") {
      KOSQvxAppsOfflineDataAccessTSForRead reader;
      Print("has=" + Hex(reader.HasOfflineData(Key(arg(0)), KOSUnicodeString(arg(1)))));
    } else if (verb == "get") {
      KOSQvxAppsOfflineDataAccessTSForRead reader;
      KOSBinary content;
      const HRESULT hr = reader.GetOfflineData(Key(arg(0)), KOSUnicodeString(arg(1)), content);
      Print("get=" + Hex(hr) + ":" + Text(content));
    } else if (verb == "trace") {
      Print("trace=" + Hex(KOSQvsXmlTraces::StartTrace()));
    } else if (verb == "apps") {
      std::string codes;
      Apps(codes);
      Print("apps=" + codes);
      // The record is printed as it stands, with no line feed added.
      std::fputs(FixtureRecord().c_str(), stdout);
    } else if (verb == "apps-threads") {
      std::vector<std::thread> threads;
      std::atomic<bool> go{false};
      for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
          while (!go.load()) std::this_thread::yield();
          KOSQvxAppsAccess::GetAvailableApps(nullptr, static_cast<RefreshMode>(0), nullptr);
        });
      go.store(true);
      for (std::thread& thread : threads) thread.join();
      // Asked after the join, so the lookups of all threads are counted. A result of -1 means that
      // the counter function was not found.
      auto lookups = reinterpret_cast<int (*)()>(KOSGetFunctionAddress("KOSQvxAppsServices", "KOSTestAppsLookups"));
      const std::string record = FixtureRecord();
      std::size_t calls = 0;
      // Counts the records of the request by their "apps " mark. Moving on by one after each match
      // keeps the search from finding the same one again.
      for (std::size_t at = 0; (at = record.find("apps ", at)) != std::string::npos; ++at) ++calls;
      Print("lookups=" + std::to_string(lookups ? lookups() : -1) + " calls=" + std::to_string(calls));
    } else {
      Print("unknown step " + step);
      // Ends at once with a code other than 0, so that a mistyped step fails the calling test
      // instead of being skipped.
      return 2;
    }
  }
  // Ends the session that a "trace" step may have started; it is called without such a step too.
  KOSQvsXmlTraces::StopTrace();
  return 0;
}
