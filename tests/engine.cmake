tavolin_test(engine_test SOURCES engine_test.cpp engine_fetch_test.cpp engine_isolation_test.cpp engine_websocket_test.cpp DEPS tavolin::engine tavolin::store Threads::Threads)
