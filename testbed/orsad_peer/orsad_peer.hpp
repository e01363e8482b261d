#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/ipc_link.hpp"
#include "orsad_vexad_ipc.pb.h"

namespace vx::io {
class message_stream_t;
}

namespace vx::testbed {

// The kinds of request that OrsaD answers.
enum class request_t { config, pellow, ql, lindle };

// One answer to a configuration request. Without a revision the peer takes
// the next number of its own counter.
struct config_answer_t {
  zt::VexaDConfig config;
  std::optional<std::uint32_t> revision;
};

// One answer to a socket-path request: a path, or an error record (code and
// optional text). An error with code EC_OK is how OrsaD says "nothing to
// connect to" without failing.
struct path_answer_t {
  static path_answer_t path(std::string socket_path);
  static path_answer_t error(zt::ErrorCode code, std::optional<std::string> what = std::nullopt);

  std::optional<std::string> socket_path;
  std::optional<zt::Error> error_record;
};

// OrsaD's side of the OrsaD protocol over one message stream: records every
// message the daemon sends and answers its requests from scripts.
//
// Each request kind is answered, oldest first, by the next one-shot answer
// queued with script_*; when none is queued, by the standing answer set with
// serve_*; when there is neither, the request is held until a one-shot answer
// is queued, which then answers it at once. Answers go out before the
// on_received hook runs, in the order the requests arrived.
class orsad_peer_t : private vx::io::ipc_link_t::delegate_t {
public:
  // Starts receiving at once.
  explicit orsad_peer_t(std::unique_ptr<vx::io::message_stream_t> stream);
  ~orsad_peer_t() override;

  orsad_peer_t(const orsad_peer_t&) = delete;
  orsad_peer_t& operator=(const orsad_peer_t&) = delete;

  // Every message from the daemon, after it has been recorded and answered.
  std::function<void(const zt::VexaD2OrsadMessage&)> on_received;
  // The link ended: the daemon closed its end (end of file), an I/O error, or
  // a message that does not parse. The peer has dropped its link.
  std::function<void(std::exception_ptr)> on_failed;

  // Configuration answers.
  void serve_config(zt::VexaDConfig config);
  // Asked once per request, so a configuration file can be read anew; an
  // exception it raises leaves the event loop.
  void serve_config(std::function<zt::VexaDConfig()> source);
  void script_config(config_answer_t answer);
  // The revision of the next answer that has none of its own (starts at 1).
  void set_next_revision(std::uint32_t revision);
  std::uint32_t next_revision() const { return next_revision_; }

  // Socket-path answers of `kind` (pellow, ql or lindle).
  void serve_path(request_t kind, path_answer_t answer);
  void script_path(request_t kind, path_answer_t answer);

  // Requests of `kind` waiting for an answer.
  std::size_t held(request_t kind) const;

  // Keeps the records (the latest per application) for the daemon's
  // subscription, which is answered with every kept record by ascending
  // application number; once the daemon has subscribed, the records also go
  // out at once, in one notification, in the given order.
  void publish_appinfo(std::vector<zt::AppInfo> records);
  bool subscribed() const { return subscribed_; }

  // Sends any message as it is, e.g. an answer nobody asked for.
  void send(const zt::Orsad2VexaDMessage& message);
  // Sends any frame body, e.g. one that is no message at all.
  void send_bytes(const std::string& body);

  // Drops the link; the daemon reads end of file.
  void close();
  bool is_open() const { return link_ != nullptr; }
  // Why the link ended by itself, if it did; close() sets nothing here.
  std::exception_ptr failure() const { return failure_; }

  // Everything the daemon sent, in order.
  const std::vector<zt::VexaD2OrsadMessage>& received() const { return received_; }
  // Empties the record, e.g. for a long run that only prints what it sees.
  void forget_received() { received_.clear(); }
  std::size_t count(zt::VexaD2OrsadMessage::MessageTag tag) const;
  // The last message with `tag`, or null.
  const zt::VexaD2OrsadMessage* last(zt::VexaD2OrsadMessage::MessageTag tag) const;

private:
  struct path_script_t {
    std::deque<path_answer_t> one_shot;
    std::optional<path_answer_t> standing;
    std::size_t held = 0;
  };

  void on_message(const void* data, std::uint32_t size) override;
  void on_error(std::exception_ptr error) override;

  void handle(const zt::VexaD2OrsadMessage& message);
  void answer_config_requests();
  void answer_path_requests(request_t kind);
  void send_config_answer(config_answer_t answer);
  path_script_t& path_script(request_t kind);
  const path_script_t& path_script(request_t kind) const;

  std::unique_ptr<vx::io::ipc_link_t> link_;
  std::exception_ptr failure_;
  std::vector<zt::VexaD2OrsadMessage> received_;

  std::deque<config_answer_t> config_one_shot_;
  std::function<zt::VexaDConfig()> config_source_;
  std::size_t config_held_ = 0;
  std::uint32_t next_revision_ = 1;

  path_script_t pellow_;
  path_script_t ql_;
  path_script_t lindle_;

  bool subscribed_ = false;
  std::map<int, zt::AppInfo> appinfo_;
};

}  // namespace vx::testbed
