/*
 * Accepts local clients on a configured socket and hands each stream to the client list, which
 * runs on the remote scanner. The statistics are counted in as a client is added and out through
 * the client_gone signal, or by the destructor for those still connected.
 */
#include "vx/channel/engine/ql_adaptor.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <boost/system/system_error.hpp>

#include "cf/log_sink.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "util/stat_hub.hpp"

namespace vx::service::engine {

void create_directory(const std::string& dir)
{
  if (::mkdir(dir.c_str(), 0777) == 0) return;
  // Saved at once, because the stat() below may overwrite errno.
  const int error = errno;
  struct stat st;
  // EEXIST alone does not prove a directory, since a plain file at the path gives it too.
  if (error == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw boost::system::system_error(boost::system::error_code(error, boost::system::system_category()),
                                    "Cannot create directory " + dir);
}

ql_adaptor_t::ql_adaptor_t(boost::asio::io_context& io, channel::engine::remote_scanner_t& scanner,
                           const zt::VexaDConfig& config, stat_hub_t& stat_hub)
    : binding_(*this, io), config_(config), stat_hub_(stat_hub), clients_(scanner)
{
  client_gone_ = clients_.client_gone.connect([this] { stat_hub_.ql_adaptor_out(); });
}

ql_adaptor_t::~ql_adaptor_t()
{
  // With the signal disconnected, the loop alone counts the remaining clients out, once each.
  client_gone_.disconnect();
  for (std::size_t i = 0; i < clients_.size(); ++i) stat_hub_.ql_adaptor_out();
}

void ql_adaptor_t::rebind()
{
  create_directory(config_.temp_dir());
  adaptor::ql::client_ipc_t::trace = config_.engine_debug_ipc();
  const std::string& path = config_.quillon_adaptor_path();
  // Without a newly bound path there is nothing to announce.
  if (!binding_.follow(path, config_.trusted_group())) return;
  if (util::log_enabled(util::log_notice)) {
    util::log_sink(util::log_notice, "Quillon adaptor: accepting local clients at " + path);
  }
}

void ql_adaptor_t::on_local_client(boost::asio::local::stream_protocol::socket socket)
{
  clients_.add(binding_.client_stream(std::move(socket)), "QL adaptor client " + std::to_string(next_client_number_++));
  stat_hub_.ql_adaptor_in();
}

}  // namespace vx::service::engine
