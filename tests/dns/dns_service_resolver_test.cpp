// The resolver service as the daemon runs it: the DNS-configuration service
// reads a resolver file naming 127.0.0.1, and dnsmasq answers on
// 127.0.0.1:53 inside a network namespace of the test's own.
#include "dns/dns_service_resolver.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "core/dns_config.hpp"
#include "dns/client/fake_dns_server.hpp"
#include "dns/message_ids.hpp"
#include "support/dnsmasq.hpp"
#include "support/temp_dir.hpp"
#include "vexad_config.pb.h"

namespace {

using vx::dns::service_resolver_t;

// In srv-host the fields behind the target are port, priority and weight. node1 has the lower
// priority value, 10, so it comes first, and it has both an IPv4 and an IPv6 address while node2
// has one.
const char* const records = R"(srv-host=_file._tcp.example.test,node1.example.test,7001,10,60
srv-host=_file._tcp.example.test,node2.example.test,7002,20,0
host-record=node1.example.test,10.0.0.1,fd00::1
host-record=node2.example.test,10.0.0.2
)";

std::string big_records() {
  std::string text;
  for (int i = 0; i < 40; ++i) {
    const std::string host = "big" + std::to_string(i) + ".example.test";
    text += "srv-host=_big._tcp.example.test," + host + "," + std::to_string(7100 + i) + ",1,1\n";
    text += "host-record=" + host + ",10.0.1." + std::to_string(i + 1) + "\n";
  }
  return text;
}

// Collects what one resolution reports. The callback keeps a pointer to this object, so the object
// must stay in place until the callback has run; the call count tells a finished resolution from a
// pending one.
struct resolution_t {
  int calls = 0;
  std::exception_ptr error;
  service_resolver_t::results_t results;

  service_resolver_t::callback_t callback() {
    return [this](std::exception_ptr e, const service_resolver_t::results_t& r) {
      ++calls;
      error = e;
      results = r;
    };
  }
  std::vector<std::string> endpoints() const {
    std::vector<std::string> out;
    for (const auto& r : results) {
      const auto& a = r.endpoint.address();
      // IPv6 addresses are put in brackets so that the colon before the port stays distinct.
      out.push_back((a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(r.endpoint.port()));
    }
    return out;
  }
  // Without an error this is the default code, which means success. An exception of another type
  // is not caught here and passes on to the test.
  boost::system::error_code code() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code();
    }
    return {};
  }
};

// Builds the chain from resolver file to answering server for each test. GTEST_SKIP in SetUp also
// keeps the test body from running, so the tests may rely on the members being set.
class DnsServiceResolver : public ::testing::Test {
protected:
  void SetUp() override {
    if (!vx::test::dnsmasq_t::available()) GTEST_SKIP() << "dnsmasq is not installed";
    // Must come before dnsmasq starts, since the server has to take port 53 inside the private
    // network and not on the host.
    if (!vx::test::enter_private_network()) GTEST_SKIP() << "no network namespace";
    dnsmasq_ = std::make_unique<vx::test::dnsmasq_t>(records + big_records(), "127.0.0.1", 53);
    write_resolver_file("127.0.0.1");
    config_.set_file_channel(true);
    config_.mutable_file_uplink()->mutable_dns()->set_service_name("file");
    config_.set_dns_resolver_conf_path(dir_.file("resolv.conf"));
    // Later changes to config_ take effect at the next reload, which the reload test relies on, so
    // config_ has to outlive this service; the order of the members takes care of that.
    dns_config_ = std::make_unique<vx::service::dns_config_t>(config_);
    service_ = std::make_unique<vx::service::dns_service_resolver_t>(io_, dns_config_->resolver_config());
    reload();
  }

  // One attempt with a timeout of one second keeps the lookups that are meant to fail short.
  void write_resolver_file(const std::string& nameserver) {
    std::ofstream(dir_.file("resolv.conf")) << "nameserver " << nameserver
                                            << "\noptions timeout:1\noptions attempts:1\nsearch example.test\n";
  }

  // In list order, as the daemon does it.
  void reload() {
    // The configuration is read first, because the resolver service takes its servers from the
    // result.
    dns_config_->reload();
    service_->reload();
  }

  // Runs the io_context until the callback has come, so the local result is still in place when
  // the callback writes to it.
  resolution_t resolve(const service_resolver_t::query_t& query) {
    resolution_t out;
    service_->resolver().resolve(query, out.callback());
    EXPECT_TRUE(zt::dns::test::run_until(io_, [&] { return out.calls > 0; }));
    return out;
  }

  // Members are destroyed from the last to the first: the resolver service goes before the
  // configuration it was built from, and both go before the io_context and the directory.
  vx::test::temp_dir_t dir_;
  boost::asio::io_context io_;
  std::unique_ptr<vx::test::dnsmasq_t> dnsmasq_;
  zt::VexaDConfig config_;
  std::unique_ptr<vx::service::dns_config_t> dns_config_;
  std::unique_ptr<vx::service::dns_service_resolver_t> service_;
};

const service_resolver_t::query_t file_service_query{"file", "tcp", "example.test"};

TEST_F(DnsServiceResolver, the_file_service_resolves_to_its_endpoints) {
  const auto out = resolve(file_service_query);
  EXPECT_FALSE(out.error);
  // Priority 10 puts node1 ahead of node2, and within node1 the IPv6 address comes before the IPv4
  // one.
  EXPECT_EQ(out.endpoints(), (std::vector<std::string>{"[fd00::1]:7001", "10.0.0.1:7001", "10.0.0.2:7002"}));
  ASSERT_EQ(out.results.size(), 3u);
  EXPECT_EQ(out.results[0].host, "node1.example.test.");
  EXPECT_EQ(out.results[2].host, "node2.example.test.");
}

// 40 SRV records do not fit a UDP reply: the truncated answer is asked again
// over TCP and every record arrives.
TEST_F(DnsServiceResolver, a_40_record_set_arrives_whole_through_tcp) {
  const auto out = resolve({"big", "tcp", "example.test"});
  EXPECT_FALSE(out.error);
  ASSERT_EQ(out.results.size(), 40u);
  std::vector<int> ports;
  for (const auto& r : out.results) ports.push_back(r.endpoint.port());
  // The records share one priority and weight, so only the set of ports is compared, not their
  // order.
  std::sort(ports.begin(), ports.end());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(ports[static_cast<std::size_t>(i)], 7100 + i);
}

// Address queries that draw an id another query holds on their socket still
// each get their answer: the 40 targets all arrive.
TEST_F(DnsServiceResolver, a_40_record_set_arrives_whole_when_query_ids_repeat) {
  struct case_t {
    const char* what;
    zt::dns::message_id_source_t ids;
  };
  // Declared outside the table because the lambda refers to it; the ids run 0, 1, 2, 0 and so on
  // across all queries of the case.
  std::uint16_t drawn = 0;
  const case_t cases[] = {
      {"every query draws one id", [] { return std::uint16_t{7}; }},
      {"ids from a range of three", [&drawn] { return static_cast<std::uint16_t>(drawn++ % 3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zt::dns::test::message_ids_t ids(c.ids);
    const auto out = resolve({"big", "tcp", "example.test"});
    EXPECT_FALSE(out.error);
    std::vector<int> ports;
    for (const auto& r : out.results) ports.push_back(r.endpoint.port());
    std::sort(ports.begin(), ports.end());
    std::vector<int> all(40);
    std::iota(all.begin(), all.end(), 7100);
    // Comparing against the full run 7100 to 7139 catches a missing target as well as one reported
    // twice.
    EXPECT_EQ(ports, all);
  }
}

TEST_F(DnsServiceResolver, a_stopped_server_fails_the_resolution_and_a_restarted_one_is_used_again) {
  EXPECT_EQ(resolve(file_service_query).results.size(), 3u);
  dnsmasq_->stop();
  const auto failed = resolve(file_service_query);
  // The stopped server shows up as a timeout, not as an empty success.
  EXPECT_EQ(failed.code(), boost::system::errc::timed_out);
  EXPECT_TRUE(failed.results.empty());
  dnsmasq_->start();
  const auto again = resolve(file_service_query);
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.results.size(), 3u);
}

// A reload in which DNS is no longer used leaves the last servers in force;
// the next reload that reads the file again applies it.
TEST_F(DnsServiceResolver, reloads_apply_the_resolver_file_while_dns_is_used) {
  config_.set_file_channel(false);
  write_resolver_file("127.0.0.2");
  reload();
  EXPECT_FALSE(dns_config_->resolver_config().has_value());
  EXPECT_EQ(resolve(file_service_query).results.size(), 3u);

  config_.set_file_channel(true);
  reload();
  // The timeout is the proof that the changed file has now been applied.
  EXPECT_EQ(resolve(file_service_query).code(), boost::system::errc::timed_out);

  write_resolver_file("127.0.0.1");
  reload();
  EXPECT_EQ(resolve(file_service_query).results.size(), 3u);
}

}  // namespace
