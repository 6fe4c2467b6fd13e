# The local CA: templates, the cache, the key stores (files, and the Secret
# Service in a private D-Bus session) and trust against temporary stores.
tavolin_test(certs_test SOURCES certs_test.cpp DEPS tavolin::certs)
