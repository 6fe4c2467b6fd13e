# PCP and NAT-PMP against a fake router on a loopback UDP port.
tavolin_test(upnp_pcp_test SOURCES upnp_pcp_test.cpp DEPS tavolin::upnp)
