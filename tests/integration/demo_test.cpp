// make demo's script: three nodes become ready under their stand-ins, node b's
// local URL-check client gets the categories of node a's Lindle, node a's
// FILE client and node c (the FILE test peer) get node a's Pellow verdicts,
// node b's scan client has its files scanned by node a's Quillon, every line
// names its node, and Ctrl-C stops everything with status 0, also while the
// demo is still starting its nodes or one of its clients runs.
#include <csignal>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "integration/stand_in_run.hpp"

namespace vx::test {
namespace {

// The text between `prefix` and the next `end` in `text`.
std::string between(const std::string& text, const std::string& prefix, const std::string& end)
{
  const auto at = text.find(prefix);
  if (at == std::string::npos) return {};
  const auto start = at + prefix.size();
  return text.substr(start, text.find(end, start) - start);
}

// Whether a line of `text` starts with `prefix` and ends with `suffix`.
bool has_line(const std::string& text, const std::string& prefix, const std::string& suffix)
{
  for (const auto& line : lines_of(text))
    if (line.rfind(prefix, 0) == 0 && line.size() >= prefix.size() + suffix.size() &&
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  return false;
}

TEST(demo, checks_urls_and_files_across_the_nodes_and_stops_on_ctrl_c)
{
  process_t demo({source_dir() + "/testbed/demo/run", build_dir()}, source_dir());
  // Node b's local client gets what node a's Lindle said.
  ASSERT_TRUE(demo.wait_for_out("node-b: url-check: http://unknown.example/: ", 1, demo_patience))
      << demo.out() << demo.err();
  const std::string& out = demo.out();
  EXPECT_NE(out.find("node-b: url-check: http://infected.example/: categories 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("node-b: url-check: http://casino.example/play: categories 2,6\n"), std::string::npos) << out;
  EXPECT_NE(out.find("node-b: url-check: http://movies.example/new: categories 13 legal URL "
                     "http://shop.example/movies\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("node-b: url-check: http://unknown.example/: no categories\n"), std::string::npos) << out;
  // Each node's lines, and each stand-in's, come through a pipe of their own:
  // they may come after the answers that the demo printed.
  EXPECT_TRUE(demo.wait_for_out("node-a: " + ready_line + "\n", 1, demo_patience)) << demo.out();
  EXPECT_TRUE(demo.wait_for_out("node-b: " + ready_line + "\n", 1, demo_patience)) << demo.out();
  EXPECT_TRUE(demo.wait_for_out("node-a: lindle: connection 1: check 1 http://infected.example/ []\n", 1, demo_patience))
      << demo.out();
  // node a's FILE client, then node c through its link to node a.
  for (const char* verdict : {"/clean.txt: clean", "/eicar.com: detect Demo.Eicar", "/incomplete.zip: unknown"})
    for (const char* who : {"node-a: file-client: ", "node-c: Notice: File peer: "})
      EXPECT_TRUE(demo.wait_until([&] { return has_line(demo.out(), who, verdict); }, demo_patience))
          << who << verdict << "\n" << demo.out();
  // Node b's local scan client has its files scanned by node a's Quillon.
  ASSERT_TRUE(demo.wait_for_out("demo: the scans ran on node-a's Quillon", 1, demo_patience))
      << demo.out() << demo.err();
  EXPECT_TRUE(has_line(out, "node-b: scan-client: ", "/node-b/files/clean.txt: clean")) << out;
  EXPECT_TRUE(has_line(out, "node-b: scan-client: ", "/node-b/files/marker.txt: infected Demo.Marker")) << out;
  EXPECT_TRUE(has_line(out, "node-b: scan-client: ", "/node-b/files/cured.txt: infected Demo.Cured, cured by deletion"))
      << out;
  EXPECT_NE(out.find("demo: cured.txt was deleted on node-b"), std::string::npos) << out;
  EXPECT_TRUE(demo.wait_for_out("node-a: quillon: ", 1, demo_patience)) << demo.out();
  ASSERT_TRUE(demo.wait_for_out("node-a: orsad: statistics: ", 2, demo_patience)) << demo.out() << demo.err();
  // Every line names its node, or is the demo's own.
  for (const auto& line : lines_of(demo.out()))
    EXPECT_TRUE(line.rfind("node-a: ", 0) == 0 || line.rfind("node-b: ", 0) == 0 || line.rfind("node-c: ", 0) == 0 ||
                line.rfind("demo: ", 0) == 0)
        << line;

  const std::string run_dir = between(demo.out(), "demo: node-a runs in ", " ");
  const pid_t stand_in = std::stoi(between(demo.out(), "(stand-in OrsaD pid ", ")"));
  const pid_t daemon = std::stoi(between(demo.out(), "/zelta-vexad, pid ", "\n"));
  ASSERT_FALSE(run_dir.empty()) << demo.out();
  EXPECT_EQ(::access(run_dir.c_str(), F_OK), 0);

  // As a Ctrl-C at the terminal: the signal goes to the whole foreground group.
  demo.signal_group(SIGINT);
  EXPECT_EQ(demo.wait_exit(demo_patience), 0) << demo.out() << demo.err();
  for (const char* node : {"node-a", "node-b", "node-c"}) {
    const std::string name = node;
    EXPECT_NE(demo.out().find(name + ": Notice: Termination signal received, exiting...\n"), std::string::npos)
        << demo.out();
    EXPECT_NE(demo.out().find(name + ": Notice: Exit with status 107 (Process terminated by signal)\n"),
              std::string::npos)
        << demo.out();
    EXPECT_NE(demo.out().find("demo: " + name + " stopped with status 107\n"), std::string::npos) << demo.out();
  }
  EXPECT_EQ(demo.err(), "");
  EXPECT_FALSE(process_exists(stand_in));
  EXPECT_FALSE(process_exists(daemon));
  EXPECT_NE(::access(run_dir.c_str(), F_OK), 0) << run_dir;
}

// A Ctrl-C while the demo is still starting its nodes (node b has just been
// started, node c comes next): every node it started stops, by its handler or
// by the signal itself, and the demo ends with status 0.
TEST(demo, a_ctrl_c_while_nodes_start_stops_every_node_started)
{
  process_t demo({source_dir() + "/testbed/demo/run", build_dir()}, source_dir());
  ASSERT_TRUE(demo.wait_for_out("demo: node-b runs in ", 1, demo_patience)) << demo.out() << demo.err();
  demo.signal_group(SIGINT);
  EXPECT_EQ(demo.wait_exit(demo_patience), 0) << demo.out() << demo.err();
  const std::size_t started = process_t::count(demo.out(), " runs in ");
  EXPECT_GE(started, 2u) << demo.out();
  // 107 once the daemon handles the signal; 130 when the Ctrl-C reached a
  // daemon still starting, which it ended at once.
  EXPECT_EQ(process_t::count(demo.out(), " stopped with status 107\n") +
                process_t::count(demo.out(), " stopped with status 130\n"),
            started)
      << demo.out();
  for (const auto& line : lines_of(demo.out()))
    EXPECT_TRUE(line.rfind("node-a: ", 0) == 0 || line.rfind("node-b: ", 0) == 0 || line.rfind("node-c: ", 0) == 0 ||
                line.rfind("demo: ", 0) == 0)
        << line;
  EXPECT_EQ(demo.err(), "");
}

// A Ctrl-C while one of the demo's clients runs: the demo still stops every
// node, shows each one's status and ends with status 0. The signal reaches
// the client too; the demo must not end by it before the nodes have stopped.
TEST(demo, a_ctrl_c_while_a_client_runs_stops_every_node)
{
  // The URL answers' line comes just before the scan client's turn: the
  // Ctrl-C reaches whatever the demo runs between the two clients.
  for (const char* line : {"demo: file-client offers ", "demo: url-check asks node-b:",
                           "demo: the answers came from node-a's Lindle", "demo: scan-client asks node-b"}) {
    SCOPED_TRACE(line);
    process_t demo({source_dir() + "/testbed/demo/run", build_dir()}, source_dir());
    ASSERT_TRUE(demo.wait_for_out(line, 1, demo_patience)) << demo.out() << demo.err();
    demo.signal_group(SIGINT);
    EXPECT_EQ(demo.wait_exit(demo_patience), 0) << demo.out() << demo.err();
    // 107 once the daemon handles the signal; 130 when it reached a daemon
    // still starting (node b and c start while the FILE client runs).
    for (const char* node : {"node-a", "node-b", "node-c"}) {
      const std::string stopped = std::string("demo: ") + node + " stopped with status ";
      EXPECT_TRUE(demo.out().find(stopped + "107\n") != std::string::npos ||
                  demo.out().find(stopped + "130\n") != std::string::npos)
          << demo.out();
    }
    EXPECT_EQ(demo.err(), "");
  }
}

}  // namespace
}  // namespace vx::test
