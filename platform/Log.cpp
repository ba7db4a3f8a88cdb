/*
 * Appends diagnostic lines to a per-user file that is opened by the first write. Status and Notice
 * hand their prefix and text to one shared Logger, which locks, opens if needed, builds the line
 * and flushes it. The verbose flag stands apart: neither function consults it, so callers test
 * Verbose() themselves.
 */
#include "platform/Log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace {

std::atomic<bool> gVerbose{false};

std::string StateFolder() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  // A relative or empty value is passed over and HOME is tried instead.
  if (xdg && *xdg == '/') return std::string(xdg) + "/relumina";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.local/state/relumina";
  return {};
}

bool MakeFolders(const std::string& path) {
  // Creates parents first: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the leading slash,
  // and a folder that already exists counts as success.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

class Logger {
public:
  ~Logger() {
    std::lock_guard<std::mutex> lock(FMutex);
    if (FFile) {
      WriteLine("[STATUS]  Stop Logging");
      std::fclose(FFile);
      FFile = nullptr;
    }
  }

  void Write(std::string_view prefix, std::string_view text, bool withTime) {
    // Held from opening to flushing. Open and WriteLine rely on this lock and must not take it
    // themselves, as the mutex is not recursive.
    std::lock_guard<std::mutex> lock(FMutex);
    if (!Open()) return;
    std::string line(prefix);
    if (withTime) {
      char stamp[32];
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
      line += stamp;
      line += " ] ";
    }
    line += text;
    WriteLine(line);
  }

  // Computed from the environment alone, so it needs no lock and may name a file that was never
  // opened.
  std::string Path() {
    const std::string folder = StateFolder();
    return folder.empty() ? std::string() : folder + "/relumina.log";
  }

private:
  bool Open() {
    if (FFile) return true;
    if (FTried) return false;
    // Set before the attempt, so one failure turns later writes into no-ops instead of retrying
    // the folders each time.
    FTried = true;
    const std::string folder = StateFolder();
    if (folder.empty() || !MakeFolders(folder)) return false;
    FFile = std::fopen((folder + "/relumina.log").c_str(), "ab");
    if (!FFile) return false;
    WriteLine("[STATUS]  Start Logging");
    return true;
  }

  void WriteLine(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), FFile);
    std::fwrite("\r\n", 1, 2, FFile);
    // Flushed per line, so that lines already written survive a crash of the process.
    std::fflush(FFile);
  }

  std::mutex FMutex;
  std::FILE* FFile = nullptr;
  bool FTried = false;
};

Logger& TheLogger() {
  static Logger logger;
  return logger;
}

} // namespace

namespace KQLog {

void Status(std::string_view text) { TheLogger().Write("[STATUS]  ", text, false); }
void Notice(std::string_view text) { TheLogger().Write("[NOTICE]   [ ", text, true); }
// Relaxed order is enough because the flag publishes no other data.
bool Verbose() { return gVerbose.load(std::memory_order_relaxed); }
void SetVerbose(bool on) { gVerbose.store(on, std::memory_order_relaxed); }
std::string FilePath() { return TheLogger().Path(); }

} // namespace KQLog
