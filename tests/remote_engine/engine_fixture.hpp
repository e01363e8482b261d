#pragma once

// A fake engine link for the session machinery: an ipc that records every
// envelope the shell sends, an engine whose link request the test answers,
// and callbacks objects that keep their continuations for the test.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <google/protobuf/text_format.h>

#include "cf/exception.hpp"
#include "cf/log_sink.hpp"
#include "remote_engine/engine.hpp"
#include "remote_engine/ipc.hpp"
#include "io/send_account.hpp"

namespace vx::remote_engine::test {

// Records what the shell sends. An envelope waits to be written until the
// test takes it: until then its bytes count on the sender's account.
class recording_ipc_t : public ipc_t {
public:
  explicit recording_ipc_t(delegate_t& delegate) : ipc_t(delegate) {}
  void send(zt::ShellToEngine envelope, const account_t& account) override {
    if (account) unwritten.push_back(account->hold(io::queued_message_cost(envelope.ByteSizeLong())));
    sent.push_back(std::move(envelope));
  }

  // The one-line texts of the envelopes, taken out.
  std::vector<std::string> take() {
    std::vector<std::string> texts;
    for (const auto& e : sent) texts.push_back(e.ShortDebugString());
    sent.clear();
    unwritten.clear();
    return texts;
  }

  std::vector<zt::ShellToEngine> sent;
  std::vector<io::send_account_t::hold_t> unwritten;
};

class fake_engine_t : public engine_t {
public:
  explicit fake_engine_t(boost::asio::io_context& io) : engine_t(io, "Test engine"), ipc(*this) {}

  using engine_t::set_next_id;

  // Answers the outstanding link request with the recording ipc.
  void connect() {
    auto handler = std::exchange(request, nullptr);
    handler(nullptr, &ipc);
  }
  void refuse(std::exception_ptr error) {
    auto handler = std::exchange(request, nullptr);
    handler(error, nullptr);
  }

  // As a derived codec delivers an envelope: every error fails the link.
  // Returns the error's text, empty when there was none.
  std::string receive(const zt::EngineToShell& envelope) {
    zt::EngineToShell copy = envelope;
    try {
      ipc.on_engine_message(copy);
    } catch (const std::exception&) {
      const auto error = std::current_exception();
      fail_all(error);
      return util::exception_text(error);
    }
    return {};
  }

  recording_ipc_t ipc;
  ipc_handler_t request;
  int requests = 0;
  int active = 0;
  int idle = 0;

protected:
  void get_ipc(ipc_handler_t handler) override {
    ++requests;
    request = std::move(handler);
  }
  void on_active() override { ++active; }
  void on_idle() override { ++idle; }
};

// Serves the kinds it is told to declare; keeps the continuations of the
// file and region callbacks it receives for the test to answer.
class held_callbacks_t : public callbacks_t {
public:
  zt::SupportedCallbacks supported_callbacks() override { return supported; }
  void on_call(const std::string* path) override { calls.push_back(path ? *path : "(null)"); }
  void close_file(std::uint32_t, status_answer_t answer) override { held_status.push_back(std::move(answer)); }
  void read_file(std::uint32_t, std::uint32_t, bytes_answer_t answer) override {
    held_bytes.push_back(std::move(answer));
  }
  void region_fault(const regions_t&, regions_answer_t answer) override { held_regions.push_back(std::move(answer)); }
  // Answers at once, or runs `inside` first when set.
  void prompt_on(std::uint32_t prompt, status_answer_t answer) override {
    if (inside) inside();
    answer(prompt + 1);
  }

  zt::SupportedCallbacks supported;
  std::vector<std::string> calls;
  std::vector<status_answer_t> held_status;
  std::vector<bytes_answer_t> held_bytes;
  std::vector<regions_answer_t> held_regions;
  std::function<void()> inside;
};

class info_recorder_t : public scan_info_handler_t {
public:
  void on_scan_info(zt::ScanFileInfo info) override { notes.push_back(std::move(info)); }
  std::vector<zt::ScanFileInfo> notes;
};

// What the engine sends, from its text form.
inline zt::EngineToShell engine_message(const std::string& text) {
  zt::EngineToShell envelope;
  if (!google::protobuf::TextFormat::ParseFromString(text, &envelope)) throw std::invalid_argument(text);
  return envelope;
}

// Debug lines of the engine, as they reach the sink.
class log_capture_t {
public:
  log_capture_t() : old_sink_(util::log_sink), old_threshold_(util::log_threshold) {
    util::log_sink = [this](util::log_level_t level, const std::string& text) {
      lines.push_back(std::to_string(level) + " " + text);
    };
    util::log_threshold = util::log_debug;
  }
  ~log_capture_t() {
    util::log_sink = old_sink_;
    util::log_threshold = old_threshold_;
  }
  log_capture_t(const log_capture_t&) = delete;
  log_capture_t& operator=(const log_capture_t&) = delete;

  std::vector<std::string> take() { return std::exchange(lines, {}); }

  std::vector<std::string> lines;

private:
  std::function<void(util::log_level_t, const std::string&)> old_sink_;
  int old_threshold_;
};

}  // namespace vx::remote_engine::test
