#pragma once

#include "support/source_tree.hpp"
// Fixtures of the node link layer's tests: the test PKI of
// testbed/pki/make-test-pki (made at build time, nothing is committed), a
// capture of the daemon's log, and an event loop driven until a condition holds.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "cf/log_sink.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace vx::link::test {

inline std::string source_dir() { return vx::test::source_dir(); }

// The test PKI of this process, copied on first use.
inline const std::string& pki_dir() {
  static const struct made_t {
    vx::test::temp_dir_t dir;
    made_t() { vx::test::make_test_pki("make-test-pki", dir.path()); }
  } made;
  return made.dir.path();
}

inline std::string pki_file(const std::string& name) { return pki_dir() + "/" + name; }

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// {0x01, 0x02} -> "\x01\x02"
inline std::string bytes(std::initializer_list<unsigned> values) {
  std::string result;
  for (unsigned v : values) result.push_back(static_cast<char>(v));
  return result;
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The daemon's log lines while the object lives, every level.
class log_capture_t {
public:
  struct line_t {
    vx::util::log_level_t level;
    std::string text;
  };

  log_capture_t() : saved_sink_(vx::util::log_sink), saved_threshold_(vx::util::log_threshold) {
    vx::util::log_threshold = 0;
    vx::util::log_sink = [this](vx::util::log_level_t level, const std::string& text) {
      lines.push_back({level, text});
    };
  }
  ~log_capture_t() {
    vx::util::log_sink = std::move(saved_sink_);
    vx::util::log_threshold = saved_threshold_;
  }
  log_capture_t(const log_capture_t&) = delete;
  log_capture_t& operator=(const log_capture_t&) = delete;

  std::vector<std::string> texts() const {
    std::vector<std::string> result;
    for (const auto& line : lines) result.push_back(line.text);
    return result;
  }
  // Lines that start with prefix.
  std::vector<line_t> starting_with(const std::string& prefix) const {
    std::vector<line_t> result;
    for (const auto& line : lines)
      if (line.text.rfind(prefix, 0) == 0) result.push_back(line);
    return result;
  }
  int count(const std::string& text) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const line_t& l) { return l.text == text; }));
  }
  void clear() { lines.clear(); }

  std::vector<line_t> lines;

private:
  std::function<void(vx::util::log_level_t, const std::string&)> saved_sink_;
  int saved_threshold_;
};

// Runs ready handlers only.
inline void poll(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

// Runs the loop until done() holds; false after 30 s.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
  return done();
}

}  // namespace vx::link::test
