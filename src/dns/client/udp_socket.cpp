#include "dns/client/udp_socket.hpp"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>


namespace zt::dns::client {

namespace asio = boost::asio;
using boost::system::error_code;

udp_socket_t::udp_socket_t(asio::io_context& io, const settings_t& settings)
    : io_(io), settings_(settings), socket_(io), timer_(io), receive_buffer_(receive_size) {}

std::shared_ptr<udp_socket_t> udp_socket_t::create(asio::io_context& io, int family, const settings_t& settings) {
  std::shared_ptr<udp_socket_t> transport(new udp_socket_t(io, settings));
  transport->socket_.open(family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4());
  transport->socket_.non_blocking(true);
  return transport;
}

void udp_socket_t::async_query(const asio::ip::udp::endpoint& server, std::shared_ptr<query_t> query,
                               std::uint64_t attempt, query_callback_t callback) {
  query->settle_id([&](std::uint16_t id) { return held_.count(key_t{id, server}) != 0; });
  const key_t key{query->id(), server};
  if (!held_.insert(key).second) {
    waiting_.emplace(key, waiting_t{std::move(query), attempt, std::move(callback)});
    return;
  }
  queue_send(key, std::move(query), attempt, std::move(callback));
}

bool udp_socket_t::key_less_t::operator()(const key_t& a, const key_t& b) const {
  if (a.first != b.first) return a.first < b.first;
  const sockaddr* x = a.second.data();
  const sockaddr* y = b.second.data();
  if (x->sa_family != y->sa_family) return x->sa_family < y->sa_family;
  if (x->sa_family == AF_INET) {
    const auto& p = *reinterpret_cast<const sockaddr_in*>(x);
    const auto& q = *reinterpret_cast<const sockaddr_in*>(y);
    if (p.sin_addr.s_addr != q.sin_addr.s_addr) return ntohl(p.sin_addr.s_addr) < ntohl(q.sin_addr.s_addr);
    return ntohs(p.sin_port) < ntohs(q.sin_port);
  }
  const auto& p = *reinterpret_cast<const sockaddr_in6*>(x);
  const auto& q = *reinterpret_cast<const sockaddr_in6*>(y);
  if (const int order = std::memcmp(&p.sin6_addr, &q.sin6_addr, sizeof p.sin6_addr); order != 0) return order < 0;
  if (p.sin6_scope_id != q.sin6_scope_id) return p.sin6_scope_id < q.sin6_scope_id;
  return ntohs(p.sin6_port) < ntohs(q.sin6_port);
}

void udp_socket_t::queue_send(const key_t& key, std::shared_ptr<query_t> query, std::uint64_t attempt,
                              query_callback_t callback) {
  // Runs once: hands its query and callback on rather than copying them.
  auto done = [self = shared_from_this(), key, query, attempt,
               callback = std::move(callback)](const error_code& ec) mutable {
    if (ec) {
      // A failed send is not retried.
      self->release(key);
      callback(query, ec);
      return;
    }
    self->on_sent(key, std::move(query), attempt, std::move(callback));
  };
  sends_.push_back({key.second, std::move(query), std::move(done)});
  if (sends_.size() == 1) do_send();
}

void udp_socket_t::release(const key_t& key) {
  const auto next = waiting_.find(key);
  if (next == waiting_.end()) {
    held_.erase(key);
    return;
  }
  waiting_t waiting = std::move(next->second);
  waiting_.erase(next);
  queue_send(key, std::move(waiting.query), waiting.attempt, std::move(waiting.callback));
}

void udp_socket_t::do_send() {
  send_t& send = sends_.front();
  const bytes_t* bytes = nullptr;
  try {
    bytes = &send.query->udp_request();
  } catch (const boost::system::system_error& e) {
    // Counts as a send that failed: nothing goes out.
    asio::post(io_, [self = shared_from_this(), ec = e.code()] { self->on_send(ec); });
    return;
  }
  // Most datagrams go out at once: then the wait for the reply starts right
  // here, without a round through the event loop. Failures are still
  // delivered from the loop.
  error_code ec;
  socket_.send_to(asio::buffer(*bytes), send.server, 0, ec);
  if (!ec) {
    on_send(ec);
    return;
  }
  if (ec != asio::error::would_block && ec != asio::error::try_again) {
    asio::post(io_, [self = shared_from_this(), ec] { self->on_send(ec); });
    return;
  }
  socket_.async_send_to(asio::buffer(*bytes), send.server,
                        [self = shared_from_this()](const error_code& result, std::size_t) { self->on_send(result); });
}

void udp_socket_t::on_send(const error_code& ec) {
  send_t send = std::move(sends_.front());
  sends_.pop_front();
  if (!sends_.empty()) do_send();
  send.done(ec);
}

// The wait for the reply starts once the datagram is with the system.
void udp_socket_t::on_sent(const key_t& key, std::shared_ptr<query_t> query, std::uint64_t attempt,
                           query_callback_t callback) {
  const std::uint64_t serial = ++serial_;
  auto done = [self = shared_from_this(), key, query, attempt, callback = std::move(callback)](const error_code& ec) {
    // A re-send keeps the id held.
    if (ec == boost::system::errc::timed_out && attempt < self->settings_.attempts) {
      self->queue_send(key, query, attempt + 1, callback);
      return;
    }
    self->release(key);
    callback(query, ec);
  };
  pending_.emplace(key, pending_t{std::move(query), std::move(done), serial});
  const bool timer_idle = deadlines_.empty();
  deadlines_.push_back({clock_t::now() + std::chrono::seconds(settings_.udp_timeout), key, serial});
  if (timer_idle) arm_timer();
  do_receive();
}

// Every wait here is as long as every other, so the deadlines come in the
// order of the waits and one timer serves them all: it is moved only when it
// expires, never for a new wait, and a wait that ends early leaves it be.
void udp_socket_t::arm_timer() {
  timer_.expires_at(deadlines_.front().at);
  timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) throw boost::system::system_error(ec);
    if (auto self = weak.lock()) self->on_timer();
  });
}

void udp_socket_t::on_timer() {
  const auto now = clock_t::now();
  std::vector<completion_t> expired;
  while (!deadlines_.empty() && deadlines_.front().at <= now) {
    const deadline_t d = deadlines_.front();
    deadlines_.pop_front();
    const auto it = pending_.find(d.key);
    if (it == pending_.end() || it->second.serial != d.serial) continue;  // the reply came first
    expired.push_back(std::move(it->second.done));
    pending_.erase(it);
  }
  while (!deadlines_.empty()) {
    const auto it = pending_.find(deadlines_.front().key);
    if (it != pending_.end() && it->second.serial == deadlines_.front().serial) break;
    deadlines_.pop_front();
  }
  if (!deadlines_.empty()) arm_timer();
  for (auto& done : expired) done(system_error_code(ETIMEDOUT));
}

void udp_socket_t::do_receive() {
  if (receiving_ || pending_.empty()) return;
  receiving_ = true;
  socket_.async_receive_from(asio::buffer(receive_buffer_), sender_,
                             [weak = weak_from_this()](const error_code& ec, std::size_t size) {
                               if (auto self = weak.lock()) self->on_receive(ec, size);
                             });
}

void udp_socket_t::on_receive(const error_code& ec, std::size_t size) {
  receiving_ = false;
  if (ec) {
    fail_all(ec);
    return;
  }
  // A datagram too short for an id is one of an unknown id.
  const auto it =
      size < 2 ? pending_.end()
               : pending_.find({static_cast<std::uint16_t>(receive_buffer_[0] << 8 | receive_buffer_[1]), sender_});
  if (it == pending_.end()) {
    do_receive();
    return;
  }
  // Decoded from a copy of exactly the datagram, so that no pointer in it can
  // reach bytes of an earlier one; the receive buffer keeps its size.
  datagram_.assign(receive_buffer_.begin(), receive_buffer_.begin() + static_cast<long>(size));
  const auto& query = it->second.query;
  const error_code result = query->decode_response(datagram_);
  if (!result && !reply_matches_request(query->request, query->response)) {
    // A late reply to an earlier query of this id: as if of an unknown id.
    query->response = message_t();
    do_receive();
    return;
  }
  completion_t done = std::move(it->second.done);
  pending_.erase(it);
  do_receive();
  done(result);
}

void udp_socket_t::fail_all(const error_code& ec) {
  auto pending = std::exchange(pending_, {});
  for (auto& [id, entry] : pending) entry.done(ec);
}

void udp_socket_t::close() {
  error_code ignored;
  if (socket_.is_open()) socket_.close(ignored);
  // The pending queries end with the aborted receive; nothing waits here
  // any more.
  timer_.cancel();
  deadlines_.clear();
}

}  // namespace zt::dns::client
