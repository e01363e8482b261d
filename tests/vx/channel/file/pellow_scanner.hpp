#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/any.hpp>

#include "io/callback_wrapper.hpp"
#include "pellow/pellow.hpp"
#include "vx/channel/file/assistant.hpp"

namespace vx::test {

// A scanner for the serving side's tests, as small as the contract allows:
// pulls each file in chunks of at most 32768 bytes, one at a time, hands them
// to a Pellow job, asks for the scan and turns the report into a verdict (a
// threat in the top report or its items: detect; an error: unknown; else
// clean). A job that Pellow fails completes with Answer_Unknown.
class pellow_scanner_t : public channel::file::assistant_t::delegate_t {
public:
  using verdict_t = channel::file::verdict_t;

  explicit pellow_scanner_t(pellow::pellow_t& pellow) : pellow_(pellow) {}

  boost::any assist(std::uint64_t size, channel::file::chunk_provider_t& provider,
                    std::function<void(verdict_t)> completion) override
  {
    calls.push_back("assist " + std::to_string(size));
    jobs_.emplace_back();
    const auto self = std::prev(jobs_.end());
    *self = std::make_unique<job_t>(*this, self, size, provider, std::move(completion));
    (*self)->pellow_job = pellow_.create_job(self->get());
    (*self)->next_chunk();
    return self;
  }

  void cancel(boost::any& handle) override
  {
    calls.push_back("cancel");
    jobs_.erase(boost::any_cast<jobs_t::iterator>(handle));
  }

  std::size_t jobs() const { return jobs_.size(); }

  std::vector<std::string> calls;

private:
  struct job_t;
  using jobs_t = std::list<std::unique_ptr<job_t>>;

  struct job_t : pellow::pellow_t::job_delegate_t, util::callback_wrapper_t {
    job_t(pellow_scanner_t& scanner, jobs_t::iterator self, std::uint64_t size,
          channel::file::chunk_provider_t& provider, std::function<void(verdict_t)> completion)
        : scanner(scanner), self(self), size(size), provider(provider), completion(std::move(completion))
    {
    }

    ~job_t()
    {
      if (!failed) scanner.pellow_.release_job(pellow_job);
    }

    void next_chunk()
    {
      const std::uint64_t n = std::min<std::uint64_t>(size - offset, 32768);
      provider.get_chunk(offset, n, wrap([this, n](std::exception_ptr error, std::string data) {
        if (error) return scanner.complete(self, channel::file::Answer_Unknown());
        scanner.pellow_.send_data(pellow_job, std::move(data), wrap([this, n] { on_sent(n); }));
      }));
    }

    void on_sent(std::uint64_t n)
    {
      offset += n;
      if (offset < size) return next_chunk();
      scanner.pellow_.scan(pellow_job, pw::ScanOptions(), wrap([this](zt::ScanReport report) {
        scanner.complete(self, verdict_of(report));
      }));
    }

    void on_error(std::exception_ptr) override
    {
      scanner.pellow_.release_job(pellow_job);
      failed = true;
      scanner.complete(self, channel::file::Answer_Unknown());
    }

    static verdict_t verdict_of(const zt::ScanReport& report)
    {
      for (const auto* r : with_items(report)) {
        if (r->virus_size() > 0) {
          channel::file::Answer_Detect detect;
          detect.set_name(r->virus(0).name());
          return detect;
        }
      }
      for (const auto* r : with_items(report)) {
        if (r->has_error()) return channel::file::Answer_Unknown();
      }
      return channel::file::Answer_Clean();
    }

    static std::vector<const zt::ScanReport*> with_items(const zt::ScanReport& report)
    {
      std::vector<const zt::ScanReport*> all{&report};
      for (const auto& item : report.item()) all.push_back(&item);
      return all;
    }

    pellow_scanner_t& scanner;
    jobs_t::iterator self;
    std::uint64_t size;
    std::uint64_t offset = 0;
    channel::file::chunk_provider_t& provider;
    std::function<void(verdict_t)> completion;
    pellow::pellow_t::job_handle_t pellow_job;
    bool failed = false;
  };

  // The job goes before its completion runs: the completion ends the interest.
  void complete(jobs_t::iterator job, verdict_t verdict)
  {
    auto completion = std::move((*job)->completion);
    jobs_.erase(job);
    completion(std::move(verdict));
  }

  pellow::pellow_t& pellow_;
  jobs_t jobs_;
};

}  // namespace vx::test
