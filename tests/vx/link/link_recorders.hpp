#pragma once

// Recording stand-ins for the users of a link: its owner, channel users and
// acceptors, and a capture of the daemon's log lines.

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/system_error.hpp>

#include "cf/log_sink.hpp"
#include "vx/link/link.hpp"

namespace vx::link::test {

// "<category>:<value> <what>" for system errors, "<what>" for other exceptions.
inline std::string describe(std::exception_ptr error) {
  if (!error) return "none";
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return std::string(e.code().category().name()) + ":" + std::to_string(e.code().value()) + " " + e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown";
  }
}

class owner_t final : public link_t::delegate_t {
public:
  void on_error(std::exception_ptr error) override {
    errors.push_back(describe(error));
    if (events) events->push_back(label + " " + describe(error));
  }

  std::vector<std::string> errors;
  std::vector<std::string>* events = nullptr;
  std::string label = "owner";
};

class channel_user_t final : public link_t::channel_delegate_t {
public:
  explicit channel_user_t(std::string name = "channel") : label(std::move(name)) {}

  // Takes every message unless `taking` is off.
  bool on_message(const void* data, std::size_t size) override {
    if (!taking) return false;
    messages.emplace_back(static_cast<const char*>(data), size);
    if (on_message_hook) on_message_hook(messages.back());
    return true;
  }
  void on_error(std::exception_ptr error) override {
    errors.push_back(describe(error));
    if (events) events->push_back(label + " " + describe(error));
  }

  std::string label;
  std::vector<std::string> messages;
  std::vector<std::string> errors;
  std::vector<std::string>* events = nullptr;
  std::function<void(const std::string&)> on_message_hook;
  bool taking = true;
};

class acceptor_t final : public link_t::channel_acceptor_delegate_t {
public:
  using decide_t = std::function<void(const std::string& type, const std::string& data, link_t::channel_request_t&&)>;

  explicit acceptor_t(decide_t decide) : decide_(std::move(decide)) {}

  void on_channel_request(const std::string& type, boost::asio::const_buffer data,
                          link_t::channel_request_t&& request) override {
    ++requests;
    decide_(type, std::string(static_cast<const char*>(data.data()), data.size()), std::move(request));
  }

  int requests = 0;

private:
  decide_t decide_;
};

// Collects every line of the daemon's log while it lives. Not named
// The daemon's log lines while the object lives, each as "<level> <text>".
class log_lines_t {
public:
  log_lines_t() : old_sink_(util::log_sink), old_threshold_(util::log_threshold) {
    util::log_sink = [this](util::log_level_t level, const std::string& text) {
      lines.push_back(std::to_string(level) + " " + text);
    };
    util::log_threshold = util::log_debug;
  }
  ~log_lines_t() {
    util::log_sink = old_sink_;
    util::log_threshold = old_threshold_;
  }
  log_lines_t(const log_lines_t&) = delete;
  log_lines_t& operator=(const log_lines_t&) = delete;

  bool has(const std::string& line) const {
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
  // Index of the first line equal to `line` at or after `from`, or npos.
  std::size_t find(const std::string& line, std::size_t from = 0) const {
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i] == line) return i;
    }
    return std::string::npos;
  }

  std::vector<std::string> lines;

private:
  std::function<void(util::log_level_t, const std::string&)> old_sink_;
  int old_threshold_;
};

}  // namespace vx::link::test
