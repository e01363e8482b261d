#pragma once

// Both node handshakes over loopback TCP with credentials from the test PKI:
// credential records built from its files, a listener that runs a server
// handshake on every connection it accepts, and the outcome records.

#include <chrono>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "cf/exception.hpp"
#include "vx/link/client_handshake.hpp"
#include "vx/link/credentials.hpp"
#include "vx/link/link.hpp"
#include "vx/link/link_test_util.hpp"  // tests/vx/link
#include "vx/link/node_id.hpp"
#include "vx/link/private_key.hpp"
#include "vx/link/server_handshake.hpp"

namespace vx::link::test {

// The log line of a handshake that finds no key exchange both ends know.
inline const std::string no_common_kex = "SSH handshake: No common key exchange algorithm";

// The node ids both ends state in "ssh-rsa" mode, and the host-key
// algorithm of certificate mode.
inline constexpr node_id_t client_id{0x11111111};
inline constexpr node_id_t server_id{0x22222222};
inline const std::string gost_name = "x509v3-gost2001@vexad.invalid";

using key_ptr = std::shared_ptr<vx::pki::x509::private_key_t>;

inline key_ptr load_key(const std::string& name) {
  return name.empty() ? nullptr : std::make_shared<vx::pki::x509::private_key_t>(pki_file(name));
}

// The node id an RSA key of the test PKI stands for. Ids are made from the
// legacy RSA object, as the daemon makes them; this header is also read by
// files that include OpenSSL before they could ask for its legacy calls.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline node_id_t id_of_rsa_key(const std::string& name) {
  const key_ptr key = load_key(name);
  RSA* rsa = EVP_PKEY_get1_RSA(key->get());
  const node_id_t id(rsa);
  RSA_free(rsa);
  return id;
}
#pragma GCC diagnostic pop

inline std::vector<char> file_bytes(const std::string& name) {
  if (name.empty()) return {};
  const std::string text = read_bytes(pki_file(name));
  return std::vector<char>(text.begin(), text.end());
}

inline std::vector<char> bytes(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

// Files of the test PKI by name; an empty name leaves the item out.
inline std::shared_ptr<const server_credentials_t> server_credentials(node_id_t id, const std::string& rsa_key,
                                                                      const std::string& gost_key,
                                                                      const std::string& gost_chain) {
  auto record = std::make_shared<server_credentials_t>();
  record->node_id = id;
  record->rsa_key = load_key(rsa_key);
  record->gost_key = load_key(gost_key);
  record->gost_certificates = file_bytes(gost_chain);
  return record;
}

// A node proves a key on every link it opens, as the daemon's link key.
inline std::shared_ptr<const client_credentials_t> client_credentials(node_id_t id, const std::string& ca_file,
                                                                      const std::string& rsa_key = "rsa-other.key") {
  auto record = std::make_shared<client_credentials_t>();
  record->node_id = id;
  record->rsa_key = load_key(rsa_key);
  record->ca_certificates = file_bytes(ca_file);
  return record;
}

template <class Record>
auto fixed(std::shared_ptr<const Record> record) {
  return [record] { return record; };
}

// What a handshake handed to its done callback.
struct handshake_outcome_t {
  int calls = 0;
  std::exception_ptr error;
  node_id_t id;
  std::unique_ptr<link_t> link;

  bool done() const { return calls > 0; }
  std::string what() const { return error ? vx::util::exception_text(error) : std::string(); }
  std::optional<boost::system::error_code> code() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code();
    } catch (...) {
    }
    return std::nullopt;
  }

  auto recorder() {
    return [this](std::exception_ptr e, node_id_t peer, std::unique_ptr<link_t> l) {
      ++calls;
      error = std::move(e);
      id = peer;
      link = std::move(l);
    };
  }
};

// A listening socket on 127.0.0.1 that runs a server handshake on every
// connection, one after another, for as long as it lives.
class test_listener_t {
public:
  test_listener_t(boost::asio::io_context& io, server_handshake_t::credentials_getter_t credentials,
                  std::chrono::steady_clock::duration deadline = server_handshake_t::default_deadline)
      : io_(io),
        credentials_(std::move(credentials)),
        deadline_(deadline),
        acceptor_(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
        next_(io) {
    accept_next();
  }

  boost::asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

  // One per accepted connection, in accept order.
  std::list<handshake_outcome_t> outcomes;

private:
  void accept_next() {
    acceptor_.async_accept(next_, [this](const boost::system::error_code& error) {
      if (error) return;
      outcomes.emplace_back();
      handshakes_.emplace_back(io_, credentials_, std::move(next_), outcomes.back().recorder(), deadline_);
      next_ = boost::asio::ip::tcp::socket(io_);
      accept_next();
    });
  }

  boost::asio::io_context& io_;
  server_handshake_t::credentials_getter_t credentials_;
  std::chrono::steady_clock::duration deadline_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket next_;
  std::list<server_handshake_t> handshakes_;
};

// A client socket connected to the endpoint (blocking; loopback only).
inline boost::asio::ip::tcp::socket connect_to(boost::asio::io_context& io,
                                                const boost::asio::ip::tcp::endpoint& endpoint) {
  boost::asio::ip::tcp::socket socket(io);
  socket.connect(endpoint);
  return socket;
}

// Two connected sockets on 127.0.0.1: (connecting end, accepting end).
inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> tcp_pair(boost::asio::io_context& io) {
  boost::asio::ip::tcp::acceptor acceptor(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  boost::asio::ip::tcp::socket near = connect_to(io, acceptor.local_endpoint());
  boost::asio::ip::tcp::socket far(io);
  acceptor.accept(far);
  return {std::move(near), std::move(far)};
}

// Reads the socket from the event loop until its connection ends (end of
// file or reset); false when it is still open after 30 s.
inline bool reads_to_end(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket,
                         std::string* received = nullptr) {
  std::string data;
  bool ended = false;
  boost::asio::async_read(socket, boost::asio::dynamic_buffer(data),
                          [&](const boost::system::error_code& error, std::size_t) {
                            ended = error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
                          });
  const bool done = run_until(io, [&] { return ended; });
  if (received != nullptr) *received = data;
  if (!done) socket.cancel();
  return done;
}

}  // namespace vx::link::test
