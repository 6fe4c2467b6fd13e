/*
 * Counts the CPUs in the affinity mask; if that can't be read, the hardware count, else 1.
 */
#include "common/cpu.h"

#include <sched.h>

#include <thread>

namespace tavolin {

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace tavolin
