#include "integration/peer_links.hpp"

#include <list>
#include <utility>

namespace vx::test {

std::shared_ptr<const vx::link::client_credentials_t> peer_credentials(vx::link::node_id_t id, const peer_key_t& key)
{
  auto record = std::make_shared<vx::link::client_credentials_t>();
  record->node_id = id;
  record->rsa_key = key;
  return record;
}

peer_thread_t::peer_thread_t() : thread_([this] { io_.run(); }) {}

peer_thread_t::~peer_thread_t() { stop(); }

void peer_thread_t::stop(std::function<void()> last)
{
  if (!thread_.joinable()) return;
  boost::asio::post(io_, [this, last = std::move(last)] {
    if (last) last();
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
  std::list<boost::asio::const_buffer> buffers;
  for (const auto& message : messages) buffers.push_back(boost::asio::buffer(message));
  stream.send(std::move(buffers), wrap([](std::exception_ptr) {}));
}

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

}  // namespace vx::test
