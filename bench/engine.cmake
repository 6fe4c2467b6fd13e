add_executable(engine_bench engine_bench.cpp)
target_link_libraries(engine_bench PRIVATE tavolin::engine tavolin::store benchmark::benchmark tavolin_warnings)
