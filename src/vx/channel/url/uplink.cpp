#include "vx/channel/url/uplink.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "cf/exception.hpp"
#include "cf/log_sink.hpp"
#include "io/message_stream.hpp"
#include "util/next_serial.hpp"
#include "vx/channel/url/url_size.hpp"

namespace vx::channel::url {

namespace {

const std::string role = "URL channel uplink: ";

void log(util::log_level_t level, const std::string& text)
{
  if (util::log_enabled(level)) util::log_sink(level, role + text);
}

// The frame a check without its serial makes at most: the serial's field
// and the envelope's tag and length, each at its longest, come on top.
std::size_t url_check_frame_size(const CheckUrl& check) { return check.ByteSizeLong() + 6 + 6; }

}  // namespace

uplink_t::uplink_t(boost::asio::io_context& io) : io_(io), source_(io) {}

uplink_t::~uplink_t() = default;

void uplink_t::check_url(const std::string& url, const google::protobuf::RepeatedPtrField<std::string>& addresses,
                         callback_t callback)
{
  CheckUrl check;
  check.set_url(url);
  *check.mutable_address() = addresses;
  // A frame past what an uplink takes would end the channel, and every other
  // check on it with it: this one fails alone.
  if (std::size_t size = url_check_frame_size(check); size > max_url_message_size) {
    const std::string what = "URL check of " + std::to_string(size) + " bytes is larger than the " +
                             std::to_string(max_url_message_size) + " an uplink takes";
    log(util::log_info, "refusing " + what);
    boost::asio::post(io_, wrap([callback = std::move(callback), what] {
      callback(std::make_exception_ptr(std::runtime_error(what)), 0, std::string());
    }));
    return;
  }

  const std::uint32_t serial = util::next_serial(serial_, pending_);
  pending_.emplace(serial, std::move(callback));
  check.set_serial(serial);

  if (ipc_) return ipc_->send_check_url(std::move(check));
  queue_.push_back(std::move(check));
  if (source_.has_provider()) return obtain_uplink();
  // Fails nothing a provider set meanwhile serves.
  source_.post_no_uplink(wrap([this](std::exception_ptr error) { fail_all(std::move(error)); }));
}

void uplink_t::set_provider(std::unique_ptr<channel_provider_t> provider)
{
  // The old provider's request, if any, is abandoned with it.
  source_.set_provider(std::move(provider));
  fail_all(std::make_exception_ptr(std::runtime_error("Canceled")));
}

void uplink_t::obtain_uplink()
{
  if (source_.requesting()) return;
  log(util::log_debug, "requesting channel");
  source_.request(wrap([this](std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream) {
    on_channel(std::move(error), std::move(stream));
  }));
}

void uplink_t::on_channel(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream)
{
  if (error) {
    log(util::log_error, "channel creation failed: " + util::exception_text(error));
    return fail_all(std::move(error));
  }
  log(util::log_debug, "channel created");
  ipc_ = std::make_unique<uplink_ipc_t>(*this, std::move(stream));
  // One burst; the checks stay pending until answered.
  while (!queue_.empty()) {
    CheckUrl check = std::move(queue_.front());
    queue_.pop_front();
    ipc_->send_check_url(std::move(check));
  }
}

void uplink_t::fail_all(std::exception_ptr error)
{
  ipc_.reset();
  queue_.clear();
  auto pending = std::exchange(pending_, {});
  // In ascending serial order; a callback may start new checks, which find
  // the uplink empty and start afresh.
  for (auto& [serial, callback] : pending) callback(error, 0, std::string());
}

void uplink_t::on_error_received(Error error)
{
  const auto entry = pending_.find(error.serial());
  if (entry == pending_.end()) return log(util::log_debug, "ignoring unexpected serial: " + std::to_string(error.serial()));
  callback_t callback = std::move(entry->second);
  pending_.erase(entry);
  callback(std::make_exception_ptr(std::runtime_error(util::printable(error.what()))), 0, std::string());
}

void uplink_t::on_url_result(UrlResult result)
{
  const auto entry = pending_.find(result.serial());
  if (entry == pending_.end())
    return log(util::log_debug, "ignoring unexpected serial: " + std::to_string(result.serial()));
  callback_t callback = std::move(entry->second);
  pending_.erase(entry);
  callback(nullptr, result.categories(), result.legal_url());
}

void uplink_t::on_error(std::exception_ptr error)
{
  log(util::log_error, util::exception_text(error));
  fail_all(std::move(error));
}

}  // namespace vx::channel::url
