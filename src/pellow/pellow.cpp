/*
 * Keeps a table of jobs and maps it onto one shared link, whose codec exists only while the link
 * does. Calls made with a codec go straight out; without one, their data and callbacks stay in the
 * job, a link is requested, and the table is replayed once it arrives. Replies come back through
 * the codec by bare job id, while callers hold id and serial, so a stale handle finds nothing.
 * Failures of the link or the protocol meet in one routine that drops the codec, then empties the
 * table owner by owner.
 */
#include "pellow/pellow.hpp"

#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <unistd.h>

#include "cf/error.hpp"
#include "cf/exception.hpp"
#include "cf/log_sink.hpp"

namespace vx::pellow {

namespace {

void log_debug(const std::string& text)
{
  if (util::log_enabled(util::log_debug)) util::log_sink(util::log_debug, "Pellow: " + text);
}

}  // namespace

pellow_t::link_provider_t::~link_provider_t() = default;

pellow_t::pellow_t(boost::asio::io_context& io, zt::Application origin, link_provider_t& provider,
                   std::chrono::steady_clock::duration idle_period)
    : io_(io), origin_(origin), provider_(provider), idle_period_(idle_period), idle_timer_(io)
{
}

pellow_t::~pellow_t()
{
  // Owners are not told; the codec goes first, so that its link is closed
  // while the table it might report to still exists.
  codec_.reset();
  jobs_.clear();
}

std::uint32_t pellow_t::allocate_job_id()
{
  // Past this check at least one id is free, so the search below ends, wrapping through zero if it
  // must. The counter stays on the id it returns and moves on only if that id is still in use:
  // after jobs 0 and 1, releasing 1 makes the next job 1 again, with a new serial.
  if (jobs_.size() > 0xFFFFFFFEu) throw std::runtime_error("Job serial number overflow");
  while (jobs_.count(counter_) != 0) ++counter_;
  return counter_;
}

pellow_t::job_t* pellow_t::find(std::uint32_t job_id)
{
  const auto job = jobs_.find(job_id);
  return job == jobs_.end() ? nullptr : &job->second;
}

pellow_t::job_t* pellow_t::find(job_handle_t handle)
{
  job_t* job = find(handle.id);
  // The id may belong to a newer job by now.
  return job != nullptr && job->serial == handle.serial ? job : nullptr;
}

pellow_t::job_handle_t pellow_t::create_job(job_delegate_t* owner)
{
  const std::uint32_t id = allocate_job_id();
  job_t& job = jobs_[id];
  job.owner = owner;
  job.serial = next_serial_++;
  if (codec_)
    codec_->send_init(id);
  else
    obtain_pellow_ipc();
  // The reference still holds here because the provider calls back later, never from inside the
  // request; a failure reported at once would have erased the job.
  return {id, job.serial};
}

void pellow_t::send_data(job_handle_t handle, std::string data, std::function<void()> done)
{
  job_t* job = find(handle);
  if (job == nullptr) return;
  if (codec_) return send_chunk(handle, std::move(data), std::move(done));
  job->queued.emplace_back(std::move(data), std::move(done));
  obtain_pellow_ipc();
}

void pellow_t::send_chunk(job_handle_t handle, std::string data, std::function<void()> done)
{
  // Posted: the link's write completion must not run the caller's next step
  // inside it.
  codec_->send_data_chunk(handle.id, std::move(data), wrap([this, handle, done = std::move(done)] {
    boost::asio::post(io_, wrap([this, handle, done] {
      // Looked up again by id and serial, since the job may have ended between the write and this
      // turn.
      if (find(handle) != nullptr) done();
    }));
  }));
}

void pellow_t::scan(job_handle_t handle, pw::ScanOptions options, report_callback_t on_report)
{
  job_t* job = find(handle);
  if (job == nullptr) return;
  // Stored with or without a link: replay takes a set callback as the sign that a scan was asked
  // for, and the response needs it too.
  job->on_report = std::move(on_report);
  if (codec_) {
    codec_->send_scan_request(handle.id, std::move(options));
  } else {
    job->options = std::move(options);
    obtain_pellow_ipc();
  }
}

void pellow_t::get_data(job_handle_t handle, data_callback_t on_data)
{
  job_t* job = find(handle);
  if (job == nullptr) return;
  job->on_data = std::move(on_data);
  if (codec_)
    codec_->send_get_data_request(handle.id);
  else
    obtain_pellow_ipc();
}

void pellow_t::release_job(job_handle_t handle)
{
  if (codec_) codec_->send_reset(handle.id);
  if (find(handle) != nullptr) jobs_.erase(handle.id);
}

void pellow_t::obtain_pellow_ipc()
{
  // Jobs opened while a request is pending share its result: three jobs created before the link
  // arrives cause one request.
  if (obtaining_) return;
  obtaining_ = true;
  provider_.get_pellow_link(wrap([this](std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream) {
    on_link_obtained(std::move(error), std::move(stream));
  }));
}

void pellow_t::on_link_obtained(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream)
{
  // Cleared before the jobs are failed, so that an owner opening a new job from its on_error can
  // ask for another link.
  obtaining_ = false;
  if (error) return fail_all(std::move(error));
  codec_ = std::make_unique<ipc_t>(*this, std::move(stream));
  log_debug("link obtained");
  arm_idle_timer();
  // HELLO is queued ahead of everything the replay sends.
  codec_->send_hello(origin_, static_cast<std::uint32_t>(::getpid()), false);
  replay();
}

void pellow_t::replay()
{
  // Each job goes out in the order a linked caller would have used: INIT, its chunks oldest first,
  // then the requests. The callbacks stay in place for the replies.
  for (auto& [id, job] : jobs_) {
    codec_->send_init(id);
    for (auto& [data, done] : job.queued) send_chunk({id, job.serial}, std::move(data), std::move(done));
    job.queued.clear();
    if (job.on_report) codec_->send_scan_request(id, std::exchange(job.options, pw::ScanOptions()));
    if (job.on_data) codec_->send_get_data_request(id);
  }
}

void pellow_t::arm_idle_timer()
{
  const auto now = std::chrono::steady_clock::now();
  const auto latest = std::chrono::steady_clock::time_point::max();
  // Compares against the time left on the clock, because adding a huge period such as
  // duration::max() to now would overflow.
  idle_timer_.expires_at(latest - now < idle_period_ ? latest : now + idle_period_);
  idle_timer_.async_wait(wrap([this](const boost::system::error_code& ec) { on_idle_timer(ec); }));
}

void pellow_t::on_idle_timer(const boost::system::error_code& ec)
{
  // Setting a new expiry cancels the wait still pending from an earlier link; returning here keeps
  // that old wait from arming a second one.
  if (ec == boost::asio::error::operation_aborted) return;
  if (ec) throw boost::system::system_error(ec, "Pellow: idle timer");
  // The table is looked at only when the timer fires, so with a period of 180 s, a job released 10
  // s after one check leaves the link open for another 170 s.
  if (!jobs_.empty()) return arm_idle_timer();
  if (codec_) log_debug("closing the idle link");
  codec_.reset();
}

void pellow_t::on_scan_response(std::uint32_t job_id, zt::ScanReport report)
{
  job_t* job = find(job_id);
  // A reply can still be under way when its job is released, so an unknown id is ignored rather
  // than treated as an error.
  if (job == nullptr) return;
  if (!job->on_report) return on_protocol_error("Unexpected scan response");
  // Taken out before the call, as the callback may release the job or start another scan, whose
  // callback must not be wiped. A second response to the same request then counts as unexpected.
  auto on_report = std::exchange(job->on_report, nullptr);
  on_report(std::move(report));
}

void pellow_t::on_get_data_response(std::uint32_t job_id, std::uint64_t data_size)
{
  job_t* job = find(job_id);
  if (job == nullptr) return;
  if (!job->on_data) return on_protocol_error("Unexpected data response");
  job->remaining = data_size;
}

void pellow_t::on_data_chunk(std::uint32_t job_id, std::string data)
{
  job_t* job = find(job_id);
  if (job == nullptr) return;
  if (!job->on_data) return on_protocol_error("Unexpected data chunk");
  // Checked before the unsigned subtraction, which would otherwise wrap. With 10 bytes announced,
  // a chunk of 6 leaves 4, and a following chunk of 5 ends the link.
  if (job->remaining < data.size()) return on_protocol_error("Too much data sent with GET_DATA_RESPONSE");
  job->remaining -= data.size();
  // A copy: the callback stays pending, yet its owner may release the job
  // (and with it the callback) from inside it.
  auto on_data = job->on_data;
  on_data(std::move(data), job->remaining);
}

void pellow_t::on_alarm(std::uint32_t job_id, zt::Error error)
{
  const auto job = jobs_.find(job_id);
  if (job == jobs_.end()) return;
  // Copied out because the entry is erased before the owner is told. An alarm fails this one job
  // and leaves the link up.
  job_delegate_t* owner = job->second.owner;
  jobs_.erase(job);
  owner->on_error(std::make_exception_ptr(cf_exception_t(zt::make_error_code(error.code()), error.what())));
}

// HELLO is sent with flow control off, so an adjustment breaks the protocol.
void pellow_t::on_adjust_window(std::int32_t) { on_protocol_error("Unexpected window adjustment"); }

void pellow_t::on_error(std::exception_ptr error) { fail_all(std::move(error)); }

void pellow_t::on_protocol_error(const char* text)
{
  fail_all(std::make_exception_ptr(cf_exception_t(zt::make_error_code(zt::EC_PROTOCOL_VIOLATION), text)));
}

void pellow_t::fail_all(std::exception_ptr error)
{
  if (codec_) log_debug("link ended: " + util::exception_text(error));
  // Gone before any owner is called, so a job opened from on_error queues for a new link instead
  // of using the dead one.
  codec_.reset();
  // By id, each job out of the table just before its owner hears of it: an
  // owner may release other jobs from its on_error, and their owners may be
  // gone by then; jobs it opens there are not among those failed here and
  // ask for a link of their own.
  std::vector<job_handle_t> failing;
  failing.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_) failing.push_back({id, job.serial});
  for (const job_handle_t& handle : failing) {
    const auto job = jobs_.find(handle.id);
    // If the owner of job 1 releases job 3 and a new job takes id 3, the serials differ and the
    // new job is passed over.
    if (job == jobs_.end() || job->second.serial != handle.serial) continue;
    job_delegate_t* const owner = job->second.owner;
    jobs_.erase(job);
    owner->on_error(error);
  }
}

}  // namespace vx::pellow
