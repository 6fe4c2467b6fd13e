# The mock server: unit tests over a ":memory:" store, tests of the
# listeners over loopback sockets, and black-box tests of build/tavolin.
if(TARGET tavolin::server)
  tavolin_test(server_test SOURCES server_test.cpp DEPS tavolin::server)
endif()
