#include "vx/link/server_auth.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "cf/log_sink.hpp"
#include "io/callback_wrapper.hpp"
#include "ssh/hostkey_signature_verifiers.hpp"
#include "ssh/log.hpp"
#include "ssh/userauth_server.hpp"
#include "ssh/userauth_server_publickey.hpp"
#include "vx/link/id_exchange.hpp"
#include "vx/link/link_key.hpp"

namespace vx::link {

namespace {

namespace server = zt::ssh::userauth::server;
using zt::ssh::transport::transport_layer_t;

// User and method names are the client's: the text is escaped.
void debug_server_auth(const std::string& text) {
  if (vx::util::log_enabled(vx::util::log_debug)) {
    vx::util::log_sink(vx::util::log_debug, "Auth (server): " + zt::ssh::printable(text));
  }
}

// What the client showed of its key in the last "publickey" request that
// reached the signature check; it counts only once that request succeeds.
struct offered_key_t {
  node_id_t id;
  std::string fingerprint;
};

// Trusts every RSA key of a reasonable size (acceptable_peer_key); only the
// signature decides. The key's id and fingerprint are noted before the
// signature is checked.
class peer_key_trust_t final : public zt::ssh::hostkey_signature_verifier::ssh_rsa_t::trust_t {
public:
  peer_key_trust_t(boost::asio::io_context& io_context, offered_key_t* offered)
      : io_context_(io_context), offered_(offered) {}

  void check(const zt::ssh::util::scoped_rsa_t& key, zt::ssh::hostkey_signature_verifier::answer_t answer) override {
    // A key whose check would cost far more than a link key's fails before it.
    const bool acceptable = acceptable_peer_key(key.get());
    if (acceptable) {
      offered_->id = node_id_t(key.get());
      offered_->fingerprint = key_fingerprint(key.get());
    } else {
      debug_server_auth("refused a key outside the sizes peers may prove");
    }
    boost::asio::post(io_context_, [answer = std::move(answer), acceptable] { answer(nullptr, acceptable); });
  }

private:
  boost::asio::io_context& io_context_;
  offered_key_t* offered_;
};

}  // namespace

class server_auth_t::impl_t final : public server::auth_t::delegate_t, private vx::util::callback_wrapper_t {
public:
  impl_t(boost::asio::io_context& io_context, node_id_t own_id, done_t done)
      : io_context_(io_context), own_id_(own_id), done_(std::move(done)), authentication_(io_context) {
    make_auth_method_factory();
  }

  void start(std::unique_ptr<transport_layer_t> transport) { authentication_.start(std::move(transport), this); }

  server::auth_method_factory_t& method_factory() override { return methods_; }

  // A client may change user, service or method between requests.
  bool reject_context_change(const server::auth_context_t&, const std::string&) override { return false; }

  void on_failure(const server::auth_context_t& context, bool partial_success,
                  std::unique_ptr<transport_layer_t> transport) override {
    if (!partial_success) --attempts_left_;
    if (vx::util::log_enabled(vx::util::log_debug)) {
      debug_server_auth("user " + context.user + " failed to authenticate using method " + context.method +
                        (partial_success ? std::string(" (partial success)")
                                         : " (" + std::to_string(attempts_left_) + " attempts remain)"));
    }
    if (attempts_left_ != 0) {
      authentication_.start(std::move(transport), this);
      return;
    }
    finish(std::make_exception_ptr(std::runtime_error("Too many failed auth attempts")), node_id_t(),
           std::move(transport));
  }

  // A stated id alone proves nothing: a client that says it proves a key
  // next is answered with partial success until it has, and its links count
  // by that key. A client that does not say so is linked on its stated id,
  // as nodes that prove no key are, and its links count by its address. A
  // key alone is enough (its id is derived from it).
  bool need_more_methods(const server::auth_context_t& context) override {
    if (context.method == "publickey") {
      proven_key_ = offered_.fingerprint;
      return false;
    }
    stated_ = true;
    return proves_key_;
  }

  void on_success(const server::auth_context_t& context, std::unique_ptr<transport_layer_t> transport) override {
    if (vx::util::log_enabled(vx::util::log_debug)) {
      debug_server_auth("user " + context.user + " successfully authenticated using method " + context.method);
    }
    finish(nullptr, stated_ ? client_id_ : offered_.id, std::move(transport));
  }

  const std::string& peer_key() const noexcept { return proven_key_; }

  void on_error(const boost::system::error_code& error) override {
    finish(std::make_exception_ptr(boost::system::system_error(error)), node_id_t(), nullptr);
  }

private:
  void make_auth_method_factory() {
    auto algorithms = std::make_unique<server::publickey::algo_factory_impl_t>();
    algorithms->add_algo("ssh-rsa", [this](const std::string& user, const std::string&)
                                        -> std::unique_ptr<zt::ssh::hostkey_signature_verifier_t> {
      if (!take_request()) return nullptr;
      if (user != node_user_name) {
        debug_server_auth("invalid user name: " + user);
        return nullptr;
      }
      return std::make_unique<zt::ssh::hostkey_signature_verifier::ssh_rsa_t>(
          std::make_unique<peer_key_trust_t>(io_context_, &offered_));
    });
    server::add_publickey(methods_, io_context_, std::move(algorithms), std::string(node_service_name));
    if (own_id_) {
      methods_.add_method(id_exchange_method_name(), std::string(node_service_name),
                          [this]() -> std::unique_ptr<server::auth_method_t> {
                            if (!take_request()) return nullptr;
                            return std::make_unique<server_id_exchange_t>(io_context_, own_id_, &client_id_,
                                                                          &proves_key_);
                          });
    }
  }

  // A request of a method counted by max_requests: false once they are
  // used up, and the request fails.
  bool take_request() {
    if (requests_left_ > 0) {
      --requests_left_;
      return true;
    }
    if (!requests_refused_) debug_server_auth("too many requests");
    requests_refused_ = true;
    return false;
  }

  // The SSH library is still on the stack: the verdict goes out from the
  // event loop, and the transport stays here until then.
  void finish(std::exception_ptr error, node_id_t client_id, std::unique_ptr<transport_layer_t> transport) {
    transport_ = std::move(transport);
    boost::asio::post(io_context_, wrap([this, error, client_id] {
                        std::unique_ptr<transport_layer_t> transport = std::move(transport_);
                        done_t done = std::exchange(done_, nullptr);
                        if (error) {
                          transport.reset();
                          done(error, node_id_t(), nullptr);
                        } else {
                          done(nullptr, client_id, std::move(transport));
                        }
                      }));
  }

  boost::asio::io_context& io_context_;
  node_id_t own_id_;
  done_t done_;
  server::auth_t authentication_;
  server::auth_method_factory_impl_t methods_;
  // Stated in the id exchange.
  node_id_t client_id_;
  // Said in the last id exchange accepted: "publickey" follows.
  bool proves_key_ = false;
  bool stated_ = false;
  offered_key_t offered_;
  // The fingerprint of the key the client proved; empty until it has.
  std::string proven_key_;
  int attempts_left_ = max_attempts;
  int requests_left_ = max_requests;
  bool requests_refused_ = false;
  // Between the verdict and its delivery.
  std::unique_ptr<transport_layer_t> transport_;
};

server_auth_t::server_auth_t() noexcept = default;

server_auth_t::server_auth_t(boost::asio::io_context& io_context, node_id_t own_id,
                             std::unique_ptr<transport_layer_t> transport, done_t done)
    : impl_(std::make_unique<impl_t>(io_context, own_id, std::move(done))) {
  impl_->start(std::move(transport));
}

const std::string& server_auth_t::peer_key() const noexcept {
  static const std::string none;
  return impl_ ? impl_->peer_key() : none;
}

server_auth_t::server_auth_t(server_auth_t&&) noexcept = default;
server_auth_t& server_auth_t::operator=(server_auth_t&&) noexcept = default;
server_auth_t::~server_auth_t() = default;

}  // namespace vx::link
