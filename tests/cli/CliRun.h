#pragma once
// Running relumina-cli as users run it, through the shell: its exit code and what it printed.
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "TestTempDir.h"

#ifdef RELUMINA_CLI

struct TCliRun {
  int ExitCode;
  std::string Out;
  std::string Err;
};

// `args` as given to the shell (quoting is the caller's); `env` goes before the command
// ("VAR=value", "taskset -c 0"). Standard input is empty; the outputs go through files in `dir`.
inline TCliRun RunCli(const TTestTempDir& dir, const std::string& args, const std::string& env = "") {
  const std::string outFile = dir.File("stdout.bin"), errFile = dir.File("stderr.txt");
  const std::string command = env + " '" RELUMINA_CLI "' " + args + " >'" + outFile + "' 2>'" + errFile + "' </dev/null";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, TTestTempDir::ReadFile(outFile), TTestTempDir::ReadFile(errFile)};
}

#endif
