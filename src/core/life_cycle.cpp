#include "core/life_cycle.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>
#include <fcntl.h>

#include "cf/error.hpp"
#include "cf/log_sink.hpp"
#include "core/command_line.hpp"
#include "core/make_services.hpp"
#include "core/orsad_tie.hpp"
#include "util/service.hpp"
#include "core/version.hpp"
#include "io/length_prefixed_message_stream.hpp"

namespace vx::core {

namespace {

void log(vx::util::log_level_t level, const std::string& text)
{
  if (vx::util::log_enabled(level)) vx::util::log_sink(level, text);
}

// The tie's owner: a broken link to OrsaD ends the daemon, by an exception
// that leaves the event loop.
class orsad_owner_t : public vx::orsad::tie_t::delegate_t {
public:
  void on_error(std::exception_ptr error) override
  {
    throw cf_exception_t(zt::make_error_code(zt::EC_MONITOR_IPC_ERROR), "OrsaD: " + cf_what(error));
  }
};

void apply_config(zt::VexaDConfig& config, vx::util::service_list_t& services, unsigned int revision,
                  const zt::VexaDConfig& received)
{
  try {
    config.CopyFrom(received);
    vx::util::reload_all(services);
  } catch (const std::exception& e) {
    // Nothing is rolled back: the daemon is about to stop.
    log(vx::util::log_error,
        "Cannot apply configuration (revision " + std::to_string(revision) + "): " + e.what());
    throw zt::EC_BAD_CONFIG;
  }
  log(vx::util::log_notice, std::string("VexaD ") + version + ": Ready for service");
}

}  // namespace

std::unique_ptr<vx::orsad::tie_t> make_orsad_tie(boost::asio::io_context& io, int argc, char** argv)
{
  const char* monitor = std::getenv("COM_ZELTA_MONITOR");
  if (monitor == nullptr) cf_command_line(program_name, version, argc, argv);

  const int fd = boost::lexical_cast<int>(std::string(monitor));
  // The descriptor is ours alone: a process the daemon starts must not keep
  // OrsaD's link open.
  while (::fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
    if (errno != EINTR) throw boost::system::system_error(errno, boost::system::system_category(), "fcntl");
  }

  static orsad_owner_t owner;
  boost::asio::local::stream_protocol::socket socket(io);
  socket.assign(boost::asio::local::stream_protocol(), fd);
  return std::make_unique<vx::orsad::tie_t>(owner, vx::io::make_length_prefixed_stream(std::move(socket)));
}

void add_signal(boost::asio::signal_set& set, int number)
{
  boost::system::error_code ec;
  set.add(number, ec);
  if (ec) throw boost::system::system_error(ec, "signal");
}

void run_life_cycle(boost::asio::io_context& io, zt::VexaDConfig& config, vx::orsad::tie_t& tie, int& exit_status,
                    const services_factory_t& make)
{
  vx::util::service_list_t services = make(io, config, tie);

  boost::asio::signal_set sighup_set(io);
  boost::asio::signal_set termination_set(io);
  add_signal(sighup_set, SIGHUP);
  add_signal(termination_set, SIGTERM);
  add_signal(termination_set, SIGINT);

  // Set once the daemon stops; a signal wait that completes afterwards (a
  // cancelled one, or one queued just before) finds it set and touches
  // nothing, since the objects its handler refers to may be gone.
  auto stop_flag = std::make_shared<bool>(false);

  auto request_config = [&tie, &config, &services] {
    tie.get_config([&config, &services](unsigned int revision, const zt::VexaDConfig& received) {
      apply_config(config, services, revision, received);
    });
  };

  std::function<void()> arm_sighup;
  std::function<void()> arm_termination;

  auto on_sighup = [&](const boost::system::error_code& ec) {
    if (ec) throw boost::system::system_error(ec, "signal");
    log(vx::util::log_notice, "SIGHUP received, config will be ordered from OrsaD");
    request_config();
    arm_sighup();
  };

  auto on_termination = [&](const boost::system::error_code& ec) {
    if (ec) throw boost::system::system_error(ec, "signal");
    log(vx::util::log_notice, "Termination signal received, exiting...");
    boost::system::error_code ignored;
    sighup_set.cancel(ignored);
    *stop_flag = true;
    exit_status = zt::EC_APP_TERMINATED;
    vx::util::stop_all(services);
    log(vx::util::log_debug, "Inventory stopped");
    // The last source of work: once its cancelled read is delivered the loop
    // runs out. The termination wait is not armed again, so a second signal
    // while the loop drains changes nothing.
    tie.close();
  };

  arm_sighup = [&, stop_flag] {
    sighup_set.async_wait([&, stop_flag](const boost::system::error_code& ec, int) {
      if (*stop_flag) return;
      on_sighup(ec);
    });
  };
  arm_termination = [&, stop_flag] {
    termination_set.async_wait([&, stop_flag](const boost::system::error_code& ec, int) {
      if (*stop_flag) return;
      on_termination(ec);
    });
  };

  // Armed before the first request goes out, so that a termination signal
  // while OrsaD has not answered yet stops the daemon at once.
  arm_sighup();
  arm_termination();
  request_config();

  try {
    io.run();
  } catch (...) {
    if (exit_status == 0) {
      vx::util::stop_all(services);
      log(vx::util::log_debug, "Inventory stopped");
    }
    tie.close();
    boost::system::error_code ignored;
    sighup_set.cancel(ignored);
    termination_set.cancel(ignored);
    *stop_flag = true;
    throw;
  }
  // Normally set already by the termination signal; should the loop ever be
  // stopped from outside, the waits still pending must not act either.
  *stop_flag = true;
}

}  // namespace vx::core
