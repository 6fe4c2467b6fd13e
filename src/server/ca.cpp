// The local CA accessor: one attempt per server to open the stored CA or
// make a new one.

#include "common/error.h"
#include "server/server_impl.h"

namespace tavolin::server {

std::unique_ptr<Server> Server::New(store::Store& st, Options options) {
  std::unique_ptr<Server> srv = New(st);
  srv->impl_->caSources = std::move(options);
  return srv;
}

Result<std::shared_ptr<certs::Authority>> Server::CA() {
  Impl& impl = *impl_;
  std::call_once(impl.caOnce, [&impl] {
    const store::Store& st = impl.st;
    const Options& from = impl.caSources;
    // Only a certificate that is not stored makes a new CA: one that does
    // not read (a database error) must never be overwritten, or every
    // client that trusts it stops working.
    auto certPEM = st.GetSetting("ca_cert", "");
    if (!certPEM) {
      impl.caErr = std::move(certPEM).error().wrap("read the stored CA certificate");
      return;
    }
    auto keyPEM = st.GetSetting("ca_key", "");
    if (!keyPEM) {
      impl.caErr = std::move(keyPEM).error().wrap("read the stored CA key");
      return;
    }
    if (!certPEM->empty() && from.openCA) {
      if (auto opened = from.openCA(*certPEM, *keyPEM); opened && *opened) {
        impl.ca = std::move(*opened);
        return;
      }
      // A certificate whose key is gone: a new CA replaces it, and clients
      // that trusted the old one must trust the new one.
    }
    if (!from.createCA) {
      impl.caErr = Error::make(std::string(kHTTPSNotAvailable));
      return;
    }
    auto created = from.createCA();
    if (!created) {
      impl.caErr = std::move(created.error());
      return;
    }
    if (!created->authority) {
      impl.caErr = Error::make("create the CA: no authority");
      return;
    }
    // Not stored: the next process creates a CA again, which is all a
    // failed write can cost.
    (void)st.SetSetting("ca_cert", created->certPEM);
    (void)st.SetSetting("ca_key", created->keyPEM);
    impl.ca = std::move(created->authority);
  });
  if (impl.caErr) return fail(*impl.caErr);
  return impl.ca;
}

}  // namespace tavolin::server
