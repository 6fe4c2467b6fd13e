#pragma once

// The local CA's certificate as files that clients can be pointed at: the
// certificate alone, and a bundle of the system's roots followed by it (for
// clients that read one file in place of the system store). Both lie beside
// the database, named after it ("tavolin.db" -> "tavolin-ca.pem",
// "tavolin-ca-bundle.pem"), or in an ephemeral run's scratch directory.
//
// Threads: the thread that runs start-up or a command; the CA accessor may
// block (key store).

#include <string>

#include "app/startup.h"
#include "common/error.h"

namespace tavolin::app {

/// Where the certificate file of `core`'s CA goes.
std::string CAFilePath(const Core& core);
/// Where the bundle goes.
std::string CABundlePath(const Core& core);

/// Gets the CA (creating it on first use), writes its certificate to
/// CAFilePath (rw-r--r--) and returns that path. Errors: the CA's, a write
/// error.
Result<std::string> WriteCAFile(Core& core);

/// Writes the bundle: OpenSSL's default certificate file, when there is
/// one, then the CA certificate (rw-r--r--); returns its path.
Result<std::string> WriteCABundle(Core& core);

}  // namespace tavolin::app
