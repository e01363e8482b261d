#include "core/log_service.hpp"

#include <memory>
#include <string>

#include "cf/log.hpp"
#include "cf/log_factory.hpp"
#include "cf/log_sink.hpp"
#include "ssh/log.hpp"

namespace vx::service {

namespace {

// The SSH library calls its handler at the place where the event happens, so
// the handlers go to the logging library directly and test its threshold.
void write_ssh_line_prefixed(const std::string& text)
{
  if (cf_log_threshold <= 0) cf_log_write(0, "SSH: " + text);
}

void write_ssh_line(const std::string& text)
{
  if (cf_log_threshold <= 0) cf_log_write(0, text);
}

// The schema's default record: syslog under the program's name, facility daemon.
const zt::Log& default_log_record()
{
  static const zt::Log record = [] {
    zt::Log log;
    log.set_type(zt::Log::SYSLOG);
    log.set_facility(zt::Log::DAEMON);
    return log;
  }();
  return record;
}

}  // namespace

log_t::log_t(const zt::VexaDConfig& config) : config_(config) {}

log_t::~log_t() = default;

void log_t::reload()
{
  // First, so that the factory's own lines and the replay of buffered lines
  // are filtered by the new value.
  cf_log_threshold = cf_log_level_of(config_.log_level());

  const zt::Log& record = config_.has_actual_log() ? config_.actual_log() : default_log_record();
  std::shared_ptr<cf_log_t> log = cf_make_log(record, nullptr, nullptr);
  // AUTO gives no log. Keeping the installed one is right, but with none
  // installed yet the library would go on buffering every line without bound.
  if (!log && !cf_log_installed()) log = cf_make_log(default_log_record(), nullptr, nullptr);
  if (log) cf_log_install(std::move(log));

  vx::util::log_threshold = cf_log_threshold;

  if (config_.debug_ssh()) {
    zt::ssh::set_log_handler(write_ssh_line_prefixed);
    zt::ssh::set_all_log_levels(3);
  } else {
    // Categories raised while debug_ssh was on stay raised.
    zt::ssh::set_log_handler(write_ssh_line);
    zt::ssh::set_log_level(zt::ssh::log_kex, 1);
  }
}

}  // namespace vx::service
