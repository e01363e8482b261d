/*
 * Runs queries to one server over a single TCP connection opened on demand. A query's framed
 * request is appended to output_ and its entry put in pending_; flush hands the queue to one write
 * at a time, while the read loop takes a two-byte length, then the message, and completes the
 * entry with that id. Connect, read and idle waits each have a timer slot, and a time-out or error
 * ends in fail_all. Nothing here locks, so calls and completions must not run concurrently.
 */
#include "dns/client/tcp_socket.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "dns/client/timer.hpp"

namespace zt::dns::client {

namespace asio = boost::asio;
using boost::system::error_code;

tcp_socket_t::tcp_socket_t(asio::io_context& io, const asio::ip::tcp::endpoint& server, const settings_t& settings)
    : io_(io), settings_(settings), server_(server), socket_(io) {}

std::shared_ptr<tcp_socket_t> tcp_socket_t::create(asio::io_context& io, const asio::ip::tcp::endpoint& server,
                                                   const settings_t& settings) {
  return std::shared_ptr<tcp_socket_t>(new tcp_socket_t(io, server, settings));
}

void tcp_socket_t::async_query(std::shared_ptr<query_t> query, query_callback_t callback) {
  // Ids pending here count as taken; a query that still carries one afterwards has to wait, since
  // replies are looked up by id.
  query->settle_id([this](std::uint16_t id) { return pending_.count(id) != 0; });
  const std::uint16_t id = query->id();
  const bool waits = pending_.count(id) != 0;
  bytes_t request;
  try {
    // A waiting query is encoded into a buffer of its own, because a request placed in output_
    // could go out while the id is still in use.
    query->tcp_request_append_to(waits ? request : output_);
  } catch (const boost::system::system_error& e) {
    post_completion(io_, std::move(query), std::move(callback), e.code());
    return;
  }
  if (waits) {
    request.shrink_to_fit();
    waiting_.emplace(id, waiting_t{{std::move(query), std::move(callback)}, std::move(request)});
    return;
  }
  pending_.emplace(id, pending_t{std::move(query), std::move(callback)});
  async_query();
}

void tcp_socket_t::async_query() {
  // The queued requests go out once the connect completes.
  if (connect_timer_.armed()) return;
  if (socket_.is_open()) {
    flush();
    async_wait();
    return;
  }
  // Armed before the open, since the armed slot marks a connect in progress: queries that arrive
  // meanwhile only queue.
  arm(connect_timer_, settings_.tcp_connect_timeout);
  error_code ec;
  socket_.open(server_.protocol(), ec);
  if (ec) {
    asio::post(io_, [self = shared_from_this(), generation = generation_, ec] { self->on_connect(generation, ec); });
    return;
  }
  socket_.async_connect(server_, [self = shared_from_this(), generation = generation_](const error_code& result) {
    self->on_connect(generation, result);
  });
}

void tcp_socket_t::on_connect(std::uint64_t generation, const error_code& ec) {
  // Without this check, a connect given up by close_connection could cancel the timer of a later
  // one or fail its queries.
  if (generation != generation_) return;
  cancel(connect_timer_);
  if (ec) {
    fail_all(ec);
    return;
  }
  flush();
  async_wait();
}

void tcp_socket_t::flush() {
  // A write in flight keeps write_buffer_ non-empty, so requests queued meanwhile stay in output_
  // until on_write flushes again; the bytes under a write must not move.
  if (output_.empty() || !write_buffer_.empty()) return;
  std::swap(output_, write_buffer_);
  asio::async_write(socket_, asio::buffer(write_buffer_),
                    [self = shared_from_this(), generation = generation_](const error_code& ec, std::size_t) {
                      self->on_write(generation, ec);
                    });
}

void tcp_socket_t::on_write(std::uint64_t generation, const error_code& ec) {
  if (generation != generation_) return;
  write_buffer_.clear();
  if (ec) {
    fail_all(ec);
    return;
  }
  flush();
}

void tcp_socket_t::async_wait() {
  // A connection with a new query must not close as idle, so this timer goes first; a read already
  // under way serves the new query too.
  cancel(idle_timer_);
  if (pending_.empty()) {
    arm(idle_timer_, settings_.tcp_idle_timeout);
    return;
  }
  if (read_timer_.armed()) return;
  async_wait(2, &tcp_socket_t::on_length);
}

void tcp_socket_t::async_wait(std::size_t n, void (tcp_socket_t::*fn)()) {
  arm(read_timer_, settings_.tcp_timeout);
  receive_buffer_.resize(n);
  asio::async_read(socket_, asio::buffer(receive_buffer_),
                   [self = shared_from_this(), generation = generation_, fn](const error_code& ec, std::size_t size) {
                     if (generation != self->generation_) return;
                     cancel(self->read_timer_);
                     self->receive_buffer_.resize(size);
                     if (ec) {
                       self->fail_all(ec);
                       return;
                     }
                     ((*self).*fn)();
                   });
}

void tcp_socket_t::on_length() {
  // The prefix is big-endian: bytes 0x01 0x2C give 1 * 256 + 44 = 300 bytes to read. A zero length
  // reads nothing and reaches on_message as a reply too short for an id.
  async_wait(static_cast<std::size_t>(receive_buffer_[0] << 8 | receive_buffer_[1]), &tcp_socket_t::on_message);
}

void tcp_socket_t::on_message() {
  // A reply too short for an id is one of an unknown id, and so is one to
  // another question (a late reply to an earlier query of the id): an
  // unknown reply breaks the whole connection.
  const auto it = receive_buffer_.size() < 2
                      ? pending_.end()
                      : pending_.find(static_cast<std::uint16_t>(receive_buffer_[0] << 8 | receive_buffer_[1]));
  if (it == pending_.end()) {
    fail_all(make_error_code(ERR_BAD_FORMAT));
    return;
  }
  query_t& query = *it->second.query;
  const error_code result = query.decode_response(receive_buffer_);
  if (!result && !reply_matches_request(query.request, query.response)) {
    // The entry is still in pending_, so fail_all completes this query too, and it must not carry
    // the foreign answer.
    query.response = message_t();
    fail_all(make_error_code(ERR_BAD_FORMAT));
    return;
  }
  pending_t entry = take_answered(it);
  if (result) {
    fail_all(result);
    entry.callback(entry.query, result);
    return;
  }
  // Sends the query that waited for this id, if any, and reads on.
  async_query();
  // Called last, once the maps and the next read are settled, since a callback may start another
  // query here.
  entry.callback(entry.query, result);
}

tcp_socket_t::pending_t tcp_socket_t::take_answered(std::map<std::uint16_t, pending_t>::iterator it) {
  const std::uint16_t id = it->first;
  pending_t answered = std::move(it->second);
  pending_.erase(it);
  const auto next = waiting_.find(id);
  if (next == waiting_.end()) return answered;
  output_.insert(output_.end(), next->second.request.begin(), next->second.request.end());
  pending_.emplace(id, std::move(next->second.entry));
  waiting_.erase(next);
  return answered;
}

void tcp_socket_t::arm(timer_slot_t& slot, std::uint64_t seconds) {
  // Serials start at 1, so the 0 set by cancel never matches; an expiry already queued when the
  // slot was cancelled or re-armed is ignored.
  const std::uint64_t serial = ++timer_serial_;
  slot.serial = serial;
  slot.timer = start_timer(io_, seconds, [self = shared_from_this(), &slot, serial] {
    if (slot.serial != serial) return;
    self->fail_all(system_error_code(ETIMEDOUT));
  });
}

void tcp_socket_t::cancel(timer_slot_t& slot) {
  slot.serial = 0;
  slot.timer.reset();  // a waiting timer that is destroyed does nothing
}

void tcp_socket_t::close_connection() {
  output_.clear();
  write_buffer_.clear();
  ++generation_;
  cancel(connect_timer_);
  cancel(read_timer_);
  cancel(idle_timer_);
  if (socket_.is_open()) {
    error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
}

std::vector<tcp_socket_t::pending_t> tcp_socket_t::take_all() {
  std::vector<pending_t> all;
  all.reserve(pending_.size() + waiting_.size());
  for (auto& [id, entry] : pending_) all.push_back(std::move(entry));
  for (auto& [id, waiting] : waiting_) all.push_back(std::move(waiting.entry));
  pending_.clear();
  waiting_.clear();
  return all;
}

void tcp_socket_t::close() {
  auto all = take_all();
  close_connection();
  if (all.empty()) return;
  asio::post(io_, [all = std::move(all)] {
    for (const auto& entry : all) entry.callback(entry.query, asio::error::operation_aborted);
  });
}

void tcp_socket_t::fail_all(const error_code& ec) {
  // The entries leave the maps and the connection closes before any callback runs, so a query
  // started from a callback gets a new connection and is not failed with the old ones.
  auto all = take_all();
  close_connection();
  for (const auto& entry : all) entry.callback(entry.query, ec);
}

}  // namespace zt::dns::client
