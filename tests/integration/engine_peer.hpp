#pragma once

// A peer node's ENGINE channel driven from the test's thread, the messages
// it sends as text, and a serving node on a stand-in Quillon: for the tests
// of what a requesting peer can make the serving node do.

#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "integration/file_nodes.hpp"
#include "integration/peer_links.hpp"
#include "integration/process.hpp"
#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"
#include "vx/channel/engine/protocol.hpp"
#include "vx/link/link_key.hpp"

namespace vx::test {

// One peer link with one ENGINE channel, driven from the test's thread: it
// sends ClientMessages given as text and keeps the text of every
// UplinkMessage it gets. It connects from `source`, a loopback address: the
// node counts some of what peers hold by the source they connect from.
class engine_peer_t {
public:
  engine_peer_t(unsigned short port, vx::link::node_id_t id, const std::string& source = "127.0.0.1")
  {
    thread_.post([this, port, id, source] {
      link_.emplace(thread_.io(), id, *this);
      link_->start(boost::asio::ip::make_address(source),
                   boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    });
  }

  ~engine_peer_t()
  {
    thread_.stop([this] { link_.reset(); });
  }

  engine_peer_t(const engine_peer_t&) = delete;
  engine_peer_t& operator=(const engine_peer_t&) = delete;

  // Sent in one go, after whatever was sent before.
  void send(const std::vector<std::string>& texts)
  {
    std::vector<std::string> frames;
    for (const auto& text : texts) {
      channel::engine::ClientMessage message;
      google::protobuf::TextFormat::Parser parser;
      parser.AllowPartialMessage(true);
      EXPECT_TRUE(parser.ParseFromString(text, &message)) << text;
      frames.push_back(message.SerializePartialAsString());
    }
    thread_.post([this, frames = std::move(frames)] { link_->send(frames); });
  }

  bool open() const
  {
    std::lock_guard lock(mutex_);
    return open_;
  }
  bool ended() const
  {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // The received messages that contain `part`.
  std::size_t count(const std::string& part) const
  {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& text : received_)
      if (text.find(part) != std::string::npos) ++n;
    return n;
  }
  std::string received() const
  {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& text : received_) all += text + "\n";
    return all;
  }

private:
  class link_t : public util::callback_wrapper_t {
  public:
    link_t(boost::asio::io_context& io, vx::link::node_id_t id, engine_peer_t& owner)
        : link_(io, peer_credentials(id, vx::link::make_link_key()), channel::engine::channel_type()), owner_(owner)
    {
    }

    void start(const boost::asio::ip::address& source, const boost::asio::ip::tcp::endpoint& endpoint)
    {
      link_.open(source, endpoint, wrap([this](std::unique_ptr<io::message_stream_t> stream) {
        if (!stream) return owner_.note_end();
        stream_ = std::move(stream);
        owner_.note_open();
        receive();
        flush();
      }));
    }

    void send(std::vector<std::string> frames)
    {
      waiting_.push_back(std::move(frames));
      flush();
    }

  private:
    void receive()
    {
      stream_->receive(wrap([this](std::exception_ptr error, boost::asio::const_buffer data) {
        if (error) return owner_.note_end();
        owner_.note(channel::engine::parse_uplink_message(data.data(), static_cast<std::uint32_t>(data.size()))
                        .ShortDebugString());
        receive();
      }));
    }

    // One send at a time; its frames stay until it is done, or the link
    // goes (a flood of large frames is not kept whole).
    void flush()
    {
      if (!stream_ || sending_ || waiting_.empty()) return;
      sent_.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
      sending_ = true;
      std::list<boost::asio::const_buffer> buffers;
      for (const auto& frame : sent_.back()) buffers.push_back(boost::asio::buffer(frame));
      stream_->send(std::move(buffers), wrap([this](std::exception_ptr) {
                      sent_.clear();
                      sending_ = false;
                      flush();
                    }));
    }

    sourced_link_t link_;
    engine_peer_t& owner_;
    std::unique_ptr<io::message_stream_t> stream_;
    std::list<std::vector<std::string>> waiting_, sent_;
    bool sending_ = false;
  };

  void note_open()
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  void note_end()
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  void note(std::string text)
  {
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(text));
  }

  mutable std::mutex mutex_;
  bool open_ = false;
  bool ended_ = false;
  std::vector<std::string> received_;
  peer_thread_t thread_;
  std::optional<link_t> link_;
};

inline std::string hostile_node_config(const std::string& temp_dir, const std::string& extra,
                                       const std::string& log_level = "LOG_LEVEL_DEBUG")
{
  return "log_level: " + log_level + "\n"
         "actual_log { type: STDERR }\n"
         "engine_channel: true\n"
         "quillon_adaptor_path: \"@DIR@/quillon-adaptor.sock\"\n"
         "temp_dir: \"" + temp_dir + "\"\n"
         "trusted_group: \"" + own_group() + "\"\n" + extra;
}

inline std::string aux_start(const std::string& id, std::uint64_t size)
{
  return "aux { id: \"" + id + "\" start_session { file_size: " + std::to_string(size) + " } }";
}

inline std::string aux_data(const std::string& id, std::uint64_t offset, std::size_t size)
{
  return "aux { id: \"" + id + "\" data { offset: " + std::to_string(offset) + " buf: \"" + std::string(size, 'c') +
         "\" } }";
}

inline std::string aux_alarm(const std::string& id) { return "aux { id: \"" + id + "\" alarm { } }"; }

inline std::string engine_start(std::uint32_t session)
{
  return "engine { session_id: " + std::to_string(session) +
         " start_session { environment { host_system: 7 shell_version: 600 os_type: 0 } supported_callbacks { "
         "region_fault: true } } }";
}

// A sparse scan of the whole copy of `id`, its first `present` bytes there.
inline std::string sparse_call(std::uint32_t session, const std::string& id, std::uint64_t size, std::uint64_t present)
{
  return "engine { session_id: " + std::to_string(session) + " call { scan_sparse_file { id: \"" + id +
         "\" orig_path: \"/peer/" + id + "\" inode_info { size: " + std::to_string(size) +
         " timestamp: 1 attributes: 33188 } data_region { offset: 0 size: " + std::to_string(present) + " } } } }";
}

inline std::string fault_answer(std::uint32_t session, std::uint64_t offset, std::uint64_t size)
{
  return "engine { session_id: " + std::to_string(session) +
         " callback_result { return_value: 0 region_fault { swapped_in_region { offset: " + std::to_string(offset) +
         " size: " + std::to_string(size) + " } } } }";
}

inline std::string session_prefix(std::uint32_t session) { return "engine { session_id: " + std::to_string(session) + " "; }

// Node a serves ENGINE on its stand-in Quillon.
struct serving_node_t {
  temp_dir_t stand_ins;
  std::optional<process_t> quillon;
  std::optional<stand_in_run_t> node;
};

// What start_serving may change of node a and its stand-ins.
struct serving_options_t {
  std::vector<std::string> quillon_options;
  std::string log_level = "LOG_LEVEL_DEBUG";
  // More of node a's configuration.
  std::string extra_config;
  // The stand-in OrsaD gives node a the local engine's information, so that
  // a peer's Subscribe is answered at once, with an Info of it.
  bool engine_info = false;
};

inline void start_serving(serving_node_t& serving, unsigned short port, const std::string& temp_dir,
                          const serving_options_t& options)
{
  std::vector<std::string> argv = {build_dir() + "/testbed/quillon/quillon", "--socket",
                                   serving.stand_ins.path() + "/quillon.sock"};
  argv.insert(argv.end(), options.quillon_options.begin(), options.quillon_options.end());
  process_t& quillon = serving.quillon.emplace(argv);
  ASSERT_TRUE(quillon.wait_for_out("quillon: listening at ")) << quillon.out() << quillon.err();
  std::vector<std::string> node_args = {"--ql-socket", serving.stand_ins.path() + "/quillon.sock"};
  if (options.engine_info) {
    node_args.push_back("--appinfo");
    node_args.push_back(serving.stand_ins.write(
        "quillon.appinfo", "app: APP_QUILLON pid: 10\n"
                           "[zt.ql_info] { core_engine_version: \"8.1\" base_stamp: 20261214 max_forks: 4 "
                           "core_fingerprint: \"CORE\" api_version: 3 }\n"));
  }
  stand_in_run_t& a = serving.node.emplace(
      hostile_node_config(temp_dir, serving_config("127.0.0.1", port) + options.extra_config, options.log_level),
      node_args);
  ASSERT_TRUE(a.process().wait_for_err("Notice: ENGINE channel: enabled")) << a.err();
}

inline void start_serving(serving_node_t& serving, unsigned short port, const std::string& temp_dir,
                          const std::vector<std::string>& quillon_options = {})
{
  serving_options_t options;
  options.quillon_options = quillon_options;
  start_serving(serving, port, temp_dir, options);
}

}  // namespace vx::test
