/*
 * Connects to a server node: the SSH transport comes up first, then node authentication runs over
 * it, and the base class builds the link and reports the outcome. The factory made for a key
 * exchange holds one host-key verifier, whose trust object writes the identity it finds into a
 * node id shared with the handshake. Once the transport is ready it goes to client_auth_t, whose
 * callback settles which identity to report and passes everything to on_authenticated. The public
 * class only owns the implementation object.
 */
#include "vx/link/client_handshake.hpp"

#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "ssh/default_algo_factories.hpp"
#include "ssh/error.hpp"
#include "ssh/hostkey_signature_verifiers.hpp"
#include "ssh/key_loader.hpp"
#include "ssh/signature_capable_hostkeys.hpp"
#include "vx/link/client_auth.hpp"
#include "vx/link/handshake_base.hpp"
#include "vx/link/handshake_error.hpp"
#include "vx/link/node_key_usage.hpp"

namespace vx::link {

namespace {

namespace verifier = zt::ssh::hostkey_signature_verifier;

// Kept for the life of the process: every refused key usage is the same.
const zt::ssh::exception_t& bad_key_usage() {
  // The answer receives a pointer to this error from a posted call, so the object has to outlive
  // the function that chose it; a static does.
  static const zt::ssh::exception_t error(zt::ssh::make_error_code(zt::ssh::host_key_signature_mismatch),
                                          zt::ssh::disconnect_key_exchange_failed, "Bad key usage");
  return error;
}

// Decides trust in the server's host key and learns the server's identity
// from it. Answers always come from the event loop.
class server_key_trust_t final : public verifier::ssh_rsa_t::trust_t, public verifier::x509v3_gost2001_t::trust_t {
public:
  server_key_trust_t(boost::asio::io_context& io_context, std::weak_ptr<node_id_t> server_id)
      : io_context_(io_context), server_id_(std::move(server_id)) {}

  // "ssh-rsa" mode: every key; the verifier still checks the signature.
  void check(const zt::ssh::util::scoped_rsa_t& key, verifier::answer_t answer) override {
    // This only stores the id. It is read in impl_t's authentication callback, after the transport
    // has come up.
    if (const std::shared_ptr<node_id_t> id = server_id_.lock()) *id = node_id_t(key.get());
    // The closure owns the answer and captures nothing of this object, so it can still run after
    // the trust object has gone.
    boost::asio::post(io_context_, [answer = std::move(answer)] { answer(nullptr, true); });
  }

  // Certificate mode: the leaf must be issued to a node; the verifier then
  // checks the chain against the trusted certificates and the signature.
  void check(const std::shared_ptr<verifier::x509v3_gost2001_t::verify_context_t>& context,
             verifier::answer_t answer) override {
    // A refused leaf returns before the write below, so the server id keeps its former value.
    if (!has_node_key_usage(context->leaf.get())) {
      boost::asio::post(io_context_, [answer = std::move(answer)] { answer(&bad_key_usage(), false); });
      return;
    }
    if (const std::shared_ptr<node_id_t> id = server_id_.lock()) *id = node_id_t(context->leaf.get());
    boost::asio::post(io_context_, [answer = std::move(answer)] { answer(nullptr, true); });
  }

private:
  boost::asio::io_context& io_context_;
  // Locked anew at each check. When it has expired, the write is skipped and the verdict stays the
  // same.
  std::weak_ptr<node_id_t> server_id_;
};

}  // namespace

std::shared_ptr<zt::ssh::transport::algo_factory_t> make_algo_factory(
    boost::asio::io_context& io_context, const client_handshake_t::credentials_getter_t& credentials,
    const std::weak_ptr<node_id_t>& server_id) {
  std::shared_ptr<zt::ssh::transport::algo_factory_client_t> factory =
      zt::ssh::transport::make_default_algo_factory_client();
  // A null record and a record without certificates both lead to the "ssh-rsa" branch, so the mode
  // can change between two key exchanges if the getter's record does.
  std::shared_ptr<const client_credentials_t> record = credentials();
  if (record && !record->ca_certificates.empty()) {
    // The maker shares ownership of the record, so the certificate bytes stay valid whatever the
    // getter returns later. They are parsed when the maker runs, so unreadable ones fail there and
    // not in this function.
    factory->add_hostkey_verifier(
        zt::ssh::signature_capable_hostkey::gost2001_hostkey_name(),
        [&io_context, server_id, record = std::move(record)]() -> std::unique_ptr<zt::ssh::hostkey_signature_verifier_t> {
          zt::ssh::util::scoped_x509_store_t trusted(nullptr, zt::ssh::util::scoped_x509_store_t::free_deleter);
          try {
            trusted = zt::ssh::util::load_x509_store(record->ca_certificates.data(), record->ca_certificates.size());
          } catch (const boost::system::system_error& error) {
            throw key_material_error(error);
          }
          return std::make_unique<verifier::x509v3_gost2001_sync_t>(
              std::move(trusted), std::make_unique<server_key_trust_t>(io_context, server_id));
        });
  } else {
    // The maker keeps a plain reference to the event loop, which must therefore outlive the
    // factory.
    factory->add_hostkey_verifier("ssh-rsa", [&io_context, server_id] {
      return std::make_unique<verifier::ssh_rsa_t>(std::make_unique<server_key_trust_t>(io_context, server_id));
    });
  }
  return factory;
}

class client_handshake_t::impl_t final : private handshake_base_t {
public:
  // The initialiser list calls the getter before the body moves it into the factory lambda; the
  // other way round would call a moved-from function.
  impl_t(boost::asio::io_context& io_context, credentials_getter_t credentials, boost::asio::ip::tcp::socket socket,
         done_t done, std::chrono::steady_clock::duration deadline)
      : handshake_base_t(io_context, std::move(done), deadline),
        credentials_(credentials()),
        server_id_(std::make_shared<node_id_t>()) {
    // The lambda captures no pointer to this object, because the connection may ask for a factory
    // at a key exchange long after the handshake has gone.
    start(std::move(socket), zt::ssh::transport::role_t::client,
          [&io_context, credentials = std::move(credentials), server_id = std::weak_ptr<node_id_t>(server_id_)] {
            return make_algo_factory(io_context, credentials, server_id);
          });
  }

private:
  void on_transport_ready(std::unique_ptr<zt::ssh::transport::transport_layer_t> layer) override {
    // Without a credentials record this stays default-constructed, and authentication starts with
    // no key of ours.
    client_auth_t::credentials_t own;
    if (credentials_) {
      own.node_id = credentials_->node_id;
      own.rsa_key = credentials_->rsa_key;
    }
    authentication_ = client_auth_t(
        io_context_, std::move(own), std::move(layer),
        wrap([this](std::exception_ptr failure, node_id_t stated_id,
                    std::unique_ptr<zt::ssh::transport::transport_layer_t> transport) {
          // A stated id wins over the one derived from the host key.
          if (!failure && stated_id) *server_id_ = stated_id;
          // If the host key gave id A and the server states B, B is reported; an empty stated id
          // leaves A. On failure the base ignores the id and reports an empty one.
          on_authenticated(std::move(failure), *server_id_, std::move(transport));
        }));
  }

  // Replacing the member destroys the attempt under way. Before the transport is up there is none,
  // and one empty object replaces another.
  void drop_authentication() override { authentication_ = client_auth_t(); }

  const std::shared_ptr<const credentials_t> credentials_;
  // Written by the trust objects during key exchange; they hold it weakly,
  // so key exchanges after this handshake is gone write nowhere.
  const std::shared_ptr<node_id_t> server_id_;
  // Declared last, so it is destroyed first, while the id and credentials its callback uses still
  // exist.
  client_auth_t authentication_;
};

// The special members are defined in this file because unique_ptr can delete impl_t only where
// that type is complete.
client_handshake_t::client_handshake_t() noexcept = default;

client_handshake_t::client_handshake_t(boost::asio::io_context& io_context, credentials_getter_t credentials,
                                       boost::asio::ip::tcp::socket socket, done_t done,
                                       std::chrono::steady_clock::duration deadline)
    : impl_(std::make_unique<impl_t>(io_context, std::move(credentials), std::move(socket), std::move(done),
                                     deadline)) {}

client_handshake_t::client_handshake_t(client_handshake_t&&) noexcept = default;
// Assigning over a running handshake destroys it, and its done callback is then not called.
client_handshake_t& client_handshake_t::operator=(client_handshake_t&&) noexcept = default;
client_handshake_t::~client_handshake_t() = default;

}  // namespace vx::link
