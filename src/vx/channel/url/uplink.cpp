#include "vx/channel/url/uplink.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.hpp"
#include "cf/error.hpp"
#include "cf/log_sink.hpp"
#include "io/message_stream.hpp"
#include "lindle/lindle.hpp"
#include "lindle/unavailable.hpp"
#include "text/duration_text.hpp"
#include "util/next_serial.hpp"
#include "vx/channel/url/url_size.hpp"
#include "vx/link/channel_message_stream.hpp"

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

// An uplink whose Lindle holds a check and stays silent fails it once its
// own wait ran out; that answer must still be heard, as an Error this side
// passes on. A check that first waits its turn behind its source's backlog
// at the uplink may pass this deadline: it fails here, as no answer, and
// that costs only the source whose backlog it was.
static_assert(uplink_t::default_answer_deadline > vx::lindle::lindle_t::default_check_deadline);

uplink_t::uplink_t(boost::asio::io_context& io, std::size_t waiting_limit,
                   std::chrono::steady_clock::duration answer_deadline,
                   const vx::lindle::adaptive_window_limits_t& window)
    : io_(io), source_(io),
      turns_(io, window, role, "the uplink holds", [this] { write_turns(); }),
      waiting_share_([waiting_limit] {
        share::limits_t limits = waiting_check_share;
        limits.node = waiting_limit;
        return limits;
      }()),
      failing_(io),
      deadline_timer_(io, "URL channel uplink: deadline timer", [this] { expire_checks(); }),
      deadlines_(answer_deadline)
{
}

uplink_t::~uplink_t() = default;

void uplink_t::check_url(const std::string& url, const google::protobuf::RepeatedPtrField<std::string>& addresses,
                         const check_party_t& party, callback_t callback)
{
  CheckUrl check;
  check.set_url(url);
  *check.mutable_address() = addresses;
  // A frame past what an uplink takes would end the channel, and every other
  // check on it with it: this one fails alone.
  if (std::size_t size = url_check_frame_size(check); size > max_url_message_size) {
    const std::string what = "URL check of " + std::to_string(size) + " bytes is larger than the " +
                             std::to_string(max_url_message_size) + " an uplink takes";
    refusal_lines_.line(party.party, 0, role, "refusing ", what);
    return refuse(std::move(callback), what);
  }

  // Counted at the uplink as the uplink counts it against this node's share.
  const std::size_t window_bytes = lindle_check_cost(url, addresses);
  const std::uint32_t serial = util::next_serial(serial_, pending_);
  check.set_serial(serial);
  io::serialized_message_t frame = uplink_ipc_t::check_url_message(std::move(check));
  // Kept until the link takes them: checks made faster than the uplink
  // answers, or while its channel comes, would otherwise grow without end.
  // Counted with what keeping a check costs beside its frame.
  const std::size_t cost = io::queued_message_cost(frame.size);
  const share::holdings_t held = waiting_->holdings(party.party);
  const auto verdict = waiting_share_.check(held, cost);
  if (verdict != share::verdict_t::admit) {
    if (verdict == share::verdict_t::node_full) {
      const std::string what = "URL checks of " + std::to_string(held.node + cost) +
                               " bytes would wait for the uplink, above the limit of " +
                               std::to_string(waiting_share_.limits().node);
      util::log_throttled(waiting_log_, util::log_warning, role, "refusing check: ", what);
      return refuse(std::move(callback), what);
    }
    const std::string what = "URL checks of " + std::to_string(held.party + cost) + " bytes of " +
                             party.party.text() + " would wait for the uplink, above its share (" +
                             std::to_string(held.node) + " waiting in all)";
    util::log_throttled(party_share_log_, util::log_warning, role, "refusing check: ", what);
    return refuse(std::move(callback), what);
  }
  waiting_->add(party.party, cost);
  const auto now = vx::lindle::check_deadlines_t::clock_t::now();
  pending_.emplace(serial, pending_check_t{.callback = std::move(callback),
                                           .party = party.party,
                                           .deadline = deadlines_.add(serial, now)});
  // Any armed deadline is an older check's, due no later than this one.
  if (!deadline_timer_.armed()) deadline_timer_.arm(now + deadlines_.deadline());

  turns_.push(party.party, queued_check_t{serial, std::move(frame), party.owner, window_bytes});
  if (ipc_) return write_turns();
  if (source_.has_provider()) return obtain_uplink();
  // Fails nothing a provider set meanwhile serves.
  source_.post_no_uplink(wrap([this](std::exception_ptr error) { fail_all(std::move(error)); }));
}

void uplink_t::refuse(callback_t callback, const std::string& what)
{
  boost::asio::post(io_, wrap([callback = std::move(callback), what] {
    callback(std::make_exception_ptr(std::runtime_error(what)), 0, std::string());
  }));
}

void uplink_t::write_turns()
{
  // Checks due meanwhile fail first; the expiry writes what is left.
  if (expiring_ || !ipc_) return;
  turns_.take(
      [this](const share::party_t& party, queued_check_t check, std::chrono::steady_clock::time_point now) {
        pending_check_t& pending = pending_.find(check.serial)->second;
        pending.window_bytes = check.window_bytes;
        pending.written = now;
        send(party, std::move(check.frame), check.window_bytes);
        return ipc_ != nullptr;
      },
      [this](const share::party_t& party, const queued_check_t& check) {
        if (!check.owner.expired()) return false;
        // Its client has gone: the uplink is spared a check nobody waits for.
        const auto entry = pending_.find(check.serial);
        release_waiting(party, io::queued_message_cost(check.frame.size));
        deadlines_.remove(entry->second.deadline);
        pending_.erase(entry);
        return true;
      });
}

void uplink_t::send(const share::party_t& party, io::serialized_message_t frame, std::size_t window_bytes)
{
  const std::size_t size = io::queued_message_cost(frame.size);
  untaken_ += window_bytes;
  turns_.untaken(untaken_);
  // Counted since the check was made.
  ipc_->send(std::move(frame), wrap([this, party, size, window_bytes, generation = channel_generation_] {
               if (generation != channel_generation_) return;
               release_waiting(party, size);
               untaken_ -= window_bytes;
               turns_.untaken(untaken_);
               // The window's bytes may have grown: the checks waiting are
               // written once the link has told all it took, not once a frame.
               if (turns_.waiting() == 0 || taken_posted_) return;
               taken_posted_ = true;
               boost::asio::post(io_, wrap([this] {
                 taken_posted_ = false;
                 write_turns();
               }));
             }));
}

void uplink_t::release_waiting(const share::party_t& party, std::size_t bytes) { waiting_->remove(party, bytes); }

void uplink_t::answer(std::uint32_t serial, std::exception_ptr error, std::uint32_t categories,
                      const std::string& legal_url)
{
  const auto entry = pending_.find(serial);
  if (entry == pending_.end() || !entry->second.at_uplink())
    return log(util::log_debug, "ignoring unexpected serial: " + std::to_string(serial));
  callback_t callback = std::move(entry->second.callback);
  turns_.answered(entry->second.party, entry->second.window_bytes, entry->second.written, entry->second.written,
                  std::chrono::steady_clock::now(), !error);
  deadlines_.remove(entry->second.deadline);
  pending_.erase(entry);
  if (pending_.empty()) cancel_deadline_timer();
  write_turns();
  // A check that failed at its deadline has no callback left.
  if (!callback) return log(util::log_debug, "late answer to check " + std::to_string(serial));
  callback(std::move(error), categories, legal_url);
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
  // The link's queue stays short, so that the link stops taking checks
  // soon after the uplink stops reading them.
  if (auto* channel = dynamic_cast<link::channel_message_stream_t*>(stream.get()))
    channel->set_send_room(uplink_link_send_room);
  ipc_ = std::make_unique<uplink_ipc_t>(*this, std::move(stream));
  ++channel_generation_;
  // One burst, as far as the window goes; the checks stay pending until answered.
  write_turns();
}

void uplink_t::fail_all(std::exception_ptr error)
{
  ipc_.reset();
  ++channel_generation_;
  untaken_ = 0;
  turns_.clear();
  cancel_deadline_timer();
  // What they held goes with them: sends of the channel gone are not counted back.
  waiting_ = std::make_unique<share::holders_t<pending_check_t>>();
  // In ascending serial order; a callback may start new checks, which find
  // the uplink empty and start afresh.
  for (auto& [serial, check] : pending_) {
    if (check.callback) failing_.add(error, std::move(check.callback));
  }
  pending_.clear();
  failing_.tell();
}

void uplink_t::on_error_received(Error error)
{
  answer(error.serial(), serving_node_failure(error.what()), 0, std::string());
}

std::exception_ptr serving_node_failure(const std::string& what)
{
  // The serving node's Lindle is not available: the check failed for the
  // same reason as when no serving node is reached, and says why.
  if (vx::lindle::says_unavailable(what))
    return util::make_exception_ptr(zt::make_error_code(zt::EC_NO_LINDLE), util::printable(what));
  return std::make_exception_ptr(std::runtime_error(util::printable(what)));
}

void uplink_t::on_url_result(UrlResult result)
{
  answer(result.serial(), nullptr, result.categories(), result.legal_url());
}

void uplink_t::on_error(std::exception_ptr error)
{
  log(util::log_error, util::exception_text(error));
  fail_all(std::move(error));
}

void uplink_t::cancel_deadline_timer()
{
  deadlines_.clear();
  deadline_timer_.cancel();
  // No check is left to fail.
  expiring_ = false;
}

void uplink_t::expire_checks()
{
  const auto now = vx::lindle::check_deadlines_t::clock_t::now();
  // A callback may make checks, which arm the timer for their own later
  // deadline, or end every check; the oldest left decides the next arming.
  expiring_ = true;
  for (std::size_t n = 0; n < vx::lindle::lindle_fail_batch; ++n) {
    const auto serial = deadlines_.take_due(now);
    if (!serial) break;
    expire(*serial);
  }
  const auto due = deadlines_.next_due();
  // More were due: they fail in the next turns, and still none is written.
  if (due && *due <= now && expiring_) return deadline_timer_.arm(*due);
  expiring_ = false;
  // Only now, so that no check already due is written in a place that one
  // due before it left.
  write_turns();
  if (const auto next = deadlines_.next_due()) return deadline_timer_.arm(*next);
  if (deadline_timer_.armed()) cancel_deadline_timer();
}

void uplink_t::expire(std::uint32_t serial)
{
  const auto entry = pending_.find(serial);
  if (entry->second.at_uplink() && !entry->second.callback) {
    // Failed a deadline ago and still not answered: the uplink holds what it
    // never answers, and the channel goes with every check on it.
    return on_error(std::make_exception_ptr(channel_provider_t::error_t(
        "The uplink left a check unanswered for " + util::duration_text(2 * deadlines_.deadline()))));
  }
  callback_t callback = std::move(entry->second.callback);
  if (entry->second.at_uplink()) {
    // The uplink still holds it: its place in the window stays taken until
    // its late answer comes, for one more deadline at most.
    entry->second.deadline = deadlines_.add(serial, vx::lindle::check_deadlines_t::clock_t::now());
  } else {
    // Checks are given the same time and a party's are queued in the order
    // made, so one still waiting here is the oldest its party has queued:
    // it is never sent.
    queued_check_t dropped = turns_.pop_oldest_of(entry->second.party);
    release_waiting(entry->second.party, io::queued_message_cost(dropped.frame.size));
    pending_.erase(entry);
  }
  const std::string what = "No answer from the uplink within " + util::duration_text(deadlines_.deadline());
  util::log_throttled(deadline_log_, util::log_warning, role, "failing check ", std::to_string(serial), ": ", what);
  // The channel stays: its other checks may yet be answered, and a late
  // answer to this one only frees its place.
  if (callback) callback(std::make_exception_ptr(channel_provider_t::error_t(what)), 0, std::string());
}

}  // namespace vx::channel::url
