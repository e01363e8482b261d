#pragma once

// The serving side under test: clients over scripted channel streams, a
// fake local engine whose messages the test reads and answers, and an
// information source the test drives.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "remote_engine/engine_fixture.hpp"
#include "support/fake_message_stream.hpp"
#include "support/run_ready.hpp"
#include "support/temp_dir.hpp"
#include "vx/channel/engine/serving/clients.hpp"

namespace vx::channel::engine::test {

class info_source_t : public info_provider_t {
public:
  boost::signals2::connection connect_appinfo(const appinfo_signal_t::slot_type& slot) override {
    ++appinfo_connects;
    // The new slot alone hears the value already known.
    if (info) slot.slot_function()(*info);
    return appinfo.connect(slot);
  }
  boost::signals2::connection connect_station_id(const station_id_signal_t::slot_type& slot) override {
    return station_id.connect(slot);
  }

  appinfo_signal_t appinfo;
  station_id_signal_t station_id;
  std::optional<zt::QLAppInfo> info;
  int appinfo_connects = 0;
};

using script_t = std::shared_ptr<vx::test::fake_message_stream_t::script_t>;

// Queues the ClientMessage that `text` describes for the client to receive;
// required fields may be left out.
inline void push(const script_t& script, const std::string& text) {
  ClientMessage message;
  google::protobuf::TextFormat::Parser parser;
  parser.AllowPartialMessage(true);
  ASSERT_TRUE(parser.ParseFromString(text, &message)) << text;
  script->push_message(message.SerializePartialAsString());
}

class serving_test_t : public ::testing::Test {
protected:
  serving_test_t() : local_(io_), clients_(local_, dir_.path(), info_) {
    clients_.client_gone().connect([this] { ++gone_; });
  }

  script_t add_client(const std::string& name = "ENGINE channel client 0000000B 127.0.0.1:1") {
    auto stream = std::make_unique<vx::test::fake_message_stream_t>(io_.get_executor());
    auto script = stream->script();
    clients_.add(std::move(stream), name);
    return script;
  }

  // A channel of link `link` added to `clients`, driven by the script; the
  // link's peer connected from `source`, or this node opened it.
  script_t add_link_channel(clients_t& clients, std::uint64_t link, const std::string& name,
                            const std::string& source = {}) {
    auto stream = std::make_unique<vx::test::fake_message_stream_t>(io_.get_executor());
    auto script = stream->script();
    clients.add(std::move(stream), name, link,
                source.empty() ? vx::share::party_t::link(link)
                               : vx::share::party_t::source(boost::asio::ip::make_address(source)));
    return script;
  }

  static std::string start_text(std::uint32_t id, const std::string& supported = "") {
    return "engine { session_id: " + std::to_string(id) +
           " start_session { environment { host_system: 7 shell_version: 600 os_type: 0 } supported_callbacks { " +
           supported + " } } }";
  }

  void run() { vx::test::run_ready(io_); }

  // What the peer received, taken out: the texts of the UplinkMessages.
  static std::vector<std::string> sent(const script_t& script, std::size_t& seen) {
    std::vector<std::string> texts;
    std::size_t index = 0;
    for (const auto& call : script->sends())
      for (const auto& frame : call) {
        if (index++ < seen) continue;
        UplinkMessage message;
        EXPECT_TRUE(message.ParseFromString(frame));
        texts.push_back(message.ShortDebugString());
      }
    seen = index;
    return texts;
  }

  // Lines of the log that contain `part`.
  std::vector<std::string> lines_with(const std::string& part) {
    std::vector<std::string> found;
    for (const auto& line : log_.lines)
      if (line.find(part) != std::string::npos) found.push_back(line);
    return found;
  }

  // The local engine's session id of its latest session.
  std::uint32_t last_local_session() const { return std::prev(local_.sessions().end())->first; }

  std::size_t files() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) ++n;
    return n;
  }

  remote_engine::test::log_capture_t log_;
  boost::asio::io_context io_;
  vx::test::temp_dir_t dir_;
  info_source_t info_;
  remote_engine::test::fake_engine_t local_;
  clients_t clients_;
  int gone_ = 0;
};

}  // namespace vx::channel::engine::test
