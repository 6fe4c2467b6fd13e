# The application shell: the operations through the registry, the headless
# bridge over real loopback sockets (curl), and the real window under Xvfb.
tavolin_test(app_test SOURCES app_test.cpp DEPS tavolin::app)
tavolin_test(app_bridge_test SOURCES app_bridge_test.cpp DEPS tavolin::app)
tavolin_test(app_cli_test SOURCES app_cli_test.cpp DEPS tavolin::app)
tavolin_test(app_locks_test SOURCES app_locks_test.cpp DEPS tavolin::app)
tavolin_test(app_window_test SOURCES app_window_test.cpp DEPS tavolin::app tavolin_window_objects)
target_include_directories(app_window_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

# Black-box: build/tavolin --headless and the page's URL it prints.
tavolin_test(app_headless_test SOURCES e2e/app_headless_test.cpp DEPS tavolin::store Boost::json)
target_include_directories(app_headless_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(app_headless_test tavolin)

# Black-box: build/tavolin as a CI job runs it (--routes, --http, --ephemeral).
tavolin_test(cli_blackbox_test SOURCES e2e/cli_blackbox_test.cpp DEPS tavolin::store)
target_include_directories(cli_blackbox_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(cli_blackbox_test tavolin)

# Black-box: static answers' headers and delay, --cors, a routes file's checks
# (curl and Python's http.client).
tavolin_test(statics_blackbox_test SOURCES e2e/statics_blackbox_test.cpp DEPS tavolin::store Boost::json)
target_include_directories(statics_blackbox_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(statics_blackbox_test tavolin)
