#include "util/stat_hub.hpp"

#include <chrono>
#include <utility>

#include <boost/system/system_error.hpp>

namespace vx::service {

namespace {

void clear(zt::VexaDClientStat& entry)
{
  entry.set_base(0);
  entry.set_in(0);
  entry.set_out(0);
}

void roll_over(zt::VexaDClientStat& entry)
{
  entry.set_base(entry.base() + entry.in() - entry.out());
  entry.set_in(0);
  entry.set_out(0);
}

void add_in(zt::VexaDClientStat& entry) { entry.set_in(entry.in() + 1); }
void add_out(zt::VexaDClientStat& entry) { entry.set_out(entry.out() + 1); }

}  // namespace

stat_hub_t::stat_hub_t(boost::asio::io_context& io, vx::util::orsad_t& orsad) : io_(io), orsad_(orsad)
{
  clear(*stat_.mutable_update());
  clear(*stat_.mutable_file());
  clear(*stat_.mutable_engine());
  clear(*stat_.mutable_url());
  clear(*stat_.mutable_ql_adaptor());
}

// Destroying the timer cancels its wait; the gone flag, set after the timer is
// destroyed, makes that completion return without touching the hub.
stat_hub_t::~stat_hub_t() = default;

void stat_hub_t::reload()
{
  if (timer_) return;
  timer_ = std::make_unique<boost::asio::steady_timer>(io_);
  arm();
}

void stat_hub_t::file_in() { add_in(*stat_.mutable_file()); }
void stat_hub_t::file_out() { add_out(*stat_.mutable_file()); }
void stat_hub_t::engine_in() { add_in(*stat_.mutable_engine()); }
void stat_hub_t::engine_out() { add_out(*stat_.mutable_engine()); }
void stat_hub_t::url_in() { add_in(*stat_.mutable_url()); }
void stat_hub_t::url_out() { add_out(*stat_.mutable_url()); }
void stat_hub_t::lindle_adaptor_in() { url_in(); }
void stat_hub_t::lindle_adaptor_out() { url_out(); }
void stat_hub_t::ql_adaptor_in() { add_in(*stat_.mutable_ql_adaptor()); }
void stat_hub_t::ql_adaptor_out() { add_out(*stat_.mutable_ql_adaptor()); }

// Measured from the end of the previous report, so reports drift slowly
// against the wall clock instead of keeping a fixed rate.
void stat_hub_t::arm()
{
  timer_->expires_after(std::chrono::seconds(1));
  timer_->async_wait(wrap([this](const boost::system::error_code& ec) { on_timer(ec); }));
}

void stat_hub_t::on_timer(const boost::system::error_code& ec)
{
  if (ec) throw boost::system::system_error(ec, "stat timer");

  zt::VexaDAppStat report(stat_);
  orsad_.send_app_stat(std::move(report));

  // The period's counts are spent whether or not the report reached OrsaD.
  roll_over(*stat_.mutable_update());
  roll_over(*stat_.mutable_file());
  roll_over(*stat_.mutable_engine());
  roll_over(*stat_.mutable_url());
  roll_over(*stat_.mutable_ql_adaptor());

  arm();
}

}  // namespace vx::service
