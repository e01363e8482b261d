/*
 * Drives one key exchange at a time through three states: waiting for the peer's KEXINIT, running
 * the negotiated method, and waiting for the peer's NEWKEYS. The registry is fetched anew for each
 * exchange, while the session id outlives them. Negotiation stores cipher and MAC makers; the
 * method's result gives them keys, and the finished objects are handed over when NEWKEYS arrives.
 * Failures while handling a packet are thrown to the caller, whereas those reported by the method
 * or met in key derivation go to the delegate.
 */
#include "ssh/kex_impl.hpp"

#include <exception>
#include <initializer_list>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>

#include <boost/asio/post.hpp>

#include "ssh/cleanse.hpp"
#include "ssh/exception.hpp"
#include "ssh/in_payload.hpp"
#include "ssh/log.hpp"
#include "ssh/message_number.hpp"
#include "ssh/newkeys.hpp"

namespace zt::ssh::transport {

namespace {


// The transport kex_layer turns an exception_t into a disconnect of this one
// connection. Anything else (an OpenSSL failure on the peer's data, say)
// must end the connection the same way instead of reaching the event loop.
template <class F>
void map_failures(F&& body) {
  try {
    body();
  } catch (const exception_t&) {
    // Rethrown as it is, because wrapping it would replace its own disconnect reason.
    throw;
  } catch (const std::exception& failure) {
    throw exception_t::protocol_error(failure.what(), kex_layer);
  }
}

}  // namespace

kex_impl_t::kex_impl_t(boost::asio::io_context& io, registry_getter_t registry_getter, bool is_server,
                       std::string local_version, std::string remote_version)
    : io_(io),
      registry_getter_(std::move(registry_getter)),
      is_server_(is_server),
      randomizer_(util::make_randomizer()) {
  // The versions are stored by role, not by local and remote, so both ends give the method the
  // same client and server strings for its hash.
  if (is_server_) {
    v_s_ = std::move(local_version);
    v_c_ = std::move(remote_version);
  } else {
    v_c_ = std::move(local_version);
    v_s_ = std::move(remote_version);
  }
}

kex_impl_t::~kex_impl_t() {
  if (session_id_) util::cleanse(*session_id_);
  util::cleanse(exchange_hash_);
}

// Before the first key derivation this returns a reference to a static empty string, so the
// reference is valid at any time.
const std::string& kex_impl_t::session_id() const {
  static const std::string none;
  return session_id_ ? *session_id_ : none;
}

// Both directions offer the same lists. It is called once to send and again to negotiate, so
// registry_ must stay the same between the two. The cookie is left to send_kexinit, as negotiation
// works on the lists.
kexinit_t kex_impl_t::own_kexinit() const {
  kexinit_t message;
  message.kex_algorithms = registry_->kex_algos();
  message.server_host_key_algorithms = registry_->hostkey_algos();
  for (name_list_t& list : message.encryption_algorithms) list = registry_->encryption_algos();
  for (name_list_t& list : message.mac_algorithms) list = registry_->mac_algos();
  for (name_list_t& list : message.compression_algorithms) list = registry_->compression_algos();
  return message;
}

void kex_impl_t::send_kexinit() {
  // Asking the getter here lets a rekey work with a different registry from the exchange before
  // it.
  registry_ = registry_getter_();
  registry_->on_kex_start();
  kexinit_t message = own_kexinit();
  message.cookie = randomizer_(kexinit_cookie_size);
  std::string payload = build_kexinit(message);
  if (log_enabled(log_kex, 2)) log(log_kex, 2, "Kex: ", dump_kexinit("sending SSH_MSG_KEXINIT:", message));
  // A copy is sent and the original kept: the method reads these exact bytes back through
  // client_kexinit or server_kexinit, so they must match what went out.
  delegate_->send_kex_packet(payload);
  (is_server_ ? i_s_ : i_c_) = std::move(payload);
}

void kex_impl_t::start_active(kex_t::delegate_t* delegate) {
  delegate_ = delegate;
  log(log_kex, 1, "Kex: starting active key exchange");
  send_kexinit();
  // Set before the packet is requested, so that a packet delivered from within want_kex_packet
  // would meet the right state.
  state_ = waiting_for_kexinit;
  ignore_next_ = false;
  delegate_->want_kex_packet();
}

// The peer's KEXINIT is already in hand, so no packet is requested here. Ours goes out first,
// which also sets registry_, and receive_kexinit needs that.
void kex_impl_t::start_passive(kex_t::delegate_t* delegate, const char* data, std::size_t size) {
  delegate_ = delegate;
  log(log_kex, 1, "Kex: starting passive key exchange");
  map_failures([&] {
    send_kexinit();
    state_ = waiting_for_kexinit;
    ignore_next_ = false;
    receive_kexinit(data, size);
  });
}

void kex_impl_t::handle_packet(const char* data, std::size_t size) {
  // Drops exactly one packet without parsing it. The state is untouched, so the packet after it is
  // treated as if the wrong guess had not been sent.
  if (ignore_next_) {
    log(log_kex, 3, "Kex: ignoring KEX packet due to remote side's wrong guess of KEX algorithm");
    ignore_next_ = false;
    delegate_->want_kex_packet();
    return;
  }
  map_failures([&] {
    switch (state_) {
      case waiting_for_kexinit:
        receive_kexinit(data, size);
        break;
      case method_running:
        method_->handle_packet(data, size);
        break;
      case waiting_for_newkeys:
        receive_newkeys(data, size);
        break;
    }
  });
}

void kex_impl_t::receive_kexinit(const char* data, std::size_t size) {
  std::string& peer_payload = is_server_ ? i_c_ : i_s_;
  // Kept as received, since the exchange hash covers the peer's bytes and not a rebuilt message.
  peer_payload.assign(data, size);
  const kexinit_t peer = parse_kexinit(data, size);
  if (log_enabled(log_kex, 2)) log(log_kex, 2, "Kex: ", dump_kexinit("received SSH_MSG_KEXINIT:", peer));

  const kexinit_t own = own_kexinit();
  // The client's message goes first and the server's second, whichever side this is. On a server
  // the peer is therefore the first of the two.
  const negotiated_t chosen =
      negotiate(is_server_, is_server_ ? peer : own, is_server_ ? own : peer,
                [this](const std::string& kex, const std::string& hostkey) {
                  return registry_->is_compatible(kex, hostkey);
                });

  method_ = registry_->make_kex_algo(chosen.kex, chosen.hostkey);
  // Ciphers and MACs need keys, so only their makers are kept until derive_keys. The compressors
  // need none and are built at once.
  in_cipher_maker_ = registry_->in_cipher_factory(chosen.encryption_in);
  out_cipher_maker_ = registry_->out_cipher_factory(chosen.encryption_out);
  in_mac_maker_ = registry_->mac_factory(chosen.mac_in);
  out_mac_maker_ = registry_->mac_factory(chosen.mac_out);
  in_compressor_ = registry_->make_in_compressor(chosen.compression_in);
  out_compressor_ = registry_->make_out_compressor(chosen.compression_out);
  registry_->on_algos_selected();

  // Only the method name is compared (RFC 4253 also counts the host key).
  if (peer.first_kex_packet_follows && (peer.kex_algorithms.empty() || peer.kex_algorithms.front() != chosen.kex)) {
    log(log_kex, 3, "Kex: remote side made a wrong KEX algorithm guess; will ignore next KEX packet");
    ignore_next_ = true;
  }
  // Comes last because the method may ask for a packet or finish from inside start, and by then
  // the makers and ignore_next_ must be set.
  method_->start(this);
}

void kex_impl_t::send_packet(std::string payload) { delegate_->send_kex_packet(std::move(payload)); }

void kex_impl_t::want_packet() {
  state_ = method_running;
  delegate_->want_kex_packet();
}

void kex_impl_t::derive_keys(const std::string& shared_secret, const std::string& exchange_hash) {
  // Set by the first exchange only. A rekey derives from its own H but keeps this id, and the
  // assignment must precede the hashing below, which dereferences it.
  if (!session_id_) session_id_ = exchange_hash;
  // The hash of the parts joined, with nothing of K left behind in memory.
  auto hash_of = [&](std::initializer_list<std::string_view> parts) {
    std::string input;
    std::size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    input.reserve(size);
    for (std::string_view part : parts) input.append(part);
    std::string digest = method_->hash(input);
    util::cleanse(input);
    return digest;
  };
  // RFC 4253 section 7.2: HASH(K || H || X || session_id), extended with
  // HASH(K || H || everything so far) until long enough.
  auto source = [&](char letter) -> key_source_t {
    // Captures the locals of derive_keys by reference, so a maker must call its key source before
    // derive_keys returns and must not store it.
    return [&, letter](std::size_t length) {
      std::string key = hash_of({shared_secret, exchange_hash, std::string_view(&letter, 1), *session_id_});
      // Room for every block, so that no copy of a partial key is left in a freed buffer.
      key.reserve(length + key.size());
      // With a 20-byte hash and a length of 32, one extra block makes 40 bytes; the last 8 are
      // then wiped and cut off. A length of 20 or less skips the loop.
      while (key.size() < length) {
        std::string block = hash_of({shared_secret, exchange_hash, key});
        key += block;
        util::cleanse(block);
      }
      OPENSSL_cleanse(key.data() + length, key.size() - length);
      key.resize(length);
      return key;
    };
  };
  // A, C and E belong to client-to-server traffic, B, D and F to server-to-client. A server's
  // incoming letters are thus a client's outgoing ones, which gives both ends equal keys.
  const char in_key = is_server_ ? 'C' : 'D';
  const char in_iv = is_server_ ? 'A' : 'B';
  const char out_key = is_server_ ? 'D' : 'C';
  const char out_iv = is_server_ ? 'B' : 'A';
  const char in_mac = is_server_ ? 'E' : 'F';
  const char out_mac = is_server_ ? 'F' : 'E';
  in_cipher_ = in_cipher_maker_(source(in_key), source(in_iv));
  out_cipher_ = out_cipher_maker_(source(out_key), source(out_iv));
  in_mac_ = in_mac_maker_(source(in_mac));
  out_mac_ = out_mac_maker_(source(out_mac));
}

void kex_impl_t::kex_algo_done(std::string shared_secret, std::string exchange_hash) {
  // This may run from the io_context (a posted signature or trust answer),
  // so a failure ends the exchange here instead of leaving the handler.
  try {
    derive_keys(shared_secret, exchange_hash);
    util::cleanse(shared_secret);
    util::cleanse(exchange_hash_);
    exchange_hash_ = std::move(exchange_hash);
    // Must follow derive_keys, which still calls the method's hash.
    release_method();
    log(log_kex, 2, "Kex: sending SSH_MSG_NEWKEYS");
    // The payload is the message number alone. The new objects stay in this driver until the
    // peer's NEWKEYS has been read.
    delegate_->send_kex_packet(std::string(1, static_cast<char>(msg_newkeys)));
    state_ = waiting_for_newkeys;
    delegate_->want_kex_packet();
  } catch (const exception_t& failure) {
    util::cleanse(shared_secret);
    fail(failure);
  } catch (const std::exception& failure) {
    util::cleanse(shared_secret);
    fail(exception_t::protocol_error(failure.what(), kex_layer));
  }
}

void kex_impl_t::kex_algo_failed(const zt::ssh::exception_t& error) { fail(error); }

void kex_impl_t::fail(const zt::ssh::exception_t& error) {
  release_method();
  registry_.reset();
  // Clearing delegate_ first means a second failure of the same exchange is not reported again.
  // The callback is the last step, so no member is touched after it.
  kex_t::delegate_t* const delegate = std::exchange(delegate_, nullptr);
  if (delegate != nullptr) delegate->kex_failed(error);
}

void kex_impl_t::release_method() {
  // The method is still inside the call that got here.
  if (method_) boost::asio::post(io_, [method = std::move(method_)] {});
}

void kex_impl_t::receive_newkeys(const char* data, std::size_t size) {
  util::in_payload_t in(data, size);
  const unsigned char number = in.read_byte();
  if (number != msg_newkeys) throw exception_t::unexpected_message(number, kex_layer);
  // NEWKEYS has no fields, so a single extra byte ends the exchange.
  if (!in.empty()) throw exception_t::invalid_message_format(kex_layer);
  log(log_kex, 2, "Kex: received SSH_MSG_NEWKEYS");
  registry_.reset();
  // The registry, delegate and results leave the members before kex_done runs, so state set up by
  // an exchange started from that callback is not overwritten here.
  kex_t::delegate_t* const delegate = std::exchange(delegate_, nullptr);
  newkeys_t keys;
  keys.in_cipher = std::move(in_cipher_);
  keys.out_cipher = std::move(out_cipher_);
  keys.in_mac = std::move(in_mac_);
  keys.out_mac = std::move(out_mac_);
  keys.in_compressor = std::move(in_compressor_);
  keys.out_compressor = std::move(out_compressor_);
  delegate->kex_done(std::move(keys), std::move(exchange_hash_));
}

}  // namespace zt::ssh::transport
