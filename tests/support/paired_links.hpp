#pragma once

// Connections for a client of a local suite service: each request is
// answered, in a later turn of the loop, by one end of a fresh socket pair
// whose other end goes to `serve` (an in-process stand-in); or by the error
// set in `fail_with`. A client's link provider derives from it and passes its
// requests to request().

#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include "io/length_prefixed_message_stream.hpp"
#include "io/message_stream.hpp"

namespace vx::test {

class paired_links_t {
public:
  using link_callback_t = std::function<void(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream)>;
  using serve_t = std::function<void(std::unique_ptr<io::message_stream_t> stream)>;

  paired_links_t(boost::asio::io_context& io, serve_t serve) : io_(io), serve_(std::move(serve)) {}

  void request(link_callback_t callback) {
    ++requests;
    if (hold) {
      held.push_back(std::move(callback));
      return;
    }
    answer(std::move(callback));
  }

  // Answers the held requests, oldest first.
  void release() {
    auto waiting = std::move(held);
    held.clear();
    for (auto& callback : waiting) answer(std::move(callback));
  }

  int requests = 0;
  bool hold = false;
  std::exception_ptr fail_with;
  std::vector<link_callback_t> held;

private:
  void answer(link_callback_t callback) {
    if (fail_with) {
      boost::asio::post(io_, [callback = std::move(callback), error = fail_with] { callback(error, nullptr); });
      return;
    }
    boost::asio::local::stream_protocol::socket ours(io_), theirs(io_);
    boost::asio::local::connect_pair(ours, theirs);
    serve_(io::make_length_prefixed_stream(std::move(theirs)));
    auto stream = std::make_shared<std::unique_ptr<io::message_stream_t>>(io::make_length_prefixed_stream(std::move(ours)));
    boost::asio::post(io_, [callback = std::move(callback), stream] { callback(nullptr, std::move(*stream)); });
  }

  boost::asio::io_context& io_;
  serve_t serve_;
};

}  // namespace vx::test
