// Random peer message sequences against the ENGINE channel's serving side,
// raw frames and well-formed ones alike, mixed with the local engine's moves
// (callbacks, results, parts, alarms, link grants and losses), channel
// errors, information changes and stops. After every step no aux file
// exists that no client holds, and at the end of every input none is left.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <google/protobuf/stubs/logging.h>

#include "remote_engine/engine_fixture.hpp"  // tests/remote_engine
#include "support/fake_message_stream.hpp"
#include "support/fuzz_input.hpp"
#include "vx/channel/engine/serving/clients.hpp"

namespace {

using namespace vx::channel::engine;
using vx::remote_engine::test::fake_engine_t;

class input_t : public vx::test::fuzz_input_t {
public:
  using fuzz_input_t::fuzz_input_t;
  // Four values keep session numbers and aux ids colliding, so that duplicates, reuse and matching
  // pairs come up often.
  std::uint32_t small() { return byte() % 4; }
};

class info_source_t : public info_provider_t {
public:
  // Calls the slot once with an empty information message before connecting it, so a subscriber is
  // notified while still inside this call. The station id has no such first call; its slot hears
  // only later signals.
  boost::signals2::connection connect_appinfo(const appinfo_signal_t::slot_type& slot) override {
    slot.slot_function()(zt::QLAppInfo());
    return appinfo.connect(slot);
  }
  boost::signals2::connection connect_station_id(const station_id_signal_t::slot_type& slot) override {
    return station_id.connect(slot);
  }
  appinfo_signal_t appinfo;
  station_id_signal_t station_id;
};

// One directory for the whole run, removed at exit; every input leaves it
// empty.
char dir_name[] = "/tmp/vx-fuzz-engine-XXXXXX";

// rmdir removes only an empty directory, so the cleanup at exit depends on every input leaving no
// file behind.
const std::string& temp_dir() {
  static const std::string dir = [] {
    if (::mkdtemp(dir_name) == nullptr) std::abort();
    std::atexit([] { ::rmdir(dir_name); });
    return std::string(dir_name);
  }();
  return dir;
}

std::size_t files() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(temp_dir())) ++n;
  return n;
}

// One letter from 'a' to 'd'. Uploads and scan calls draw from the same four, so a call often
// names an upload that exists, and two clients often use the same id.
std::string aux_id(input_t& in) { return std::string(1, static_cast<char>('a' + in.small())); }

zt::Call a_call(input_t& in) {
  zt::Call call;
  switch (in.byte() % 6) {
  case 0: {
    auto* sparse = call.mutable_scan_sparse_file();
    sparse->set_id(aux_id(in));
    sparse->set_orig_path("/f");
    // At most 255, while an upload may announce up to 4080 bytes, so the two sizes often disagree.
    sparse->mutable_inode_info()->set_size(in.byte());
    sparse->mutable_inode_info()->set_timestamp(0);
    sparse->mutable_inode_info()->set_attributes(0);
    break;
  }
  case 1: {
    auto* parted = call.mutable_scan_sparse_file_parted();
    parted->set_id(aux_id(in));
    parted->set_orig_path("/f");
    parted->mutable_inode_info()->set_size(in.byte());
    parted->mutable_inode_info()->set_timestamp(0);
    parted->mutable_inode_info()->set_attributes(0);
    break;
  }
  case 2:
    call.mutable_get_virus_info();
    break;
  case 3:
    call.mutable_get_api_version();
    break;
  case 4:
    call.mutable_last_archive_name();
    break;
  default:
    break;  // no member
  }
  return call;
}

ClientMessage a_message(input_t& in) {
  ClientMessage message;
  // Drawn before the kind is chosen, so the byte is consumed even by messages that carry no
  // session.
  const std::uint32_t session = in.small();
  switch (in.byte() % 10) {
  case 0:
    message.mutable_aux()->set_id(aux_id(in));
    // Sizes run from 0 to 4080 in steps of 16. Data offsets below go up to 255 whatever was
    // announced, so data may lie past the end, for instance at offset 200 of a 16-byte file.
    message.mutable_aux()->mutable_start_session()->set_file_size(in.byte() * 16);
    break;
  case 1:
    message.mutable_aux()->set_id(aux_id(in));
    message.mutable_aux()->mutable_data()->set_offset(in.byte());
    message.mutable_aux()->mutable_data()->set_buf(in.bytes());
    break;
  case 2:
    message.mutable_aux()->set_id(aux_id(in));
    message.mutable_aux()->mutable_alarm();
    break;
  case 3: {
    auto* start = message.mutable_engine()->mutable_start_session();
    start->mutable_environment()->set_host_system(7);
    start->mutable_environment()->set_shell_version(600);
    start->mutable_environment()->set_os_type(0);
    // Every kind declared, so the local engine may make any callback.
    auto* set = start->mutable_supported_callbacks();
    const auto* d = set->GetDescriptor();
    // Walks the descriptor, so a callback kind added to the message is covered without a change
    // here, as long as it is a single bool; SetBool fails on other types. An even byte sets the
    // flag to true, an odd one to false.
    for (int i = 0; i < d->field_count(); ++i) set->GetReflection()->SetBool(set, d->field(i), in.byte() % 2 == 0);
    message.mutable_engine()->set_session_id(session);
    break;
  }
  case 4:
    *message.mutable_engine()->mutable_call() = a_call(in);
    message.mutable_engine()->set_session_id(session);
    break;
  case 5: {
    // The result body is chosen without regard to which callback, if any, is waiting, so
    // mismatched and unrequested answers occur.
    auto* result = message.mutable_engine()->mutable_callback_result();
    result->set_return_value(in.byte());
    switch (in.byte() % 4) {
    case 0:
      result->mutable_read_file()->set_buf(in.bytes());
      break;
    case 1:
      result->mutable_region_fault();
      break;
    case 2:
      result->mutable_get_ifs()->set_addr_name(1);
      break;
    default:
      break;
    }
    message.mutable_engine()->set_session_id(session);
    break;
  }
  case 6:
    if (in.byte() % 2) message.mutable_engine()->mutable_update_session()->set_priority(1);
    else message.mutable_engine()->mutable_update_session();
    message.mutable_engine()->set_session_id(session);
    break;
  case 7:
    message.mutable_engine()->mutable_alarm();
    message.mutable_engine()->set_session_id(session);
    break;
  case 8:
    message.mutable_subscribe();
    break;
  default:
    message.mutable_unsubscribe();
    break;
  }
  return message;
}

// Plays the local engine's half of the conversation, with callbacks, results, parts, alarms and
// information, for sessions that may or may not exist.
zt::EngineToShell an_engine_message(input_t& in, const fake_engine_t& engine) {
  zt::EngineToShell envelope;
  std::uint32_t id = in.small();
  // Three times in four the id is that of the last session in the engine's map, or one less, which
  // favours recent sessions. With 7 as the last key the result is 7 or 6; otherwise the small
  // number stands and may be unknown.
  if (!engine.sessions().empty() && in.byte() % 4 != 0) id = std::prev(engine.sessions().end())->first - in.small() % 2;
  envelope.set_session_id(id);
  switch (in.byte() % 7) {
  case 0:
    envelope.mutable_callback()->mutable_read_file()->set_file(1);
    envelope.mutable_callback()->mutable_read_file()->set_size(1);
    break;
  case 1:
    envelope.mutable_callback()->mutable_region_fault();
    break;
  case 2:
    envelope.mutable_callback()->mutable_get_hdd_num();
    break;
  case 3:
    envelope.mutable_call_result()->set_return_value(in.byte());
    break;
  case 4:
    envelope.mutable_call_result_part()->add_parted_scan_report()->set_object("/p");
    break;
  case 5:
    envelope.mutable_alarm()->mutable_scan_report()->set_object("/a");
    break;
  default:
    envelope.mutable_info()->add_object("/i");
    break;
  }
  return envelope;
}

struct world_t {
  // The clients are given the engine and the information source, so both must be declared before
  // them; in that order they are also destroyed after them.
  world_t() : engine(io), clients(std::make_unique<clients_t>(engine, temp_dir(), info)) {}

  // The script is fetched before the stream moves into clients, and it stays in the list after the
  // stream is gone, so later steps can still address a closed channel.
  void add() {
    auto stream = std::make_unique<vx::test::fake_message_stream_t>(io.get_executor());
    scripts.push_back(stream->script());
    clients->add(std::move(stream), "peer");
  }
  void run() {
    io.restart();
    io.poll();
  }
  // Compares counts, not names: clients holding one and two aux sessions require exactly three
  // files. A leaked file and one removed too early both abort.
  void check() const {
    std::size_t held = 0;
    for (const auto& client : clients->clients()) held += client->aux_sessions();
    if (files() != held) std::abort();
  }

  boost::asio::io_context io;
  info_source_t info;
  fake_engine_t engine;
  std::unique_ptr<clients_t> clients;
  std::vector<std::shared_ptr<vx::test::fake_message_stream_t::script_t>> scripts;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet;
  input_t in(data, size);
  {
    world_t world;
    // Needed before the loop, which takes a byte modulo the number of scripts and would otherwise
    // divide by zero.
    world.add();
    while (!in.done()) {
      // A reference into the vector, which world.add may reallocate, so it must not be used after
      // an add in the same step.
      auto& script = world.scripts[in.byte() % world.scripts.size()];
      switch (in.byte() % 9) {
      case 0:
        script->push_message(in.bytes());
        break;
      case 1:
      case 2:
      case 3:
        script->push_message(a_message(in).SerializePartialAsString());
        break;
      case 4:
        // A waiting link request is granted first; engine messages are sent only when none is
        // waiting.
        if (world.engine.request) world.engine.connect();
        else world.engine.receive(an_engine_message(in, world.engine));
        break;
      case 5:
        script->push_error(std::make_exception_ptr(std::runtime_error("Channel closed")));
        break;
      case 6:
        // This step stops adding at four scripts. The stop step below adds one regardless, so the
        // list can grow past four.
        if (world.scripts.size() < 4) world.add();
        break;
      case 7:
        if (in.byte() % 2) world.info.appinfo(zt::QLAppInfo());
        else world.info.station_id(in.bytes());
        break;
      default:
        if (in.byte() % 8 == 0) {
          world.clients->stop();
          // Gives the input a fresh channel after the stop, so that later steps also exercise
          // clients added afterwards.
          world.add();
        } else if (world.engine.request == nullptr && in.byte() % 2) {
          world.engine.fail_all(std::make_exception_ptr(std::runtime_error("Link lost")));
        }
        break;
      }
      world.run();
      // Comes after run, so files whose creation or removal waits in a ready handler are already
      // settled when counted.
      world.check();
    }
  }
  // The world has been destroyed by now and no client holds anything, so any file left is a leak.
  if (files() != 0) std::abort();
  return 0;
}
