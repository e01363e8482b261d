// Two real daemons, the serving node's temporary folder on a file system
// with little room: a file whose aux copy outgrows that room loses part of
// its bytes on the way, and the local client hears an error for it, never a
// verdict on bytes the engine never got. The stand-in Quillon holds its copy
// open, as an engine does, so a removed copy still reads (as zeros).
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/file_nodes.hpp"
#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"
#include "support/small_tmpfs.hpp"
#include "vx/channel/engine/local_files/free_margin.hpp"

namespace vx::test {
namespace {

std::string aux_room_node_config(const std::string& temp_dir, const std::string& extra)
{
  return "log_level: LOG_LEVEL_INFO\n"
         "actual_log { type: STDERR }\n"
         "engine_channel: true\n"
         "quillon_adaptor_path: \"@DIR@/quillon-adaptor.sock\"\n"
         "temp_dir: \"" + temp_dir + "\"\n"
         "trusted_group: \"" + own_group() + "\"\n" + extra;
}

std::size_t aux_copies_in(const std::string& dir)
{
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().rfind("tmp-", 0) == 0) ++n;
  return n;
}

// Scans `files` through the adaptor at `adaptor`: scan-client's lines.
std::vector<std::string> scan_through(const std::string& adaptor, const std::vector<std::string>& files)
{
  std::vector<std::string> argv = {build_dir() + "/testbed/scan_client/scan-client", "--socket", adaptor, "--timeout",
                                   "60"};
  argv.insert(argv.end(), files.begin(), files.end());
  process_t client(argv);
  EXPECT_EQ(client.wait_exit(), 0) << client.out() << client.err();
  return lines_of(client.out());
}

TEST(engine_aux_room, a_file_whose_copy_outgrows_the_uplinks_room_gets_an_error_never_a_verdict)
{
  // First, before any process starts: the file system lives in this
  // process's own mount namespace, which the daemons inherit.
  constexpr std::uint64_t fs_size = 16 << 20;
  small_tmpfs_t tmpfs(fs_size);
  if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs: " << tmpfs.error();
  // Room above the free margin for 64 KiB of aux data.
  constexpr std::uint64_t room = 64 << 10;
  tmpfs.fill_until(channel::engine::free_margin(fs_size) + room);
  const std::string a_temp = tmpfs.path() + "/tmp";

  // Node a serves ENGINE on a stand-in Quillon that asks for everything it
  // lacks in one fault and holds its copy open.
  temp_dir_t stand_ins;
  process_t quillon({build_dir() + "/testbed/quillon/quillon", "--socket", stand_ins.path() + "/quillon.sock",
                     "--fault-chunk", "1048576", "--hold-copy", "true"});
  ASSERT_TRUE(quillon.wait_for_out("quillon: listening at ")) << quillon.out() << quillon.err();
  const unsigned short port = free_port();
  stand_in_run_t a(aux_room_node_config(a_temp, serving_config("127.0.0.1", port)),
                   {"--ql-socket", stand_ins.path() + "/quillon.sock"});
  ASSERT_TRUE(a.process().wait_for_err("Notice: ENGINE channel: enabled")) << a.err();
  // Node b has its files scanned by node a.
  stand_in_run_t b(aux_room_node_config("@DIR@/tmp", "engine_uplink { socket { address: \"127.0.0.1\" port: " +
                                                      std::to_string(port) + " } }\n"));
  ASSERT_TRUE(b.process().wait_for_err("Notice: ENGINE channel: enabled")) << b.err();
  const std::string adaptor = b.dir() + "/quillon-adaptor.sock";
  const std::uint64_t free_at_rest = tmpfs.free_bytes();

  // Head and tail fit; the middle, with the marker, goes past the room.
  temp_dir_t files;
  std::string content(160 << 10, 'c');
  content.replace(120 << 10, 19, "QUILLON-VIRUS:Lost ");
  const std::string large = files.write("large.bin", content);
  EXPECT_EQ(scan_through(adaptor, {large}), std::vector<std::string>{"scan-client: " + large + ": error 100"})
      << quillon.out() << a.err() << b.err();
  EXPECT_TRUE(a.process().wait_for_err("the aux files' file system has no more room than the free space it keeps "
                                       "for other programs"))
      << a.err();
  EXPECT_TRUE(a.process().wait_until([&] { return aux_copies_in(a_temp) == 0; }))
      << aux_copies_in(a_temp) << " aux files";

  // The engine lets go of the copy it held open only when its session ends
  // there, which the local client's answer does not wait for; the room is
  // back once it has.
  EXPECT_TRUE(a.process().wait_until([&] { return tmpfs.free_bytes() >= free_at_rest; }))
      << tmpfs.free_bytes() << " bytes free, " << free_at_rest << " before";
  // A file that fits gets its verdict.
  const std::string small = files.write("small.bin", std::string(3000, 'c') + "QUILLON-VIRUS:Small ");
  EXPECT_EQ(scan_through(adaptor, {small}), std::vector<std::string>{"scan-client: " + small + ": infected Small"})
      << quillon.out() << a.err() << b.err();

  expect_clean_stop(b);
  expect_clean_stop(a);
}

}  // namespace
}  // namespace vx::test
