#include "vx/channel/file/uplink.hpp"

#include <iterator>
#include <stdexcept>
#include <utility>

#include <boost/asio/post.hpp>

#include "cf/exception.hpp"
#include "cf/log_sink.hpp"
#include "vx/channel/file/protocol.hpp"

namespace vx::channel::file {

namespace {

void log(util::log_level_t level, const std::string& text)
{
  if (util::log_enabled(level)) util::log_sink(level, "FILE channel uplink: " + text);
}

// Whether the uplink may have (offset, size) of a file of `file_size` bytes:
// inside the file and within one frame. Checked before anything is read or
// allocated for it.
bool chunk_allowed(std::uint64_t file_size, std::uint64_t offset, std::uint64_t size)
{
  return offset <= file_size && size <= file_size - offset && size <= uplink_t::max_chunk_size;
}

struct to_verdict_t {
  const Answer_Pair& pair;
  verdict_t operator()() const
  {
    switch (pair.verdict_case()) {
    case Answer_Pair::kClean: return pair.clean();
    case Answer_Pair::kDetect: return pair.detect();
    case Answer_Pair::kUnknown: return pair.unknown();
    default: throw std::runtime_error("Protocol violation");
    }
  }
};

}  // namespace

uplink_t::uplink_t(boost::asio::io_context& io) : io_(io) {}

uplink_t::~uplink_t() = default;

void uplink_t::set_provider(std::unique_ptr<channel_provider_t> provider)
{
  // A request still pending with the old provider goes with it, uncalled.
  provider_ = std::move(provider);
  fail_all(std::make_exception_ptr(std::runtime_error("Canceled")));
}

uplink_handle_t uplink_t::assist(const std::string& sha1, std::uint64_t size, chunk_provider_t* provider,
                                 callback_t callback)
{
  auto [interest, created] = interests_.try_emplace(sha1);
  if (created) {
    interest->second.size = size;
    interest->second.serial = next_serial_++;
  }
  auto& waiters = interest->second.waiters;
  const auto waiter = waiters.insert(waiters.end(), waiter_t{provider, std::move(callback)});

  if (ipc_) {
    if (created) {
      Assist assist;
      auto* pair = assist.add_pair();
      pair->set_sha1(sha1);
      pair->set_size(size);
      ipc_->send_assist(assist);
    }
  } else if (!provider_) {
    // Every waiter, not only this one; from the loop, never inside this call.
    boost::asio::post(io_, wrap([this] {
      fail_all(std::make_exception_ptr(channel_provider_t::error_t("No uplink configured")));
    }));
  } else if (!requesting_) {
    try {
      get_uplink();
    } catch (...) {
      requesting_ = false;
      waiters.erase(waiter);
      if (waiters.empty()) interests_.erase(interest);
      throw;
    }
  }
  return {interest, waiter};
}

void uplink_t::cancel(const uplink_handle_t& handle)
{
  // Taken out by a walk that has not called it yet, and its interest may be
  // gone from the map: the walk skips a waiter without a callback.
  if (handle.waiter->taken) {
    handle.waiter->callback = nullptr;
    return;
  }
  auto& waiters = handle.interest->second.waiters;
  waiters.erase(handle.waiter);
  if (!waiters.empty()) return;
  const std::string sha1 = handle.interest->first;
  log(util::log_debug, "last interest to file " + to_hex(sha1) + " lost");
  interests_.erase(handle.interest);
  // Without a channel the file simply is not in the next ASSIST.
  if (!ipc_) return;
  Cancel cancel;
  cancel.add_sha1(sha1);
  ipc_->send_cancel(cancel);
}

void uplink_t::get_uplink()
{
  log(util::log_debug, "requesting channel");
  requesting_ = true;
  // Not bound to the alive flag: a provider never calls back once destroyed,
  // and this object destroys its provider before it goes.
  provider_->get_channel([this](std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream) {
    on_channel(std::move(error), std::move(stream));
  });
}

void uplink_t::on_channel(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream)
{
  requesting_ = false;
  if (error) {
    log(util::log_error, "channel creation failed: " + util::exception_text(error));
    return fail_all(std::move(error));
  }
  log(util::log_debug, "channel created");
  ipc_ = std::make_unique<uplink_ipc_t>(*this, std::move(stream));
  if (interests_.empty()) return;
  // Every file offered meanwhile, in one message.
  Assist assist;
  for (const auto& [sha1, interest] : interests_) {
    auto* pair = assist.add_pair();
    pair->set_sha1(sha1);
    pair->set_size(interest.size);
  }
  ipc_->send_assist(assist);
}

void uplink_t::on_get_file_received(GetFile get_file)
{
  const auto interest = interests_.find(get_file.sha1());
  if (interest == interests_.end()) return refuse(get_file.sha1());
  if (!chunk_allowed(interest->second.size, get_file.offset(), get_file.size())) {
    log(util::log_debug, "refusing chunk (" + std::to_string(get_file.offset()) + ", " +
                             std::to_string(get_file.size()) + ") of file " + to_hex(get_file.sha1()) +
                             ": outside the file offered");
    refuse(get_file.sha1());
    // The uplink drops a refused file without an answer.
    return fail_interest(interest, std::make_exception_ptr(std::runtime_error("Chunk request out of range")));
  }
  chunk_provider_t* provider = interest->second.waiters.front().provider;
  provider->get_chunk(get_file.offset(), get_file.size(),
                      wrap([this, sha1 = get_file.sha1(), serial = interest->second.serial,
                            offset = get_file.offset()](std::exception_ptr error, std::string data) {
                        on_chunk(sha1, serial, offset, std::move(error), std::move(data));
                      }));
}

void uplink_t::on_chunk(const std::string& sha1, std::uint64_t serial, std::uint64_t offset, std::exception_ptr error,
                        std::string data)
{
  if (!ipc_) return;
  if (error) {
    refuse(sha1);
    // The uplink drops a refused file without an answer, so its waiters
    // would wait forever: they get the read error instead.
    const auto interest = interests_.find(sha1);
    if (interest != interests_.end() && interest->second.serial == serial) fail_interest(interest, std::move(error));
    return;
  }
  File file;
  file.set_sha1(sha1);
  file.mutable_buffer()->set_offset(offset);
  *file.mutable_buffer()->mutable_data() = std::move(data);
  ipc_->send_file(file);
}

void uplink_t::refuse(const std::string& sha1)
{
  File file;
  file.set_sha1(sha1);
  file.set_error(NOT_AVAILABLE);
  ipc_->send_file(file);
}

void uplink_t::fail_interest(interests_t::iterator interest, std::exception_ptr error)
{
  log(util::log_info, "file " + to_hex(interest->first) + " not provided: " + util::exception_text(error));
  auto waiters = take_waiters(interest->second);
  interests_.erase(interest);
  call_waiters(waiters, error, verdict_t());
}

std::list<uplink_t::waiter_t> uplink_t::take_waiters(interest_t& interest)
{
  auto waiters = std::move(interest.waiters);
  for (auto& waiter : waiters) waiter.taken = true;
  return waiters;
}

void uplink_t::call_waiters(std::list<waiter_t>& waiters, std::exception_ptr error, const verdict_t& verdict)
{
  // A waiter may withdraw those after it; an empty callback is one withdrawn.
  for (auto& waiter : waiters) {
    if (waiter.callback) std::exchange(waiter.callback, nullptr)(error, verdict);
  }
}

void uplink_t::on_answer_received(Answer answer)
{
  // A waiter may drop the channel, and with it the codec that called here.
  const uplink_ipc_t* const codec = ipc_.get();
  for (const auto& pair : answer.pair()) {
    const auto interest = interests_.find(pair.sha1());
    if (interest == interests_.end()) continue;
    const verdict_t verdict = to_verdict_t{pair}();
    auto waiters = take_waiters(interest->second);
    interests_.erase(interest);
    call_waiters(waiters, nullptr, verdict);
    if (ipc_.get() != codec) return;
  }
}

void uplink_t::on_error(std::exception_ptr error)
{
  log(util::log_error, util::exception_text(error));
  fail_all(std::move(error));
}

void uplink_t::fail_all(std::exception_ptr error)
{
  ipc_.reset();
  requesting_ = false;
  // Chunk reads and the "No uplink configured" failure issued so far do
  // nothing when they complete.
  drop_handlers();
  auto interests = std::exchange(interests_, {});
  // Every waiter is taken before any is called, so that a callback may
  // withdraw any other. A waiter may offer files again at once: it finds no
  // channel and no interests.
  for (auto& [sha1, interest] : interests) {
    for (auto& waiter : interest.waiters) waiter.taken = true;
  }
  for (auto& [sha1, interest] : interests) call_waiters(interest.waiters, error, verdict_t());
}

}  // namespace vx::channel::file
