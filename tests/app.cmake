# The application shell: the operations through the registry, the headless
# bridge over real loopback sockets (curl), and the real window under Xvfb.
if(TARGET tavolin::app AND TARGET tavolin::server)
  tavolin_test(app_test SOURCES app_test.cpp DEPS tavolin::app)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/app_bridge_test.cpp)
    tavolin_test(app_bridge_test SOURCES app_bridge_test.cpp DEPS tavolin::app)
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/app_window_test.cpp)
    tavolin_test(app_window_test SOURCES app_window_test.cpp DEPS tavolin::app tavolin_window_objects)
    target_include_directories(app_window_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
endif()

# Black-box: build/tavolin --headless and the page's URL it prints.
if(TARGET tavolin::store AND TARGET tavolin)
  tavolin_test(app_headless_test SOURCES e2e/app_headless_test.cpp DEPS tavolin::store Boost::json)
  target_include_directories(app_headless_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  add_dependencies(app_headless_test tavolin)
endif()
