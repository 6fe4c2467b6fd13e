// The TLS side of the HTTPS listener: a context that asks the authority for
// each handshake's certificate by the client's server name.

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/text.h"
#include "server/listener.h"

namespace tavolin::server {

namespace net = boost::asio;

namespace {

// The host_name of the client hello's server_name extension (RFC 6066 3),
// "" when there is none. Read from the raw extension because the callback
// runs before OpenSSL parses it:
//   00 0e | 00 | 00 0b | "example.com"
//   list   type  length  name
std::string serverNameOf(SSL* ssl) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 0 || len < 2) return {};
  size_t list = (size_t(p[0]) << 8) | p[1];
  p += 2;
  len = std::min(len - 2, list);
  while (len >= 3) {
    unsigned type = p[0];
    size_t n = (size_t(p[1]) << 8) | p[2];
    p += 3;
    len -= 3;
    if (n > len) return {};
    if (type == TLSEXT_NAMETYPE_host_name) return std::string(reinterpret_cast<const char*>(p), n);
    p += n;
    len -= n;
  }
  return {};
}

// The client sees only an alert, so the reason goes to standard error,
// where the program reports what goes wrong while it serves. The name is
// the client's: quoted, and cut to fit a line.
void logIssuingError(std::string_view name, const Error& err) {
  constexpr size_t kShown = 80;
  std::string shown = quote(name.substr(0, kShown)) + (name.size() > kShown ? "..." : "");
  std::fprintf(stderr, "https: no certificate for %s: %s\n", shown.c_str(), err.message().c_str());
}

// sk_X509_free is a macro; the stack's own certificates are not freed.
void freeX509Stack(STACK_OF(X509) * stack) { sk_X509_free(stack); }
using X509Stack = UniqueHandle<STACK_OF(X509), freeX509Stack>;

// Runs for each client hello, before the certificate is chosen, with or
// without SNI (and again after a HelloRetryRequest, so the chain is set,
// not added to). An issuing error fails this handshake only.
int onClientHello(SSL* ssl, int* alert, void* arg) {
  auto* authority = static_cast<certs::Authority*>(arg);
  std::string name = serverNameOf(ssl);
  auto issued = authority->GetCertificate(name);
  if (!issued) logIssuingError(name, issued.error());
  if (!issued || !*issued || !(*issued)->leaf || !(*issued)->key || !(*issued)->ca) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  const certs::Issued& cert = **issued;
  X509Stack chain(sk_X509_new_null());
  if (!chain || sk_X509_push(chain.get(), cert.ca.get()) <= 0 || SSL_use_certificate(ssl, cert.leaf.get()) != 1 ||
      SSL_use_PrivateKey(ssl, cert.key.get()) != 1 || SSL_set1_chain(ssl, chain.get()) != 1) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

Result<std::unique_ptr<net::ssl::context>> tlsContext(certs::Authority& authority) {
  SSL_CTX* native = SSL_CTX_new(TLS_server_method());
  if (native == nullptr) return fail("tls: cannot make a TLS context");
  auto ctx = std::make_unique<net::ssl::context>(native);  // owns it from here
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) return fail("tls: cannot require TLS 1.2");
  SSL_CTX_set_client_hello_cb(native, onClientHello, &authority);
  return ctx;
}

}  // namespace tavolin::server
