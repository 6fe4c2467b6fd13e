# The shell's forwarding hookup, with a fake router in the test process.
tavolin_test(app_forwarding_test SOURCES app_forwarding_test.cpp DEPS tavolin::app)
