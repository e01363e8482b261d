#pragma once

// Links kept in link stores, with channel message streams on both ends: what
// the channel providers and the channel acceptor do, in its simplest form.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "vx/link/channel_message_stream.hpp"
#include "vx/link/link.hpp"
#include "vx/link/link_store.hpp"
#include "vx/link/node_id.hpp"
#include "vx/link/ssh_pair.hpp"  // tests/vx/link

namespace vx::link::test {

// Two stores over one loopback link: `a` holds the connecting end, `b` the accepting one.
struct stored_pair_t {
  stored_pair_t(boost::asio::io_context& a_io, boost::asio::io_context& b_io) : store_a(a_io), store_b(b_io) {
    auto pair = vx::test::make_ssh_pair(a_io, b_io);
    auto la = std::make_unique<link_t>(a_io, std::move(pair.client));
    auto lb = std::make_unique<link_t>(b_io, std::move(pair.server));
    la->name = "0000000B A";
    lb->name = "0000000A B";
    a = store_a.add(node_id_t(0xB), std::move(la));
    b = store_b.add(node_id_t(0xA), std::move(lb));
  }

  link_t& link_a() { return *a->second->link; }
  link_t& link_b() { return *b->second->link; }

  link_store_t store_a;
  link_store_t store_b;
  link_store_t::position_t a;
  link_store_t::position_t b;
};

// Accepts every request of its type on one stored link with a message stream.
class stream_acceptor_t final : public link_t::channel_acceptor_delegate_t {
public:
  stream_acceptor_t(boost::asio::io_context& io, link_store_t& store, link_store_t::position_t position,
                    const std::string& type)
      : io_(io), store_(store), position_(position) {
    registration_ = link().register_channel_acceptor(type, this);
  }

  void on_channel_request(const std::string&, boost::asio::const_buffer, link_t::channel_request_t&& request) override {
    auto stream = std::make_unique<channel_message_stream_t>(io_, link_ref_t(store_, position_));
    if (on_stream) on_stream(*stream);
    const auto channel = link().accept_channel(std::move(request), "", stream.get());
    stream->set_channel(channel);
    accepted.push_back(std::move(stream));
  }

  link_t& link() { return *position_->second->link; }

  std::vector<std::unique_ptr<channel_message_stream_t>> accepted;
  // Sees each stream before its channel is accepted.
  std::function<void(channel_message_stream_t&)> on_stream;

private:
  boost::asio::io_context& io_;
  link_store_t& store_;
  link_store_t::position_t position_;
  link_t::acceptor_position_t registration_;
};

// Opens a channel on a stored link with a message stream as its user, as a
// channel provider does; `done` gets the stream, or the error.
inline void request_stream(boost::asio::io_context& io, link_store_t& store, link_store_t::position_t position,
                           const std::string& type,
                           std::function<void(std::exception_ptr, std::unique_ptr<channel_message_stream_t>)> done) {
  auto stream =
      std::make_shared<std::unique_ptr<channel_message_stream_t>>(std::make_unique<channel_message_stream_t>(
          io, link_ref_t(store, position)));
  link_t& link = *position->second->link;
  link.request_channel(type, "", stream->get(),
                       [stream, done = std::move(done)](std::exception_ptr error, boost::asio::const_buffer,
                                                        link_t::channel_position_t channel) {
                         if (error) {
                           stream->reset();
                           return done(error, nullptr);
                         }
                         (*stream)->set_channel(channel);
                         done(nullptr, std::move(*stream));
                       });
}

}  // namespace vx::link::test
