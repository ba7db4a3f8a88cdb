#pragma once
// Running relumina-cli as users run it, through the shell: its exit code and what it printed.
#include <string>

#include "ExternalTools.h"
#include "TestTempDir.h"

#ifdef RELUMINA_CLI

using TCliRun = TCommandRun;

// `args` as given to the shell (quoting is the caller's); `env` goes before the command
// ("VAR=value", "taskset -c 0"). Standard input is empty; the outputs go through files in `dir`.
inline TCliRun RunCli(const TTestTempDir& dir, const std::string& args, const std::string& env = "") {
  return RunCapturing(dir, env + " '" RELUMINA_CLI "' " + args);
}

#endif
