/*
 * Answers host key checks with a yes that arrives later, from the io_context, and not inside check
 * itself. The check overloads ignore the key and pass their callback to answer_later, which stores
 * it and posts a handler that calls it. The io_context must therefore be running for an answer to
 * come, and must outlive the object, which keeps only a reference.
 */
#pragma once

// A trust object that accepts every key. For tests only: it is kept out of
// the library so nothing in the daemon can link it.

#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "ssh/algo_factory_client.hpp"
#include "ssh/hostkey_signature_verifiers.hpp"
#include "ssh/shared_this.hpp"

namespace zt::ssh::trust {

class accept_all_t final : public hostkey_signature_verifier::ssh_rsa_t::trust_t,
                           public hostkey_signature_verifier::ssh_dss_t::trust_t,
                           public hostkey_signature_verifier::x509v3_ssh_rsa_t::trust_t,
                           public hostkey_signature_verifier::x509v3_gost2001_t::trust_t,
                           public util::shared_this_t<accept_all_t> {
public:
  using answer_t = hostkey_signature_verifier::answer_t;

  explicit accept_all_t(boost::asio::io_context& io) : io_(io) {}

  void check(const util::scoped_rsa_t&, answer_t answer) override { answer_later(std::move(answer)); }
  void check(const util::scoped_dsa_t&, answer_t answer) override { answer_later(std::move(answer)); }
  void check(const util::scoped_x509_t&, answer_t answer) override { answer_later(std::move(answer)); }
  void check(const std::shared_ptr<hostkey_signature_verifier::x509v3_gost2001_t::verify_context_t>&,
             answer_t answer) override {
    answer_later(std::move(answer));
  }

private:
  // There is one slot for the callback, so a check should be answered before the next one starts.
  void answer_later(answer_t answer) {
    pending_ = std::move(answer);
    boost::asio::post(io_, wrap([this] {
      // Emptying the slot before the call lets the callback start another check without losing its
      // new answer.
      answer_t answer = std::exchange(pending_, nullptr);
      if (answer) answer(nullptr, true);
    }));
  }

  boost::asio::io_context& io_;
  answer_t pending_;
};

// "ssh-rsa" whose every key is trusted.
inline void add_ssh_rsa_accept_all(transport::algo_factory_client_t& factory, boost::asio::io_context& io) {
  // Each call builds a verifier with its own trust object, so no two verifiers share a pending
  // slot.
  factory.add_hostkey_verifier("ssh-rsa", [&io]() -> std::unique_ptr<hostkey_signature_verifier_t> {
    return std::make_unique<hostkey_signature_verifier::ssh_rsa_t>(std::make_unique<accept_all_t>(io));
  });
}

}  // namespace zt::ssh::trust
