#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "cf/error.hpp"
#include "cf/exception.hpp"
#include "pellow/pellow.hpp"
#include "pellow/stand_in.hpp"
#include "support/paired_links.hpp"
#include "support/run_ready.hpp"

namespace vx::test {

// Links for a Pellow client, served by the in-process stand-in.
class stand_in_link_t : public pellow::pellow_t::link_provider_t, public paired_links_t {
public:
  stand_in_link_t(boost::asio::io_context& io, testbed::pellow_stand_in_t& stand_in)
      : paired_links_t(io, [&stand_in](std::unique_ptr<io::message_stream_t> stream) { stand_in.serve(std::move(stream)); })
  {
  }

  void get_pellow_link(callback_t callback) override { request(std::move(callback)); }
};

// A job owner that writes down what happens to its job.
struct job_owner_t : pellow::pellow_t::job_delegate_t {
  void on_error(std::exception_ptr error) override
  {
    errors.push_back(error);
    if (on_failed) on_failed();
  }

  // "code 12: Unexpected scan response": the suite code when there is one.
  std::string last_error() const
  {
    if (errors.empty()) return "";
    std::string code;
    try {
      std::rethrow_exception(errors.back());
    } catch (const cf_exception_t& e) {
      code = "code " + std::to_string(e.code().value()) + ": ";
    } catch (...) {
    }
    return code + util::exception_text(errors.back());
  }

  std::vector<std::exception_ptr> errors;
  std::function<void()> on_failed;
};

// The stand-in's record of connection n (from 1) in short form: "HELLO",
// "INIT 0", "DATA_CHUNK 0 abc", "SCAN_REQUEST 0", "GET_DATA_REQUEST 0", "RESET 0".
inline std::vector<std::string> seen(const testbed::pellow_stand_in_t& stand_in, int n)
{
  std::vector<std::string> lines;
  for (const auto& record : stand_in.connections()) {
    if (record.number != n) continue;
    for (const auto& message : record.received) {
      std::string line = pw::ClientMessage::ClientMessageTag_Name(message.tag());
      if (message.has_job_id()) line += " " + std::to_string(message.job_id());
      if (message.has_data()) line += " " + message.data();
      lines.push_back(line);
    }
  }
  return lines;
}

// Runs the loop until `done` holds, at most 10 s.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Lets everything that is ready run, however many turns it takes: the
// stand-in and the client share this loop and talk over socket pairs, so
// once nothing is ready, nothing is under way.
inline void settle(boost::asio::io_context& io) { run_ready(io); }

}  // namespace vx::test
