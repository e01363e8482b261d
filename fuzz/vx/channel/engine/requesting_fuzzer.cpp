// Random uplink behaviour against the requesting side and the remote
// scanner: raw frames and well-formed ones (callbacks of every file kind,
// region faults and updates, results with verdicts, parts, alarms, aux
// alarms, information), mixed with scans started and cancelled, channels
// granted, refused and broken, providers replaced, held writes and
// subscriptions. Every scan's callback runs at most once, never after it was
// cancelled, and no file outside the scanned folder is ever touched.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <google/protobuf/stubs/logging.h>

#include "support/fake_message_stream.hpp"
#include "support/fuzz_input.hpp"
#include "vx/channel/engine/requesting/remote_scanner.hpp"
#include "vx/channel/engine/requesting/uplink.hpp"

namespace {

using namespace vx::channel::engine;
using script_t = std::shared_ptr<vx::test::fake_message_stream_t::script_t>;

// The shared input reader with this target's numbers: a count byte, then up
// to eight bytes, high first.
class input_t : public vx::test::fuzz_input_t {
public:
  using fuzz_input_t::fuzz_input_t;
  // The count byte is taken modulo 9, so zero to eight bytes follow and the shift never pushes a
  // set bit out of the 64. For example, the bytes 02 01 00 give 256, and a count byte of 9 gives 0
  // without reading further.
  std::uint64_t number() {
    std::uint64_t n = 0;
    const int bytes = byte() % 9;
    for (int i = 0; i < bytes; ++i) n = (n << 8) | byte();
    return n;
  }
};

// One folder for the whole run, removed at exit: "scan" holds the files the
// scans may act on, "outside" one that nothing may touch, "tmp" the engine's
// temporary files.
char dir_name[] = "/tmp/vx-fuzz-requesting-XXXXXX";

// mkdtemp writes the final name into dir_name itself, so the array has to stay writable and at
// namespace scope. The exit handler must be a plain function pointer, hence a lambda without
// captures, and it finds the folder through that array.
const std::string& root() {
  static const std::string dir = [] {
    if (::mkdtemp(dir_name) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(dir_name); });
    return std::string(dir_name);
  }();
  return dir;
}

// The index ties name, length and content together: f1 is 100 times 'b', f4 is 70000 times 'e'.
// Adding a size here adds a file, since the other code goes by sizes.size().
const std::vector<std::size_t> sizes = {0, 100, 10000, 20000, 70000};
const std::string outside_content = "outside";

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A file that cannot be opened reads as an empty string, not as an error, so callers only ever
// compare content.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string content_of(std::size_t i) { return std::string(sizes[i], static_cast<char>('a' + i)); }

// Puts the tree back as it was; only what an input changed is rewritten.
void restore_tree() {
  // The folders and the victim are made once per process. Nothing here restores /outside later:
  // the checks at the end of each input abort on a change there, so no later input can start from
  // a changed one.
  static const bool made = [] {
    for (const char* folder : {"/scan", "/tmp", "/outside"}) std::filesystem::create_directory(root() + folder);
    write_file(root() + "/outside/victim", outside_content);
    return true;
  }();
  (void)made;
  // In /scan only entries whose names do not start with "f" go, such as "new"; in /tmp everything
  // goes, whatever its name.
  for (const char* folder : {"/scan", "/tmp"})
    for (const auto& entry : std::filesystem::directory_iterator(root() + folder))
      if (entry.path().filename().string().rfind("f", 0) != 0 || std::string(folder) == "/tmp")
        std::filesystem::remove_all(entry.path());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string path = root() + "/scan/f" + std::to_string(i);
    if (read_file(path) != content_of(i)) {
      // Removing first makes the write create a new file instead of truncating whatever an input
      // left under this name.
      std::filesystem::remove(path);
      write_file(path, content_of(i));
    }
  }
}

// Two of the six values fall to the default and name one of the prepared files, so callbacks often
// hit a file that a scan may be working on. The other paths are ones the engine side has to refuse
// or cope with.
std::string a_path(input_t& in) {
  switch (in.byte() % 6) {
  case 0:
    // If an action on this path ever takes effect, the comparison at the end of the input aborts.
    return root() + "/outside/victim";
  case 1:
    return root() + "/scan/new";
  case 2:
    return root() + "/tmp/x";
  case 3:
    return in.bytes();
  default:
    return root() + "/scan/f" + std::to_string(in.byte() % sizes.size());
  }
}

// Never answers by itself. Each request is parked in the world's vector until the input loop
// grants or refuses it, so any number of steps can pass in between. The vector is shared by
// successive providers and must outlive them; the destructor drops whatever is queued without
// calling it.
class fake_provider_t : public vx::channel::channel_provider_t {
public:
  explicit fake_provider_t(std::vector<callback_t>& requests) : requests_(requests) {}
  ~fake_provider_t() override { requests_.clear(); }
  void get_channel(callback_t callback) override { requests_.push_back(std::move(callback)); }

private:
  std::vector<callback_t>& requests_;
};

struct world_t {
  // Members are built in declaration order, and the scanner takes a reference to the uplink, so
  // uplink has to stay declared before scanner.
  world_t() : uplink(std::make_unique<uplink_t>(io)), scanner(std::make_unique<remote_scanner_t>(io, *uplink, root() + "/tmp")) {}

  // An io_context that ran out of work stays stopped and would run nothing more, hence the restart
  // before each poll. The loop ends on a pass that ran no handler and never waits for one that is
  // not ready.
  void run() {
    do io.restart();
    while (io.poll() != 0);
  }

  // Mostly the id of a live session, so that messages get past the lookup. With no session, or for
  // one selector byte in four, it is a number from 0 to 3 that may match none.
  std::uint32_t session(input_t& in) const {
    const auto& sessions = uplink->sessions();
    if (sessions.empty() || in.byte() % 4 == 0) return in.byte() % 4;
    auto it = sessions.begin();
    std::advance(it, in.byte() % sessions.size());
    return it->first;
  }

  // The usual id is a number from 0 to 7 copied as eight raw bytes in host order, few enough
  // values for ids to repeat. One time in eight the input's own bytes replace it, with any
  // content.
  std::string aux(input_t& in) const {
    const std::uint64_t n = in.byte() % 8;
    std::string id(8, '\0');
    std::memcpy(id.data(), &n, 8);
    return in.byte() % 8 == 0 ? in.bytes() : id;
  }

  // Both numbers span the full 64 bits, so offset plus size may wrap around.
  zt::Region region(input_t& in) {
    zt::Region r;
    r.set_offset(in.number());
    r.set_size(in.number());
    return r;
  }

  // Builds one file or region request as the peer would send it. Handles and paths come straight
  // from the input, so they need not refer to anything the scan has opened.
  zt::Callback callback(input_t& in) {
    zt::Callback c;
    switch (in.byte() % 12) {
    case 0:
      for (int n = in.byte() % 4; n > 0; --n) *c.mutable_region_fault()->add_missed_region() = region(in);
      // Marks the member as present even when the loop above added no region, which gives a fault
      // with an empty list.
      c.mutable_region_fault();
      break;
    case 1:
      // Offsets stay small: a peer that may cure may also grow the file.
      c.mutable_region_update()->set_offset(in.number() % (1 << 20));
      c.mutable_region_update()->set_buf(in.bytes());
      break;
    case 2:
      c.mutable_open_file()->set_file(a_path(in));
      c.mutable_open_file()->set_mode(in.byte() % 4);
      break;
    case 3:
      c.mutable_read_file()->set_file(in.byte());
      // The cast keeps the low 32 bits, so a read may ask for up to 4294967295 bytes; 0x100000001
      // becomes 1.
      c.mutable_read_file()->set_size(static_cast<std::uint32_t>(in.number()));
      break;
    case 4:
      c.mutable_write_file()->set_file(in.byte());
      c.mutable_write_file()->set_buf(in.bytes());
      break;
    case 5:
      c.mutable_delete_file()->set_file(a_path(in));
      break;
    case 6:
      c.mutable_rename_file()->set_src_file(a_path(in));
      c.mutable_rename_file()->set_dest_file(a_path(in));
      break;
    case 7:
      c.mutable_open_tmp_file();
      break;
    case 8:
      c.mutable_set_file_size()->set_file(in.byte());
      // One byte limits the new size to 255, so this request can shrink the larger files but never
      // make one big.
      c.mutable_set_file_size()->set_size(in.byte());
      break;
    case 9:
      c.mutable_create_file()->set_file(a_path(in));
      break;
    case 10:
      c.mutable_prompt_on()->set_prompt(in.byte() % 2);
      break;
    default:
      c.mutable_get_hdd_num();  // never declared: ends the channel
      break;
    }
    return c;
  }

  // Deletion and a new path are drawn independently, so a report may claim both, and the path may
  // be the victim outside the scanned folder.
  zt::ScanReport report(input_t& in) {
    zt::ScanReport r;
    r.set_object("o");
    if (in.byte() % 2) r.set_cured_by_deletion(true);
    if (in.byte() % 2) r.set_new_path(a_path(in));
    return r;
  }

  // Callbacks take two of the eight values, since they are what drives the file operations. The
  // other branches cover results, parts, alarms, aux alarms and information.
  UplinkMessage message(input_t& in) {
    UplinkMessage m;
    switch (in.byte() % 8) {
    case 0:
    case 1:
      *m.mutable_engine()->mutable_callback() = callback(in);
      break;
    case 2: {
      auto* result = m.mutable_engine()->mutable_call_result();
      result->set_return_value(in.byte());
      if (in.byte() % 2) {
        auto* sparse = result->mutable_scan_sparse_file();
        *sparse->mutable_scan_report() = report(in);
        if (in.byte() % 2) {
          // Goes up to 99999, beyond the largest prepared file of 70000 bytes, so the reported
          // size need not agree with the disk.
          sparse->mutable_inode_info()->set_size(in.number() % 100000);
          sparse->mutable_inode_info()->set_timestamp(0);
          sparse->mutable_inode_info()->set_attributes(0);
        }
      } else {
        auto* parted = result->mutable_scan_sparse_file_parted();
        for (int n = in.byte() % 3; n > 0; --n) {
          auto* part = parted->add_parted_scan_report();
          part->set_level(in.byte() % 2);
          if (in.byte() % 2) part->set_cured_by_deletion(true);
          if (in.byte() % 2) part->set_new_path(a_path(in));
        }
      }
      break;
    }
    case 3:
      for (int n = in.byte() % 3; n > 0; --n) m.mutable_engine()->mutable_call_result_part()->add_parted_scan_report();
      m.mutable_engine()->mutable_call_result_part();
      break;
    case 4:
      if (in.byte() % 2) *m.mutable_engine()->mutable_alarm()->mutable_scan_report() = report(in);
      else m.mutable_engine()->mutable_alarm();
      break;
    case 5:
      m.mutable_engine()->mutable_info()->add_object(in.bytes());
      break;
    case 6:
      m.mutable_aux()->set_id(aux(in));
      if (in.byte() % 2) m.mutable_aux()->mutable_alarm()->set_what(in.bytes());
      else m.mutable_aux()->mutable_alarm();
      break;
    default: {
      auto* info = m.mutable_info();
      if (in.byte() % 2) info->set_kv_station_id(in.bytes());
      if (in.byte() % 2) {
        auto* ql = info->mutable_ql_info();
        ql->set_core_engine_version("1");
        if (in.byte() % 2) ql->set_core_fingerprint("f");
        ql->set_base_stamp(1);
        ql->set_max_forks(1);
        ql->set_api_version(1);
      }
      break;
    }
    }
    // Set only when an engine part exists, because mutable_engine would otherwise create one
    // inside an aux or information message.
    if (m.has_engine()) m.mutable_engine()->set_session_id(session(in));
    return m;
  }

  void start_scan(input_t& in) {
    zt::ScanOptions options;
    options.set_cure(in.byte() % 2);
    const std::string path = in.byte() % 8 == 0 ? root() + "/scan/missing" : root() + "/scan/f" + std::to_string(in.byte() % sizes.size());
    // Keys are never reused, so a late callback cannot be mistaken for one that belongs to a newer
    // scan.
    const std::uint64_t key = next_key++;
    auto priority = in.byte() % 2 ? std::optional<std::int32_t>(in.byte()) : std::nullopt;
    remote_scanner_t::scan_t scan;
    if (in.byte() % 4 == 0) {
      // Parts may arrive repeatedly, and only the final call retires the key. Any call after that,
      // or after a cancel, finds no key and aborts.
      scan = scanner->scan_file_parted(path, options, priority,
                                       [this, key](std::exception_ptr, zt::PartedScanReport, bool final) {
                                         if (!running.count(key)) std::abort();
                                         if (final) running.erase(key);
                                       },
                                       {});
    } else {
      // A whole-file scan reports once: the first call erases the key, and a second one, or one
      // after a cancel, erases nothing and aborts.
      scan = scanner->scan_file(path, options, priority,
                                [this, key](std::exception_ptr, zt::ScanReport) {
                                  if (running.erase(key) != 1) std::abort();
                                },
                                [](zt::ScanFileInfo) {});
    }
    // The key is entered after the scan call returns, so a callback run from inside that call
    // would abort too. The scanner has to deliver its results later, through the io_context.
    running[key] = scan;
  }

  // Declared first and so destroyed last, after everything that was built on it.
  boost::asio::io_context io;
  std::vector<vx::channel::channel_provider_t::callback_t> requests;
  std::list<script_t> channels;
  std::unique_ptr<uplink_t> uplink;
  std::unique_ptr<remote_scanner_t> scanner;
  // Scans that have neither finished nor been cancelled.
  std::map<std::uint64_t, remote_scanner_t::scan_t> running;
  std::list<remote_scanner_t::subscription_t> subscriptions;
  std::uint64_t next_key = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet;
  restore_tree();
  input_t in(data, size);
  {
    world_t world;
    world.uplink->set_provider(std::make_unique<fake_provider_t>(world.requests));
    while (!in.done()) {
      // Only the newest channel is driven. Once its stream is destroyed the pointer is null, and
      // the steps that need a channel do nothing.
      script_t channel = world.channels.empty() ? nullptr : world.channels.back();
      if (channel && channel->destroyed()) channel = nullptr;
      switch (in.byte() % 12) {
      case 0:
        if (channel) channel->push_message(in.bytes());
        break;
      case 1:
      case 2:
      case 3:
        // The partial form serializes a message even when required fields are unset, so incomplete
        // messages reach the parser as well.
        if (channel) channel->push_message(world.message(in).SerializePartialAsString());
        break;
      case 4:
        world.start_scan(in);
        break;
      case 5:
        if (!world.running.empty()) {
          auto it = world.running.begin();
          std::advance(it, in.byte() % world.running.size());
          world.scanner->cancel(it->second);
          // With the entry gone, a callback that still arrives for the cancelled scan aborts the
          // run.
          world.running.erase(it);
        }
        break;
      case 6:
        if (!world.requests.empty()) {
          // Taken out of the queue before it is called, because the call may lead to a new request
          // that changes the vector.
          auto callback = std::move(world.requests.front());
          world.requests.erase(world.requests.begin());
          if (in.byte() % 4 == 0) {
            callback(std::make_exception_ptr(std::runtime_error("Cannot connect")), nullptr);
          } else {
            auto stream = std::make_unique<vx::test::fake_message_stream_t>(world.io.get_executor());
            // The script is the loop's handle on the stream and has to be fetched before ownership
            // moves to the callback.
            world.channels.push_back(stream->script());
            callback(nullptr, std::move(stream));
          }
        }
        break;
      case 7:
        if (channel) channel->push_error(std::make_exception_ptr(std::runtime_error("Channel closed")));
        break;
      case 8:
        if (in.byte() % 3 == 0) world.uplink->set_provider(nullptr);
        else world.uplink->set_provider(std::make_unique<fake_provider_t>(world.requests));
        break;
      case 9:
        if (in.byte() % 2 || world.subscriptions.empty()) {
          world.subscriptions.push_back(world.scanner->subscribe_info([](const zt::QLAppInfo&, const std::string&) {}));
        } else {
          world.scanner->unsubscribe_info(world.subscriptions.front());
          world.subscriptions.pop_front();
        }
        break;
      case 10:
        if (channel) {
          // Sends may be held or released while one is pending; the next line then completes a
          // pending one, so a write can stay unfinished across several steps.
          channel->hold_sends(in.byte() % 2);
          if (channel->send_pending()) channel->complete_send();
        }
        break;
      default:
        // restore_tree never creates /missing, so this also covers a temporary folder that does
        // not exist.
        world.scanner->set_temp_dir(in.byte() % 2 ? root() + "/tmp" : root() + "/missing");
        break;
      }
      world.run();
    }
    // The scanner goes first, the uplink after it, as their owner destroys them.
    world.subscriptions.clear();
    world.scanner.reset();
    world.uplink.reset();
    // Handlers queued by the two destructors run while the io_context and the running map still
    // exist, so late callbacks are still checked.
    world.run();
  }
  // A deleted victim reads as empty and so fails here just like an altered one. The loop below
  // catches files added beside it.
  if (read_file(root() + "/outside/victim") != outside_content) std::abort();
  for (const auto& entry : std::filesystem::directory_iterator(root() + "/outside"))
    if (entry.path().filename() != "victim") std::abort();
  return 0;
}
