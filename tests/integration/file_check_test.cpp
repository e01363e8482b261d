// FILE checks with real processes: the daemon serves the stand-in FILE client
// with its Pellow stand-in, and serves the test peer, whose files travel
// through its static FILE uplink.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/file_nodes.hpp"

namespace vx::test {
namespace {

// Sample files: one clean, one with the detect marker, one "incomplete"
// (Pellow's stand-in reports a scan error for it).
class samples_t {
public:
  samples_t()
  {
    clean = dir_.write("clean.txt", "nothing to see here\n");
    detect = dir_.write("eicar.com", "X5O!P%@AP PELLOW-DETECT:Test.Eicar\n");
    incomplete = dir_.write("incomplete.zip", std::string("PK\3\4 truncated PELLOW-UNKNOWN"));
    silent = dir_.write("silent.bin", "PELLOW-FAULT:silence\n");
  }

  // A file of `size` bytes of varied content, without any marker.
  std::string big(std::size_t size) const
  {
    std::string data(size, '\0');
    std::uint32_t x = 12345;
    for (auto& c : data) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>('a' + (x >> 16) % 26);
    }
    return dir_.write("big.bin", data);
  }

  std::string clean, detect, incomplete, silent;

private:
  temp_dir_t dir_;
};

std::size_t count(const std::string& text, const std::string& what) { return process_t::count(text, what); }

// The FILE clients counted in and out over every statistics report so far.
std::pair<unsigned, unsigned> file_clients(const std::string& out)
{
  unsigned in = 0, out_count = 0;
  const std::string marker = ", file ";
  for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
    unsigned base = 0, i = 0, o = 0;
    if (std::sscanf(out.c_str() + at + marker.size(), "%u/%u/%u", &base, &i, &o) == 3) {
      in += i;
      out_count += o;
    }
  }
  return {in, out_count};
}

// Pellow jobs opened and released (the stand-in's own lines).
std::size_t inits(file_node_t& node) { return count(node.pellow()->out(), ": INIT\n"); }
std::size_t resets(file_node_t& node) { return count(node.pellow()->out(), ": RESET\n"); }

TEST(file_check, local_clients_get_every_verdict_and_every_pellow_job_is_released)
{
  samples_t files;
  file_node_t node({.pellow = true});
  ASSERT_TRUE(node.wait_for(ready_line)) << node.transcript();
  ASSERT_TRUE(node.wait_for("Notice: FILE channel: enabled")) << node.transcript();

  const auto run = run_file_client(node.socket_path(), {files.clean, files.detect, files.incomplete});
  EXPECT_EQ(run.status, 0) << run.out << run.err << node.transcript();
  EXPECT_EQ(lines_of(run.out), (std::vector<std::string>{files.clean + ": clean", files.detect + ": detect Test.Eicar",
                                                         files.incomplete + ": unknown"}))
      << run.out;

  // A client that leaves while Pellow still scans its file: it goes once
  // Pellow has the file, however long that took.
  {
    process_t leaving({file_client_file(), "--socket", node.socket_path(), files.silent});
    ASSERT_TRUE(node.pellow()->wait_for_out("SCAN_REQUEST", 4)) << node.transcript();
    leaving.signal(SIGTERM);
    EXPECT_EQ(leaving.wait_exit(), 128 + SIGTERM) << leaving.err();
  }
  ASSERT_TRUE(node.pellow()->wait_until([&] { return resets(node) == 4; })) << node.transcript();

  // The channel switched off under a waiting client, then on again.
  process_t waiting({file_client_file(), "--socket", node.socket_path(), files.silent});
  ASSERT_TRUE(node.pellow()->wait_for_out("SCAN_REQUEST", 5)) << node.transcript();
  node.write_config("", false);
  node.reload();
  ASSERT_TRUE(node.wait_for("Notice: FILE channel: disabled")) << node.transcript();
  EXPECT_EQ(waiting.wait_exit(), 1) << waiting.err();
  ASSERT_TRUE(node.pellow()->wait_until([&] { return resets(node) == 5; })) << node.transcript();
  EXPECT_EQ(inits(node), 5u) << node.transcript();

  node.write_config("");
  node.reload();
  ASSERT_TRUE(node.wait_for("Notice: FILE channel: enabled", 2)) << node.transcript();
  const auto again = run_file_client(node.socket_path(), {files.clean});
  EXPECT_EQ(again.status, 0) << again.err << node.transcript();
  EXPECT_EQ(again.out, files.clean + ": clean\n");
  EXPECT_TRUE(node.wait_for("Info: FILE channel local client 0: started", 2)) << node.transcript();

  // Four clients, each counted in and out.
  ASSERT_TRUE(node.process().wait_until([&] { return file_clients(node.process().out()) == std::make_pair(4u, 4u); }))
      << node.process().out();
  ASSERT_TRUE(node.pellow()->wait_until([&] { return resets(node) == 6; })) << node.transcript();
  EXPECT_EQ(inits(node), 6u) << node.transcript();
  EXPECT_EQ(node.stop(), 107) << node.transcript();
}

TEST(file_check, the_test_peer_has_its_files_checked_by_its_static_uplink)
{
  samples_t files;
  const unsigned short port = free_port();
  file_node_t serving({.pellow = true, .config = serving_config("127.0.0.1", port)});
  ASSERT_TRUE(serving.wait_for(ready_line)) << serving.transcript();

  file_node_t peer({.daemon = file_peer_file(),
                    .config = "file_uplink { socket { address: \"127.0.0.1\" port: " + std::to_string(port) + " } }\n",
                    .daemon_args = {files.clean, files.detect, files.incomplete}});
  ASSERT_TRUE(peer.wait_for("Notice: File peer: " + files.clean + ": clean\n")) << peer.transcript()
                                                                               << serving.transcript();
  ASSERT_TRUE(peer.wait_for("Notice: File peer: " + files.detect + ": detect Test.Eicar\n")) << peer.transcript();
  ASSERT_TRUE(peer.wait_for("Notice: File peer: " + files.incomplete + ": unknown\n")) << peer.transcript();
  EXPECT_TRUE(serving.wait_for("Info: FILE channel client ")) << serving.transcript();
  EXPECT_EQ(count(peer.process().err(), "Debug: FILE channel uplink: channel created"), 1u) << peer.transcript();

  ASSERT_TRUE(serving.pellow()->wait_until([&] { return resets(serving) == 3; })) << serving.transcript();
  EXPECT_EQ(inits(serving), 3u) << serving.transcript();
  EXPECT_EQ(peer.stop(), 107) << peer.transcript();
  EXPECT_EQ(serving.stop(), 107) << serving.transcript();
}

// The serving node dies with SIGKILL while the peer's file is on its way; the
// peer hears an error for it and goes on, and once the node is back, the next
// offer (at the peer's next configuration) travels over a new link.
TEST(file_check, a_serving_node_killed_mid_transfer_fails_the_file_and_the_next_one_uses_a_new_link)
{
  samples_t files;
  const std::string big = files.big(8 << 20);
  const unsigned short port = free_port();
  file_node_t serving({.pellow = true, .config = serving_config("127.0.0.1", port)});
  ASSERT_TRUE(serving.wait_for(ready_line)) << serving.transcript();

  file_node_t peer({.daemon = file_peer_file(),
                    .config = "file_debug_ipc: true\nfile_uplink { socket { address: \"127.0.0.1\" port: " +
                              std::to_string(port) + " } }\n",
                    .daemon_args = {big}});
  ASSERT_TRUE(peer.wait_for("Debug: FILE channel uplink: <-- FILE ")) << peer.transcript();
  const pid_t serving_daemon = serving.daemon_pid();
  ASSERT_GT(serving_daemon, 0);
  ASSERT_EQ(::kill(serving_daemon, SIGKILL), 0);
  ASSERT_TRUE(peer.wait_for("Notice: File peer: " + big + ": error ")) << peer.transcript();
  EXPECT_EQ(count(peer.process().err(), "Notice: File peer: " + big + ": clean"), 0u);
  serving.process().wait_exit();

  serving.start();
  ASSERT_TRUE(serving.wait_for(ready_line)) << serving.transcript();
  peer.reload();
  // The whole file this time, slowly under the sanitizers.
  const std::string clean = "Notice: File peer: " + big + ": clean\n";
  ASSERT_TRUE(peer.process().wait_until([&] { return process_t::count(peer.process().err(), clean) > 0; },
                                        std::chrono::minutes(3)))
      << peer.transcript() << serving.transcript();
  EXPECT_EQ(count(peer.process().err(), "Debug: FILE channel uplink: channel created"), 2u) << peer.transcript();
  EXPECT_EQ(count(peer.process().err(), "Info: Link store: new link: "), 2u) << peer.transcript();
  EXPECT_EQ(peer.stop(), 107) << peer.transcript();
  EXPECT_EQ(serving.stop(), 107) << serving.transcript();
}

}  // namespace
}  // namespace vx::test
