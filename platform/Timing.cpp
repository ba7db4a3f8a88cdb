#include "platform/Timing.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <ctime>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define RELUMINA_HAS_RDTSC 1
#else
#define RELUMINA_HAS_RDTSC 0
#endif

int64_t QueryPerformanceFrequency() { return 1000000000; }

int64_t QueryPerformanceCounter() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool HasTimeStampCounter() { return RELUMINA_HAS_RDTSC != 0; }

int64_t ReadTimeStampCounter() {
#if RELUMINA_HAS_RDTSC
  // The counter starts at reset and would need centuries to pass 2^63 cycles.
  return static_cast<int64_t>(__rdtsc());
#else
  return QueryPerformanceCounter();
#endif
}

int GetProcessPriority() {
  // -1 is a valid nice value, so only errno tells a failure apart.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  return errno == 0 ? nice : 0;
}

bool SetProcessPriority(int nice) { return setpriority(PRIO_PROCESS, 0, nice) == 0; }

TThreadPriority GetThreadPriority() {
  int policy = SCHED_OTHER;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return {SCHED_OTHER, 0};
  return {policy, param.sched_priority};
}

TThreadPriority TimeCriticalThreadPriority() {
  const int top = sched_get_priority_max(SCHED_FIFO);
  return {SCHED_FIFO, top > 0 ? top : 1};
}

bool SetThreadPriority(const TThreadPriority& priority) {
  sched_param param{};
  param.sched_priority = priority.Priority;
  return pthread_setschedparam(pthread_self(), priority.Policy, &param) == 0;
}

unsigned AvailableProcessorCount() {
  // The mask may name more processors than a cpu_set_t holds: grow it until the call accepts it.
  for (int count = 1024; count <= (1 << 20); count *= 2) {
    cpu_set_t* set = CPU_ALLOC(size_t(count));
    if (!set) break;
    const size_t bytes = CPU_ALLOC_SIZE(size_t(count));
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      const int n = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return n > 0 ? unsigned(n) : 1u;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? all : 1u;
}

void Sleep(uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  timespec left{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
  // A signal may cut the sleep short: sleep again for what remains.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
