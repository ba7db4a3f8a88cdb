/*
 * Asks the kernel for its estimate of available memory first, then multiplies free pages by page
 * size, and returns 0 when neither source answers.
 */
#include "platform/Memory.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

uint64_t AvailablePhysicalMemory() {
  if (FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
        found = true;
        break;
      }
    }
    std::fclose(f);
    // The "kB" of this file are units of 1024 bytes.
    if (found) return static_cast<uint64_t>(kib) * 1024u;
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  return 0;
}
