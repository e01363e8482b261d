#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "application.pb.h"
#include "io/callback_wrapper.hpp"
#include "io/message_stream.hpp"
#include "pellow/ipc.hpp"
#include "pellow_client_ipc.pb.h"
#include "scan_report.pb.h"

namespace vx::pellow {

// Bytes waiting to be written to Pellow before it counts as not reading and
// its link is dropped with every job on it. A job takes its next chunk only
// once Pellow has the last one, so each file being scanned holds at most a
// chunk here: this much is 16,384 files whose chunks Pellow leaves unread.
inline constexpr std::size_t max_pellow_send_queue = std::size_t{512} << 20;

// The daemon's client of the Pellow scanning service. Its user opens a job,
// gives it the content in chunks, asks for the scan and gets the report, then
// releases the job. All jobs share one link, obtained from the link provider
// when a job first needs it and replayed onto it; a link that carries no job
// at one of its idle checks is closed; a link failure or a protocol error
// fails every job at once, and one bad message from the service ends only the
// link and its jobs.
class pellow_t : public ipc_t::delegate_t, public util::callback_wrapper_t {
public:
  // A job's owner.
  class job_delegate_t {
  public:
    // The job has failed and is gone from the client; the owner may release
    // it from here (or never), may release other jobs, whose owners then
    // hear nothing, and may open new jobs.
    virtual void on_error(std::exception_ptr error) = 0;

  protected:
    // The client never deletes an owner.
    ~job_delegate_t() = default;
  };

  // Where links come from.
  class link_provider_t {
  public:
    using callback_t = std::function<void(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream)>;
    virtual ~link_provider_t();
    // Calls back once, later: an error and no stream, or a connected stream.
    virtual void get_pellow_link(callback_t callback) = 0;
  };

  // Names one job. Ids are reused once free; the serial tells a job from a
  // later one under the same id.
  struct job_handle_t {
    std::uint32_t id = 0;
    std::uint64_t serial = 0;
  };

  using report_callback_t = std::function<void(zt::ScanReport report)>;
  using data_callback_t = std::function<void(std::string data, std::uint64_t remaining)>;

  static constexpr std::chrono::seconds default_idle_period{180};

  pellow_t(boost::asio::io_context& io, zt::Application origin, link_provider_t& provider,
           std::chrono::steady_clock::duration idle_period = default_idle_period);
  // Drops the jobs without telling their owners and closes the link.
  ~pellow_t() override;

  pellow_t(const pellow_t&) = delete;
  pellow_t& operator=(const pellow_t&) = delete;

  // Throws "Job serial number overflow" when every id is taken.
  job_handle_t create_job(job_delegate_t* owner);
  // `done` runs in a later turn of the loop, once the chunk has been written
  // to Pellow (not yet scanned): a caller that waits for it before its next
  // chunk keeps at most one waiting, however slowly Pellow reads. It never
  // runs for a job that has failed or been released first.
  void send_data(job_handle_t job, std::string data, std::function<void()> done);
  // Replaces a pending scan callback, which is then never called.
  void scan(job_handle_t job, pw::ScanOptions options, report_callback_t on_report);
  // Replaces a pending get-data callback. It is called for every chunk the
  // service sends, with what is left of the size the service announced.
  void get_data(job_handle_t job, data_callback_t on_data);
  // Callbacks and queued chunks go uncalled. RESET goes out while there is a
  // link, also for a job the client has already failed.
  void release_job(job_handle_t job);

  // For tests and statistics.
  bool linked() const { return codec_ != nullptr; }
  std::size_t jobs() const { return jobs_.size(); }

  // ipc_t::delegate_t
  void on_scan_response(std::uint32_t job_id, zt::ScanReport report) override;
  void on_get_data_response(std::uint32_t job_id, std::uint64_t data_size) override;
  void on_data_chunk(std::uint32_t job_id, std::string data) override;
  void on_alarm(std::uint32_t job_id, zt::Error error) override;
  void on_adjust_window(std::int32_t window_change) override;
  void on_error(std::exception_ptr error) override;

private:
  struct job_t {
    job_delegate_t* owner = nullptr;
    std::uint64_t serial = 0;
    // Given while there was no link, oldest first, each with its `done`.
    std::list<std::pair<std::string, std::function<void()>>> queued;
    pw::ScanOptions options;
    report_callback_t on_report;
    data_callback_t on_data;
    std::uint64_t remaining = 0;
  };
  using jobs_t = std::map<std::uint32_t, job_t>;

  std::uint32_t allocate_job_id();
  job_t* find(job_handle_t job);
  job_t* find(std::uint32_t job_id);

  void obtain_pellow_ipc();
  void on_link_obtained(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream);
  void replay();
  // Sends a chunk of the job; `done` follows its write, for as long as the
  // job lasts.
  void send_chunk(job_handle_t job, std::string data, std::function<void()> done);

  void arm_idle_timer();
  void on_idle_timer(const boost::system::error_code& ec);

  void on_protocol_error(const char* text);
  void fail_all(std::exception_ptr error);

  boost::asio::io_context& io_;
  zt::Application origin_;
  link_provider_t& provider_;
  std::chrono::steady_clock::duration idle_period_;
  std::unique_ptr<ipc_t> codec_;
  jobs_t jobs_;
  std::uint32_t counter_ = 0;
  std::uint64_t next_serial_ = 0;
  bool obtaining_ = false;
  boost::asio::steady_timer idle_timer_;
};

}  // namespace vx::pellow
