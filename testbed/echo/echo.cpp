/*
 * Runs a strict receive, send, receive loop for each accepted channel. The acceptor hands a stream
 * to on_channel_client(), which puts a client in the list and starts it; from then on the client
 * drives itself until an error. A client has one operation pending at a time, so it fails once and
 * is erased once.
 */
#include "echo/echo.hpp"

#include <sstream>
#include <utility>

#include <boost/asio/post.hpp>

#include "cf/exception.hpp"
#include "cf/log_sink.hpp"
#include "vx/link/link_store_service.hpp"

namespace vx::testbed {
namespace {

template <class... Parts>
void log(const Parts&... parts) {
  if (!vx::util::log_enabled(vx::util::log_notice)) return;
  std::ostringstream line;
  line << "Echo: ";
  (line << ... << parts);
  vx::util::log_sink(vx::util::log_notice, line.str());
}

}  // namespace

const vx::channel::channel_type_t echo_t::type{"echo@vexad.invalid", 1, 0};

echo_t::echo_t(boost::asio::io_context& io, vx::service::link_store_t& links) : io_(io), links_(links) {}

echo_t::~echo_t() = default;

void echo_t::reload() {
  // The acceptor doubles as the started flag.
  if (acceptor_) return;
  // The cast is made here because the base is private: emplace() could not convert the pointer
  // itself.
  acceptor_.emplace(static_cast<vx::channel::channel_acceptor_t::delegate_t*>(this), io_, links_.store(), type);
  log("serving channel ", type.name);
}

void echo_t::on_channel_client(vx::link::link_store_t::position_t link,
                               std::unique_ptr<vx::io::message_stream_t> stream) {
  // Copied, so that the closing log line does not depend on the link's entry still being there.
  const std::string name = link->second->link->name;
  log("channel from ", name);
  const auto position = clients_.emplace(clients_.end(), this, name, std::move(stream));
  // The client needs its own iterator to be erased later, and that exists only after emplace().
  // List iterators stay valid while other clients come and go.
  position->start(position);
}

echo_t::client_t::client_t(echo_t* owner, std::string name, std::unique_ptr<vx::io::message_stream_t> stream)
    : owner_(owner), name_(std::move(name)), stream_(std::move(stream)) {}

void echo_t::client_t::start(std::list<client_t>::iterator position) {
  position_ = position;
  do_receive();
}

void echo_t::client_t::do_receive() {
  stream_->receive(wrap([this](std::exception_ptr error, boost::asio::const_buffer message) {
    on_received(std::move(error), message);
  }));
}

void echo_t::client_t::on_received(std::exception_ptr error, boost::asio::const_buffer message) {
  if (error) return fail(std::move(error));
  // The send buffer only points at these bytes, so they live in a member until on_sent(); the next
  // receive starts after that and cannot overwrite them.
  message_.assign(static_cast<const char*>(message.data()), message.size());
  stream_->send({boost::asio::buffer(message_)}, wrap([this](std::exception_ptr e) { on_sent(std::move(e)); }));
}

void echo_t::client_t::on_sent(std::exception_ptr error) {
  if (error) return fail(std::move(error));
  do_receive();
}

void echo_t::client_t::fail(std::exception_ptr error) {
  log("channel from ", name_, " ended: ", vx::util::exception_text(error));
  // Not from inside the stream's own callback.
  boost::asio::post(owner_->io_, owner_->wrap([owner = owner_, position = position_] { owner->clients_.erase(position); }));
}

}  // namespace vx::testbed
