#pragma once

// What the machine gives this process.

namespace tavolin {

/// The cores this process may run on (sched_getaffinity, so taskset and
/// container limits count), at least 1.
unsigned usableCores();

}  // namespace tavolin
