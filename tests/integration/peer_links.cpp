/*
 * Gives integration tests the connecting side of a node link: client credentials, sets of RSA
 * keys, a thread to run an io_context, and two link clients. peer_link_t leaves connecting and
 * opening to a connector and an opener that share its store. sourced_link_t takes the steps
 * itself: bind to a chosen source address, connect, shake hands, store the link, ask for a
 * channel. Its outcomes reach the caller through a done callback, where a null stream means
 * failure and last_failure_ holds the text.
 */
#include "integration/peer_links.hpp"

#include <list>
#include <stdexcept>
#include <utility>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "cf/exception.hpp"
#include "vx/channel/channel_properties.hpp"
#include "vx/link/channel_message_stream.hpp"
#include "vx/link/private_key.hpp"

namespace vx::test {

std::shared_ptr<const vx::link::client_credentials_t> peer_credentials(vx::link::node_id_t id, const peer_key_t& key)
{
  auto record = std::make_shared<vx::link::client_credentials_t>();
  record->node_id = id;
  record->rsa_key = key;
  return record;
}

namespace {

using bn_ptr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

bn_ptr new_bn() { return bn_ptr(BN_new(), BN_clear_free); }

// The number has to start out null: OpenSSL then allocates the BIGNUM, and the caller owns it
// through the returned pointer.
bn_ptr key_number(const EVP_PKEY* key, const char* name)
{
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) throw std::runtime_error(std::string("no RSA ") + name);
  return bn_ptr(number, BN_clear_free);
}

}  // namespace

// Generates one RSA key and derives the rest from its primes, changing only the public exponent,
// so many distinct keys cost one prime search. With p = 11 and q = 17, phi is 160: exponent 3
// gives d = 107 (3 * 107 = 321 = 2 * 160 + 1), 5 is skipped because it divides 160, and 7 gives d
// = 23.
std::vector<peer_key_t> keys_of_one_modulus(std::size_t count)
{
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> base(EVP_RSA_gen(1024), EVP_PKEY_free);
  if (!base) throw std::runtime_error("EVP_RSA_gen");
  const bn_ptr n = key_number(base.get(), OSSL_PKEY_PARAM_RSA_N);
  const bn_ptr p = key_number(base.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
  const bn_ptr q = key_number(base.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
  const std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
  // phi = (p - 1)(q - 1) and iqmp, the inverse of q modulo p, do not depend on the exponent, so
  // they are computed once for all keys. For p = 11 and q = 17, iqmp is 2, since 34 leaves 1
  // modulo 11.
  bn_ptr p1 = new_bn(), q1 = new_bn(), phi = new_bn(), iqmp = new_bn();
  BN_sub(p1.get(), p.get(), BN_value_one());
  BN_sub(q1.get(), q.get(), BN_value_one());
  BN_mul(phi.get(), p1.get(), q1.get(), context.get());
  BN_mod_inverse(iqmp.get(), q.get(), p.get(), context.get());

  std::vector<peer_key_t> keys;
  bn_ptr e = new_bn(), d = new_bn(), dmp1 = new_bn(), dmq1 = new_bn();
  // Only odd exponents are tried, as phi is even and an even one could have no inverse. The bound
  // is on keys made, so a skipped exponent does not shorten the result.
  for (BN_ULONG exponent = 3; keys.size() < count; exponent += 2) {
    BN_set_word(e.get(), exponent);
    // An exponent that shares a factor with phi has no private exponent.
    if (BN_mod_inverse(d.get(), e.get(), phi.get(), context.get()) == nullptr) {
      // The failed inverse leaves an entry in this thread's OpenSSL error queue, where later code
      // could take it for its own failure.
      ERR_clear_error();
      continue;
    }
    // The private exponent reduced for each prime, as the key's CRT parameters need it: d = 107
    // with p = 11 and q = 17 gives 107 mod 10 = 7 and 107 mod 16 = 11.
    BN_mod(dmp1.get(), d.get(), p1.get(), context.get());
    BN_mod(dmq1.get(), d.get(), q1.get(), context.get());
    const std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                                OSSL_PARAM_BLD_free);
    // The builder keeps pointers to these numbers until OSSL_PARAM_BLD_to_param copies their
    // values. After that, e, d, dmp1 and dmq1 can be overwritten for the next key.
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get());
    const std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                         OSSL_PARAM_free);
    const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> maker(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !maker || EVP_PKEY_fromdata_init(maker.get()) != 1 ||
        EVP_PKEY_fromdata(maker.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
      throw std::runtime_error("EVP_PKEY_fromdata");
    // Nothing here frees the raw key: the adopt tag passes its ownership to the private_key_t.
    keys.push_back(std::make_shared<vx::pki::x509::private_key_t>(key, vx::pki::x509::private_key_t::adopt));
  }
  return keys;
}

// The thread enters io_.run() at once, so io_ must be constructed before thread_. work_ keeps
// run() from returning while there is nothing to do.
peer_thread_t::peer_thread_t() : thread_([this] { io_.run(); }) {}

peer_thread_t::~peer_thread_t() { stop(); }

// Runs `last` on the io thread, the place to tear down objects whose handlers run there, then
// waits for the thread to end. A second call, such as the destructor's after an explicit stop,
// returns at once and does not run its `last`. Must not be called from the io thread, which cannot
// join itself.
void peer_thread_t::stop(std::function<void()> last)
{
  if (!thread_.joinable()) return;
  boost::asio::post(io_, [this, last = std::move(last)] {
    if (last) last();
    // run() returns only when no handler or operation is left either, so anything still pending
    // keeps the join waiting unless `last` ended it.
    work_.reset();
  });
  thread_.join();
}

peer_link_t::peer_link_t(boost::asio::io_context& io,
                         std::shared_ptr<const vx::link::client_credentials_t> credentials,
                         const channel::channel_type_t& type)
    : store_(io), connector_(io, std::move(credentials), store_), opener_(io, connector_, store_, type)
{
}

void peer_link_t::open_channel(const boost::asio::ip::tcp::endpoint& endpoint,
                               channel::channel_opener_t::done_t done)
{
  opener_.open(endpoint, *this, {}, std::move(done));
}

void peer_link_t::send_all(io::message_stream_t& stream, const std::vector<std::string>& messages)
{
  // These buffers only point into the caller's strings, which therefore have to stay alive and
  // unchanged while the stream may still read them. The outcome of the send is ignored.
  std::list<boost::asio::const_buffer> buffers;
  for (const auto& message : messages) buffers.push_back(boost::asio::buffer(message));
  stream.send(std::move(buffers), wrap([](std::exception_ptr) {}));
}

// Takes one message per receive and asks for the next after on_message returns, until an error
// ends the chain. on_end may be empty and is not told the error. The stream is held by reference,
// so it must outlive the chain and on_message must not destroy it.
void peer_link_t::receive_all(io::message_stream_t& stream, std::function<void(boost::asio::const_buffer)> on_message,
                              std::function<void()> on_end)
{
  stream.receive(wrap([this, &stream, on_message, on_end](std::exception_ptr error, boost::asio::const_buffer data) {
    if (error) {
      if (on_end) on_end();
      return;
    }
    on_message(data);
    receive_all(stream, on_message, on_end);
  }));
}

sourced_link_t::sourced_link_t(boost::asio::io_context& io,
                               std::shared_ptr<const vx::link::client_credentials_t> credentials,
                               const channel::channel_type_t& type)
    : io_(io), credentials_(std::move(credentials)), type_(type), store_(io), socket_(io)
{
}

void sourced_link_t::open(const boost::asio::ip::address& source, const boost::asio::ip::tcp::endpoint& endpoint,
                          done_t done)
{
  // An earlier open may have moved the socket into its handshake, so each attempt starts with a
  // new one.
  socket_ = boost::asio::ip::tcp::socket(io_);
  boost::system::error_code error;
  socket_.open(endpoint.protocol(), error);
  // Port 0 lets the kernel pick the port; only the address is fixed. It must be of the endpoint's
  // family, or the bind fails.
  if (!error) socket_.bind(boost::asio::ip::tcp::endpoint(source, 0), error);
  if (error) {
    last_failure_ = "binding to " + source.to_string() + ": " + error.message();
    // Posted, so that done never runs inside open() itself.
    boost::asio::post(io_, wrap([done] { done(nullptr); }));
    return;
  }
  socket_.async_connect(endpoint, wrap([this, endpoint, done](const boost::system::error_code& e) {
    if (e) {
      last_failure_ = "connecting: " + e.message();
      return done(nullptr);
    }
    handshake_ = vx::link::client_handshake_t(
        io_, [credentials = credentials_] { return credentials; }, std::move(socket_),
        wrap([this, endpoint, done](std::exception_ptr error, vx::link::node_id_t id,
                                    std::unique_ptr<vx::link::link_t> link) {
          on_handshake(std::move(error), id, std::move(link), endpoint, done);
        }));
  }));
}

void sourced_link_t::on_handshake(std::exception_ptr error, vx::link::node_id_t id,
                                  std::unique_ptr<vx::link::link_t> link,
                                  const boost::asio::ip::tcp::endpoint& endpoint, const done_t& done)
{
  // Not inside its own completion.
  boost::asio::post(io_, wrap([this] { handshake_ = {}; }));
  if (error) {
    last_failure_ = "the handshake: " + util::exception_text(error);
    return done(nullptr);
  }
  // Must precede the call below, which moves the link away.
  link->name = id.to_string();
  // From here open_another() and linked() refer to this peer, even if the channel is then refused.
  id_ = id;
  request_channel(store_.add_connected(id, std::move(link), endpoint), done);
}

// Asks for a further channel on the link already up, with no new connection or handshake. Fails
// when no handshake has succeeded yet or the store no longer has a live link to that node.
void sourced_link_t::open_another(done_t done)
{
  const auto position = id_ ? store_.find_live(*id_) : std::nullopt;
  if (!position) {
    last_failure_ = "no link is up";
    boost::asio::post(io_, wrap([done] { done(nullptr); }));
    return;
  }
  request_channel(*position, done);
}

bool sourced_link_t::linked() { return id_ && store_.find_live(*id_); }

void sourced_link_t::request_channel(vx::link::link_store_t::position_t position, const done_t& done)
{
  vx::link::link_t& stored = *position->second->link;
  // The stream holds the link while the channel is asked for and used.
  auto holder = std::make_shared<std::unique_ptr<vx::link::channel_message_stream_t>>(
      std::make_unique<vx::link::channel_message_stream_t>(io_, vx::link::link_ref_t(store_, position)));
  vx::link::channel_message_stream_t* user = holder->get();
  stored.request_channel(type_.name, channel::make_client_properties(type_), user,
                         wrap([this, holder, done](std::exception_ptr e, boost::asio::const_buffer,
                                                   vx::link::link_t::channel_position_t channel) {
                           // Taking the stream out of the holder gives it one owner: the caller on
                           // success, or this scope on a refusal, which destroys it after done has
                           // returned.
                           std::unique_ptr<vx::link::channel_message_stream_t> stream = std::move(*holder);
                           if (e) {
                             // Keeps the exception itself beside the text, and only for a refused
                             // channel, not for a failed bind, connect or handshake.
                             last_refusal_ = e;
                             last_failure_ = "the channel: " + util::exception_text(e);
                             return done(nullptr);
                           }
                           // The stream learns its channel before the caller gets it, so it can be
                           // used as soon as done runs.
                           stream->set_channel(channel);
                           done(std::move(stream));
                         }));
}

}  // namespace vx::test
