#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/any.hpp>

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
class scanner_t : public channel::file::assistant_t::delegate_t {
public:
  // The most a chunk request asks for.
  static constexpr std::uint64_t chunk_size = 32768;

  // The client outlives the scanner.
  explicit scanner_t(pellow::pellow_t& pellow_client);
  // Releases every job still open; no completion runs.
  ~scanner_t();

  scanner_t(const scanner_t&) = delete;
  scanner_t& operator=(const scanner_t&) = delete;

  // The Pellow job exists and the first chunk has been asked for when this
  // returns; an exception leaves neither behind.
  boost::any assist(std::uint64_t size, channel::file::chunk_provider_t& provider,
                    std::function<void(channel::file::verdict_t)> completion) override;
  void cancel(boost::any& handle) override;

  // For tests.
  std::size_t jobs() const { return jobs_.size(); }

private:
  class job_entry_t;
  using jobs_t = std::list<std::unique_ptr<job_entry_t>>;

  // The job goes before the completion runs, so the completion may do
  // anything to the scanner.
  void complete(jobs_t::iterator job, channel::file::verdict_t verdict);

  pellow::pellow_t& pellow_client_;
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
  // Empty until Pellow has the job, and again once Pellow has ended it.
  std::optional<pellow::pellow_t::job_handle_t> pellow_job_;
};

}  // namespace vx::service::file
