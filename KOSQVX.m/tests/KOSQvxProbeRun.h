#pragma once

// Runs the switches probe in a child with a clean set of switches and its own
// log directory, and splits what it printed.

#include <map>
#include <string>
#include <vector>

#include "KOSTestProbe.h"

namespace kosqvxtest {

struct ProbeRun {
  kostest::ProbeResult result;
  // One map per "print" step: accessor name -> printed value.
  std::vector<std::map<std::string, std::string>> prints;
  // Every other line of the standard output (step answers), in order.
  std::vector<std::string> answers;
  // Record texts of the abend and error logs, without their prefix.
  std::vector<std::string> abend;
  std::vector<std::string> errors;
};

// Every variable the switches and reporters read is removed from the child's
// environment, then iEnv applies. iProgram defaults to the probe beside the test.
ProbeRun RunSwitchesProbe(const std::vector<std::string>& iSteps, const kostest::EnvChanges& iEnv = {},
                          const std::string& iProgram = {});

}  // namespace kosqvxtest
