// The real zelta-vexad serving FILE, URL and ENGINE channels while peers
// hold thousands of each, idle: what one idle channel of each kind holds,
// read from the daemon's anonymous resident memory (its heap) as the
// channels open, stays within what the node's pool of the channels peers
// hold takes one to hold. Most of a node's channels are idle; what they
// hold is what a peer may make the node hold by opening channels alone.
#include <chrono>
#include <cstddef>
#include <iostream>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/channel_holder.hpp"
#include "integration/engine_peer.hpp"
#include "integration/peer_links.hpp"
#include "integration/process_memory.hpp"
#include "integration/stand_in_run.hpp"
#include "vx/channel/engine/protocol.hpp"
#include "vx/channel/file/protocol.hpp"
#include "vx/channel/url/channel_type.hpp"
#include "vx/link/link.hpp"
#include "vx/link/node_id.hpp"
#include "vx/link/peer_channels.hpp"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using vx::link::node_id_t;

struct kind_t {
  const char* name;
  const channel::channel_type_t& type;
  const char* source;
  std::uint32_t first_id;
};

TEST(idle_channels, an_idle_channel_of_each_kind_holds_less_than_the_pool_takes_it_to)
{
  // The measure is taken over the second half of each link's channels:
  // the first half takes up what the handshakes left free in the heap.
  constexpr std::size_t links = 16;
  constexpr std::size_t half = vx::link::link_t::max_channels / 2;
  const unsigned short port = free_port();
  serving_options_t options;
  options.log_level = "LOG_LEVEL_NOTICE";
  options.extra_config = "url_channel: true\nlindle_adaptor_path: \"@DIR@/lindle-adaptor.sock\"\n"
                         "file_channel: true\nfile_channel_socket_path: \"@DIR@/file.sock\"\n";
  serving_node_t serving;
  ASSERT_NO_FATAL_FAILURE(start_serving(serving, port, "@DIR@/tmp", options));
  stand_in_run_t& a = *serving.node;
  ASSERT_TRUE(a.process().wait_for_err("Notice: FILE channel: enabled")) << a.err();
  ASSERT_TRUE(a.process().wait_for_err("Notice: URL channel: enabled")) << a.err();
  const pid_t daemon = a.daemon_pid();
  ASSERT_GT(daemon, 0);
  const std::vector<process_t*> processes = {&*serving.quillon, &a.process()};

  // Every kind's channels stay open until the end: the heap the channels of
  // one kind freed would otherwise take the next kind's without showing.
  const kind_t kinds[] = {{"FILE", channel::file::channel_type(), "127.0.0.2", 0x1D1E0000},
                          {"URL", channel::url::channel_type, "127.0.0.3", 0x1D1E1000},
                          {"ENGINE", channel::engine::channel_type(), "127.0.0.4", 0x1D1E2000}};
  std::list<channel_holder_t> holders;
  for (const kind_t& kind : kinds) {
    SCOPED_TRACE(kind.name);
    channel_holder_t& holder = holders.emplace_back(port, kind.source, kind.type);
    holder.open(node_id_t{kind.first_id}, links, 1);
    ASSERT_TRUE(process_t::wait_all(processes, [&] { return holder.settled(); })) << log_tail(a.err());
    ASSERT_EQ(holder.opened(), links) << log_tail(a.err());
    holder.open_more(0, links, half - 1);
    ASSERT_TRUE(process_t::wait_all(processes, [&] { return holder.settled(); })) << log_tail(a.err());
    const std::size_t before = heap_bytes(daemon);
    holder.open_more(0, links, half);
    ASSERT_TRUE(process_t::wait_all(processes, [&] { return holder.settled(); })) << log_tail(a.err());
    ASSERT_EQ(holder.opened(), links * 2 * half) << holder.refused() << " refused\n" << log_tail(a.err());
    const double per_channel =
        (static_cast<double>(heap_bytes(daemon)) - static_cast<double>(before)) / static_cast<double>(links * half);
    std::cout << "one idle " << kind.name << " channel holds " << per_channel << " bytes of the node's heap, over "
              << links * half << " channels; node " << mib(resident_bytes(daemon)) << " MiB resident\n";
    // What the node's pool of the channels peers hold takes one to hold:
    // the pool's budget over it is its bound.
    if (resident_sizes_checked) {
      EXPECT_LE(per_channel, static_cast<double>(vx::link::idle_channel_bytes));
    }
  }
  holders.clear();
  expect_clean_stop(a);
}

}  // namespace
}  // namespace vx::test
