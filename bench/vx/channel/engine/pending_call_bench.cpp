// What a peer's call costs the serving node while the local engine runs it:
// 64 sessions, each with a sparse-file call listing 65,000 data regions (a
// 512 KB message), sent to an engine link that writes at once. Printed: the
// heap still in use per pending call once every call went out, and its
// ratio to the reference measured in the same run, the heap one parsed call
// takes (what a pending call cost when it kept its message).
//
// Plain main: each figure is one run, not a loop of iterations.

#include <malloc.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "remote_engine/engine.hpp"
#include "remote_engine/ipc.hpp"

namespace {

using vx::remote_engine::engine_t;

std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A link that has written every envelope as soon as it was sent.
class written_ipc_t : public vx::remote_engine::ipc_t {
public:
  using ipc_t::ipc_t;
  void send(zt::ShellToEngine, const account_t&) override {}
};

class bench_engine_t : public engine_t {
public:
  explicit bench_engine_t(boost::asio::io_context& io) : engine_t(io, "bench"), ipc_(*this) {}

protected:
  void get_ipc(ipc_handler_t handler) override { handler(nullptr, &ipc_); }
  void on_active() override {}
  void on_idle() override {}

private:
  written_ipc_t ipc_;
};

class no_callbacks_t : public vx::remote_engine::callbacks_t, public vx::remote_engine::scan_info_handler_t {
public:
  zt::SupportedCallbacks supported_callbacks() override { return {}; }
  void on_scan_info(zt::ScanFileInfo) override {}
};

std::string many_regions_call(int regions) {
  zt::ScanSparseFile call;
  call.set_id("/tmp/tmp-bench");
  call.set_orig_path("/peer/file");
  call.mutable_inode_info()->set_size(2 * static_cast<std::uint64_t>(regions));
  call.mutable_inode_info()->set_timestamp(1);
  call.mutable_inode_info()->set_attributes(0100644);
  for (int r = 0; r < regions; ++r) {
    auto* region = call.add_data_region();
    region->set_offset(2 * static_cast<std::uint64_t>(r));
    region->set_size(1);
  }
  return call.SerializeAsString();
}

}  // namespace

int main() {
  constexpr int sessions = 64;
  const std::string wire = many_regions_call(65000);

  // The reference: one call parsed, as the peer's message arrives.
  std::size_t parsed = 0;
  {
    const std::size_t before = heap_in_use();
    zt::ScanSparseFile call;
    call.ParseFromString(wire);
    parsed = heap_in_use() - before;
  }

  boost::asio::io_context io;
  bench_engine_t engine(io);
  no_callbacks_t callbacks;
  std::vector<engine_t::session_t> opened;
  for (int n = 0; n < sessions; ++n)
    opened.push_back(engine.open_session({7, 600, 0}, callbacks, std::nullopt, callbacks));
  io.run();
  io.restart();

  const std::size_t before = heap_in_use();
  for (auto session : opened) {
    zt::ScanSparseFile call;
    call.ParseFromString(wire);
    engine.scan_sparse_file(session, std::move(call),
                            [](std::exception_ptr, std::uint32_t, zt::ScanSparseFileResult) {});
  }
  const std::size_t after = heap_in_use();
  const double held = after > before ? static_cast<double>(after - before) / sessions : 0.0;

  std::printf("%d pending calls of %.0f KB (65,000 regions each)\n", sessions, static_cast<double>(wire.size()) / 1e3);
  std::printf("  reference, one parsed call:   %10.0f bytes\n", static_cast<double>(parsed));
  std::printf("  heap held per pending call:   %10.0f bytes\n", held);
  std::printf("  ratio held / parsed:          %10.5f\n", held / static_cast<double>(parsed));
  for (auto session : opened) engine.close_session(session);
  return 0;
}
