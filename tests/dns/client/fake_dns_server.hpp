#pragma once

// A scripted DNS server on loopback, in the test's own event loop: UDP and
// TCP on one address and port. Each request is decoded and handed to the
// test's script, which answers with any bytes, later, or never.

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "dns/bytes.hpp"
#include "dns/message.hpp"
#include "dns/rrdata_types.hpp"

namespace zt::dns::test {

namespace asio = boost::asio;

inline message_t parse(const bytes_t& bytes) {
  message_t m;
  decoder_t d(bytes);
  m.decode(d);
  return m;
}

inline bytes_t serialize(const message_t& m, std::size_t room = 0xFFFF) {
  bytes_t out(room, 0);
  encoder_t e(out);
  m.encode(e, nullptr);
  out.resize(out.size() - e.remaining());
  return out;
}

// A reply to `request`: its id and question, these answers.
inline message_t reply_to(const message_t& request, rcode_t rcode = ERR_OK, std::vector<rrecord_t> answers = {},
                          std::uint16_t flags = flag_rd | flag_ra) {
  message_t m;
  m.id = request.id;
  m.qr = 1;
  m.flags = flags;
  m.rcode = rcode;
  m.questions = request.questions;
  m.answers = std::move(answers);
  return m;
}

inline rrecord_t make_record(const std::string& name, rtype_t type, std::shared_ptr<rrdata_t> data) {
  rrecord_t r;
  r.name = name;
  r.type = type;
  r.ttl = 60;
  r.data = std::move(data);
  return r;
}

inline rrecord_t a_record(const std::string& name, const std::string& address) {
  auto data = std::make_shared<a_rrdata_t>();
  data->address = asio::ip::make_address_v4(address);
  return make_record(name, TYPE_A, data);
}

inline rrecord_t aaaa_record(const std::string& name, const std::string& address) {
  auto data = std::make_shared<aaaa_rrdata_t>();
  data->address = asio::ip::make_address_v6(address);
  return make_record(name, TYPE_AAAA, data);
}

inline rrecord_t cname_record(const std::string& name, const std::string& target) {
  auto data = std::make_shared<cname_rrdata_t>();
  data->target = target;
  return make_record(name, TYPE_CNAME, data);
}

inline rrecord_t srv_record(const std::string& name, int priority, int weight, int port, const std::string& target) {
  auto data = std::make_shared<srv_rrdata_t>();
  data->priority = static_cast<std::uint16_t>(priority);
  data->weight = static_cast<std::uint16_t>(weight);
  data->port = static_cast<std::uint16_t>(port);
  data->target = target;
  return make_record(name, TYPE_SRV, data);
}

class fake_dns_server_t {
public:
  struct request_t {
    message_t message;
    bytes_t bytes;
    asio::ip::udp::endpoint from;  // UDP only
  };

  // What the server answers over UDP: each returned datagram goes back to
  // the sender; nothing returned, nothing sent.
  std::function<std::vector<bytes_t>(const request_t&)> udp_script;
  // Over TCP, per request in arrival order: each returned message is framed
  // and written back on that connection.
  std::function<std::vector<bytes_t>(const request_t&)> tcp_script;
  // Closes every TCP connection after reading a request, answering nothing.
  bool tcp_hang_up = false;

  std::vector<request_t> udp_requests;
  std::vector<request_t> tcp_requests;
  int tcp_connections = 0;
  // Connections the client closed (or broke).
  int tcp_closed = 0;

  explicit fake_dns_server_t(asio::io_context& io, const std::string& address = "127.0.0.1", unsigned short port = 0)
      : udp_(io), acceptor_(io) {
    const auto at = asio::ip::make_address(address);
    // A free UDP port may be taken for TCP: try others until both are free.
    for (int attempt = 0;; ++attempt) {
      udp_.open(at.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6());
      udp_.bind({at, port});
      acceptor_.open(at.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6());
      acceptor_.set_option(asio::socket_base::reuse_address(true));
      boost::system::error_code ec;
      acceptor_.bind({at, udp_.local_endpoint().port()}, ec);
      if (!ec) break;
      if (port != 0 || attempt == 50) throw boost::system::system_error(ec, "bind");
      udp_.close();
      acceptor_.close();
    }
    acceptor_.listen();
    do_receive();
    do_accept();
  }

  ~fake_dns_server_t() { *alive_ = false; }

  asio::ip::udp::endpoint endpoint() const { return udp_.local_endpoint(); }

  // A datagram from this server's own socket, or from another one.
  void send_udp(const bytes_t& bytes, const asio::ip::udp::endpoint& to) { udp_.send_to(asio::buffer(bytes), to); }

  // Closes the listening socket and every connection.
  void close_tcp() {
    acceptor_.close();
    for (auto& c : connections_) {
      boost::system::error_code ignored;
      c->close(ignored);
    }
  }

private:
  void do_receive() {
    buffer_.resize(65536);
    udp_.async_receive_from(asio::buffer(buffer_), from_, [this, alive = alive_](boost::system::error_code ec,
                                                                                 std::size_t n) {
      if (!*alive || ec) return;
      request_t request{{}, bytes_t(buffer_.begin(), buffer_.begin() + static_cast<long>(n)), from_};
      try {
        request.message = parse(request.bytes);
      } catch (...) {
      }
      udp_requests.push_back(request);
      if (udp_script)
        for (const auto& reply : udp_script(request)) udp_.send_to(asio::buffer(reply), request.from);
      do_receive();
    });
  }

  void do_accept() {
    acceptor_.async_accept([this, alive = alive_](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (!*alive || ec) return;
      ++tcp_connections;
      auto connection = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
      connections_.push_back(connection);
      read_length(connection);
      do_accept();
    });
  }

  void read_length(std::shared_ptr<asio::ip::tcp::socket> c) {
    auto length = std::make_shared<std::array<std::uint8_t, 2>>();
    asio::async_read(*c, asio::buffer(*length), [this, alive = alive_, c, length](boost::system::error_code ec,
                                                                                 std::size_t) {
      if (!*alive) return;
      if (ec) {
        if (ec != asio::error::operation_aborted && c->is_open()) ++tcp_closed;
        return;
      }
      auto body = std::make_shared<bytes_t>(static_cast<std::size_t>((*length)[0] << 8 | (*length)[1]));
      asio::async_read(*c, asio::buffer(*body), [this, alive, c, body](boost::system::error_code ec2, std::size_t) {
        if (!*alive || ec2) return;
        request_t request{{}, *body, {}};
        try {
          request.message = parse(request.bytes);
        } catch (...) {
        }
        tcp_requests.push_back(request);
        if (tcp_hang_up) {
          boost::system::error_code ignored;
          c->close(ignored);
          return;
        }
        if (tcp_script) {
          for (const auto& reply : tcp_script(request)) {
            auto framed = std::make_shared<bytes_t>(reply.size() + 2);
            (*framed)[0] = static_cast<std::uint8_t>(reply.size() >> 8);
            (*framed)[1] = static_cast<std::uint8_t>(reply.size());
            std::copy(reply.begin(), reply.end(), framed->begin() + 2);
            asio::async_write(*c, asio::buffer(*framed), [framed](boost::system::error_code, std::size_t) {});
          }
        }
        read_length(c);
      });
    });
  }

  asio::ip::udp::socket udp_;
  asio::ip::tcp::acceptor acceptor_;
  bytes_t buffer_;
  asio::ip::udp::endpoint from_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> connections_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Runs the loop until `done` holds or `limit` passes; false on the limit.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.run_one_for(std::chrono::milliseconds(50));
    io.restart();
  }
  return true;
}

}  // namespace zt::dns::test
