# The forwarding manager against fake gateways in the test process.
tavolin_test(upnp_manager_test SOURCES upnp_manager_test.cpp DEPS tavolin::upnp Boost::json)
