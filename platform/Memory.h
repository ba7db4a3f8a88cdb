#pragma once
#include <cstdint>

// The physical memory the system reports as available, in bytes (Linux: MemAvailable of
// /proc/meminfo; where that cannot be read, the free pages reported by sysconf).
uint64_t AvailablePhysicalMemory();
