// EVP_PKEY_get1_RSA: the "ssh-rsa" key of the SSH library takes the legacy RSA object.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "vx/link/client_auth.hpp"

#include <set>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "cf/log_sink.hpp"
#include "io/callback_wrapper.hpp"
#include "ssh/error.hpp"
#include "ssh/log.hpp"
#include "ssh/signature_capable_hostkeys.hpp"
#include "ssh/userauth_client.hpp"
#include "ssh/userauth_client_methods.hpp"
#include "ssh/userauth_messages.hpp"
#include "vx/link/id_exchange.hpp"

namespace vx::link {

namespace {

namespace client = zt::ssh::userauth::client;
using zt::ssh::transport::transport_layer_t;
using result_t = client::auth_t::auth_result_t;

// Method names are the server's: the text is escaped.
void debug_client_auth(const std::string& text) {
  // Checked before the text is put together, so that escaping costs nothing when debug logging is
  // off.
  if (vx::util::log_enabled(vx::util::log_debug)) {
    vx::util::log_sink(vx::util::log_debug, "Auth (client): " + zt::ssh::printable(text));
  }
}

const char* result_word(result_t result) {
  switch (result) {
    case client::auth_t::succeeded: return "succeeded";
    case client::auth_t::partially_succeeded: return "partially succeeded";
    case client::auth_t::failed: return "failed";
    case client::auth_t::aborted: return "aborted";
  }
  // Reached only by a value outside the enumerators above.
  return "failed";
}

// Tests the level itself, although debug_client_auth does too, so that the names are not joined
// for a line nobody logs.
void log_outcome(const char* what, result_t result, const std::set<std::string>& can_continue) {
  if (vx::util::log_enabled(vx::util::log_debug)) {
    debug_client_auth(std::string(what) + " authentication " + result_word(result) +
                      "; authentications that can continue: " + zt::ssh::userauth::join_names(can_continue));
  }
}

}  // namespace

// Runs the methods as a chain of steps. The transport travels with it: attempt gives it to the SSH
// library, the library hands it back to the step with the outcome, and the step passes it to the
// next attempt or to finish. Each step either ends the chain through succeed or fail, or moves on
// to a method not tried yet, so the chain cannot loop.
class client_auth_t::impl_t final : private vx::util::callback_wrapper_t {
public:
  impl_t(boost::asio::io_context& io_context, credentials_t credentials, done_t done)
      : io_context_(io_context),
        own_id_(credentials.node_id),
        rsa_key_(std::move(credentials.rsa_key)),
        done_(std::move(done)),
        authentication_(io_context) {}

  void start(std::unique_ptr<transport_layer_t> transport) {
    attempt(std::move(transport), std::make_unique<client::auth_method::none_t>(), &impl_t::on_none);
  }

private:
  using step_t = void (impl_t::*)(const boost::system::error_code&, result_t, std::set<std::string>,
                                  std::unique_ptr<transport_layer_t>);

  // The step is a member pointer, so one lambda serves every method. Only the transport the
  // library hands back is passed on; the one given here has been moved away.
  void attempt(std::unique_ptr<transport_layer_t> transport, std::unique_ptr<client::auth_method_t> method,
               step_t step) {
    authentication_.authenticate(std::move(transport), std::move(method), std::string(node_user_name),
                                 std::string(node_service_name),
                                 [this, step](const boost::system::error_code& error, result_t result,
                                              std::set<std::string> can_continue,
                                              std::unique_ptr<transport_layer_t> transport) {
                                   (this->*step)(error, result, std::move(can_continue), std::move(transport));
                                 });
  }

  void on_none(const boost::system::error_code& error, result_t result, std::set<std::string> can_continue,
               std::unique_ptr<transport_layer_t> transport) {
    // An error ends the whole authentication, while a method the server merely refuses arrives as
    // a result and lets the next one be tried. The text names the method that was under way.
    if (error) {
      fail(boost::system::system_error(error, "none userauth"), std::move(transport));
      return;
    }
    if (result == client::auth_t::succeeded) {
      debug_client_auth("successfully authenticated using method none");
      // No id was exchanged, so the server's id is reported as 0.
      succeed(node_id_t(), std::move(transport));
      return;
    }
    log_outcome("none", result, can_continue);
    // Both are needed: the server's offer and an id of our own. Otherwise the key is tried
    // directly, with the same list of methods.
    if (can_continue.count(id_exchange_method_name()) != 0 && own_id_) {
      debug_client_auth("attempting to authenticate using id exchange");
      // A server that counts links by key then wants the key proved; one
      // that does not answers SUCCESS, and the link is up without it.
      attempt(std::move(transport), std::make_unique<client_id_exchange_t>(own_id_, &server_id_, has_rsa_key()),
              &impl_t::on_id_exchange);
      return;
    }
    try_rsa_key(can_continue, std::move(transport));
  }

  // Failure and partial success take the same way on: the list that came with this answer, not the
  // one from "none", decides whether the key may be tried.
  void on_id_exchange(const boost::system::error_code& error, result_t result, std::set<std::string> can_continue,
                      std::unique_ptr<transport_layer_t> transport) {
    if (error) {
      fail(boost::system::system_error(error, id_exchange_method_name() + " userauth"), std::move(transport));
      return;
    }
    if (result == client::auth_t::succeeded) {
      debug_client_auth("successfully authenticated using id exchange");
      succeed(server_id_, std::move(transport));
      return;
    }
    log_outcome("id exchange", result, can_continue);
    try_rsa_key(can_continue, std::move(transport));
  }

  // A key without an RSA component counts as no key.
  bool has_rsa_key() const { return rsa_key_ && EVP_PKEY_get_base_id(rsa_key_->get()) == EVP_PKEY_RSA; }

  void try_rsa_key(const std::set<std::string>& can_continue, std::unique_ptr<transport_layer_t> transport) {
    // Starts out null, so that a method not offered, a missing key and a key of another type all
    // end at the one test below.
    zt::ssh::util::scoped_rsa_t rsa(nullptr, zt::ssh::util::scoped_rsa_t::free_deleter);
    if (can_continue.count("publickey") != 0 && rsa_key_) {
      // The get1 call returns a reference of its own, which the scoped pointer releases; rsa_key_
      // keeps its key.
      rsa = zt::ssh::util::scoped_rsa_t(EVP_PKEY_get1_RSA(rsa_key_->get()), zt::ssh::util::scoped_rsa_t::free_deleter);
    }
    // A key without an RSA component counts as no key.
    if (rsa.get() == nullptr) {
      no_more_methods(std::move(transport));
      return;
    }
    auto key = std::make_unique<zt::ssh::signature_capable_hostkey::ssh_rsa_t>(io_context_, std::move(rsa));
    debug_client_auth("attempting to authenticate using RSA key");
    attempt(std::move(transport), std::make_unique<client::auth_method::publickey_t>(std::move(key)),
            &impl_t::on_rsa_key);
  }

  void on_rsa_key(const boost::system::error_code& error, result_t result, std::set<std::string> can_continue,
                  std::unique_ptr<transport_layer_t> transport) {
    if (error) {
      fail(boost::system::system_error(error, "publickey userauth"), std::move(transport));
      return;
    }
    if (result == client::auth_t::succeeded) {
      debug_client_auth("successfully authenticated with RSA key");
      // After an id exchange that the server answered with partial success,
      // the id it stated there.
      succeed(server_id_, std::move(transport));
      return;
    }
    log_outcome("RSA key", result, can_continue);
    no_more_methods(std::move(transport));
  }

  // Also reached when the server refuses the RSA key, since nothing comes after it. The outcome is
  // then a disconnect code of the SSH library and not an error from the transport, which goes back
  // to the owner along with it.
  void no_more_methods(std::unique_ptr<transport_layer_t> transport) {
    debug_client_auth("no more authentication methods available");
    fail(boost::system::system_error(
             zt::ssh::make_disconnect_error_code(zt::ssh::disconnect_no_more_auth_methods_available), "userauth"),
         std::move(transport));
  }

  void succeed(node_id_t server_id, std::unique_ptr<transport_layer_t> transport) {
    finish(nullptr, server_id, std::move(transport));
  }

  // Wrapped as a boost::system::system_error, so that the owner can catch that type and read the
  // code from it.
  void fail(const boost::system::system_error& error, std::unique_ptr<transport_layer_t> transport) {
    finish(std::make_exception_ptr(error), node_id_t(), std::move(transport));
  }

  // The SSH library is still on the stack: the outcome goes out from the
  // event loop, and the transport stays here until then.
  void finish(std::exception_ptr error, node_id_t server_id, std::unique_ptr<transport_layer_t> transport) {
    // Kept in a member because std::function needs a copyable callable, and a lambda holding a
    // unique_ptr is not. If this object goes before the posted call runs, the transport goes with
    // it.
    transport_ = std::move(transport);
    boost::asio::post(io_context_, wrap([this, error, server_id] {
                        // Moved to a local first: done may release the handle that owns this
                        // object, and with it done_. Nothing of the object is used once done has
                        // been called.
                        done_t done = std::exchange(done_, nullptr);
                        done(error, error ? node_id_t() : server_id, std::move(transport_));
                      }));
  }

  boost::asio::io_context& io_context_;
  node_id_t own_id_;
  std::shared_ptr<vx::pki::x509::private_key_t> rsa_key_;
  done_t done_;
  client::auth_t authentication_;
  // Filled in by the id exchange through the pointer given to it, so it has to outlive that
  // method; on_rsa_key still reads it afterwards. Without an id exchange it keeps its default
  // value.
  node_id_t server_id_;
  // Between the outcome and its delivery.
  std::unique_ptr<transport_layer_t> transport_;

};

// Holds no implementation, so there is nothing under way and nothing to abandon.
client_auth_t::client_auth_t() noexcept = default;

// The implementation is stored in impl_ before the first attempt starts, so this handle already
// owns it when the library is called.
client_auth_t::client_auth_t(boost::asio::io_context& io_context, credentials_t credentials,
                             std::unique_ptr<transport_layer_t> transport, done_t done)
    : impl_(std::make_unique<impl_t>(io_context, std::move(credentials), std::move(done))) {
  impl_->start(std::move(transport));
}

// Moves only the pointer: the implementation keeps its address, so the callbacks that captured it
// stay valid while an authentication is under way.
client_auth_t::client_auth_t(client_auth_t&&) noexcept = default;
// Assigning over a handle destroys the implementation it held, which abandons that authentication.
client_auth_t& client_auth_t::operator=(client_auth_t&&) noexcept = default;
// Defined here because the unique_ptr needs the complete impl_t to destroy it, and the header only
// declares that class.
client_auth_t::~client_auth_t() = default;

}  // namespace vx::link
