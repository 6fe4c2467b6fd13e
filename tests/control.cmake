# The control API: its parts on their own (the journal, queries, the
# access log's lines, the OpenAPI document through Tavolin's import), and
# black-box tests of build/tavolin with a token, over loopback.
# tavolin::control builds on tavolin::app without linking it (see
# src/control/CMakeLists.txt).
tavolin_test(control_test SOURCES control_test.cpp DEPS tavolin::control tavolin::app)
tavolin_test(control_blackbox_test SOURCES e2e/control_blackbox_test.cpp DEPS tavolin::store Boost::json)
target_include_directories(control_blackbox_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(control_blackbox_test tavolin)
