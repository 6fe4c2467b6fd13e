# The mock server: unit tests over a ":memory:" store, tests of the
# listeners over loopback sockets, and black-box tests of build/tavolin.
tavolin_test(server_test SOURCES server_test.cpp DEPS tavolin::server)
tavolin_test(server_script_test SOURCES server_script_test.cpp DEPS tavolin::server)
tavolin_test(server_websocket_test SOURCES server_websocket_test.cpp DEPS tavolin::server)
target_include_directories(server_script_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

# Black-box tests of build/tavolin (headless) over loopback.
pkg_check_modules(SERVER_E2E_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
tavolin_test(server_blackbox_test SOURCES e2e/server_blackbox_test.cpp
  DEPS tavolin::store PkgConfig::SERVER_E2E_SQLITE3)
target_include_directories(server_blackbox_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(server_blackbox_test tavolin)

# The data location of the start-up code, compiled on its own so that it
# does not pull in the window shell.
tavolin_test(server_datadir_test SOURCES server_datadir_test.cpp ${PROJECT_SOURCE_DIR}/src/app/datadir.cpp
  DEPS tavolin::common)
target_include_directories(server_datadir_test PRIVATE ${PROJECT_SOURCE_DIR}/src)

# The HTTPS listener and the CA accessor, with an in-memory authority.
tavolin_test(server_tls_test SOURCES server_tls_test.cpp DEPS tavolin::server PkgConfig::SERVER_E2E_SQLITE3)

# Black-box tests of build/tavolin's HTTPS listener, with curl and openssl.
tavolin_test(https_blackbox_test SOURCES e2e/https_blackbox_test.cpp
  DEPS tavolin::store PkgConfig::SERVER_E2E_SQLITE3)
target_include_directories(https_blackbox_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(https_blackbox_test tavolin)

# Black-box tests of build/tavolin's port forwarding, in network namespaces
# of the test's own with a fake PCP / NAT-PMP router (root only).
tavolin_test(forwarding_blackbox_test SOURCES e2e/forwarding_blackbox_test.cpp
  DEPS tavolin::store Boost::json PkgConfig::SERVER_E2E_SQLITE3)
target_include_directories(forwarding_blackbox_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(forwarding_blackbox_test tavolin)

# Black-box tests of the network faults a script's answer asks for, with
# curl and Python's http.client over HTTP and HTTPS.
tavolin_test(faults_blackbox_test SOURCES e2e/faults_blackbox_test.cpp
  DEPS tavolin::store PkgConfig::SERVER_E2E_SQLITE3)
target_include_directories(faults_blackbox_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(faults_blackbox_test tavolin)

# Black-box tests of streamed answers (chunked bodies, event streams) with
# curl -N, Python's http.client and raw sockets over HTTP and HTTPS.
tavolin_test(streams_blackbox_test SOURCES e2e/streams_blackbox_test.cpp
  DEPS tavolin::store Boost::json PkgConfig::SERVER_E2E_SQLITE3)
target_include_directories(streams_blackbox_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(streams_blackbox_test tavolin)

# Black-box tests of build/tavolin's pass-through to an upstream of the
# test's own (python3's http.server, openssl s_server) and its recording.
tavolin_test(upstream_blackbox_test SOURCES e2e/upstream_blackbox_test.cpp
  DEPS tavolin::store Boost::json)
target_include_directories(upstream_blackbox_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(upstream_blackbox_test tavolin)

# What the Server's locks leave free while something waits: recording
# against a database file, a listener restart with a request in progress.
pkg_check_modules(SERVER_LOCKS_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
tavolin_test(server_locks_test SOURCES server_locks_test.cpp DEPS tavolin::server PkgConfig::SERVER_LOCKS_SQLITE3)
target_include_directories(server_locks_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

# Black-box tests of WebSocket routes with Python's websockets (Debian's
# python3-websockets) over HTTP and HTTPS.
tavolin_test(websocket_blackbox_test SOURCES e2e/websocket_blackbox_test.cpp
  DEPS tavolin::store PkgConfig::SERVER_E2E_SQLITE3)
target_include_directories(websocket_blackbox_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(websocket_blackbox_test tavolin)
