// The TLS side of the HTTPS listener: a context that asks the authority for
// each handshake's certificate by the client's server name, and the stream
// each connection runs over.

#include "server/tls_stream.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "common/text.h"
#include "server/listener.h"

namespace tavolin::server {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// The BIO between an SSL and its socket: non-blocking send and recv on the
// descriptor (MSG_NOSIGNAL: a closed peer is an error, not SIGPIPE). "Try
// again" sets the retry flags, which OpenSSL turns into WANT_READ or
// WANT_WRITE; other failures leave their errno in the Link.
int linkWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* link = static_cast<TLSStream::Link*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(link->fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  else link->error = errno;
  return 0;
}

int linkRead(BIO* bio, char* data, size_t size, size_t* read) {
  auto* link = static_cast<TLSStream::Link*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(link->fd, data, size, MSG_DONTWAIT);
  if (n > 0) {
    *read = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) link->eof = true;
  else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
  else link->error = errno;
  return 0;
}

long linkCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;  // nothing is buffered here
    case BIO_CTRL_EOF: return static_cast<TLSStream::Link*>(BIO_get_data(bio))->eof ? 1 : 0;
    default: return 0;
  }
}

int linkCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// One method for every link, made on first use and kept for the process.
const BIO_METHOD* linkMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavolin socket");
    if (m == nullptr || BIO_meth_set_write_ex(m, linkWrite) != 1 || BIO_meth_set_read_ex(m, linkRead) != 1 ||
        BIO_meth_set_ctrl(m, linkCtrl) != 1 || BIO_meth_set_create(m, linkCreate) != 1) {
      BIO_meth_free(m);
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

// The first error on this thread's OpenSSL queue as an Asio error code; the
// queue is emptied.
error_code sslError() {
  unsigned long err = ERR_get_error();
  ERR_clear_error();
  if (ERR_GET_LIB(err) == ERR_LIB_SSL && ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return net::ssl::error::stream_truncated;
  }
  if (err == 0) return net::ssl::error::unspecified_system_error;
  return error_code(static_cast<int>(err), net::error::get_ssl_category());
}

bool tryAgain(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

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
  // An idle connection gives its record buffers (34 KiB) back.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

TLSStream::TLSStream(net::ip::tcp::socket socket, net::ssl::context& ctx) : socket_(std::move(socket)), ctx_(ctx) {
  link_.fd = socket_.native_handle();
}

void TLSStream::shutdownSend() {
  std::lock_guard lock(mu_);
  error_code ec;
  socket_.shutdown(net::ip::tcp::socket::shutdown_send, ec);
}

void TLSStream::close(bool reset) {
  std::lock_guard lock(mu_);
  error_code ec;
  if (reset) socket_.set_option(net::socket_base::linger(true, 0), ec);
  else socket_.shutdown(net::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

// Before the SSL: a TLS connection starts with a handshake record (content
// type 22); anything else is answered in plain text.
TLSStream::Outcome TLSStream::firstByte() {
  Outcome o;
  unsigned char first = 0;
  ssize_t n = ::recv(link_.fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) {
    if (tryAgain(errno)) o.wait = Wait::read;
    else o.ec = error_code(errno, boost::system::system_category());
    return o;
  }
  if (n == 0) {
    o.ec = net::error::eof;
    return o;
  }
  if (first != 22) {
    plaintext_ = true;
    o.ec = make_error_code(boost::system::errc::protocol_error);
    return o;
  }
  const BIO_METHOD* method = linkMethod();
  ssl_.reset(method != nullptr ? SSL_new(ctx_.native_handle()) : nullptr);
  BIO* bio = ssl_ ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    ssl_.reset();
    o.ec = sslError();
    return o;
  }
  BIO_set_data(bio, &link_);
  SSL_set_bio(ssl_.get(), bio, bio);  // the SSL owns the BIO from here
  SSL_set_accept_state(ssl_.get());
  // write_some: a write ends with the records sent; a retry may come with
  // the same bytes at another address (a composed write's next step).
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  o.wait = Wait::none;
  return o;
}

// After a plain first byte: the socket as it is.
TLSStream::Outcome TLSStream::attemptPlain(Op op, void* data, size_t size) {
  Outcome o;
  if (op == Op::handshake) {
    o.ec = make_error_code(boost::system::errc::protocol_error);
    return o;
  }
  if (op == Op::shutdown) return o;
  ssize_t n = op == Op::read ? ::recv(link_.fd, data, size, MSG_DONTWAIT)
                             : ::send(link_.fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) o.n = static_cast<size_t>(n);
  else if (n == 0) o.ec = net::error::eof;
  else if (tryAgain(errno)) o.wait = op == Op::read ? Wait::read : Wait::write;
  else o.ec = error_code(errno, boost::system::system_category());
  return o;
}

TLSStream::Outcome TLSStream::attempt(Op op, void* data, size_t size) {
  Outcome o;
  if (!socket_.is_open()) {
    o.ec = net::error::operation_aborted;
    return o;
  }
  if ((op == Op::read || op == Op::write) && size == 0) return o;
  if (plaintext_) return attemptPlain(op, data, size);
  if (!ssl_) {
    if (op == Op::shutdown) return o;  // no TLS session to end
    if (op != Op::handshake) {
      o.ec = net::error::not_connected;
      return o;
    }
    o = firstByte();
    if (o.ec || o.wait != Wait::none) return o;
  }
  SSL* ssl = ssl_.get();
  ERR_clear_error();
  link_.error = 0;
  int r = 0;
  switch (op) {
    case Op::handshake: r = SSL_do_handshake(ssl); break;
    case Op::read: r = SSL_read_ex(ssl, data, size, &o.n); break;
    case Op::write: r = SSL_write_ex(ssl, data, size, &o.n); break;
    case Op::shutdown:
      // 0: our close_notify is out; the second call waits for the client's.
      r = SSL_shutdown(ssl);
      if (r == 0) r = SSL_shutdown(ssl);
      if (r == 0) {
        o.wait = Wait::read;
        return o;
      }
      break;
  }
  if (r == 1) return o;
  o.n = 0;
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ: o.wait = Wait::read; break;
    case SSL_ERROR_WANT_WRITE: o.wait = Wait::write; break;
    case SSL_ERROR_ZERO_RETURN: o.ec = net::error::eof; break;
    case SSL_ERROR_SYSCALL:
      o.ec = link_.error != 0 ? error_code(link_.error, boost::system::system_category())
                              : error_code(net::ssl::error::stream_truncated);
      break;
    default: o.ec = sslError(); break;
  }
  ERR_clear_error();
  return o;
}

}  // namespace tavolin::server
