#pragma once

// Two or more whole nodes in one process for the channel providers' tests:
// the fixture they share, what a provider's callback received, a channel service that collects the
// streams its acceptor hands over, and a stand-in uplink that answers channel
// requests of one type however a test wants.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.hpp"
#include "io/message_stream.hpp"
#include "ssh/gost_engine.hpp"
#include "vx/channel/channel_acceptor.hpp"
#include "vx/channel/channel_provider.hpp"
#include "vx/link/link.hpp"
#include "vx/link/link_store.hpp"
#include "vx/link/node_test_util.hpp"  // tests/vx/link
#include "support/unused_port.hpp"

namespace vx::channel::test {

// The two nodes of a provider test: the requesting one and its uplink.
constexpr link::node_id_t a_id{0xAAAA0001};
constexpr link::node_id_t b_id{0xBBBB0002};

// A loopback port that nobody listens on.
inline unsigned short free_port(boost::asio::io_context&) { return vx::test::unused_port(); }

// What every provider test starts from: the GOST engine for the suite, the
// captured log lines and one event loop, declared before a test's own nodes.
class provider_test_t : public ::testing::Test {
protected:
  static void SetUpTestSuite() { engine_ = new zt::ssh::util::gost_engine_t; }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  // Runs what is ready now and whatever that starts, for a little while.
  void settle() {
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  }

  link::test::log_capture_t log;
  boost::asio::io_context io;

private:
  inline static zt::ssh::util::gost_engine_t* engine_ = nullptr;
};

// What one provider callback received.
struct outcome_t {
  int calls = 0;
  std::exception_ptr error;
  std::unique_ptr<io::message_stream_t> stream;

  bool done() const { return calls > 0; }
  std::string what() const { return error ? util::exception_text(error) : std::string(); }
  // Whether the failure is the provider's error type, and its code.
  bool is_provider_error() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const channel_provider_t::error_t&) {
      return true;
    } catch (...) {
    }
    return false;
  }
  std::optional<boost::system::error_code> code() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const channel_provider_t::error_t& e) {
      return e.code();
    } catch (...) {
    }
    return std::nullopt;
  }

  channel_provider_t::callback_t recorder() {
    return [this](std::exception_ptr e, std::unique_ptr<io::message_stream_t> s) {
      ++calls;
      error = std::move(e);
      stream = std::move(s);
    };
  }
};

// The serving node's channel service: keeps every stream its acceptor hands over.
class service_t final : public channel_acceptor_t::delegate_t {
public:
  void on_channel_client(link::link_store_t::position_t, std::unique_ptr<io::message_stream_t> stream) override {
    streams.push_back(std::move(stream));
  }

  std::vector<std::unique_ptr<io::message_stream_t>> streams;
};

// The user of a channel that the stand-in uplink accepted.
class channel_user_t final : public link::link_t::channel_delegate_t {
public:
  bool on_message(const void* data, std::size_t size) override {
    messages.emplace_back(static_cast<const char*>(data), size);
    return true;
  }
  void on_error(std::exception_ptr error) override { errors.push_back(util::exception_text(error)); }

  std::vector<std::string> messages;
  std::vector<std::string> errors;
};

// A stand-in uplink for one channel type on every link of a store, present
// and future: each request is answered as `decide` says, or held for the test
// to answer. Keep it alive longer than the store's links (declare it before
// the nodes).
class answering_t {
public:
  // Accept with this reply, reject with this error, or hold the request.
  struct answer_t {
    enum kind_t { accept, reject, hold } kind = accept;
    std::string reply;
    std::exception_ptr error;
  };
  struct held_t {
    link::link_t* link;
    link::link_t::channel_request_t request;
  };

  explicit answering_t(std::string type) : type_(std::move(type)) {}
  answering_t(const answering_t&) = delete;
  answering_t& operator=(const answering_t&) = delete;

  void serve(link::link_store_t& store) {
    for (auto position = store.begin(); position != store.end(); ++position) register_on(*position->second->link);
    connections_.emplace_back(store.new_link_signal.connect(
        [this](link::link_store_t::position_t position) { register_on(*position->second->link); }));
  }

  // Accepts a held request with the reply; a user of the test's records the channel's life.
  void accept_held(const std::string& reply) {
    held_t h = std::move(held.front());
    held.pop_front();
    users.emplace_back();
    h.link->accept_channel(std::move(h.request), reply, &users.back());
  }

  std::function<answer_t()> decide = [] { return answer_t{}; };
  int requests = 0;
  std::list<held_t> held;
  std::list<channel_user_t> users;

private:
  class entry_t final : public link::link_t::channel_acceptor_delegate_t {
  public:
    entry_t(answering_t* owner, link::link_t* link) : owner_(owner), link_(link) {}

    void on_channel_request(const std::string&, boost::asio::const_buffer,
                            link::link_t::channel_request_t&& request) override {
      owner_->answer(*link_, std::move(request));
    }

  private:
    answering_t* owner_;
    link::link_t* link_;
  };

  void register_on(link::link_t& link) {
    entries_.emplace_back(this, &link);
    link.register_channel_acceptor(type_, &entries_.back());
  }

  void answer(link::link_t& link, link::link_t::channel_request_t&& request) {
    ++requests;
    const answer_t answer = decide();
    switch (answer.kind) {
      case answer_t::accept:
        users.emplace_back();
        link.accept_channel(std::move(request), answer.reply, &users.back());
        break;
      case answer_t::reject:
        link.reject_channel(std::move(request), answer.error);
        break;
      case answer_t::hold:
        held.push_back({&link, std::move(request)});
        break;
    }
  }

  std::string type_;
  std::list<entry_t> entries_;
  std::list<boost::signals2::scoped_connection> connections_;
};

// Accepted connections of a node acceptor so far.
inline int accepted(const link::test::log_capture_t& log) {
  int n = 0;
  for (const auto& line : log.lines)
    if (line.text.rfind("Node acceptor: new client accepted: ", 0) == 0) ++n;
  return n;
}

}  // namespace vx::channel::test
