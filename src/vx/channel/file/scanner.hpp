#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/any.hpp>
#include <boost/asio/io_context.hpp>

#include "io/callback_wrapper.hpp"
#include "pellow/pellow.hpp"
#include "scan_report.pb.h"
#include "vx/channel/file/assistant.hpp"
#include "vx/channel/file/chunk_provider.hpp"
#include "vx/channel/file/verdict.hpp"

namespace vx::service::file {

// The verdict a Pellow report gives: the first threat in the report tree
// (a report before its items, items in order) names a detection; failing
// that, an object that could not be checked anywhere makes it unknown; else
// clean.
channel::file::verdict_t verdict_of(const zt::ScanReport& report);

// Has every file that a FILE requester offers scanned by Pellow: one Pellow
// job per file, fed with the file's chunks one at a time as the requester
// delivers them, then scanned; the report becomes the verdict.
//
// All files share Pellow's link, which fails with every job on it once too
// much waits to be written. So the chunks handed to Pellow and not yet
// written are held under a bound of the whole scanner: past it, a file asks
// for its next chunk only once Pellow has taken some, in turn with the other
// files held back (the parties, local uids or the sources of links, take
// turns, and the files of each). A chunk asked for in a party's turn is kept when it comes, room
// or not, for one chunk of each party at a time: otherwise a faster party's
// later chunks would take the room first, each time, and a slower party's
// file would never end. Any other chunk that arrives with no room is dropped
// and asked for again in its turn. However many files requesters hold and
// however fast they answer, Pellow's link then never overflows: a Pellow
// slower than the requesters makes them wait, it fails nobody's work.
class scanner_t : public channel::file::assistant_t::delegate_t, public util::callback_wrapper_t {
public:
  // The most a chunk request asks for.
  static constexpr std::uint64_t chunk_size = 32768;
  // The bytes of chunks handed to Pellow and not yet written, for all files
  // together: 256 chunks keep Pellow reading, far below what its link holds,
  // and a file's next chunk, asked for once its last is written, waits behind
  // no more than this. A chunk asked for in its party's turn may come on
  // top, one per party.
  static constexpr std::uint64_t max_waiting_chunk_bytes = std::uint64_t{8} << 20;

  // The client outlives the scanner.
  scanner_t(boost::asio::io_context& io, pellow::pellow_t& pellow_client,
            std::uint64_t waiting_limit = max_waiting_chunk_bytes);
  // Releases every job still open; no completion runs.
  ~scanner_t();

  scanner_t(const scanner_t&) = delete;
  scanner_t& operator=(const scanner_t&) = delete;

  // The Pellow job exists and the first chunk has been asked for, or waits
  // for its turn, when this returns; an exception leaves neither behind.
  boost::any assist(std::uint64_t size, channel::file::chunk_provider_t& provider,
                    std::function<void(channel::file::verdict_t)> completion) override;
  void cancel(boost::any& handle) override;

  // For tests.
  std::size_t jobs() const { return jobs_.size(); }
  std::uint64_t waiting_bytes() const { return waiting_bytes_; }

private:
  class job_entry_t;
  using jobs_t = std::list<std::unique_ptr<job_entry_t>>;
  // The files of one party held back, oldest first.
  struct held_party_t {
    const void* party;
    std::list<job_entry_t*> jobs;
  };
  // The parties with files held back, in the order of their turns.
  using held_t = std::list<held_party_t>;
  struct held_place_t {
    held_t::iterator party;
    std::list<job_entry_t*>::iterator job;
  };

  // Whether a chunk of `n` bytes may be asked for now: none held back comes
  // before it, and it fits.
  bool may_ask(std::uint64_t n) const { return held_.empty() && fits(n); }
  bool fits(std::uint64_t n) const { return waiting_bytes_ + n <= waiting_limit_; }
  held_place_t hold_back(job_entry_t& job, const void* party);
  void unhold(const held_place_t& place);
  // Whether `party` may have a chunk kept for it whatever the room: one at a
  // time, until it comes or its file goes.
  bool keep_turn(const void* party) { return kept_turns_.insert(party).second; }
  void end_turn(const void* party) { kept_turns_.erase(party); }
  // Pellow has taken `n` bytes, or a job has gone with them (or none).
  void give_back(std::uint64_t n);
  // Has the files held back take their turns soon, if there are any.
  void resume_later();
  // Lets the files held back ask again, a party's oldest at each of its
  // turns, as far as the room goes.
  void resume_held();

  // The job goes before the completion runs, so the completion may do
  // anything to the scanner.
  void complete(jobs_t::iterator job, channel::file::verdict_t verdict);

  boost::asio::io_context& io_;
  pellow::pellow_t& pellow_client_;
  const std::uint64_t waiting_limit_;
  std::uint64_t waiting_bytes_ = 0;
  held_t held_;
  std::map<const void*, held_t::iterator> held_parties_;
  // The parties with a chunk asked for in their turn and not yet come.
  std::set<const void*> kept_turns_;
  bool resume_posted_ = false;
  jobs_t jobs_;
};

// One offered file.
class scanner_t::job_entry_t : public pellow::pellow_t::job_delegate_t, public util::callback_wrapper_t {
public:
  job_entry_t(scanner_t& scanner, jobs_t::iterator self, std::uint64_t size,
              channel::file::chunk_provider_t& provider, std::function<void(channel::file::verdict_t)> completion);
  // Releases the Pellow job unless Pellow has ended it; late callbacks of
  // the provider and of Pellow do nothing.
  ~job_entry_t();

  // Opens the Pellow job and asks for the first chunk.
  void start();
  // Asks for the next chunk, held back as it was.
  void resume();
  std::uint64_t next_chunk_size() const;
  std::function<void(channel::file::verdict_t)> take_completion() { return std::move(completion_); }

  // Pellow failed the job: it ends with the unknown verdict.
  void on_error(std::exception_ptr error) override;

private:
  void get_next_chunk();
  void on_chunk(std::uint64_t n, std::exception_ptr error, std::string data);
  void on_chunk_sent(std::uint64_t n);
  void on_scan_report(const zt::ScanReport& report);

  scanner_t& scanner_;
  const std::uint64_t size_;
  // Bytes handed to Pellow so far.
  std::uint64_t offset_ = 0;
  channel::file::chunk_provider_t& provider_;
  std::function<void(channel::file::verdict_t)> completion_;
  const jobs_t::iterator self_;
  // The chunk handed to Pellow and not yet written: counted by the scanner.
  std::uint64_t waiting_ = 0;
  // Its place among the files held back, while it waits for room.
  std::optional<held_place_t> held_;
  // The party whose turn keeps the chunk asked for when it comes, room or
  // not; null when none does.
  const void* kept_party_ = nullptr;
  // Empty until Pellow has the job, and again once Pellow has ended it.
  std::optional<pellow::pellow_t::job_handle_t> pellow_job_;
};

}  // namespace vx::service::file
