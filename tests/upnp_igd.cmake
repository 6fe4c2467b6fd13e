# UPnP IGD: the pure pieces, searches against loopback peers, and a real
# miniupnpd in a network namespace of the test's own (root only).
tavolin_test(upnp_igd_test SOURCES upnp_igd_test.cpp DEPS tavolin::upnp Threads::Threads)
