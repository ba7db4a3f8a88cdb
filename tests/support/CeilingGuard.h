#pragma once
// Lowers the guarded allocation's ceiling for one scope and puts the previous ceiling back when the
// scope ends, also when an assertion returns early or an exception leaves it.
#include <cstdint>

#include "KQSystem.h"

class CeilingGuard {
public:
  explicit CeilingGuard(uint64_t bytes) : FOld(GuardedAllocationCeiling()) { SetGuardedAllocationCeiling(bytes); }
  ~CeilingGuard() { SetGuardedAllocationCeiling(FOld); }
  CeilingGuard(const CeilingGuard&) = delete;
  CeilingGuard& operator=(const CeilingGuard&) = delete;

private:
  uint64_t FOld;
};
