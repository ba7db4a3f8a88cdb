#pragma once
// Running the command-line tools that serve as independent decoders and writers in the tests.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "TestTempDir.h"

// True when `command` (run through the shell, whatever it prints dropped) exits with 0. Its own
// redirections stand: it runs in a subshell.
inline bool ToolWorks(const std::string& command) {
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// The standard output of a shell command (standard error dropped).
inline std::string CaptureOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Single quotes around a file name for the shell.
inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// What a command printed on each stream, and how it ended.
struct TCommandRun {
  int ExitCode; // -1 when a signal ended it
  std::string Out;
  std::string Err;
};

// Runs a shell command with no input, its standard output and error kept in files of `dir` (so
// bytes and sizes of any kind come back whole).
inline TCommandRun RunCapturing(const TTestTempDir& dir, const std::string& command) {
  const std::string out = dir.File("stdout.bin"), err = dir.File("stderr.txt");
  const int status = std::system(("(" + command + ") >" + ShellQuote(out) + " 2>" + ShellQuote(err) + " </dev/null").c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, TTestTempDir::ReadFile(out), TTestTempDir::ReadFile(err)};
}
