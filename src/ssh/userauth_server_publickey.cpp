/*
 * Checks "publickey" requests: the algorithm name selects a verifier from the factory, a query
 * without a signature is answered at once, and a signed request goes to the verifier. One
 * publickey_t serves the query and the signed request that follows. delegate_ marks it as
 * undecided and is cleared just before the verdict, so at most one verdict is given.
 * add_publickey() ties the method to a factory that all its instances share.
 */
#include "ssh/userauth_server_publickey.hpp"

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include "ssh/exception.hpp"
#include "ssh/in_payload.hpp"
#include "ssh/userauth_messages.hpp"

namespace zt::ssh::userauth::server {

namespace publickey {

std::unique_ptr<hostkey_signature_verifier_t> algo_factory_impl_t::create(const std::string& algorithm,
                                                                          const std::string& user,
                                                                          const std::string& service) {
  const auto found = makers_.find(algorithm);
  if (found == makers_.end()) return nullptr;
  // The maker receives user and service, so the verifier can depend on who is logging in.
  return found->second(user, service);
}

void algo_factory_impl_t::add_algo(const std::string& name, maker_t maker) { makers_.emplace(name, std::move(maker)); }

}  // namespace publickey

namespace auth_method {

namespace {
const std::string layer = "publickey auth";
}

publickey_t::publickey_t(boost::asio::io_context& io_context, std::shared_ptr<publickey::algo_factory_t> factory)
    : io_context_(io_context), factory_(std::move(factory)) {}

void publickey_t::start(auth_method_t::delegate_t* delegate, const char* data, std::size_t size) {
  delegate_ = delegate;
  on_packet(data, size);
}

void publickey_t::on_packet(const char* data, std::size_t size) {
  // Once the verdict is given, no further message is accepted.
  if (delegate_ == nullptr) throw exception_t::unexpected_message(layer);
  util::in_payload_t in(data, size);
  const bool has_signature = in.read_bool();
  const std::string algorithm = in.read_string();
  key_blob_ = in.read_string();
  // Made for a query as well, where only its existence counts: null means that the algorithm is
  // not registered.
  verifier_ = factory_->create(algorithm, delegate_->user_name(), delegate_->service_name());
  if (has_signature) signature_ = in.read_string();
  if (!in.empty()) throw exception_t::invalid_message_format(layer);

  if (!verifier_) {
    // Answered from the io_context, like a verdict that took its time.
    boost::asio::post(io_context_, wrap([this] {
                        if (auth_method_t::delegate_t* delegate = std::exchange(delegate_, nullptr))
                          delegate->auth_method_done(false);
                      }));
    return;
  }
  // A query is no verdict: delegate_ stays set, and the next packet is requested so that the
  // signed request can come in.
  if (!has_signature) {
    delegate_->send_packet(build_pk_ok(algorithm, key_blob_));
    delegate_->request_packet();
    return;
  }
  // Rebuilt from the server's own session id and the names of this request, so a signature made
  // for another session, user or service does not match.
  const std::string signed_data = publickey_signed_data(delegate_->session_id(), delegate_->user_name(),
                                                        delegate_->service_name(), algorithm, key_blob_);
  verifier_->verify(boost::asio::buffer(key_blob_), signed_data, boost::asio::buffer(signature_),
                    wrap([this](const exception_t* error, bool ok) { on_verified(error, ok); }));
}

void publickey_t::on_verified(const exception_t* error, bool ok) {
  auth_method_t::delegate_t* const delegate = std::exchange(delegate_, nullptr);
  if (delegate == nullptr) return;
  // An error ends the connection through fail(), whereas a plain false costs the client only this
  // attempt.
  if (error != nullptr) {
    delegate->fail(*error);
  } else {
    delegate->auth_method_done(ok);
  }
}

}  // namespace auth_method

void add_publickey(auth_method_factory_impl_t& methods, boost::asio::io_context& io_context,
                   std::unique_ptr<publickey::algo_factory_t> factory, std::string service) {
  // std::function needs a copyable callable, which a captured unique_ptr would prevent. The
  // io_context is captured by reference and must outlive the registered maker.
  std::shared_ptr<publickey::algo_factory_t> shared(std::move(factory));
  methods.add_method("publickey", service, [&io_context, shared]() -> std::unique_ptr<auth_method_t> {
    return std::make_unique<auth_method::publickey_t>(io_context, shared);
  });
}

}  // namespace zt::ssh::userauth::server
