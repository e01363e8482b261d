#include "lindle/lindle.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "cf/error.hpp"
#include "cf/log_sink.hpp"
#include "cf/exception.hpp"
#include "io/message_stream.hpp"
#include "lindle/unavailable.hpp"
#include "text/duration_text.hpp"
#include "util/next_serial.hpp"

namespace vx::lindle {

lindle_t::link_provider_t::~link_provider_t() = default;

lindle_t::lindle_t(boost::asio::io_context& io, link_provider_t& link_provider,
                   std::chrono::steady_clock::duration idle_timeout, std::chrono::steady_clock::duration check_deadline,
                   std::size_t queue_limit, const adaptive_window_limits_t& window)
    : idle_timer_(io),
      idle_timeout_(idle_timeout),
      deadline_timer_(io, "Lindle: deadline timer", [this] { on_deadline_timer(); }),
      deadlines_(check_deadline),
      link_provider_(&link_provider),
      turns_(io, window, "Lindle: ", "holds", [this] { give_to_lindle(); }),
      queue_limit_(queue_limit),
      failing_(io)
{
}

lindle_t::~lindle_t() = default;

void lindle_t::check(const std::string& url, const zt::IPAddressList& addresses, check_callback_t callback,
                     const share::party_t& party)
{
  const std::uint32_t serial = util::next_serial(serial_, pending_);
  // In wire form: parsed, a check's many short addresses would take many
  // times the bytes counted.
  io::serialized_message_t message = ipc_t::check_url_message(serial, url, addresses);
  if (message.size > queue_limit_ - std::min(queue_limit_, queued_bytes_))
    return refuse(message.size, std::move(callback));
  pending_.emplace(serial, std::move(callback));
  queued_bytes_ += message.size;
  turns_.push(party, waiting_check_t{serial, std::move(message)});
  give_to_lindle();
}

void lindle_t::give_to_lindle()
{
  turns_.take([this](const share::party_t& party, waiting_check_t next, check_deadlines_t::clock_t::time_point now) {
    // Lindle's time for the check starts now, not when it was made.
    held_.emplace(next.serial, held_check_t{party, next.bytes(), now, now, deadlines_.add(next.serial, now)});
    // Any armed deadline is an older check's, due no later than this one.
    if (!deadline_timer_.armed()) deadline_timer_.arm(now + deadlines_.deadline());
    if (!ipc_) {
      unsent_.push_back(std::move(next));
      return true;
    }
    cancel_idle_timer();
    write(next.serial, std::move(next.message));
    // A send may fail the connection, and every check with it, from within.
    return ipc_ != nullptr;
  });
  if (!ipc_ && !unsent_.empty()) obtain_lindle_ipc();
}

void lindle_t::write(std::uint32_t serial, io::serialized_message_t message)
{
  // Its answer's latency runs from here: a connection that took its time
  // to come is no queue inside Lindle.
  held_.find(serial)->second.written = check_deadlines_t::clock_t::now();
  queued_bytes_ -= message.size;
  ipc_->send(std::move(message));
}

void lindle_t::refuse(std::size_t bytes, check_callback_t callback)
{
  util::log_throttled(queue_log_, util::log_warning, "Lindle: checks of ", std::to_string(queued_bytes_ + bytes),
                      " bytes would wait to be written, above the limit of ", std::to_string(queue_limit_),
                      "; failing the check");
  auto error = util::make_exception_ptr(
      zt::make_error_code(zt::EC_NO_LINDLE),
      unavailable_text("checks of " + std::to_string(queued_bytes_ + bytes) +
                       " bytes would wait to be written, above the limit of " + std::to_string(queue_limit_)));
  boost::asio::post(idle_timer_.get_executor(), wrap([callback = std::move(callback), error = std::move(error)] {
    callback(error, {}, {});
  }));
}

void lindle_t::obtain_lindle_ipc()
{
  if (requesting_) return;
  requesting_ = true;
  link_provider_->get_lindle_link(
      wrap([this, request = request_generation_](std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream) {
        on_lindle_link(request, std::move(error), std::move(stream));
      }));
}

void lindle_t::on_lindle_link(std::uint64_t request, std::exception_ptr error,
                              std::unique_ptr<io::message_stream_t> stream)
{
  // Given up with its checks; what it brings is dropped here.
  if (request != request_generation_) return;
  requesting_ = false;
  if (error) return fail_all(std::move(error));
  ipc_ = std::make_unique<ipc_t>(*this, std::move(stream));
  // No idle timer here: the checks Lindle holds are pending from now on.
  while (!unsent_.empty() && ipc_) {
    waiting_check_t next = std::move(unsent_.front());
    unsent_.pop_front();
    write(next.serial, std::move(next.message));
  }
  if (ipc_) give_to_lindle();
}

void lindle_t::on_result(std::uint32_t serial, lq::UrlResult result)
{
  const auto held = held_.find(serial);
  if (held == held_.end())
    throw cf_exception_t(zt::make_error_code(zt::EC_PROTOCOL_VIOLATION), "Unexpected serial");
  turns_.answered(held->second.party, held->second.bytes, held->second.given, held->second.written,
                  check_deadlines_t::clock_t::now(), result.error() == zt::EC_OK);
  deadlines_.remove(held->second.deadline);
  held_.erase(held);
  const auto entry = pending_.find(serial);
  check_callback_t callback = std::move(entry->second);
  pending_.erase(entry);
  if (held_.empty()) cancel_deadline_timer();
  // The room this answer left goes to the next party's check.
  give_to_lindle();

  std::exception_ptr error;
  if (result.error() != zt::EC_OK)
    error = std::make_exception_ptr(answered_error_t(zt::make_error_code(result.error())));
  google::protobuf::RepeatedField<int> categories;
  categories.Swap(result.mutable_categories());
  callback(std::move(error), std::move(categories), result.piracy_legal_url());

  if (pending_.empty() && ipc_) arm_idle_timer();
}

void lindle_t::on_error(std::exception_ptr error) { fail_all(std::move(error)); }

void lindle_t::fail_all(std::exception_ptr error)
{
  ipc_.reset();
  cancel_idle_timer();
  cancel_deadline_timer();
  // A request still under way belongs to the checks failed here.
  if (requesting_) {
    requesting_ = false;
    ++request_generation_;
  }
  turns_.clear();
  unsent_.clear();
  held_.clear();
  queued_bytes_ = 0;
  // In ascending serial order; a callback may start new checks, which find
  // the client empty and start afresh.
  for (auto& [serial, callback] : pending_) failing_.add(error, std::move(callback));
  pending_.clear();
  failing_.tell();
}

void lindle_t::arm_idle_timer()
{
  const std::uint64_t generation = ++idle_generation_;
  idle_timer_.expires_after(idle_timeout_);
  idle_timer_.async_wait(
      wrap([this, generation](const boost::system::error_code& ec) { on_idle_timer(ec, generation); }));
}

void lindle_t::cancel_idle_timer()
{
  ++idle_generation_;
  idle_timer_.cancel();
}

void lindle_t::on_idle_timer(const boost::system::error_code& ec, std::uint64_t generation)
{
  if (ec == boost::asio::error::operation_aborted) return;
  if (ec) throw boost::system::system_error(ec, "Lindle: idle timer");
  // An expiry that was already due when a check came (or the timer was armed
  // again) must not close the connection under the checks now waiting on it.
  if (generation != idle_generation_ || !pending_.empty()) return;
  ipc_.reset();
}

void lindle_t::cancel_deadline_timer()
{
  deadlines_.clear();
  deadline_timer_.cancel();
}

void lindle_t::on_deadline_timer()
{
  const auto due = deadlines_.next_due();
  if (!due) return;
  if (*due <= check_deadlines_t::clock_t::now()) return on_deadline_passed();
  // The check it was armed for was answered: on to the next oldest.
  deadline_timer_.arm(*due);
}

void lindle_t::on_deadline_passed()
{
  const std::string silence = "no answer within " + util::duration_text(deadlines_.deadline());
  util::log_throttled(deadline_log_, util::log_warning, "Lindle: ", silence, ", failing ",
                      std::to_string(pending_.size()), " checks and dropping the connection");
  fail_all(util::make_exception_ptr(zt::make_error_code(zt::EC_NO_LINDLE), unavailable_text(silence)));
}

}  // namespace vx::lindle
