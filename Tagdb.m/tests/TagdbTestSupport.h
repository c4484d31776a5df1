#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace tagdbtest {

// Every file of a directory (name -> bytes).
std::map<std::string, std::string> Snapshot(const std::string& iDir);
// Bytes given as hex text ("01 00 ff"), spaces ignored.
std::string Hex(const std::string& iHexText);
// Bytes of one little-endian 32-bit integer.
std::string Int32(int iValue);
// A helper program beside the test, by its file name.
std::string HelperPath(const std::string& iName);
// Runs iArgs[0] with the rest as arguments, with iEnv added to the
// environment; waits and returns the wait status. oOut receives stdout.
int Run(const std::vector<std::string>& iArgs, std::string* oOut = nullptr,
        const std::vector<std::string>& iEnv = {});

// Starts iArgs[0] with the rest as arguments (output to /dev/null); the pid or -1.
int Spawn(const std::vector<std::string>& iArgs);
// Waits for a child; its wait status.
int Wait(int iPid);

// Remembers where the abend log ends; added() gives the records written since.
class AbendLog {
 public:
  AbendLog();
  std::string added() const;

 private:
  std::size_t _start;
};

}  // namespace tagdbtest
