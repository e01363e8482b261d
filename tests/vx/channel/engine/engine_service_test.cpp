#include "vx/channel/engine/engine_service.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "adaptor/ql/client_ipc.hpp"
#include "engine_orsad.hpp"
#include "ql/ql.hpp"
#include "scan_client/scan_client.hpp"  // testbed
#include "support/temp_dir.hpp"
#include "util/stat_hub.hpp"
#include "vx/channel/channel_service_base.hpp"  // tests/vx/channel
#include "vx/channel/engine/serving/client_ipc.hpp"
#include "vx/channel/engine/requesting/uplink_ipc.hpp"
#include "zovorer_appinfo.pb.h"

namespace {

using strings_t = std::vector<std::string>;
using vx::channel::engine::test::engine_orsad_t;

// The serving side's engine is never reached here: no peer node links in.
class no_quillon_t : public vx::ql::ql_t::link_provider_t {
public:
  void get_ql_link(callback_t) override {}
};

zt::AppInfo quillon_info(const std::string& version)
{
  zt::AppInfo info;
  info.set_app(zt::APP_QUILLON);
  info.set_pid(1);
  info.MutableExtension(zt::ql_info)->set_core_engine_version(version);
  return info;
}

zt::AppInfo zovorer_info(const std::optional<std::string>& station)
{
  zt::AppInfo info;
  info.set_app(zt::APP_ZOVORER);
  info.set_pid(2);
  auto* extension = info.MutableExtension(zt::zovorer_info);
  extension->set_config_mode(static_cast<zt::ConfigMode>(0));
  if (station) extension->mutable_station()->set_id(*station);
  return info;
}

class EngineService : public vx::channel::test::channel_service_base_t {
protected:
  EngineService()
      : quillon_(io_, no_quillon_),
        stat_hub_(io_, orsad_)
  {
    config_.set_engine_channel(true);
    config_.set_quillon_adaptor_path(dir_.file("ql.sock"));
    config_.set_temp_dir(dir_.file("tmp"));
    config_.set_trusted_group(vx::test::test_group().name);
    service_.emplace(io_, config_, link_store_, node_connector_, resolver_.resolver(), dns_config_, discovery_, pki_,
                     quillon_, stat_hub_, orsad_);
  }
  ~EngineService() override
  {
    service_.reset();
    vx::channel::engine::client_ipc_t::trace = false;
    vx::channel::engine::uplink_ipc_t::trace = false;
    vx::adaptor::ql::client_ipc_t::trace = false;
  }

  void reload() { service_->reload(); }
  bool until(const std::function<bool()>& done) { return vx::channel::engine::test::run_until(io_, done); }
  std::string scan(vx::testbed::scan_client_t& client, const std::string& path)
  {
    std::string answer;
    client.scan(path, false, [&](const zt::ScanReport& report) { answer = vx::testbed::describe(report); });
    EXPECT_TRUE(until([&] { return !answer.empty(); }));
    return answer;
  }
  strings_t notices() const { return log_.starting_with("Notice: "); }

  no_quillon_t no_quillon_;
  vx::ql::ql_t quillon_;
  engine_orsad_t orsad_;
  vx::service::stat_hub_t stat_hub_;
  std::optional<vx::service::engine_t> service_;
};

TEST_F(EngineService, OffBuildsNothingAndSaysNothing)
{
  EXPECT_EQ(log_.lines.back(), "Info: ENGINE channel: protocol version 3.2");
  config_.set_engine_channel(false);
  reload();
  reload();
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(orsad_.infos.empty());
  EXPECT_EQ(service_->clients(), nullptr);
  EXPECT_EQ(service_->scanner(), nullptr);
  EXPECT_EQ(service_->ql_adaptor(), nullptr);
  EXPECT_EQ(orsad_.subscriptions, 0);
}

TEST_F(EngineService, OnWithoutUplinkScansFailAsNotReady)
{
  reload();
  EXPECT_EQ(notices(), (strings_t{"Notice: Quillon adaptor: accepting local clients at " + dir_.file("ql.sock"),
                                  "Notice: ENGINE channel: enabled"}));
  ASSERT_NE(service_->clients(), nullptr);
  EXPECT_EQ(service_->clients()->temp_dir(), dir_.file("tmp"));
  vx::testbed::scan_client_t client(io_, dir_.file("ql.sock"));
  EXPECT_EQ(scan(client, "/etc/hostname"), "error 43");
  EXPECT_TRUE(log_.has("Info: QL adaptor client 0: cannot scan \"/etc/hostname\": No uplink configured"));

  // The same configuration again: nothing logged, nothing rebuilt, nothing
  // told to OrsaD.
  const auto* clients = service_->clients();
  const auto lines = log_.lines.size();
  reload();
  EXPECT_EQ(log_.lines.size(), lines);
  EXPECT_EQ(service_->clients(), clients);
  EXPECT_TRUE(client.open());
  EXPECT_TRUE(orsad_.infos.empty());
}

TEST_F(EngineService, UplinkChoiceTable)
{
  auto* choice = config_.mutable_engine_uplink()->mutable_socket();
  choice->set_address("127.0.0.1");
  choice->set_port(1);
  reload();
  const std::string using_1 = "Notice: ENGINE channel: using uplink socket { address: \"127.0.0.1\" port: 1 }";
  EXPECT_EQ(notices(), (strings_t{using_1,
                                  "Notice: Quillon adaptor: accepting local clients at " + dir_.file("ql.sock"),
                                  "Notice: ENGINE channel: enabled"}));
  // Unchanged: no line.
  reload();
  EXPECT_EQ(log_.count(using_1), 1u);
  // A scan now goes to the uplink, which cannot be reached.
  vx::testbed::scan_client_t client(io_, dir_.file("ql.sock"));
  const std::string file = dir_.file("tmp");  // any existing path; a directory fails before the uplink
  EXPECT_EQ(scan(client, file), "error 100");

  choice->set_port(2);
  reload();
  EXPECT_TRUE(log_.has("Notice: ENGINE channel: using uplink socket { address: \"127.0.0.1\" port: 2 }"));
  config_.clear_engine_uplink();
  reload();
  EXPECT_TRUE(log_.has("Notice: ENGINE channel: using uplink "));
  EXPECT_EQ(scan(client, "/etc/hostname"), "error 43");

  // An address that does not parse fails the reload.
  config_.mutable_engine_uplink()->mutable_socket()->set_address("not an address");
  config_.mutable_engine_uplink()->mutable_socket()->set_port(1);
  EXPECT_ANY_THROW(reload());
}

TEST_F(EngineService, OffAndOnAgain)
{
  auto* choice = config_.mutable_engine_uplink()->mutable_socket();
  choice->set_address("127.0.0.1");
  choice->set_port(1);
  reload();
  {
    vx::testbed::scan_client_t client(io_, dir_.file("ql.sock"));
    EXPECT_EQ(scan(client, "relative"), "error 1");
    config_.set_engine_channel(false);
    reload();
    EXPECT_TRUE(until([&] { return !client.open(); }));
  }
  EXPECT_EQ(log_.count("Notice: ENGINE channel: disabled"), 1u);
  ASSERT_EQ(orsad_.infos.size(), 1u);
  EXPECT_EQ(orsad_.infos[0].ByteSizeLong(), 0u);
  EXPECT_EQ(service_->ql_adaptor(), nullptr);
  EXPECT_TRUE(log_.has("Info: QL adaptor client 0: stopped"));

  // Off again: quiet.
  reload();
  EXPECT_EQ(log_.count("Notice: ENGINE channel: disabled"), 1u);
  EXPECT_EQ(orsad_.infos.size(), 1u);

  // On again: the provider is built again and client numbers start at 0.
  config_.set_engine_channel(true);
  reload();
  EXPECT_EQ(log_.count("Notice: ENGINE channel: using uplink socket { address: \"127.0.0.1\" port: 1 }"), 2u);
  EXPECT_EQ(log_.count("Notice: ENGINE channel: enabled"), 2u);
  vx::testbed::scan_client_t client(io_, dir_.file("ql.sock"));
  EXPECT_EQ(scan(client, "relative"), "error 1");
  EXPECT_EQ(log_.count("Info: QL adaptor client 0: started"), 2u);
}

TEST_F(EngineService, SwitchingOnRemovesWhatAKilledDaemonLeft)
{
  // A copy of a peer's file and a file of a remote scan, from before a crash.
  std::filesystem::create_directory(dir_.file("tmp"));
  std::ofstream(dir_.file("tmp/tmp-q1W2e3")) << std::string(1 << 20, 'c');
  std::ofstream(dir_.file("tmp/vx-channel-engine-r4T5y6")) << "t";
  std::ofstream(dir_.file("tmp/kept")) << "k";
  reload();
  EXPECT_TRUE(log_.has("Notice: ENGINE channel: removed 2 leftover temporary files from \"" + dir_.file("tmp") + "\""));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.file("tmp")))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  // The lock file stays: the next daemon locks the same file.
  EXPECT_EQ(left, (strings_t{".vexad-engine.lock", "kept"}));
}

// Files of this daemon's names that are not a killed daemon's leftovers: in
// the working directory when temp_dir is unset, another daemon's live files
// in a folder both use, and other programs' files in a folder that others
// may write in.
TEST_F(EngineService, SwitchingOnRemovesNothingThatIsNotItsOwnLeftover)
{
  struct case_t {
    const char* name;
    std::string temp_dir;
    std::function<void()> arrange;
    std::string line;
  };
  const std::string shared = dir_.file("shared");
  std::filesystem::create_directory(shared);
  std::filesystem::permissions(shared, static_cast<std::filesystem::perms>(01777));
  std::optional<vx::service::engine_t> first;
  zt::VexaDConfig first_config = config_;
  first_config.set_quillon_adaptor_path(dir_.file("first.sock"));
  const case_t cases[] = {
      {"temp_dir unset", "", [&] { std::filesystem::current_path(dir_.file("tmp")); }, ""},
      {"another daemon uses the folder", dir_.file("tmp"),
       [&] {
         first.emplace(io_, first_config, link_store_, node_connector_, resolver_.resolver(), dns_config_,
                       discovery_, pki_, quillon_, stat_hub_, orsad_);
         first->reload();
       },
       "Warning: ENGINE channel: temporary folder \"" + dir_.file("tmp") +
           "\" is in use by another daemon; leftover temporary files are not removed"},
      {"a folder others may write in", shared, [] {},
       "Warning: ENGINE channel: leftover temporary files are not removed from \"" + shared +
           "\": others may write in it"},
  };
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::create_directory(dir_.file("tmp"));
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    config_.set_temp_dir(c.temp_dir);
    c.arrange();
    const std::string folder = c.temp_dir.empty() ? dir_.file("tmp") : c.temp_dir;
    std::ofstream(folder + "/tmp-ABCDEF") << "live copy of a peer's file";
    std::ofstream(folder + "/vx-channel-engine-QWErty") << "live file of a cure";
    try {
      reload();
      EXPECT_TRUE(log_.has(c.line)) << c.line;
    } catch (const boost::system::system_error& e) {
      // Unset, temp_dir fails the reload.
      EXPECT_TRUE(c.temp_dir.empty()) << e.what();
    }
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(std::filesystem::exists(folder + "/tmp-ABCDEF"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/vx-channel-engine-QWErty"));
    EXPECT_TRUE(log_.containing("ENGINE channel: removed ").empty());
    std::filesystem::remove(folder + "/tmp-ABCDEF");
    std::filesystem::remove(folder + "/vx-channel-engine-QWErty");
    config_.set_engine_channel(false);
    reload();
    config_.set_engine_channel(true);
    first.reset();
  }
}

// Another process holds the folder's lock alone for longer than a daemon
// lists leftovers: the folder is not used without the lock, but the daemon
// runs on: the reload returns at once with the channel on without the
// folder, the loop serves other work while the claim waits, the claim's end
// says why once, and once the lock is free the folder is claimed by itself.
TEST_F(EngineService, AFolderWhoseLockCannotBeSharedIsNotUsedUntilItIsFree)
{
  std::filesystem::create_directory(dir_.file("tmp"));
  const int lock = ::open(dir_.file("tmp/.vexad-engine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  std::ofstream(dir_.file("tmp/tmp-ABCDEF")) << "live copy of a peer's file";
  const std::string quoted = "\"" + dir_.file("tmp") + "\"";
  const std::string error = "Error: ENGINE channel: Cannot use temporary folder " + quoted +
                            ": another process kept its lock file locked for more than 1000 ms; aux sessions and "
                            "scans' temporary files are refused there until it can be claimed, tried every 5 s";
  EXPECT_NO_THROW(reload());
  // The reload did not wait for the lock: the claim is still open.
  EXPECT_TRUE(log_.starting_with("Error: ").empty());
  EXPECT_TRUE(log_.has("Notice: ENGINE channel: enabled"));
  ASSERT_NE(service_->clients(), nullptr);
  EXPECT_FALSE(service_->clients()->temp_dir_usable());
  EXPECT_EQ(service_->scanner()->temp_dir(), "");
  // Work posted now is served before the claim ends.
  bool served = false;
  boost::asio::post(io_, [&] { served = true; });
  EXPECT_TRUE(until([&] { return served; }));
  EXPECT_TRUE(log_.starting_with("Error: ").empty());
  EXPECT_TRUE(until([&] { return !log_.starting_with("Error: ").empty(); }));
  EXPECT_EQ(log_.starting_with("Error: "), strings_t{error});
  EXPECT_FALSE(service_->clients()->temp_dir_usable());
  EXPECT_EQ(service_->scanner()->temp_dir(), "");
  // Another reload while it is held says so again and changes nothing.
  EXPECT_NO_THROW(reload());
  EXPECT_TRUE(until([&] { return log_.starting_with("Error: ").size() == 2; }));
  EXPECT_EQ(log_.starting_with("Error: "), (strings_t{error, error}));
  EXPECT_TRUE(std::filesystem::exists(dir_.file("tmp/tmp-ABCDEF")));

  ::close(lock);
  // Once the lock is free, the folder is claimed without a reload, and what
  // nobody holds any more is a leftover.
  EXPECT_TRUE(until([&] { return service_->clients()->temp_dir_usable(); }));
  EXPECT_EQ(service_->scanner()->temp_dir(), dir_.file("tmp"));
  EXPECT_TRUE(log_.has("Notice: ENGINE channel: using temporary folder " + quoted));
  EXPECT_TRUE(log_.has("Notice: ENGINE channel: removed 1 leftover temporary files from " + quoted));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("tmp/tmp-ABCDEF")));
  EXPECT_EQ(log_.starting_with("Error: ").size(), 2u) << "the tries are not logged as errors";
}

TEST_F(EngineService, TheDebugSwitchFollowsEveryReload)
{
  config_.set_engine_channel(false);
  config_.set_engine_debug_ipc(true);
  reload();
  EXPECT_TRUE(vx::channel::engine::client_ipc_t::trace);
  EXPECT_TRUE(vx::channel::engine::uplink_ipc_t::trace);
  config_.set_engine_channel(true);
  reload();
  EXPECT_TRUE(vx::adaptor::ql::client_ipc_t::trace);
  config_.set_engine_debug_ipc(false);
  reload();
  EXPECT_FALSE(vx::channel::engine::client_ipc_t::trace);
  EXPECT_FALSE(vx::channel::engine::uplink_ipc_t::trace);
  EXPECT_FALSE(vx::adaptor::ql::client_ipc_t::trace);
}

TEST_F(EngineService, WhatCannotBeAppliedFailsTheReload)
{
  config_.set_temp_dir("");
  try {
    reload();
    ADD_FAILURE() << "empty temp_dir applied";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot create directory ", 0), 0u) << e.what();
  }
  config_.set_temp_dir(dir_.file("tmp"));
  config_.set_quillon_adaptor_path(dir_.path() + "/" + std::string(108 - dir_.path().size() - 1, 'x'));
  try {
    reload();
    ADD_FAILURE() << "108 bytes bound";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code().value(), ENAMETOOLONG);
  }
  EXPECT_TRUE(log_.containing("enabled").empty());
  // What was built stays; a good path next time finishes the switch-on.
  config_.set_quillon_adaptor_path(dir_.file("ql.sock"));
  reload();
  EXPECT_TRUE(log_.containing("enabled").empty());
  vx::testbed::scan_client_t client(io_, dir_.file("ql.sock"));
  EXPECT_EQ(scan(client, "relative"), "error 1");
}

TEST_F(EngineService, EngineInformationFromOrsad)
{
  std::vector<std::string> versions;
  auto first = service_->connect_appinfo([&](const zt::QLAppInfo& info) {
    versions.push_back(info.core_engine_version());
  });
  EXPECT_EQ(orsad_.subscriptions, 1);
  EXPECT_TRUE(versions.empty());

  orsad_.publish(quillon_info("1.0"));
  orsad_.publish(quillon_info("1.0"));
  EXPECT_EQ(versions, (strings_t{"1.0", "1.0"}));

  // A later subscriber hears the known information at once, then with the
  // others.
  std::vector<std::string> later;
  auto second = service_->connect_appinfo([&](const zt::QLAppInfo& info) {
    later.push_back(info.core_engine_version());
  });
  EXPECT_EQ(later, (strings_t{"1.0"}));
  EXPECT_EQ(orsad_.subscriptions, 1);

  // Records of application 2 without their extension, or of others, change
  // nothing.
  zt::AppInfo bare;
  bare.set_app(zt::APP_QUILLON);
  bare.set_pid(1);
  orsad_.publish(bare);
  zt::AppInfo other = quillon_info("9.9");
  other.set_app(zt::APP_PELLOW);
  orsad_.publish(other);
  orsad_.publish(quillon_info("2.0"));
  EXPECT_EQ(versions, (strings_t{"1.0", "1.0", "2.0"}));
  EXPECT_EQ(later, (strings_t{"1.0", "2.0"}));

  // The information outlives the channel being switched on and off.
  reload();
  config_.set_engine_channel(false);
  reload();
  std::vector<std::string> third;
  service_->connect_appinfo([&](const zt::QLAppInfo& info) { third.push_back(info.core_engine_version()); });
  EXPECT_EQ(third, (strings_t{"2.0"}));
}

TEST_F(EngineService, StationIdsFromOrsad)
{
  std::vector<std::string> ids;
  service_->connect_station_id([&](const std::string& id) { ids.push_back(id); });
  EXPECT_EQ(orsad_.subscriptions, 1);
  EXPECT_TRUE(ids.empty());

  struct step_t {
    zt::AppInfo record;
    strings_t heard;
    std::string held;
  };
  zt::AppInfo without_extension;
  without_extension.set_app(zt::APP_ZOVORER);
  without_extension.set_pid(2);
  const std::vector<step_t> steps = {
      {zovorer_info("S1"), {"S1"}, "S1"},
      {zovorer_info("S1"), {"S1"}, "S1"},               // the same id: nobody told
      {without_extension, {"S1"}, "S1"},                // no extension: ignored
      {zovorer_info("S2"), {"S1", "S2"}, "S2"},
      {zovorer_info(std::nullopt), {"S1", "S2"}, ""},  // cleared silently
      {zovorer_info(""), {"S1", "S2"}, ""},
      {zovorer_info("S3"), {"S1", "S2", "S3"}, "S3"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    orsad_.publish(steps[i].record);
    EXPECT_EQ(ids, steps[i].heard) << "step " << i;
    EXPECT_EQ(service_->station_id(), steps[i].held) << "step " << i;
  }

  // Known: a new subscriber hears it at once; after a clear it does not.
  strings_t later;
  service_->connect_station_id([&](const std::string& id) { later.push_back(id); });
  EXPECT_EQ(later, (strings_t{"S3"}));
  orsad_.publish(zovorer_info(std::nullopt));
  strings_t last;
  service_->connect_station_id([&](const std::string& id) { last.push_back(id); });
  EXPECT_TRUE(last.empty());
  EXPECT_EQ(orsad_.subscriptions, 1);
}

}  // namespace
