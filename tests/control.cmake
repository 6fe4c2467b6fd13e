# The control API: black-box tests of build/tavolin with a token, over
# loopback; and the two clients' own tests against the same binary.
tavolin_test(control_blackbox_test SOURCES e2e/control_blackbox_test.cpp DEPS tavolin::store Boost::json)
target_include_directories(control_blackbox_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(control_blackbox_test tavolin)
