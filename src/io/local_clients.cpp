#include "io/local_clients.hpp"

#include <utility>

#include "io/local_client_stream.hpp"

namespace vx::io {

class local_clients_t::stream_t final : public local_client_stream_t {
public:
  stream_t(boost::asio::local::stream_protocol::socket&& socket, std::shared_ptr<local_clients_t> clients)
      : local_client_stream_t(std::move(socket)), clients_(std::move(clients)) {
    ++clients_->count_;
    set_read_allowance(clients_->read_allowance_);
    set_progress_timeout(clients_->limits_.message_progress);
  }
  ~stream_t() override { --clients_->count_; }

  std::size_t send_queue_limit() const override { return clients_->limits_.send_queue; }
  std::shared_ptr<send_queue_total_t> send_queue_total() const override { return clients_->send_queue_total_; }

private:
  std::shared_ptr<local_clients_t> clients_;
};

std::unique_ptr<message_stream_t> local_clients_t::make_stream(boost::asio::local::stream_protocol::socket&& socket) {
  return std::make_unique<stream_t>(std::move(socket), shared_from_this());
}

}  // namespace vx::io
