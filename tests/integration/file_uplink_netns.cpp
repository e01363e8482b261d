// The test peer's files travel to a serving node found by DNS (dnsmasq on
// 127.0.0.1:53 in a network namespace of this test's own) and by discovery
// (the two nodes in two namespaces joined by a veth pair). Root, ip(8) and
// dnsmasq needed; skipped otherwise.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/file_nodes.hpp"
#include "vx/discovery/netns_lab.hpp"  // tests/vx/discovery

namespace vx::test {

// Of the test support library: this process into a network namespace of its
// own with its loopback up; false when the system does not allow it.
bool enter_private_network();

namespace {

using vx::discovery::test::netns_lab_t;

const std::string dnsmasq_file = "/usr/sbin/dnsmasq";


// The order counts: expect_verdicts takes index 0 as clean, 1 as detected and 2 as unknown. The
// returned paths lie in the caller's folder, so it has to outlast the peer that reads them.
std::vector<std::string> sample_files(temp_dir_t& dir)
{
  return {dir.write("clean.txt", "nothing to see here\n"), dir.write("eicar.com", "PELLOW-DETECT:Test.Eicar\n"),
          dir.write("incomplete.zip", "PK truncated PELLOW-UNKNOWN")};
}

// Looks for each path with its verdict in the peer's error output. The newline closing each text
// pins the whole verdict, so a longer detection name would not match. EXPECT, not ASSERT, lets the
// caller go on to its other checks and stop both nodes after a miss.
void expect_verdicts(file_node_t& peer, file_node_t& serving, const std::vector<std::string>& files)
{
  EXPECT_TRUE(peer.wait_for("Notice: File peer: " + files[0] + ": clean\n")) << peer.transcript()
                                                                            << serving.transcript();
  EXPECT_TRUE(peer.wait_for("Notice: File peer: " + files[1] + ": detect Test.Eicar\n")) << peer.transcript();
  EXPECT_TRUE(peer.wait_for("Notice: File peer: " + files[2] + ": unknown\n")) << peer.transcript();
  // Ties the verdicts to this serving node, which logs the client of its own FILE channel.
  EXPECT_TRUE(serving.wait_for("Info: FILE channel client ")) << serving.transcript();
}

TEST(file_uplink_netns, files_travel_to_the_uplink_named_by_dns_service_records)
{
  if (::access(dnsmasq_file.c_str(), X_OK) != 0) GTEST_SKIP() << "no dnsmasq";
  // The nodes started from here inherit the namespace.
  if (!enter_private_network()) GTEST_SKIP() << "no network namespace of our own";
  temp_dir_t dir;
  const auto files = sample_files(dir);
  // A fixed port cannot clash in a namespace of our own. The SRV record and the serving node's
  // listen address must both carry it.
  const unsigned short port = 7400;
  // Service "file" in domain "a.test" is looked up as _file._tcp.a.test, which leads to
  // node.a.test, port 7400, and from there to 127.0.0.1. With no-resolv and local=/test/ no query
  // is passed on to another server.
  const std::string records = "port=53\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\n"
                              "local=/test/\nsrv-host=_file._tcp.a.test,node.a.test," +
                              std::to_string(port) + ",0,0\nhost-record=node.a.test,127.0.0.1\n";
  // -k keeps dnsmasq in the foreground as our child, the bare --pid-file writes no pid file, and
  // the log goes to stderr, where the next line waits for it.
  process_t dns({dnsmasq_file, "-k", "-C", dir.write("dnsmasq.conf", records), "--pid-file", "--log-facility=-"});
  ASSERT_TRUE(dns.wait_for_err("started")) << dns.err();
  const std::string resolv = dir.write("resolv.conf", "nameserver 127.0.0.1\n");

  file_node_t serving({.pellow = true, .config = serving_config("127.0.0.1", port)});
  ASSERT_TRUE(serving.wait_for(ready_line)) << serving.transcript();
  file_node_t peer({.daemon = file_peer_file(),
                    .config = "dns_resolver_conf_path: \"" + resolv +
                              "\"\nfile_uplink { dns { service_name: \"file\" domain: \"a.test\" } }\n",
                    .daemon_args = files});
  expect_verdicts(peer, serving, files);
  EXPECT_TRUE(peer.wait_for("DNS channel provider: resolved service file in domain a.test: ")) << peer.transcript();
  EXPECT_EQ(peer.stop(), 107) << peer.transcript();
  EXPECT_EQ(serving.stop(), 107) << serving.transcript();
}

TEST(file_uplink_netns, files_travel_to_the_uplink_found_by_discovery)
{
  std::string why;
  if (!netns_lab_t::available(why)) GTEST_SKIP() << why;
  netns_lab_t lab({"fsrv", "freq"});
  // Each end is named after the far side: freq holds v-srv, fsrv holds v-req.
  lab.join("freq", "v-srv", "fsrv", "v-req");
  // nodad skips duplicate address detection, so the link-local address is usable as soon as the
  // link is up. Both IPv4 addresses share one /24 and need no further route.
  lab.run("freq", "ip addr add fe80::a1/64 dev v-srv nodad && ip addr add 10.78.1.1/24 dev v-srv");
  lab.run("fsrv", "ip addr add fe80::b/64 dev v-req nodad && ip addr add 10.78.1.2/24 dev v-req");
  lab.run("fsrv", "ip link set dev lo up && ip link set dev v-req up");
  lab.run("freq", "ip link set dev lo up && ip link set dev v-srv up");
  lab.wait_ready("fsrv", "v-req");
  lab.wait_ready("freq", "v-srv");

  temp_dir_t dir;
  const auto files = sample_files(dir);
  // Both nodes take the same port, which is free in each of the two namespaces.
  const std::string discovery = "discovery_responder_port: 7150\n";
  file_node_t serving({.pellow = true,
                       .config = serving_config("10.78.1.2", 7401) + discovery,
                       .prefix = {"/usr/sbin/ip", "netns", "exec", lab.name("fsrv")}});
  ASSERT_TRUE(serving.wait_for(ready_line)) << serving.transcript();
  file_node_t peer({.daemon = file_peer_file(),
                    .config = discovery + "file_uplink { discover { } }\n",
                    .daemon_args = files,
                    .prefix = {"/usr/sbin/ip", "netns", "exec", lab.name("freq")}});
  expect_verdicts(peer, serving, files);
  EXPECT_TRUE(peer.wait_for("Info: Link store: new link: ")) << peer.transcript();
  // Looks once without waiting, so it has to follow the wait for the new link.
  EXPECT_NE(peer.process().err().find(" 10.78.1.2:7401"), std::string::npos) << peer.transcript();
  EXPECT_EQ(peer.stop(), 107) << peer.transcript();
  EXPECT_EQ(serving.stop(), 107) << serving.transcript();
}

}  // namespace
}  // namespace vx::test
