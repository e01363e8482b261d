#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "io/callback_wrapper.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "io/message_stream.hpp"
#include "vx/channel/channel_provider.hpp"
#include "vx/channel/file/chunk_provider.hpp"
#include "vx/channel/file/protocol.hpp"
#include "vx/channel/file/uplink_ipc.hpp"
#include "vx/channel/file/verdict.hpp"

namespace vx::channel::file {

struct uplink_handle_t;

// The requesting side's route to the uplink for file checks: offers each
// local file by its digest and size on one FILE channel that every file
// shares, serves the uplink's chunk requests from the file, and hands each
// verdict to everyone waiting for that file. The channel comes from the
// provider when a file is offered and none is open; a failure of the channel,
// of the request for it or a change of provider fails everything waiting.
// Nothing is retried: the next offer asks for a channel again.
class uplink_t : public uplink_ipc_t::delegate_t, public util::callback_wrapper_t {
public:
  // Either no error and the verdict, or an error and a verdict of no meaning.
  using callback_t = std::function<void(std::exception_ptr error, verdict_t verdict)>;

  struct waiter_t {
    // Reads the file; not owned, and outlives the waiter.
    chunk_provider_t* provider;
    callback_t callback;
    // Set once the waiter has left its interest to be called: withdrawing it
    // from then on only drops its callback.
    bool taken = false;
  };

  struct interest_t {
    // From the first offer; later offers of another size join as they are.
    std::uint64_t size = 0;
    // Never empty while the interest exists.
    std::list<waiter_t> waiters;
    // Tells this interest from a later one of the same file.
    std::uint64_t serial = 0;
  };

  // By byte comparison of the digest.
  using interests_t = std::map<std::string, interest_t>;

  // The largest chunk the uplink may ask for: what fits with the message
  // around it in the largest frame a serving node takes from a requester. A
  // larger one would end the channel there, and every file on it.
  static constexpr std::uint64_t max_chunk_size = max_request_message_size - 1024;

  explicit uplink_t(boost::asio::io_context& io);
  // Drops every waiter without calling it, then the channel, then the
  // provider. Sends no CANCEL.
  ~uplink_t() override;

  uplink_t(const uplink_t&) = delete;
  uplink_t& operator=(const uplink_t&) = delete;

  // An empty provider means no uplink. Drops the channel and fails every
  // waiter with "Canceled".
  void set_provider(std::unique_ptr<channel_provider_t> provider);

  // One more waiter for the file; the file is offered when it is new.
  // Without a provider every waiter fails with "No uplink configured" once
  // the event loop runs; no callback runs inside this call.
  uplink_handle_t assist(const std::string& sha1, std::uint64_t size, chunk_provider_t* provider,
                         callback_t callback);
  // Withdraws the waiter uncalled; the uplink is told once nobody waits for
  // the file any more.
  void cancel(const uplink_handle_t& handle);

  // For tests.
  const interests_t& interests() const { return interests_; }
  bool linked() const { return ipc_ != nullptr; }

private:
  void get_uplink();
  void on_channel(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream);
  void on_chunk(const std::string& sha1, std::uint64_t serial, std::uint64_t offset, std::exception_ptr error,
                std::string data);
  void refuse(const std::string& sha1);
  void fail_interest(interests_t::iterator interest, std::exception_ptr error);
  void fail_all(std::exception_ptr error);
  // Out of the interest, to be called; the caller erases the interest.
  static std::list<waiter_t> take_waiters(interest_t& interest);
  // In list order, skipping those withdrawn meanwhile.
  static void call_waiters(std::list<waiter_t>& waiters, std::exception_ptr error, const verdict_t& verdict);

  // uplink_ipc_t::delegate_t
  void on_answer_received(Answer answer) override;
  void on_get_file_received(GetFile get_file) override;
  void on_error(std::exception_ptr error) override;

  boost::asio::io_context& io_;
  std::unique_ptr<channel_provider_t> provider_;
  bool requesting_ = false;
  std::unique_ptr<uplink_ipc_t> ipc_;
  interests_t interests_;
  std::uint64_t next_serial_ = 0;
};

// One waiter of uplink_t: valid until its callback has run or it has been
// withdrawn.
struct uplink_handle_t {
  uplink_t::interests_t::iterator interest;
  std::list<uplink_t::waiter_t>::iterator waiter;
};

}  // namespace vx::channel::file
