/*
 * Declares the object that carries a transport's key exchanges, the first and later ones. Packets
 * come in through handle_packet() and state_ records which step is awaited. The negotiated method
 * is held in method_ and talks back through the privately inherited kex_algo_t::delegate_t, which
 * gives it the versions and KEXINIT payloads, sends its packets and takes its result or its error.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "ssh/algo_factory.hpp"
#include "ssh/kex.hpp"
#include "ssh/kex_algo.hpp"
#include "ssh/kexinit.hpp"
#include "ssh/randomizer.hpp"

namespace zt::ssh::transport {

// RFC 4253 section 7: KEXINIT, negotiation, the method, key derivation and
// NEWKEYS, for every exchange of one transport.
class kex_impl_t final : public kex_t, private kex_algo_t::delegate_t {
public:
  // Asked once at the start of every exchange, so a rekey offers what the
  // registry offers at that moment.
  using registry_getter_t = std::function<std::shared_ptr<algo_factory_t>()>;

  // The versions are identification lines without CR LF.
  kex_impl_t(boost::asio::io_context& io, registry_getter_t registry_getter, bool is_server,
             std::string local_version, std::string remote_version);
  ~kex_impl_t() override;

  void start_active(kex_t::delegate_t* delegate) override;
  void start_passive(kex_t::delegate_t* delegate, const char* data, std::size_t size) override;
  void handle_packet(const char* data, std::size_t size) override;
  const std::string& session_id() const override;

private:
  // A new object starts in waiting_for_kexinit. In the protocol NEWKEYS closes an exchange, so the
  // method's own messages come before it.
  enum state_t { waiting_for_kexinit = 0, method_running = 1, waiting_for_newkeys = 2 };

  // kex_algo_t::delegate_t
  const std::string& client_version() override { return v_c_; }
  // These getters return references to members, so a reference the method keeps is good only while
  // this object lives.
  const std::string& server_version() override { return v_s_; }
  const std::string& client_kexinit() override { return i_c_; }
  const std::string& server_kexinit() override { return i_s_; }
  void send_packet(std::string payload) override;
  void want_packet() override;
  void kex_algo_done(std::string shared_secret, std::string exchange_hash) override;
  void kex_algo_failed(const zt::ssh::exception_t& error) override;

  void send_kexinit();
  void receive_kexinit(const char* data, std::size_t size);
  void receive_newkeys(const char* data, std::size_t size);
  void derive_keys(const std::string& shared_secret, const std::string& exchange_hash);
  void release_method();
  void fail(const zt::ssh::exception_t& error);
  kexinit_t own_kexinit() const;

  boost::asio::io_context& io_;
  kex_t::delegate_t* delegate_ = nullptr;
  registry_getter_t registry_getter_;
  std::shared_ptr<algo_factory_t> registry_;
  bool is_server_;
  // Empty until there is a session id. RFC 4253 fixes it as the hash of the first exchange, so a
  // rekey must leave it alone.
  std::optional<std::string> session_id_;
  util::randomizer_t randomizer_;
  // These four are kept by client and server role, not by local and remote side, because both ends
  // must hash them in the same order.
  std::string v_c_;
  std::string i_c_;
  std::string v_s_;
  std::string i_s_;
  std::unique_ptr<kex_algo_t> method_;
  in_cipher_maker_t in_cipher_maker_;
  out_cipher_maker_t out_cipher_maker_;
  mac_maker_t in_mac_maker_;
  mac_maker_t out_mac_maker_;
  std::unique_ptr<in_cipher_t> in_cipher_;
  std::unique_ptr<out_cipher_t> out_cipher_;
  std::unique_ptr<mac_t> in_mac_;
  std::unique_ptr<mac_t> out_mac_;
  std::unique_ptr<in_compressor_t> in_compressor_;
  std::unique_ptr<out_compressor_t> out_compressor_;
  std::string exchange_hash_;
  state_t state_ = waiting_for_kexinit;
  bool ignore_next_ = false;
};

}  // namespace zt::ssh::transport
