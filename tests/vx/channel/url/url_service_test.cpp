/*
 * Edits the configuration, reloads the URL service and judges the result by its log lines, by the
 * clients it exposes and by the answers local clients get over the adaptor's socket. The service
 * and the test clients share one io_context, so answers and closed connections show up only while
 * a test runs it through until(). Edits to config_ take effect at the next reload, and the tests
 * rely on what an earlier reload left applied. The log grows over a whole test, hence the checks
 * that compare counts rather than presence.
 */
#include "vx/channel/url/url_service.hpp"

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "adaptor/lindle/client_ipc.hpp"
#include "cf/error.hpp"
#include "lindle/lindle.hpp"
#include "service_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/stat_hub.hpp"
#include "vx/channel/channel_service_base.hpp"  // tests/vx/channel
#include "vx/channel/url/channel_type.hpp"

namespace {

using vx::test::ask;
using vx::testbed::url_check_client_t;
using strings_t = std::vector<std::string>;

// The serving side's Lindle is never reached here: no peer node links in.
class no_lindle_t : public vx::lindle::lindle_t::link_provider_t {
public:
  // Drops the callback, so a request for a link would stay pending instead of failing.
  void get_lindle_link(callback_t) override {}
};

class UrlService : public vx::channel::test::channel_service_base_t {
protected:
  UrlService()
      : lindle_(io_, no_lindle_),
        stat_hub_(io_, orsad_)
  {
    config_.set_url_channel(true);
    config_.set_lindle_adaptor_path(dir_.file("lindle-adaptor.sock"));
    config_.set_trusted_group(vx::test::test_group().name);
    // Construction alone accepts no clients: clients() stays null until the first reload().
    service_.emplace(io_, config_, link_store_, node_connector_, resolver_.resolver(), dns_config_, discovery_, pki_,
                     lindle_, stat_hub_);
  }
  ~UrlService() override
  {
    service_.reset();
    // The debug flags are namespace-level and outlive the service, so a test that left them on
    // would change the log of the next one in the same process.
    vx::channel::url::debug_ipc = false;
    vx::adaptor::lindle::debug_ipc = false;
  }

  void reload() { service_->reload(); }

  std::unique_ptr<url_check_client_t> connect()
  {
    // Uses the path config_ holds now, and throws boost::system::system_error when nothing listens
    // there.
    return std::make_unique<url_check_client_t>(io_, config_.lindle_adaptor_path());
  }

  bool until(const std::function<bool()>& done) { return vx::test::run_until(io_, done); }

  // Declaration order matters: lindle_ is built from no_lindle_, stat_hub_ from orsad_, and
  // service_ from both results. Destruction runs in reverse, so what is referred to goes last.
  no_lindle_t no_lindle_;
  vx::lindle::lindle_t lindle_;
  vx::test::url_stat_orsad_t orsad_;
  vx::service::stat_hub_t stat_hub_;
  std::optional<vx::service::url_t> service_;
};

TEST_F(UrlService, WithoutUplinkTheChannelIsOnAndLocalChecksGetNoLindle)
{
  EXPECT_EQ(log_.lines.back(), "Info: URL channel: protocol version 1.0");
  EXPECT_EQ(service_->clients(), nullptr);
  reload();
  // Compares the full list of notices, so the order counts too: the adaptor accepts clients before
  // the channel is reported enabled.
  EXPECT_EQ(log_.starting_with("Notice: "),
            (strings_t{"Notice: Lindle adaptor: accepting local clients at " + config_.lindle_adaptor_path(),
                       "Notice: URL channel: enabled"}));
  EXPECT_TRUE(log_.containing("using uplink").empty());
  ASSERT_NE(service_->clients(), nullptr);

  auto client = connect();
  auto answer = ask(*client, "http://a/");
  ASSERT_TRUE(until([&] { return !answer->empty(); }));
  EXPECT_EQ(*answer, "error 116 (Lindle is not available)");
  EXPECT_TRUE(log_.has("Info: Lindle adaptor client 0: cannot check URL: No uplink configured"));

  // The same configuration again: nothing logged, nothing rebuilt.
  const auto* clients = service_->clients();
  const auto lines = log_.lines.size();
  reload();
  EXPECT_EQ(log_.lines.size(), lines);
  // An equal pointer and a connection still open show that the adaptor was kept, not replaced by
  // an equivalent one.
  EXPECT_EQ(service_->clients(), clients);
  EXPECT_TRUE(client->open());
}

TEST_F(UrlService, TheDebugSwitchAloneTurnsTheTracesOnAndOff)
{
  // The switch is applied even with the channel off, and without a notice.
  config_.set_url_channel(false);
  config_.set_url_debug_ipc(true);
  reload();
  EXPECT_TRUE(vx::channel::url::debug_ipc);
  EXPECT_TRUE(log_.starting_with("Notice:").empty());

  config_.set_url_channel(true);
  reload();
  EXPECT_TRUE(vx::adaptor::lindle::debug_ipc);
  auto client = connect();
  auto answer = ask(*client, "http://traced/");
  ASSERT_TRUE(until([&] { return !answer->empty(); }));
  EXPECT_FALSE(log_.containing("Lindle adaptor client 0: --> ").empty());
  EXPECT_FALSE(log_.containing("Lindle adaptor client 0: <-- ").empty());

  const auto* clients = service_->clients();
  config_.set_url_debug_ipc(false);
  const auto lines = log_.lines.size();
  reload();
  EXPECT_EQ(log_.lines.size(), lines);
  EXPECT_FALSE(vx::channel::url::debug_ipc);
  EXPECT_FALSE(vx::adaptor::lindle::debug_ipc);
  EXPECT_EQ(service_->clients(), clients);
  EXPECT_TRUE(client->open());
}

// An uplink that accepts TCP and never answers: a check waits for its channel
// until the uplink choice changes.
TEST_F(UrlService, ANewUplinkCancelsTheWaitingChecksAndIsLogged)
{
  // Port 0 lets the system pick a free port, read back below. Listening is enough for the system
  // to complete the TCP connection, so the check gets as far as requesting a channel and then
  // hangs.
  boost::asio::ip::tcp::acceptor silent(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
  silent.listen();
  const std::string port = std::to_string(silent.local_endpoint().port());
  auto* choice = config_.mutable_url_uplink()->mutable_socket();
  choice->set_address("127.0.0.1");
  choice->set_port(silent.local_endpoint().port());
  reload();
  EXPECT_TRUE(log_.has("Notice: URL channel: using uplink socket { address: \"127.0.0.1\" port: " + port + " }"));

  auto client = connect();
  auto waiting = ask(*client, "http://waits/");
  // Without this wait the uplink could change before the check had reached the old one, and no
  // cancellation would be tested.
  ASSERT_TRUE(until([&] { return log_.has("Debug: URL channel uplink: requesting channel"); }));
  EXPECT_TRUE(waiting->empty());

  choice->set_port(1);
  reload();
  ASSERT_TRUE(until([&] { return !waiting->empty(); }));
  // The client sees only the generic error 125; that the check was canceled is told in the log
  // alone.
  EXPECT_EQ(*waiting, "error 125 (" + cf_error_code_text(zt::EC_UNEXPECTED_ERROR) + ")");
  EXPECT_TRUE(log_.has("Info: Lindle adaptor client 0: cannot check URL: Canceled"));
  EXPECT_TRUE(log_.has("Notice: URL channel: using uplink socket { address: \"127.0.0.1\" port: 1 }"));

  // The next check goes to the new uplink, where nobody listens.
  auto refused = ask(*client, "http://refused/");
  ASSERT_TRUE(until([&] { return !refused->empty(); }));
  EXPECT_EQ(*refused, "error 116 (Lindle is not available)");
  EXPECT_TRUE(client->open());

  // Back to none: no provider.
  config_.clear_url_uplink();
  reload();
  // Going from an uplink to none is logged, with nothing after the space, whereas a service that
  // never had one logs no such line.
  EXPECT_TRUE(log_.has("Notice: URL channel: using uplink "));
  auto none = ask(*client, "http://none/");
  ASSERT_TRUE(until([&] { return !none->empty(); }));
  EXPECT_TRUE(log_.has("Info: Lindle adaptor client 0: cannot check URL: No uplink configured"));
}

TEST_F(UrlService, SwitchedOffItClosesItsClientsAndOnAgainItStartsAfresh)
{
  auto* choice = config_.mutable_url_uplink()->mutable_socket();
  choice->set_address("127.0.0.1");
  choice->set_port(1);
  reload();
  auto first = connect();
  auto second = connect();
  // Clients are numbered from 0, so this line means both connections were accepted before the
  // channel goes off.
  ASSERT_TRUE(until([&] { return log_.has("Info: Lindle adaptor client 1: started"); }));

  config_.set_url_channel(false);
  reload();
  EXPECT_TRUE(log_.has("Notice: URL channel: disabled"));
  EXPECT_EQ(service_->clients(), nullptr);
  EXPECT_EQ(service_->lindle_adaptor(), nullptr);
  ASSERT_TRUE(until([&] { return !first->open() && !second->open(); }));
  EXPECT_THROW(connect(), boost::system::system_error);

  // Off stays quiet.
  auto lines = log_.lines.size();
  reload();
  EXPECT_EQ(log_.lines.size(), lines);

  // On again with the same uplink: a fresh provider, the line again.
  config_.set_url_channel(true);
  reload();
  EXPECT_EQ(log_.count("Notice: URL channel: enabled"), 2u);
  // The uplink is unchanged, yet logged a second time: switching off forgets what was applied.
  EXPECT_EQ(log_.count("Notice: URL channel: using uplink socket { address: \"127.0.0.1\" port: 1 }"), 2u);
  auto third = connect();
  auto answer = ask(*third, "http://a/");
  ASSERT_TRUE(until([&] { return !answer->empty(); }));
  EXPECT_EQ(*answer, "error 116 (Lindle is not available)");
  // Client 0 again, although two clients came before: numbering restarts with the new adaptor.
  EXPECT_TRUE(log_.has("Info: Lindle adaptor client 0: cannot check URL: Cannot connect to 127.0.0.1:1: Connection refused"))
      << ::testing::PrintToString(log_.containing("cannot check"));
}

TEST_F(UrlService, WhatCannotBeAppliedFailsTheReload)
{
  auto* choice = config_.mutable_url_uplink()->mutable_socket();
  choice->set_address("not an address");
  choice->set_port(1);
  EXPECT_THROW(reload(), boost::system::system_error);
  EXPECT_TRUE(log_.containing("using uplink").empty());

  choice->set_address("127.0.0.1");
  std::string path = dir_.path() + "/";
  // Pads the path to exactly 108 bytes, the size of a Linux socket address's path field, which
  // leaves no room for the terminating null. The directory's path must be shorter than that, or
  // the unsigned subtraction wraps.
  path += std::string(108 - path.size(), 'p');
  config_.set_lindle_adaptor_path(path);
  try {
    reload();
    // FAIL returns from the test without throwing, so the catch below sees only what reload()
    // threw.
    FAIL() << "a 108-byte path was bound";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::error_code(ENAMETOOLONG, boost::system::system_category()));
  }
  // The uplink applied before the failure stays applied.
  EXPECT_EQ(log_.count("Notice: URL channel: using uplink socket { address: \"127.0.0.1\" port: 1 }"), 1u);
  // At 107 bytes the path and its null just fit.
  path.pop_back();
  config_.set_lindle_adaptor_path(path);
  reload();
  EXPECT_EQ(log_.count("Notice: URL channel: using uplink socket { address: \"127.0.0.1\" port: 1 }"), 1u);
  EXPECT_TRUE(log_.has("Notice: Lindle adaptor: accepting local clients at " + path));
}

}  // namespace
