// A second process on a storage file, for the storage tests:
//   dump <file>     prints the dump of the file, or "error <code>" (exit 3)
//   writer <file>   commits CrashState(n) for n = 1, 2, ... and prints
//                   "committed <n>" after each commit has returned, until killed
//   reader <file>   until its input ends, opens the file again and again and
//                   checks that it holds one whole CrashState; prints
//                   "bad <n>" and exits 1 on the first that does not
//   hold <file>     opens the file for writing, answers "= <code>" and keeps it
//                   until its input ends

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "KOSStorageTestTree.h"

using namespace kosstgtest;

namespace {

std::string Code(HRESULT iHR)
{
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(iHR));
  return text;
}

bool InputEnded()
{
  pollfd fd{0, POLLIN, 0};
  if (::poll(&fd, 1, 0) <= 0) return false;
  char c;
  return ::read(0, &c, 1) <= 0;
}

int Writer(const std::string& iPath)
{
  KOSStorage* root = nullptr;
  HRESULT hr = KOSStorage::OpenRootStg(iPath, KOSStorage::kReadWrite, root,
                                       KOSStorage::kCreateMissing | KOSStorage::kKeepContent);
  if (FAILED(hr)) {
    std::printf("error %s\n", Code(hr).c_str());
    return 3;
  }
  for (int n = 1;; ++n) {
    Model model = CrashState(n);
    // Everything but "constant" is rebuilt; "constant" stays from the file.
    KOSUnicodeString name;
    int type;
    for (bool first = true; root->EnumElements(first, name, type) == S_OK; first = false)
      if (name.ConvertToUTF8() != "constant") root->DestroyElement(name);
    KOSStream* constant = nullptr;
    if (root->OpenStream("constant", KOSStorage::kRead, constant) == S_OK) {
      constant->Close();
      model.erase("constant");
    }
    hr = WriteModel(root, model);
    if (SUCCEEDED(hr)) hr = root->Commit();
    if (FAILED(hr)) {
      std::printf("error %s\n", Code(hr).c_str());
      return 3;
    }
    std::printf("committed %d\n", n);
    std::fflush(stdout);
  }
}

int Reader(const std::string& iPath)
{
  long checked = 0;
  while (!InputEnded()) {
    KOSStorage* root = nullptr;
    HRESULT hr = KOSStorage::OpenRootStg(iPath, KOSStorage::kRead, root, 0);
    if (hr == KOS_E_STG_NOT_FOUND) continue;  // not yet created
    std::string state, dump;
    if (SUCCEEDED(hr)) {
      KOSStream* stream = nullptr;
      hr = root->OpenStream("state", KOSStorage::kRead, stream);
      if (SUCCEEDED(hr)) {
        hr = ReadAll(stream, state);
        stream->Close();
      }
      if (hr == KOS_E_STG_NOT_FOUND) hr = S_OK;  // the empty file the first writer made
      if (SUCCEEDED(hr)) hr = DumpStorage(root, "", dump);
      root->Close(0);
    }
    // One open sees one committed state, whole.
    if (FAILED(hr) || dump != (state.empty() ? "" : Dump(CrashState(std::atoi(state.c_str()))))) {
      std::printf("bad %s %s\n", Code(hr).c_str(), state.c_str());
      return 1;
    }
    ++checked;
  }
  std::printf("= read %ld\n", checked);
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 3) return 2;
  const std::string command = argv[1], path = argv[2];
  if (command == "dump") {
    std::string dump;
    const HRESULT hr = DumpFile(path, dump);
    if (FAILED(hr)) {
      std::printf("error %s\n", Code(hr).c_str());
      return 3;
    }
    std::fwrite(dump.data(), 1, dump.size(), stdout);
    return 0;
  }
  if (command == "writer") return Writer(path);
  if (command == "reader") return Reader(path);
  if (command == "hold") {
    KOSStorage* root = nullptr;
    const HRESULT hr = KOSStorage::OpenRootStg(path, KOSStorage::kReadWrite, root,
                                               KOSStorage::kCreateMissing | KOSStorage::kKeepContent);
    std::printf("= %s\n", Code(hr).c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    if (root) root->Close(0);
    return 0;
  }
  return 2;
}
