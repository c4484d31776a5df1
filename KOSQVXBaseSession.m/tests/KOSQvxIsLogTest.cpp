/*
 * Checks the text form of a string table and the is.log record that carries such a text as its
 * login field. A record goes from its fields through BuildText to the file and comes back through
 * ReadFromDirectory, or through Write and Read on a file that OpenHeld keeps open. S_FALSE stands
 * for a milder outcome, such as a replaced key or a file held elsewhere, and E_FAIL for input that
 * cannot be read. The hold test starts a probe program, because the file must belong to another
 * process.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "KOSILockBytes2.h"
#include "KOSQVXUnicodeStringHTab.h"
#include "KOSQvxLocalSaveIsLogData.h"
#include "KOSSessionTestSupport.h"
#include "KOSTestLiveChild.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

namespace fs = std::filesystem;
using kostest::ReadFile;
using kostest::WriteFile;

const char* const kId = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";

std::string Dump(const KOSQVXUnicodeStringHTab& iTable)
{
  std::string out;
  KOSUnicodeString key, value;
  for (int i = 0; i < iTable.Size(); ++i) {
    EXPECT_EQ(iTable.Get(i, key, value), S_OK);
    out += key.ConvertToUTF8() + "=" + value.ConvertToUTF8() + ";";
  }
  return out;
}

TEST(KOSQVXUnicodeStringHTab, MarshallAndTableOperations)
{
  KOSQVXUnicodeStringHTab table(10);
  KOSUnicodeString text;
  EXPECT_EQ(table.Marshall(text), S_OK);
  EXPECT_EQ(text, KOSUnicodeString("H0"));
  EXPECT_EQ(table.PutString("ab", "xyz"), S_OK);
  EXPECT_EQ(table.Marshall(text), S_OK);
  // H gives the number of entries; each entry is K, key length, K, key, V, value length, V, value.
  // Here the key has 2 units and the value 3, and nothing separates the parts because the lengths
  // tell where each one ends.
  EXPECT_EQ(text, KOSUnicodeString("H1K2KabV3Vxyz"));
  // S_FALSE marks a replaced value: ab keeps its place and is still counted once, so one more key
  // makes the text start with H2.
  EXPECT_EQ(table.PutString("ab", "w"), S_FALSE);
  EXPECT_EQ(table.PutString(u"\u00e9t\u00e9", ""), S_OK);  // lengths count UTF-16 units
  EXPECT_EQ(table.Marshall(text), S_OK);
  EXPECT_EQ(text, KOSUnicodeString(u"H2K2KabV1VwK3K\u00e9t\u00e9V0V"));
  EXPECT_EQ(table.ContainsKey("ab"), S_OK);
  EXPECT_EQ(table.ContainsKey("zz"), S_FALSE);
  KOSUnicodeString value = "stale";
  EXPECT_EQ(table.GetString("zz", value), S_FALSE);
  EXPECT_TRUE(value.IsEmpty());
  EXPECT_EQ(table.RemoveKey("ab"), S_OK);
  EXPECT_EQ(table.RemoveKey("ab"), S_FALSE);
  KOSUnicodeString key;
  EXPECT_EQ(table.Get(1, key, value), E_FAIL);
  EXPECT_EQ(table.Size(), 1);
}

TEST(KOSQVXUnicodeStringHTab, UnmarshallTable)
{
  // Unmarshall adds to the table instead of emptying it, and bad input does not roll back the
  // entries already read. In the row ending in V9Vshort, b announces 9 units but only 5 are left,
  // so E_FAIL comes back with a=x kept.
  const struct {
    const char* text;
    HRESULT hr;
    const char* entries;  // after reading into a table holding "old=1"
  } rows[] = {
      {"", S_FALSE, "old=1;"},
      {"H0", S_OK, "old=1;"},
      {"H", E_FAIL, "old=1;"},
      {"X0", E_FAIL, "old=1;"},
      {"H1K0KV1Vx", E_FAIL, "old=1;"},                 // a key has at least one unit
      {"H2K1KaV1VxK1KaV1Vy", S_FALSE, "old=1;a=y;"},   // the last value wins, "replaced"
      {"H1K3KoldV1V2", S_FALSE, "old=2;"},
      {"H2K2KKVV2VVKK1KkV1Vv", S_OK, "old=1;KV=VK;k=v;"},  // marks inside keys and values
      {"H3K1KaV1VxK1KbV9Vshort", E_FAIL, "old=1;a=x;"},    // a cut entry keeps those before
      {"H2K1KaV1VxKxKb", E_FAIL, "old=1;a=x;"},
      {"H1KK", E_FAIL, "old=1;"},
      {"Hx1K1KaV0V", E_FAIL, "old=1;"},
      {"H0K1KaV0V", S_FALSE, "old=1;"},  // the count is reached before any entry
  };
  for (const auto& row : rows) {
    KOSQVXUnicodeStringHTab table(10);
    table.PutString("old", "1");
    EXPECT_EQ(table.Unmarshall(row.text), row.hr) << row.text;
    EXPECT_EQ(Dump(table), row.entries) << row.text;
  }
  // Round trip of what Marshall writes, line feeds included.
  KOSQVXUnicodeStringHTab table(10), back(10);
  table.PutString("Authentification.User", "me\nand you");
  // This value is 4 units long, since the emoji takes two UTF-16 units, and it ends in V, which is
  // also a mark.
  table.PutString("Security.Context", u"\u4e2d\U0001F600V");
  KOSUnicodeString text;
  table.Marshall(text);
  EXPECT_EQ(back.Unmarshall(text), S_OK);
  EXPECT_EQ(Dump(back), Dump(table));
}

KOSQvxLocalSaveIsLogData FullRecord()
{
  KOSQvxLocalSaveIsLogData data;
  data._status = 1;
  data._valid = 1;
  data._validity1 = 7;
  data._validity2 = -3;
  data._localSaveId = KOSUuid(kId);
  data._loginText = "H1K2KabV3Vxyz";
  data._name = "Session one";
  return data;
}

TEST(KOSQvxLocalSaveIsLogData, GoldenBytesAndRoundTrip)
{
  kostest::TempDir dir;
  ASSERT_EQ(FullRecord().WriteToDirectory(dir.path().c_str()), S_OK);
  // One field per line: the leading 642810, status, valid flag, two numbers, identifier, login
  // text, name. Changing this order would make files already written unreadable.
  EXPECT_EQ(ReadFile(dir.File("is.log")),
            std::string("642810\n1\n1\n7\n-3\n") + kId + "\nH1K2KabV3Vxyz\nSession one\n");
  EXPECT_EQ(fs::status(dir.File("is.log")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir.File("is.log.new")));
  KOSQvxLocalSaveIsLogData back;
  ASSERT_EQ(back.ReadFromDirectory(dir.path().c_str()), S_OK);
  EXPECT_EQ(back.BuildText(), FullRecord().BuildText());
  EXPECT_EQ(back._hasId, 1);

  // A record never given an identifier still writes one (the null one).
  KOSQvxLocalSaveIsLogData fresh;
  fresh._status = 1;
  EXPECT_EQ(fresh.BuildText(), KOSUnicodeString("642810\n1\n0\n0\n0\n00000000-0000-0000-0000-000000000000\n\nDefault\n"));
}

TEST(KOSQvxLocalSaveIsLogData, StatusTable)
{
  kostest::TempDir dir;
  // Here 2 and 4 both come back as 2, while 0 and 5 can be written but not read; after such a
  // failure the reader's own status is 5.
  const struct {
    int written;
    HRESULT hr;
    int read;
  } rows[] = {{1, S_OK, 1}, {3, S_OK, 3}, {6, S_OK, 6}, {4, S_OK, 2}, {2, S_OK, 2}, {0, E_FAIL, 0}, {5, E_FAIL, 0}};
  for (const auto& row : rows) {
    KOSQvxLocalSaveIsLogData data = FullRecord();
    data._status = row.written;
    ASSERT_EQ(data.WriteToDirectory(dir.path().c_str()), S_OK);
    KOSQvxLocalSaveIsLogData back;
    EXPECT_EQ(back.ReadFromDirectory(dir.path().c_str()), row.hr) << row.written;
    if (row.hr == S_OK) EXPECT_EQ(back._status, row.read) << row.written;
    else EXPECT_EQ(back._status, 5) << row.written;
  }
  // An interrupted image rewritten stays interrupted for the next reader.
  ASSERT_NE(ReadFile(dir.File("is.log")).find("642810\n5\n"), std::string::npos);
  // A status of 2 goes to disk as 4, and the table above reads 4 back as 2, so it survives
  // repeated rewrites. The nine bytes compared are the seven of the first line and the two of the
  // status line.
  KOSQvxLocalSaveIsLogData interrupted = FullRecord();
  interrupted._status = 2;
  ASSERT_EQ(interrupted.WriteToDirectory(dir.path().c_str()), S_OK);
  EXPECT_EQ(ReadFile(dir.File("is.log")).substr(0, 9), "642810\n4\n");
}

TEST(KOSQvxLocalSaveIsLogData, DamagedAndForeignFiles)
{
  kostest::TempDir dir;
  const std::string file = dir.File("is.log");
  const std::string good = std::string("642810\n1\n1\n0\n0\n") + kId + "\nH0\nname\n";
  // A first line with another whole number gives a quiet S_FALSE, a line that cannot be parsed
  // gives E_FAIL and one report, and the 9-byte file fails without a report.
  const struct {
    std::string content;
    HRESULT hr;
    int reports;
  } rows[] = {
      {"642810\n1\n", E_FAIL, 0},  // 9 bytes: never written
      {"642811\n1\n1\n0\n0\n" + std::string(kId) + "\nH0\nname\n", S_FALSE, 0},
      {"6428x0\n1\n1\n0\n0\n" + std::string(kId) + "\nH0\nname\n", E_FAIL, 1},
      {"642810\none\n1\n0\n0\n" + std::string(kId) + "\nH0\nname\n", E_FAIL, 1},
      {"642810\n1\n1\n0\n\n" + std::string(kId) + "\nH0\nname\n", E_FAIL, 1},
      {"642810\n1\n1\n0\n0\n\xff\xfe\nH0\nname\n", E_FAIL, 1},
      {good, S_OK, 0},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(WriteFile(file, row.content));
    // The counter runs on from row to row, so only the difference belongs to this read.
    const int before = kossession::Reports("KOSQvxLocalSaveIsLogData");
    KOSQvxLocalSaveIsLogData data;
    EXPECT_EQ(data.ReadFromDirectory(dir.path().c_str()), row.hr) << row.content;
    EXPECT_EQ(kossession::Reports("KOSQvxLocalSaveIsLogData") - before, row.reports) << row.content;
    EXPECT_EQ(ReadFile(file), row.content);
    // A failed read leaves the record like a fresh one, even when the lines before the fault were
    // good.
    if (row.hr != S_OK) EXPECT_EQ(data.BuildText(), KOSQvxLocalSaveIsLogData().BuildText()) << row.content;
  }
}

TEST(KOSQvxLocalSaveIsLogData, LoginTextsAndRewrites)
{
  kostest::TempDir dir;
  KOSQVXUnicodeStringHTab login(10);
  // These line feeds end up inside the login text, so that field spans several lines of the file
  // and a reader cannot take one line as the whole of it.
  login.PutString("Authentification.User", "first\n\nsecond");
  login.PutString("Environment.ServerName", "Default");  // a login line equal to the name
  login.PutString("Security.Context", u"r\u00f4le");
  login.PutString("Environment.ServerPort", "443");
  KOSQvxLocalSaveIsLogData data = FullRecord();
  // The six accented letters are 6 UTF-16 units but 12 bytes of UTF-8, so mixing up the two
  // lengths would cut or shift the name.
  data._name = u"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 long non-ASCII name";
  login.Marshall(data._loginText);
  ASSERT_EQ(data.WriteToDirectory(dir.path().c_str()), S_OK);
  KOSQvxLocalSaveIsLogData back;
  ASSERT_EQ(back.ReadFromDirectory(dir.path().c_str()), S_OK);
  EXPECT_EQ(back._loginText, data._loginText);
  EXPECT_EQ(back._name, data._name);
  KOSUnicodeString user, server, context, port;
  EXPECT_EQ(back.GetLoginInfos(user, server, context, port), S_OK);
  EXPECT_EQ(user, KOSUnicodeString("first\n\nsecond"));
  EXPECT_EQ(server, KOSUnicodeString("Default"));
  EXPECT_EQ(context, KOSUnicodeString(u"r\u00f4le"));
  EXPECT_EQ(port, KOSUnicodeString("443"));

  // A shorter rewrite through the held file: nothing of the longer text remains.
  KOSILockBytes2* held = nullptr;
  ASSERT_EQ(KOSQvxLocalSaveIsLogData::OpenHeld(dir.path().c_str(), held), S_OK);
  KOSQvxLocalSaveIsLogData shorter;
  shorter._status = 1;
  ASSERT_EQ(shorter.Write(held), S_OK);
  EXPECT_EQ(ReadFile(dir.File("is.log")), shorter.BuildText().ConvertToUTF8());
  KOSQvxLocalSaveIsLogData again;
  EXPECT_EQ(again.Read(held), S_OK);
  EXPECT_EQ(again._name, KOSUnicodeString("Default"));
  EXPECT_TRUE(again._loginText.IsEmpty());
  held->Close(0);
  held->Release();
  EXPECT_EQ(KOSQvxLocalSaveIsLogData().Write(nullptr), E_UNEXPECTED);
}

std::string Probe() { return kostest::ProgramBeside("kosqvx_session_probe"); }

std::string Line(kostest::LiveChild& iChild)
{
  std::string line;
  return iChild.ReadLine(line) ? line : "(no line)";
}

// A held "is.log" answers 1 to readers and writers elsewhere, until its holder dies.
TEST(KOSQvxLocalSaveIsLogData, HeldFileIsLeftAlone)
{
  kostest::TempDir dir;
  ASSERT_EQ(FullRecord().WriteToDirectory(dir.path().c_str()), S_OK);
  const std::string before = ReadFile(dir.File("is.log"));
  kostest::LiveChild holder(Probe(), {"hold", dir.File("is.log")});
  // The holder prints this line once it has the file; waiting for it keeps the reads below from
  // running before the hold exists.
  ASSERT_EQ(Line(holder), "held=00000000");
  KOSQvxLocalSaveIsLogData data;
  EXPECT_EQ(data.ReadFromDirectory(dir.path().c_str()), S_FALSE);
  KOSQvxLocalSaveIsLogData other;
  EXPECT_EQ(other.WriteToDirectory(dir.path().c_str()), E_UNEXPECTED);
  auto elsewhere = kostest::RunProbe(Probe(), {"readdir", dir.path()});
  EXPECT_EQ(elsewhere.out, "read=00000001\n") << elsewhere.Describe();
  EXPECT_EQ(ReadFile(dir.File("is.log")), before);
  // SIGKILL cannot be caught, so the holder runs no cleanup and the hold has to end with the
  // process itself. Wait must come before the next probe, which could otherwise still meet the
  // hold; it returns 128 plus 9, that is 137.
  holder.Kill(SIGKILL);
  EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
  elsewhere = kostest::RunProbe(Probe(), {"readdir", dir.path()});
  EXPECT_EQ(elsewhere.out, "read=00000000\n") << elsewhere.Describe();
}

}  // namespace
