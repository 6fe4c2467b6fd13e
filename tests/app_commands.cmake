# The commands beside serving (tavolin config, ca, health): their pieces in
# process, and build/tavolin running them against databases and listeners
# of the test's making.
tavolin_test(app_commands_test SOURCES app_commands_test.cpp DEPS tavolin::app)
tavolin_test(commands_blackbox_test SOURCES e2e/commands_blackbox_test.cpp DEPS tavolin::store)
target_include_directories(commands_blackbox_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(commands_blackbox_test tavolin)
