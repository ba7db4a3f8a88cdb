#pragma once
// --threads N, which every command of relumina-cli takes: the processors the command may use in
// all (its workers and the threads they borrow for one large picture's rows), 1 = one thread. By
// default every processor this process may use (its affinity mask: taskset, cgroups).
#include <string>

namespace CLI {
class App;
}

// Adds --threads to `command`, its text going to `text` (one text for every command: only one
// command runs).
void AddThreadsOption(CLI::App& command, std::string& text);
// The value of --threads (1..1024), or 0 when it was not given (every processor). The command
// then lends the pool what it leaves beside its own threads: KQUseThreads(threads, workers).
unsigned ParseThreadsOption(const std::string& text);
