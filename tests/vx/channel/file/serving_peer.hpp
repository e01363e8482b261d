#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include "cf/exception.hpp"
#include "io/ipc_link.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "vx/channel/channel_provider.hpp"
#include "vx/channel/file/protocol.hpp"

namespace vx::test {

// The serving end of a FILE channel, for the requesting side's tests: writes
// down what it receives in short form and sends what the test tells it to.
class serving_peer_t : public io::ipc_link_t::delegate_t {
public:
  explicit serving_peer_t(std::unique_ptr<io::message_stream_t> stream)
      : link_(std::make_unique<io::ipc_link_t>(*this, std::move(stream)))
  {
  }

  void send(const channel::file::Post& post) { send_bytes(post.SerializePartialAsString()); }

  void send_bytes(const std::string& body)
  {
    if (!link_) return;
    auto data = std::make_unique<std::uint8_t[]>(body.size());
    std::copy(body.begin(), body.end(), data.get());
    link_->send(std::move(data), static_cast<std::uint32_t>(body.size()));
  }

  void get_file(const std::string& sha1, std::uint64_t offset, std::uint64_t size)
  {
    channel::file::Post post;
    post.mutable_get_file()->set_sha1(sha1);
    post.mutable_get_file()->set_offset(offset);
    post.mutable_get_file()->set_size(size);
    send(post);
  }

  // "clean", "detect <name>", "unknown", or "none" for a pair without a verdict.
  void answer(const std::vector<std::pair<std::string, std::string>>& verdicts)
  {
    channel::file::Post post;
    for (const auto& [sha1, verdict] : verdicts) {
      auto* pair = post.mutable_answer()->add_pair();
      pair->set_sha1(sha1);
      if (verdict == "clean") pair->mutable_clean();
      if (verdict == "unknown") pair->mutable_unknown();
      if (verdict.rfind("detect ", 0) == 0) pair->mutable_detect()->set_name(verdict.substr(7));
    }
    send(post);
  }
  void answer(const std::string& sha1, const std::string& verdict) { answer({{sha1, verdict}}); }

  void close() { link_.reset(); }
  bool open() const { return link_ != nullptr; }

  // "ASSIST <name> <size> [<name> <size>...]", "FILE <name> <offset> <data>",
  // "FILE <name> NOT_AVAILABLE", "CANCEL <name>...".
  std::vector<std::string> received;
  // The data of every FILE buffer, in order.
  std::vector<std::string> chunks;
  // Why the channel ended; "End of file" when the requesting side closed it.
  std::string ended;

  // A digest by its readable name when it is one of digest()'s, else in hexadecimal.
  static std::string name(const std::string& sha1)
  {
    const auto dot = sha1.find('.');
    if (dot == std::string::npos) return channel::file::to_hex(sha1);
    const std::string base = sha1.substr(0, dot);
    std::string padded = base.substr(0, 20);
    padded.resize(20, '.');
    return padded == sha1 && !base.empty() ? base : channel::file::to_hex(sha1);
  }

  void on_message(const void* data, std::uint32_t size) override
  {
    const auto post = channel::file::parse_post(data, size);
    std::string line;
    if (post.has_assist()) {
      line = "ASSIST";
      for (const auto& pair : post.assist().pair()) line += " " + name(pair.sha1()) + " " + std::to_string(pair.size());
    } else if (post.has_file()) {
      line = "FILE " + name(post.file().sha1());
      if (post.file().has_buffer()) {
        line += " " + std::to_string(post.file().buffer().offset()) + " " + std::to_string(post.file().buffer().data().size());
        chunks.push_back(post.file().buffer().data());
      } else {
        line += post.file().has_error() ? " NOT_AVAILABLE" : " NOTHING";
      }
    } else if (post.has_cancel()) {
      line = "CANCEL";
      for (const auto& sha1 : post.cancel().sha1()) line += " " + name(sha1);
    } else {
      line = "OTHER";
    }
    received.push_back(line);
  }

  void on_error(std::exception_ptr error) override
  {
    ended = util::exception_text(error);
    link_.reset();
  }

private:
  std::unique_ptr<io::ipc_link_t> link_;
};

// What a fake provider did, kept apart so that the test still sees it once
// the uplink has destroyed the provider.
struct provider_record_t {
  int requests = 0;
  bool destroyed = false;
  // Requests not answered yet, when holding.
  std::vector<channel::channel_provider_t::callback_t> held;
  // The serving end of every channel handed out, oldest first.
  std::vector<std::unique_ptr<serving_peer_t>> peers;
  serving_peer_t& peer() { return *peers.back(); }
};

// A provider that answers every request, in a later turn of the loop, with
// one end of a fresh socket pair whose other end is a serving_peer_t; or with
// `fail_with`; or not at all while `hold` is set, until the test answers.
class fake_provider_t : public channel::channel_provider_t {
public:
  fake_provider_t(boost::asio::io_context& io, std::shared_ptr<provider_record_t> record)
      : io_(io), record_(std::move(record)), alive_(std::make_shared<bool>(true))
  {
  }
  ~fake_provider_t() override
  {
    record_->destroyed = true;
    *alive_ = false;
    record_->held.clear();
  }

  void get_channel(callback_t callback) override
  {
    ++record_->requests;
    if (hold) return record_->held.push_back(std::move(callback));
    answer(std::move(callback));
  }

  // Answers the held requests now, as the provider would later.
  void release()
  {
    auto held = std::move(record_->held);
    record_->held.clear();
    for (auto& callback : held) answer(std::move(callback));
  }

  bool hold = false;
  std::exception_ptr fail_with;

private:
  void answer(callback_t callback)
  {
    std::unique_ptr<io::message_stream_t> ours;
    if (!fail_with) {
      boost::asio::local::stream_protocol::socket a(io_), b(io_);
      boost::asio::local::connect_pair(a, b);
      record_->peers.push_back(std::make_unique<serving_peer_t>(io::make_length_prefixed_stream(std::move(b))));
      ours = io::make_length_prefixed_stream(std::move(a));
    }
    auto stream = std::make_shared<std::unique_ptr<io::message_stream_t>>(std::move(ours));
    boost::asio::post(io_, [alive = alive_, callback = std::move(callback), error = fail_with, stream] {
      if (*alive) callback(error, std::move(*stream));
    });
  }

  boost::asio::io_context& io_;
  std::shared_ptr<provider_record_t> record_;
  std::shared_ptr<bool> alive_;
};

}  // namespace vx::test
