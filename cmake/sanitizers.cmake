# TAVOLIN_SANITIZE instruments every target of this project (its libraries,
# the binary, the window module, the tests and the benchmarks); the system
# libraries stay as they are installed.
#   address  AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer
#   thread   ThreadSanitizer
# Undefined behaviour aborts instead of printing and going on, so that a
# report fails the test that caused it. The run-time options (suppressions,
# log files) are set by scripts/run-sanitized.sh.
set(TAVOLIN_SANITIZE "" CACHE STRING "Build with sanitizers: '' (none), 'address' (address+undefined) or 'thread'")
set_property(CACHE TAVOLIN_SANITIZE PROPERTY STRINGS "" address thread)

# The warnings turned off are GCC's about the instrumented code, not ours:
# its uninitialised-use analysis misfires on ASan's code (in libstdc++'s
# <regex>), and TSan does not model std::atomic_thread_fence, which Asio's
# fenced blocks use around handlers (Asio hands handlers between threads
# under its scheduler's mutex, which TSan does see).
if(TAVOLIN_SANITIZE STREQUAL "address")
  set(tavolin_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  set(tavolin_sanitize_quiet -Wno-maybe-uninitialized)
elseif(TAVOLIN_SANITIZE STREQUAL "thread")
  set(tavolin_sanitize_flags -fsanitize=thread)
  set(tavolin_sanitize_quiet -Wno-tsan)
elseif(NOT TAVOLIN_SANITIZE MATCHES "^(|OFF)$")  # OFF: a cache made by an older option()
  message(FATAL_ERROR "TAVOLIN_SANITIZE must be '', 'address' or 'thread', not '${TAVOLIN_SANITIZE}'")
endif()

if(tavolin_sanitize_flags)
  add_compile_options(${tavolin_sanitize_flags} -fno-omit-frame-pointer -g ${tavolin_sanitize_quiet})
  add_link_options(${tavolin_sanitize_flags})
  message(STATUS "Sanitizers: ${TAVOLIN_SANITIZE}")
endif()
