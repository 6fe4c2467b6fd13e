# Fuzz harnesses (tests/fuzz/<target>/fuzz_<target>.cpp). Here each one
# replays its corpus and its regressions as a test; `make fuzz` builds the
# same files with afl-g++-fast in build-fuzz and runs AFL++ on them.
function(tavolin_fuzz name)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name})
  add_executable(fuzz_${name} ${dir}/fuzz_${name}.cpp)
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
  target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS} tavolin_warnings)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_test(NAME fuzz_${name} COMMAND fuzz_${name} ${dir}/corpus ${dir}/regressions)
  set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 120)
endfunction()

tavolin_fuzz(router DEPS tavolin::router)
tavolin_fuzz(export DEPS tavolin::app)
tavolin_fuzz(import DEPS tavolin::app)
tavolin_fuzz(form DEPS tavolin::engine)
tavolin_fuzz(body_log DEPS tavolin::server)
tavolin_fuzz(pcp DEPS tavolin::upnp)
tavolin_fuzz(ssdp DEPS tavolin::upnp)
tavolin_fuzz(bridge DEPS tavolin::app)
tavolin_fuzz(session DEPS tavolin::server)
