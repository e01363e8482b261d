#pragma once

#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

namespace vx::test {

// Takes the lines the protobuf runtime logs while it lives, in place of the
// handler that was set; puts that one back when it goes. One at a time.
class protobuf_log_capture_t {
public:
  protobuf_log_capture_t() : previous_(google::protobuf::SetLogHandler(&protobuf_log_capture_t::take)) { lines() = {}; }
  ~protobuf_log_capture_t() { google::protobuf::SetLogHandler(previous_); }
  protobuf_log_capture_t(const protobuf_log_capture_t&) = delete;
  protobuf_log_capture_t& operator=(const protobuf_log_capture_t&) = delete;

  static std::vector<std::string>& lines()
  {
    static std::vector<std::string> taken;
    return taken;
  }

  // The bytes of every line taken so far.
  static std::size_t bytes()
  {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.size();
    return n;
  }

private:
  static void take(google::protobuf::LogLevel, const char*, int, const std::string& message)
  {
    lines().push_back(message);
  }

  google::protobuf::LogHandler* previous_;
};

}  // namespace vx::test
