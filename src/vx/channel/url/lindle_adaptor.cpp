#include "vx/channel/url/lindle_adaptor.hpp"

#include <cerrno>
#include <memory>
#include <utility>

#include <boost/system/system_error.hpp>

#include "adaptor/lindle/client_ipc.hpp"
#include "cf/log_sink.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "util/stat_hub.hpp"

namespace vx::service::url {

namespace {

// A unix socket address holds at most this many bytes of path before its NUL.
constexpr std::size_t max_path_size = 107;

}  // namespace

lindle_adaptor_t::lindle_adaptor_t(boost::asio::io_context& io, channel::url::uplink_t& uplink,
                                   const zt::VexaDConfig& config, stat_hub_t& stat_hub)
    : io_(io), stat_hub_(stat_hub), config_(config), clients_(uplink)
{
  client_gone_ = clients_.client_gone.connect([this] { stat_hub_.lindle_adaptor_out(); });
}

lindle_adaptor_t::~lindle_adaptor_t()
{
  client_gone_.disconnect();
  for (std::size_t i = 0; i < clients_.size(); ++i) stat_hub_.lindle_adaptor_out();
}

void lindle_adaptor_t::log_notice(const std::string& text) const
{
  if (util::log_enabled(util::log_notice)) util::log_sink(util::log_notice, "Lindle adaptor: " + text);
}

void lindle_adaptor_t::rebind()
{
  adaptor::lindle::debug_ipc = config_.url_debug_ipc();
  const std::string& path = config_.lindle_adaptor_path();
  if (path == bound_path_) return;
  if (path.empty()) {
    // Binding the empty path would make an unnamed socket that nobody can
    // find: no path means no local clients.
    acceptor_.reset();
    bound_path_.clear();
    return;
  }
  if (path.size() > max_path_size) {
    throw boost::system::system_error(boost::system::error_code(ENAMETOOLONG, boost::system::system_category()),
                                      "Cannot bind to " + path);
  }
  if (!acceptor_) acceptor_ = std::make_unique<io::local_acceptor_t>(*this, io_);
  try {
    io::listen_local(*acceptor_, path, config_.trusted_group());
  } catch (...) {
    // The old socket is closed by now, or the new one is not fully set up:
    // the next rebind must bind again whatever path it finds.
    bound_path_.clear();
    throw;
  }
  bound_path_ = path;
  log_notice("accepting local clients at " + path);
}

void lindle_adaptor_t::on_local_client(boost::asio::local::stream_protocol::socket socket)
{
  auto stream = std::make_unique<io::length_prefixed_message_stream_t<boost::asio::local::stream_protocol::socket>>(
      std::move(socket));
  std::string name = "Lindle adaptor client " + std::to_string(client_counter_++);
  clients_.add(std::move(stream), std::move(name));
  stat_hub_.lindle_adaptor_in();
}

}  // namespace vx::service::url
