#include "vx/channel/file/scanner.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <boost/asio/post.hpp>

#include "cf/exception.hpp"
#include "cf/log_sink.hpp"
#include "pellow_client_ipc.pb.h"

namespace vx::service::file {

namespace {

using channel::file::verdict_t;

// Pre-order: a report before its items, the items in order.
const zt::ScanReport* find_first_virus(const zt::ScanReport& report)
{
  if (report.virus_size() > 0) return &report;
  for (const auto& item : report.item()) {
    if (const auto* found = find_first_virus(item)) return found;
  }
  return nullptr;
}

bool find_scan_error(const zt::ScanReport& report)
{
  if (report.has_error()) return true;
  return std::any_of(report.item().begin(), report.item().end(), find_scan_error);
}

}  // namespace

verdict_t verdict_of(const zt::ScanReport& report)
{
  if (const auto* infected = find_first_virus(report)) {
    channel::file::Answer_Detect detect;
    detect.set_name(infected->virus(0).name());
    return detect;
  }
  if (find_scan_error(report)) return channel::file::Answer_Unknown();
  return channel::file::Answer_Clean();
}

scanner_t::scanner_t(boost::asio::io_context& io, pellow::pellow_t& pellow_client, std::uint64_t waiting_limit)
    : io_(io), pellow_client_(pellow_client), waiting_limit_(waiting_limit)
{
}

scanner_t::~scanner_t()
{
  // In the order the files were offered.
  while (!jobs_.empty()) jobs_.pop_front();
}

boost::any scanner_t::assist(std::uint64_t size, channel::file::chunk_provider_t& provider,
                             std::function<void(verdict_t)> completion)
{
  jobs_.emplace_back();
  const auto self = std::prev(jobs_.end());
  try {
    *self = std::make_unique<job_entry_t>(*this, self, size, provider, std::move(completion));
    (*self)->start();
  } catch (...) {
    // The job, if built, releases what it had opened.
    jobs_.erase(self);
    throw;
  }
  return self;
}

void scanner_t::cancel(boost::any& handle) { jobs_.erase(boost::any_cast<jobs_t::iterator>(handle)); }

scanner_t::held_place_t scanner_t::hold_back(job_entry_t& job, const void* party)
{
  auto [known, added] = held_parties_.try_emplace(party);
  // A party with none held back takes the last turn.
  if (added) known->second = held_.insert(held_.end(), held_party_t{party, {}});
  auto& jobs = known->second->jobs;
  return {known->second, jobs.insert(jobs.end(), &job)};
}

void scanner_t::unhold(const held_place_t& place)
{
  place.party->jobs.erase(place.job);
  if (!place.party->jobs.empty()) return;
  held_parties_.erase(place.party->party);
  held_.erase(place.party);
}

void scanner_t::give_back(std::uint64_t n)
{
  waiting_bytes_ -= n;
  resume_later();
}

void scanner_t::resume_later()
{
  if (held_.empty() || resume_posted_) return;
  // Posted: this runs as a job goes or as Pellow completes a write, and a
  // resumed job may complete (and run its completion) at once.
  resume_posted_ = true;
  boost::asio::post(io_, wrap([this] {
    resume_posted_ = false;
    resume_held();
  }));
}

void scanner_t::resume_held()
{
  // The room counts the chunks asked for here, not yet arrived, so that one
  // write does not set off more requests than it freed room for.
  std::uint64_t asked = 0;
  while (!held_.empty()) {
    const auto party = held_.begin();
    job_entry_t& job = *party->jobs.front();
    const std::uint64_t n = job.next_chunk_size();
    if (!fits(asked + n)) return;
    asked += n;
    // The party's next file waits for its next turn, after the others'.
    if (party->jobs.size() > 1) held_.splice(held_.end(), held_, party);
    job.resume();
  }
}

void scanner_t::complete(jobs_t::iterator job, verdict_t verdict)
{
  auto completion = (*job)->take_completion();
  jobs_.erase(job);
  completion(std::move(verdict));
}

scanner_t::job_entry_t::job_entry_t(scanner_t& scanner, jobs_t::iterator self, std::uint64_t size,
                                    channel::file::chunk_provider_t& provider,
                                    std::function<void(verdict_t)> completion)
    : scanner_(scanner), size_(size), provider_(provider), completion_(std::move(completion)), self_(self)
{
}

scanner_t::job_entry_t::~job_entry_t()
{
  if (held_) scanner_.unhold(*held_);
  // The party as it was kept: the provider may be gone already.
  if (kept_party_) scanner_.end_turn(kept_party_);
  // Even with no chunk waiting: a job let go against the room may end
  // before its chunk came, and the files behind it go on all the same.
  scanner_.give_back(waiting_);
  if (pellow_job_) scanner_.pellow_client_.release_job(*pellow_job_);
}

void scanner_t::job_entry_t::start()
{
  pellow_job_ = scanner_.pellow_client_.create_job(this);
  get_next_chunk();
}

std::uint64_t scanner_t::job_entry_t::next_chunk_size() const { return std::min(size_ - offset_, chunk_size); }

void scanner_t::job_entry_t::resume()
{
  scanner_.unhold(*std::exchange(held_, std::nullopt));
  const void* party = provider_.party();
  if (scanner_.keep_turn(party)) kept_party_ = party;
  // Not weighed again: the scanner let it go against the room it saw.
  const std::uint64_t n = next_chunk_size();
  provider_.get_chunk(offset_, n, wrap([this, n](std::exception_ptr error, std::string data) {
    on_chunk(n, std::move(error), std::move(data));
  }));
}

void scanner_t::job_entry_t::get_next_chunk()
{
  const std::uint64_t n = next_chunk_size();
  if (!scanner_.may_ask(n)) {
    held_ = scanner_.hold_back(*this, provider_.party());
    // Held behind files whose chunks were asked for and have not come, with
    // nothing waiting for Pellow that would set off the turns: it takes its
    // turn now rather than once a silent requester answers or times out.
    if (scanner_.fits(n)) scanner_.resume_later();
    return;
  }
  provider_.get_chunk(offset_, n, wrap([this, n](std::exception_ptr error, std::string data) {
    on_chunk(n, std::move(error), std::move(data));
  }));
}

void scanner_t::job_entry_t::on_chunk(std::uint64_t n, std::exception_ptr error, std::string data)
{
  if (error) return scanner_.complete(self_, channel::file::Answer_Unknown());
  const void* kept = std::exchange(kept_party_, nullptr);
  if (kept) scanner_.end_turn(kept);
  if (!kept && !scanner_.fits(n)) {
    // Other files' chunks filled the room while this one came: it is asked
    // for again in its turn rather than kept.
    held_ = scanner_.hold_back(*this, provider_.party());
    return;
  }
  waiting_ = n;
  scanner_.waiting_bytes_ += n;
  // Taken as delivered: the provider gives exactly the range asked for.
  scanner_.pellow_client_.send_data(*pellow_job_, std::move(data), wrap([this, n] { on_chunk_sent(n); }));
}

void scanner_t::job_entry_t::on_chunk_sent(std::uint64_t n)
{
  scanner_.give_back(std::exchange(waiting_, 0));
  offset_ += n;
  if (offset_ < size_) return get_next_chunk();
  // No option set: Pellow applies its own defaults.
  scanner_.pellow_client_.scan(*pellow_job_, pw::ScanOptions(),
                               wrap([this](zt::ScanReport report) { on_scan_report(report); }));
}

void scanner_t::job_entry_t::on_scan_report(const zt::ScanReport& report)
{
  scanner_.complete(self_, verdict_of(report));
}

void scanner_t::job_entry_t::on_error(std::exception_ptr error)
{
  if (util::log_enabled(util::log_error)) util::log_sink(util::log_error, "Pellow: " + util::exception_text(error));
  // Pellow has forgotten the job already; this only tells it to drop what it
  // may still hold of it.
  scanner_.pellow_client_.release_job(*std::exchange(pellow_job_, std::nullopt));
  drop_handlers();
  // The requester learns at once that the file could not be checked, and
  // may offer it again.
  scanner_.complete(self_, channel::file::Answer_Unknown());
}

}  // namespace vx::service::file
