#include "io/local_clients.hpp"

#include <sys/socket.h>

#include <string>
#include <utility>

#include "cf/log_sink.hpp"
#include "io/local_client_stream.hpp"
#include "io/party_share.hpp"

namespace vx::io {

namespace {

// Any uid would be a real party; the clients whose credentials cannot be
// read share one of their own.
constexpr read_allowance_t::party_t unknown_uid = read_allowance_t::party_t{1} << 32;

read_allowance_t::party_t peer_uid(boost::asio::local::stream_protocol::socket& socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return unknown_uid;
  return credentials.uid;
}

}  // namespace

class local_clients_t::stream_t final : public local_client_stream_t {
public:
  stream_t(boost::asio::local::stream_protocol::socket&& socket, std::shared_ptr<local_clients_t> clients)
      : local_client_stream_t(std::move(socket)), clients_(std::move(clients)), uid_(peer_uid(next_layer())) {
    ++clients_->count_;
    set_read_allowance(clients_->read_allowance_, uid_);
    set_message_deadlines(clients_->limits_.message_progress, clients_->limits_.message_min_rate);
  }
  ~stream_t() override { --clients_->count_; }

  std::size_t send_queue_limit() const override { return clients_->limits_.send_queue; }
  std::shared_ptr<send_queue_total_t> send_queue_total() const override { return clients_->send_queue_total_; }

private:
  void on_party_bound(read_allowance_t::party_bound_t bound, std::size_t party_holds) override {
    clients_->note_party_bound(bound, uid_, party_holds);
  }

  std::shared_ptr<local_clients_t> clients_;
  read_allowance_t::party_t uid_;
};

std::unique_ptr<message_stream_t> local_clients_t::make_stream(boost::asio::local::stream_protocol::socket&& socket) {
  return std::make_unique<stream_t>(std::move(socket), shared_from_this());
}

void local_clients_t::note_party_bound(read_allowance_t::party_bound_t bound, read_allowance_t::party_t uid,
                                       std::size_t holds) {
  const std::string uid_text = uid == unknown_uid ? std::string("unknown") : std::to_string(uid);
  const std::string who = "Local clients of uid " + uid_text + " at " + path_ + " hold " + std::to_string(holds) +
                          " bytes of partial messages";
  if (bound == read_allowance_t::party_bound_t::limit) {
    util::log_throttled(party_limit_log_, util::log_warning, who, " and may hold at most ",
                        std::to_string(read_allowance_->party_limit()), ": a message of theirs waits");
  } else {
    const std::size_t share = party_share(read_allowance_->limit(), read_allowance_->claiming_parties());
    util::log_throttled(party_share_log_, util::log_warning, who, ", their share of ", std::to_string(share),
                        " or more, while clients of another uid wait: their next message waits");
  }
}

}  // namespace vx::io
