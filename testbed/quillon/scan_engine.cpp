/*
 * Runs the engine side of remote-shell sessions: it takes calls, gets data and file actions from
 * the shell through callbacks, and answers with results. A call becomes a task on its session's
 * stack. A step that needs the shell leaves its continuation in the task's pending and returns;
 * on_callback_result() later resumes it. An ordinary scan gathers content, passes through
 * analyse() and perhaps cure(), and ends in finish_scan(), whose send_result() destroys the task.
 * Scripts and injected faults take paths of their own, and once broken_ is set, incoming messages
 * are ignored and send() drops envelopes.
 */
#include "quillon/scan_engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <fstream>
#include <limits>
#include <optional>
#include <utility>

#include "ql_client_ipc.pb.h"
#include "remote_engine/callback_dispatch.hpp"

namespace vx::testbed {

namespace {

// The return value by which open_file and read_file callbacks report failure; also the value of
// last_descriptor before a script has opened anything.
constexpr std::uint32_t failed = 0xFFFFFFFFu;
// Enough for any test file; a larger copy is scanned in its first part.
constexpr std::uint64_t max_content = 64u << 20;
// A longer word behind a marker is cut to this many characters.
constexpr std::size_t max_name = 64;

// The case value of a protobuf oneof is the number of the field that is set, so it finds the field
// directly. An unset call has case 0, which no field uses, and gives "(none)".
std::string call_name(const zt::Call& call) {
  const auto* field = call.GetDescriptor()->FindFieldByNumber(call.call_case());
  return field ? field->name() : "(none)";
}

// Writes each region as offset+size: 4096 bytes at 0 and 100 bytes at 8192 read "0+4096 8192+100".
std::string region_text(const std::vector<zt::Region>& regions) {
  std::string text;
  for (const auto& r : regions) {
    if (!text.empty()) text += ' ';
    text += std::to_string(r.offset()) + "+" + std::to_string(r.size());
  }
  return text.empty() ? "(none)" : text;
}

std::uint64_t total(const std::vector<zt::Region>& regions) {
  std::uint64_t sum = 0;
  for (const auto& r : regions) sum += r.size();
  return sum;
}

// The word after `marker` in `content`, or nothing without the marker.
std::optional<std::pair<std::size_t, std::string>> find_word(const std::string& content, const std::string& marker) {
  // The position returned is that of the marker, not of the word. With the marker
  // "QUILLON-VIRUS:", the content "abQUILLON-VIRUS:Test x" gives 2 and "Test". The word ends at a
  // blank, a control character or a byte outside ASCII, and may be empty.
  const std::size_t at = content.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string word;
  for (std::size_t i = at + marker.size(); i < content.size() && word.size() < max_name; ++i) {
    const unsigned char c = static_cast<unsigned char>(content[i]);
    if (c <= 0x20 || c >= 0x7f) break;
    word += static_cast<char>(c);
  }
  return std::make_pair(at, word);
}

// Used both for the rename asked of the shell and for the path reported, so that the two agree.
std::string renamed(const std::string& path) {
  return path + ".infected";
}

}  // namespace

// The state of one call from its arrival to its result. Continuations hold references to it, so it
// lives on the heap under a unique_ptr and keeps its address while the session's stack grows;
// copying is barred because it owns a descriptor.
struct quillon_engine_t::task_t {
  task_t() = default;
  task_t(const task_t&) = delete;
  task_t& operator=(const task_t&) = delete;
  ~task_t() {
    // Runs whether the task ends with its result or goes with its whole session, so the held copy
    // is closed on both ways.
    if (copy_descriptor >= 0) ::close(copy_descriptor);
  }

  zt::Call::CallCase kind = zt::Call::CALL_NOT_SET;
  // Set exactly while a callback to the shell is unanswered. The checks for a misplaced call or
  // callback result rest on this.
  then_t pending;

  std::string copy_path;
  // The copy held open since the call came (hold-copy), else -1.
  int copy_descriptor = -1;
  std::string orig_path;
  zt::InodeInfo inode;
  bool cure = false;
  // What the sparse copy holds already; it grows with the regions the shell swaps in.
  std::vector<zt::Region> present;
  std::string content;
  // False when the content could not be opened, which the report shows as QL_NO_ACCESS; content is
  // then empty.
  bool readable = true;

  std::string virus;
  // Start and length of the marker together with the name behind it: the stretch that truncate
  // cuts from and update overwrites.
  std::size_t virus_at = 0;
  std::size_t virus_length = 0;
  bool detected = false;
  quillon_cure_t cure_kind = quillon_cure_t::none;
  zt::ScanReport report;
  // Stays empty unless a cure changes the size or a script supplies one; only then does a sparse
  // result carry inode information.
  std::optional<zt::InodeInfo> result_inode;

  // A scripted scan: the last descriptor and temporary path answered.
  std::uint32_t last_descriptor = failed;
  std::string last_temp;
};

quillon_engine_t::output_t::~output_t() = default;

quillon_engine_t::quillon_engine_t(const quillon_settings_t& settings, output_t& output)
    : settings_(settings), output_(output) {}

quillon_engine_t::~quillon_engine_t() = default;

void quillon_engine_t::on_shell_message(zt::ShellToEngine envelope) {
  if (broken_) return;
  const std::uint32_t id = envelope.session_id();
  // Handled ahead of the lookup, since it is the one kind that must name a session not yet open.
  if (envelope.kind_case() == zt::ShellToEngine::kStartSession) {
    if (sessions_.count(id) != 0) return violation("StartSession for session " + std::to_string(id) + ", which runs");
    return start_session(id, envelope.start_session());
  }
  if (envelope.kind_case() == zt::ShellToEngine::KIND_NOT_SET) return violation("a shell message without a kind");
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) {
    // The shell may answer or close a session the engine has just ended.
    output_.say("session " + std::to_string(id) + ": not open; ignored " +
                envelope.GetDescriptor()->FindFieldByNumber(envelope.kind_case())->name());
    return;
  }
  session_t& session = found->second;
  switch (envelope.kind_case()) {
  case zt::ShellToEngine::kCall:
    return on_call(session, std::move(*envelope.mutable_call()));
  case zt::ShellToEngine::kCallbackResult:
    return on_callback_result(session, std::move(*envelope.mutable_callback_result()));
  case zt::ShellToEngine::kUpdateSession:
    return say(session, "update, priority " +
                            (envelope.update_session().has_priority()
                                 ? std::to_string(envelope.update_session().priority())
                                 : std::string("(none)")));
  case zt::ShellToEngine::kAlarm:
    // Said before the session is ended, because session refers to an entry that end_session()
    // destroys.
    say(session, "closed by the shell");
    return end_session(id);
  default:
    return;
  }
}

void quillon_engine_t::start_session(std::uint32_t id, const zt::StartSession& start) {
  // The subscript creates the entry; the caller has made sure that the id was free.
  session_t& session = sessions_[id];
  session.id = id;
  session.supported = start.supported_callbacks();
  int declared = 0;
  const auto* descriptor = session.supported.GetDescriptor();
  // The fields are counted through reflection, so a callback newly added to the message is counted
  // without a change here. GetBool() demands that each field be a single bool.
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    if (session.supported.GetReflection()->GetBool(session.supported, field)) ++declared;
  }
  say(session, "started, " + std::to_string(declared) + " callbacks declared, priority " +
                   (start.has_priority() ? std::to_string(start.priority()) : std::string("(none)")));
}

// Destroys the session with its tasks and their waiting continuations; references to either are
// dead after this call.
void quillon_engine_t::end_session(std::uint32_t id) { sessions_.erase(id); }

void quillon_engine_t::violation(const std::string& what) {
  output_.say("protocol violation: " + what + "; closing");
  // Set before close(), so that whatever arrives while closing is ignored already.
  broken_ = true;
  output_.close();
}

void quillon_engine_t::on_call(session_t& session, zt::Call call) {
  // Calls nest in one way only: while the newest task waits for a callback, the shell may make
  // another call. That one goes on top of the stack and has to finish before the waiting one can
  // go on.
  if (!session.calls.empty() && !session.calls.back()->pending)
    return violation("a call on session " + std::to_string(session.id) + " while a call runs without a callback");
  say(session, "call " + call_name(call));
  auto owned = std::make_unique<task_t>();
  task_t& task = *owned;
  task.kind = call.call_case();
  // Moving the unique_ptr does not move the task, so the reference taken above stays good.
  session.calls.push_back(std::move(owned));

  zt::CallResult result;
  result.set_return_value(0);
  switch (call.call_case()) {
  case zt::Call::kScanFile:
    task.orig_path = call.scan_file().path();
    task.cure = call.scan_file().cure();
    return scan_file(session, task);
  case zt::Call::kScanSparseFile:
  case zt::Call::kScanSparseFileParted: {
    // The parted form brings the same inputs as the plain sparse one; the two differ in how
    // finish_scan() and the alarm fault report.
    const bool parted = call.call_case() == zt::Call::kScanSparseFileParted;
    const auto& id = parted ? call.scan_sparse_file_parted().id() : call.scan_sparse_file().id();
    const auto& orig = parted ? call.scan_sparse_file_parted().orig_path() : call.scan_sparse_file().orig_path();
    const auto& inode = parted ? call.scan_sparse_file_parted().inode_info() : call.scan_sparse_file().inode_info();
    const auto& options =
        parted ? call.scan_sparse_file_parted().scan_options() : call.scan_sparse_file().scan_options();
    const auto& regions =
        parted ? call.scan_sparse_file_parted().data_region() : call.scan_sparse_file().data_region();
    task.copy_path = id;
    task.orig_path = orig;
    task.inode = inode;
    task.cure = options.cure();
    task.present.assign(regions.begin(), regions.end());
    // Opened before the first callback goes out, so that later reads reach this very file even if
    // its path is renamed or removed meanwhile. A failed open leaves -1, and read_copy() then goes
    // by the path.
    if (settings_.hold_copy) task.copy_descriptor = ::open(id.c_str(), O_RDONLY | O_CLOEXEC);
    return scan_sparse(session, task);
  }
  case zt::Call::kGetVirusInfo:
    result.mutable_get_virus_info()->set_virus_name("Stand-in");
    return send_result(session, std::move(result));
  case zt::Call::kLastArchiveName:
    result.mutable_last_archive_name()->set_archiver_name("none");
    return send_result(session, std::move(result));
  case zt::Call::kGetNextFileHeader:
  case zt::Call::kExtractAndTestNextFile:
    // No archive is ever open here.
    result.set_return_value(1);
    return send_result(session, std::move(result));
  case zt::Call::CALL_NOT_SET:
    return violation("a call without a kind");
  default:
    // Calls with no case of their own are answered with return value 0 and nothing else.
    return send_result(session, std::move(result));
  }
}

void quillon_engine_t::on_callback_result(session_t& session, zt::CallbackResult result) {
  if (session.calls.empty() || !session.calls.back()->pending)
    return violation("a callback result on session " + std::to_string(session.id) + " that waits for none");
  // Taken out and cleared before it runs, since the continuation may set the next pending or
  // destroy the task. Run in place, it would be overwritten or freed under its own feet.
  then_t then = std::move(session.calls.back()->pending);
  session.calls.back()->pending = nullptr;
  then(result);
}

// Scans

void quillon_engine_t::scan_file(session_t& session, task_t& task) {
  const auto& s = session.supported;
  // Reading a plain file takes all three callbacks. If one is not declared, the scan still ends
  // with a result, marked as not readable.
  if (s.open_file() && s.read_file() && s.close_file()) return read_through_callbacks(session, task, task.orig_path);
  task.readable = false;
  analyse(session, task);
}

void quillon_engine_t::scan_sparse(session_t& session, task_t& task) {
  say(session, "scanning " + task.copy_path + " for " + task.orig_path + ", " + std::to_string(task.inode.size()) +
                   " bytes, present " + region_text(task.present));
  if (settings_.progress) {
    zt::EngineToShell note;
    note.mutable_info()->add_object(task.orig_path);
    send(session.id, std::move(note));
  }
  // A script replaces the whole scan, so neither the read mode nor the markers in the data matter
  // then.
  if (settings_.script) return run_script(session, task, 0);
  const auto& s = session.supported;
  // This mode reads the original path through the shell, not the sparse copy. When the shell lacks
  // one of the three callbacks, the scan falls back to region faults.
  if (settings_.read == quillon_read_t::callbacks && s.open_file() && s.read_file() && s.close_file())
    return read_through_callbacks(session, task, task.orig_path);
  next_region_fault(session, task);
}

// Asks for missing regions round by round until none is left. For a file of 10000 bytes with the
// first 4096 present and a fault_chunk of 4096, the rounds ask for 4096+4096 and then 8192+1808,
// if the shell brings just what was asked.
void quillon_engine_t::next_region_fault(session_t& session, task_t& task) {
  // Without this callback the copy is scanned as it stands, holes included.
  if (!session.supported.region_fault()) return read_copy(session, task);
  std::vector<zt::Region> missed = missing_regions(task.inode.size(), task.present, settings_.fault_chunk);
  if (missed.empty()) return read_copy(session, task);
  say(session, "region fault " + region_text(missed));
  zt::Callback fault;
  for (auto& region : missed) *fault.mutable_region_fault()->add_missed_region() = region;
  // The answer comes in a later call, so the continuation keeps the id and looks the session up
  // again; the task is held by reference, as it lives until its result is sent.
  const std::uint32_t id = session.id;
  callback(session, task, std::move(fault), [this, id, &task](zt::CallbackResult& result) {
    session_t& session = sessions_.at(id);
    const auto& swapped = result.region_fault().swapped_in_region();
    // Measured without a limit, so the whole gap is compared and not just one round's request.
    const std::uint64_t before = total(missing_regions(task.inode.size(), task.present, ~0ull));
    task.present.insert(task.present.end(), swapped.begin(), swapped.end());
    const std::uint64_t after = total(missing_regions(task.inode.size(), task.present, ~0ull));
    // An answer of 0 that brings nothing new also ends the asking; without that check the same
    // request would go out again and again.
    if (result.return_value() != 0 || after == before) {
      say(session, "region fault answered " + std::to_string(result.return_value()) + " with " +
                       region_text({swapped.begin(), swapped.end()}) + "; scanning what is there");
      return read_copy(session, task);
    }
    next_region_fault(session, task);
  });
}

void quillon_engine_t::read_copy(session_t& session, task_t& task) {
  if (task.copy_descriptor >= 0) return read_held_copy(session, task);
  std::ifstream in(task.copy_path, std::ios::binary);
  if (!in) {
    say(session, "cannot open " + task.copy_path);
    task.readable = false;
    return analyse(session, task);
  }
  // Reads no further than the size the shell declared, nor beyond max_content.
  const std::uint64_t size = std::min<std::uint64_t>(task.inode.size(), max_content);
  task.content.resize(size);
  in.read(task.content.data(), static_cast<std::streamsize>(size));
  // A copy shorter than declared yields only what was there: 60 bytes in the file for a declared
  // 100 leave a content of 60.
  task.content.resize(static_cast<std::size_t>(in.gcount()));
  analyse(session, task);
}

void quillon_engine_t::read_held_copy(session_t& session, task_t& task) {
  const std::uint64_t size = std::min<std::uint64_t>(task.inode.size(), max_content);
  task.content.resize(size);
  std::size_t got = 0;
  // pread() may return less than asked, so reading goes on from got. An interrupted call is
  // repeated; end of file or another error keeps what has been read so far.
  while (got < size) {
    const ssize_t n = ::pread(task.copy_descriptor, task.content.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  task.content.resize(got);
  say(session, "read " + std::to_string(got) + " bytes of the held copy");
  analyse(session, task);
}

void quillon_engine_t::read_through_callbacks(session_t& session, task_t& task, const std::string& path) {
  zt::Callback open;
  open.mutable_open_file()->set_file(path);
  open.mutable_open_file()->set_mode(0);
  const std::uint32_t id = session.id;
  callback(session, task, std::move(open), [this, id, &task](zt::CallbackResult& result) {
    session_t& session = sessions_.at(id);
    // The return value of open_file is the descriptor for the reads that follow, or the failure
    // mark.
    if (result.return_value() == failed) {
      say(session, "open_file refused");
      task.readable = false;
      return analyse(session, task);
    }
    read_next_chunk(session, task, result.return_value());
  });
}

void quillon_engine_t::read_next_chunk(session_t& session, task_t& task, std::uint32_t descriptor) {
  const std::uint32_t id = session.id;
  zt::Callback read;
  read.mutable_read_file()->set_file(descriptor);
  read.mutable_read_file()->set_size(settings_.read_chunk);
  callback(session, task, std::move(read), [this, id, &task, descriptor](zt::CallbackResult& result) {
    session_t& session = sessions_.at(id);
    const std::string& buf = result.read_file().buf();
    // Reading ends at a failure, at an empty buffer or once max_content is reached. The size is
    // tested before appending, so the last buffer may take the content past that limit. After a
    // failed read, the part that did arrive is still scanned.
    if (result.return_value() != failed && !buf.empty() && task.content.size() < max_content) {
      task.content += buf;
      return read_next_chunk(session, task, descriptor);
    }
    say(session, "read " + std::to_string(task.content.size()) + " bytes through callbacks");
    // The file is closed for whatever reason the reading ended, and the scan goes on whatever the
    // shell answers to that.
    zt::Callback close;
    close.mutable_close_file()->set_file(descriptor);
    callback(session, task, std::move(close), [this, id, &task](zt::CallbackResult&) {
      analyse(sessions_.at(id), task);
    });
  });
}

// Picks the fault and the cure, each from a marker in the data if its name is known, else from the
// settings, and fills in the report. The scan then ends directly or after more callbacks.
void quillon_engine_t::analyse(session_t& session, task_t& task) {
  quillon_fault_t fault = settings_.fault;
  if (const auto named = find_word(task.content, quillon_fault_marker)) {
    if (const auto chosen = quillon_fault_from_name(named->second)) fault = *chosen;
  }
  // True means that the fault has taken the scan over. The task may be gone by then, so nothing
  // here may touch it afterwards.
  if (inject_fault(session, task, fault)) return;

  task.report.set_object(task.orig_path);
  // A plain file comes without inode information, so its size is what was read; a sparse file
  // reports its declared size even if less was scanned.
  task.report.set_size(task.kind == zt::Call::kScanFile ? task.content.size() : task.inode.size());
  if (!task.readable) task.report.set_error(zt::QL_NO_ACCESS);
  if (const auto found = find_word(task.content, settings_.marker)) {
    task.detected = true;
    task.virus_at = found->first;
    task.virus = found->second.empty() ? "Unnamed" : found->second;
    // Counts the name as found, not the substitute "Unnamed". The 14 characters of
    // "QUILLON-VIRUS:" and the name "Test" make 18; with an empty name only the marker's 14 count.
    task.virus_length = settings_.marker.size() + found->second.size();
    auto* virus = task.report.add_virus();
    virus->set_type(zt::QL_KNOWN_VIRUS);
    virus->set_name(task.virus);
    say(session, "detected " + task.virus + " at " + std::to_string(task.virus_at));
  }
  task.cure_kind = settings_.cure;
  if (const auto named = find_word(task.content, quillon_cure_marker)) {
    if (const auto chosen = quillon_cure_from_name(named->second)) task.cure_kind = *chosen;
  }

  // Only a plain file scan announces the virus by callback. The answer is not looked at; it merely
  // lets the cure or the result follow.
  if (task.detected && task.kind == zt::Call::kScanFile && session.supported.print_virus()) {
    zt::Callback print;
    print.mutable_print_virus()->set_name(task.virus);
    print.mutable_print_virus()->set_type(zt::QL_KNOWN_VIRUS);
    const std::uint32_t id = session.id;
    return callback(session, task, std::move(print), [this, id, &task](zt::CallbackResult&) {
      session_t& session = sessions_.at(id);
      if (task.cure && task.cure_kind != quillon_cure_t::none) return cure(session, task);
      finish_scan(session, task);
    });
  }
  if (task.detected && task.cure && task.cure_kind != quillon_cure_t::none) return cure(session, task);
  finish_scan(session, task);
}

// For a plain file, remove and rename are carried out by the shell and count as a cure only when
// it answers 0. For a sparse file they are only written into the report. Each case that breaks out
// of the switch goes on to the result.
void quillon_engine_t::cure(session_t& session, task_t& task) {
  say(session, "cure: " + name_of(task.cure_kind));
  const std::uint32_t id = session.id;
  const bool plain = task.kind == zt::Call::kScanFile;
  switch (task.cure_kind) {
  case quillon_cure_t::remove:
    if (plain) {
      // An action the shell has not declared is not asked for; the file is then reported as
      // infected and not cured.
      if (!session.supported.delete_file()) break;
      zt::Callback remove;
      remove.mutable_delete_file()->set_file(task.orig_path);
      return callback(session, task, std::move(remove), [this, id, &task](zt::CallbackResult& result) {
        if (result.return_value() == 0) {
          task.report.set_cured(true);
          task.report.set_cured_by_deletion(true);
        }
        finish_scan(sessions_.at(id), task);
      });
    }
    task.report.set_cured(true);
    task.report.set_cured_by_deletion(true);
    break;
  case quillon_cure_t::rename:
    if (plain) {
      if (!session.supported.rename_file()) break;
      zt::Callback rename;
      rename.mutable_rename_file()->set_src_file(task.orig_path);
      rename.mutable_rename_file()->set_dest_file(renamed(task.orig_path));
      return callback(session, task, std::move(rename), [this, id, &task](zt::CallbackResult& result) {
        if (result.return_value() == 0) {
          task.report.set_cured(true);
          task.report.set_new_path(renamed(task.orig_path));
        }
        finish_scan(sessions_.at(id), task);
      });
    }
    task.report.set_cured(true);
    task.report.set_new_path(renamed(task.orig_path));
    break;
  case quillon_cure_t::truncate:
    if (plain) break;
    task.result_inode = task.inode;
    // Everything from the marker on is dropped: a virus at 100 in a file of 5000 bytes leaves a
    // size of 100.
    task.result_inode->set_size(task.virus_at);
    task.report.set_cured(true);
    break;
  case quillon_cure_t::update: {
    if (!session.supported.region_update()) {
      say(session, "region_update is not declared; not cured");
      break;
    }
    if (plain) break;
    zt::Callback update;
    update.mutable_region_update()->set_offset(task.virus_at);
    // The replacement is as long as what it covers, so the file keeps its size and no new inode
    // information is needed.
    update.mutable_region_update()->set_buf(std::string(task.virus_length, '*'));
    return callback(session, task, std::move(update), [this, id, &task](zt::CallbackResult& result) {
      if (result.return_value() == 0) task.report.set_cured(true);
      else say(sessions_.at(id), "region update refused");
      finish_scan(sessions_.at(id), task);
    });
  }
  case quillon_cure_t::none:
    break;
  }
  finish_scan(session, task);
}

// The common end of scans that get a result. A plain file scan answers with the return value
// alone, while the sparse forms add a report and, if set, the changed inode.
void quillon_engine_t::finish_scan(session_t& session, task_t& task) {
  zt::CallResult result;
  result.set_return_value(task.detected ? 1 : 0);
  std::string verdict = task.detected ? "infected " + task.virus : std::string("clean");
  if (task.report.cured()) verdict += task.report.cured_by_deletion() ? ", cured by deletion" : ", cured";
  if (task.report.has_new_path()) verdict += ", renamed to " + task.report.new_path();
  if (task.result_inode) verdict += ", size " + std::to_string(task.result_inode->size());
  if (!task.readable) verdict += ", not readable";
  say(session, "result: " + verdict);

  if (task.kind == zt::Call::kScanSparseFile) {
    auto* sparse = result.mutable_scan_sparse_file();
    *sparse->mutable_scan_report() = task.report;
    if (task.result_inode) *sparse->mutable_inode_info() = *task.result_inode;
  } else if (task.kind == zt::Call::kScanSparseFileParted) {
    zt::PartedScanReport part;
    part.set_object(task.report.object());
    part.set_level(0);
    part.set_size(task.report.size());
    for (const auto& virus : task.report.virus()) {
      auto* v = part.add_virus();
      v->set_type(virus.type());
      v->set_name(virus.name());
    }
    // Optional fields are copied only when set, so the part does not claim a value the report
    // never gave.
    if (task.report.has_error()) part.set_error(task.report.error());
    if (task.report.has_cured()) part.set_cured(task.report.cured());
    if (task.report.has_cured_by_deletion()) part.set_cured_by_deletion(task.report.cured_by_deletion());
    if (task.report.has_new_path()) part.set_new_path(task.report.new_path());
    // A detection goes out at once as a part of its own, and the same part is repeated in the
    // final result; a scan without one sends the final result alone.
    if (task.detected) {
      zt::EngineToShell envelope;
      *envelope.mutable_call_result_part()->add_parted_scan_report() = part;
      send(session.id, std::move(envelope));
    }
    auto* parted = result.mutable_scan_sparse_file_parted();
    *parted->add_parted_scan_report() = part;
    if (task.result_inode) *parted->mutable_inode_info() = *task.result_inode;
  }
  // Destroys the task, so neither this method nor its callers may use it afterwards.
  send_result(session, std::move(result));
}

// Returns true when the fault replaces the scan and false when the scan should go on. Faults that
// send no result, such as silence, leave the task on the stack with nothing pending, so a further
// call on that session counts as a violation.
bool quillon_engine_t::inject_fault(session_t& session, task_t& task, quillon_fault_t fault) {
  if (fault == quillon_fault_t::none) return false;
  say(session, "fault: " + name_of(fault));
  const std::uint32_t id = session.id;
  switch (fault) {
  case quillon_fault_t::unexpected_tag: {
    ::ql::ServerMessage message;
    message.set_tag(::ql::ServerMessage::SCAN_FILE_RESULT);
    message.mutable_scan_report()->set_object(task.orig_path);
    // Sent as a raw frame, because send() handles only envelopes from the engine to the shell.
    output_.send_frame(message.SerializeAsString());
    return true;
  }
  case quillon_fault_t::garbage:
    // Each of these bytes has the continuation bit of a protobuf varint set, so the first field
    // tag never ends and the frame cannot be parsed.
    output_.send_frame(std::string("\xff\xff\xff\xff", 4));
    return true;
  case quillon_fault_t::no_engine_message: {
    ::ql::ServerMessage message;
    message.set_tag(::ql::ServerMessage::REMOTE_ENGINE_MESSAGE);
    // The tag promises an engine message, but none is put in.
    output_.send_frame(message.SerializeAsString());
    return true;
  }
  case quillon_fault_t::no_session_id: {
    ::ql::ServerMessage message;
    message.set_tag(::ql::ServerMessage::REMOTE_ENGINE_MESSAGE);
    message.mutable_engine_message()->mutable_alarm();
    // The partial form serializes without checking required fields, which lets the envelope leave
    // without its session id.
    output_.send_frame(message.SerializePartialAsString());
    return true;
  }
  case quillon_fault_t::alarm: {
    zt::EngineToShell envelope;
    auto* alarm = envelope.mutable_alarm();
    if (task.kind == zt::Call::kScanSparseFileParted) {
      auto* part = alarm->add_parted_scan_report();
      part->set_object(task.orig_path);
      part->set_error(zt::QL_ENGINE_ERROR);
    } else {
      alarm->mutable_scan_report()->set_object(task.orig_path);
      alarm->mutable_scan_report()->set_error(zt::QL_ENGINE_ERROR);
    }
    send(id, std::move(envelope));
    // An alarm ends the session without a call result. From here on session and task no longer
    // exist, and later messages for this id are ignored as not open.
    end_session(id);
    return true;
  }
  case quillon_fault_t::silence:
    return true;
  case quillon_fault_t::close:
    broken_ = true;
    output_.close();
    return true;
  case quillon_fault_t::undeclared_callback: {
    zt::Callback odd;
    const auto& s = session.supported;
    // Takes the first of three callbacks that the shell did not declare. If it declared all three,
    // there is nothing to provoke and the scan goes on normally.
    if (!s.get_hdd_num()) odd.mutable_get_hdd_num();
    else if (!s.mem_grade()) odd.mutable_mem_grade();
    else if (!s.get_sys_base()) odd.mutable_get_sys_base();
    else return false;
    callback(session, task, std::move(odd), [this, id, &task](zt::CallbackResult&) {
      finish_scan(sessions_.at(id), task);
    });
    return true;
  }
  case quillon_fault_t::stray_part: {
    zt::EngineToShell envelope;
    // The part goes out with no call result after it, so the call stays open.
    envelope.mutable_call_result_part()->add_parted_scan_report()->set_object(task.orig_path);
    send(id, std::move(envelope));
    return true;
  }
  case quillon_fault_t::foreign_file: {
    // A file the scan has no business with: the shell must refuse it.
    zt::Callback remove;
    remove.mutable_delete_file()->set_file(task.orig_path + ".foreign");
    callback(session, task, std::move(remove), [this, id, &task](zt::CallbackResult& result) {
      session_t& session = sessions_.at(id);
      say(session, std::string("foreign file: ") + (result.return_value() == 0 ? "deleted" : "refused"));
      // analyse() fills in the report only after the faults, so the object has to be named here.
      task.report.set_object(task.orig_path);
      finish_scan(session, task);
    });
    return true;
  }
  case quillon_fault_t::none:
    break;
  }
  return false;
}

// Plays one scripted callback per round; the answer to it starts the next step, and after the last
// one the script's own report becomes the result.
void quillon_engine_t::run_script(session_t& session, task_t& task, std::size_t step) {
  const quillon_script_t& script = *settings_.script;
  if (step == script.callbacks.size()) {
    task.report = script.report;
    if (!task.report.has_object()) task.report.set_object(task.orig_path);
    task.result_inode = script.inode_info;
    return finish_scan(session, task);
  }
  // A copy, so that the placeholders filled in below are still there for the next scan.
  zt::Callback callback = script.callbacks[step];
  // "/a/b.txt" gives "/a"; a path without a slash is taken whole.
  const std::string folder = task.orig_path.substr(0, task.orig_path.rfind('/'));
  // Finds which callback the script chose without a case for each kind. It relies on that choice
  // being the first oneof declared in the message.
  auto* kind = callback.GetReflection()->GetOneofFieldDescriptor(callback, callback.GetDescriptor()->oneof_decl(0));
  std::string kind_name = "(none)";
  if (kind != nullptr) {
    kind_name = kind->name();
    auto* message = callback.GetReflection()->MutableMessage(&callback, kind);
    const auto* reflection = message->GetReflection();
    for (int i = 0; i < message->GetDescriptor()->field_count(); ++i) {
      const auto* field = message->GetDescriptor()->field(i);
      // The getters and setters used below work on single fields only.
      if (field->is_repeated()) continue;
      if (field->type() == google::protobuf::FieldDescriptor::TYPE_STRING ||
          field->type() == google::protobuf::FieldDescriptor::TYPE_BYTES) {
        std::string text = reflection->GetString(*message, field);
        // For the path "/a/b.txt", "{folder}/x" becomes "/a/x". {tmp} is the path from the latest
        // open_tmp_file answer and is empty before the first.
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"{path}", task.orig_path},
                                       {"{folder}", folder}, {"{tmp}", task.last_temp}}) {
          for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
        }
        reflection->SetString(message, field, text);
      } else if (field->type() == google::protobuf::FieldDescriptor::TYPE_UINT32 &&
                 reflection->GetUInt32(*message, field) == quillon_last_descriptor) {
        // The marker value lets a script name a descriptor that is known only at run time: the one
        // answered to the latest open, create or temporary open.
        reflection->SetUInt32(message, field, task.last_descriptor);
      }
    }
  }
  const std::uint32_t id = session.id;
  // Noted before the callback is moved away, since the answer alone does not tell whether its
  // return value is a descriptor.
  const bool opens = callback.has_open_file() || callback.has_create_file() || callback.has_open_tmp_file();
  // Written with this-> because the local variable callback hides the method of that name.
  this->callback(session, task, std::move(callback),
                 [this, id, &task, step, kind_name, opens](zt::CallbackResult& result) {
                   session_t& session = sessions_.at(id);
                   say(session, "script: " + kind_name + " answered " + std::to_string(result.return_value()));
                   if (opens) task.last_descriptor = result.return_value();
                   if (result.has_open_tmp_file()) task.last_temp = result.open_tmp_file().file();
                   run_script(session, task, step + 1);
                 });
}

// Sending

void quillon_engine_t::callback(session_t& session, task_t& task, zt::Callback callback, then_t then) {
  // Stored before the envelope goes out, so an answer finds its continuation however soon it
  // comes.
  task.pending = std::move(then);
  zt::EngineToShell envelope;
  *envelope.mutable_callback() = std::move(callback);
  send(session.id, std::move(envelope));
}

void quillon_engine_t::send_result(session_t& session, zt::CallResult result) {
  // The result belongs to the newest call. Popping it destroys the task and leaves an outer call
  // on top again, still waiting for its own callback.
  session.calls.pop_back();
  zt::EngineToShell envelope;
  *envelope.mutable_call_result() = std::move(result);
  send(session.id, std::move(envelope));
}

void quillon_engine_t::send(std::uint32_t session_id, zt::EngineToShell envelope) {
  if (broken_) return;
  // The one place where outgoing envelopes get their session id, so callers need not set it.
  envelope.set_session_id(session_id);
  output_.send(std::move(envelope));
}

void quillon_engine_t::say(const session_t& session, const std::string& text) {
  output_.say("session " + std::to_string(session.id) + ": " + text);
}

// Gives the gaps between the present regions in order of offset, with at most limit bytes in
// total. For size 100 with 10+20 and 50+100 present, the gaps are 0+10 and 30+20; a limit of 25
// cuts them to 0+10 and 30+15.
std::vector<zt::Region> missing_regions(std::uint64_t size, const std::vector<zt::Region>& present,
                                        std::uint64_t limit) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // [begin, end)
  for (const auto& r : present) {
    const std::uint64_t begin = std::min(r.offset(), size);
    // Compared by subtraction, because offset plus size could overflow. A region that runs past
    // the end is cut there, and one that starts beyond it becomes empty and is left out.
    const std::uint64_t end = r.size() > size - begin ? size : begin + r.size();
    if (begin < end) spans.emplace_back(begin, end);
  }
  // Sorting by start lets a single pass find the gaps, even when regions overlap or come in any
  // order.
  std::sort(spans.begin(), spans.end());
  std::vector<zt::Region> missing;
  std::uint64_t at = 0;
  auto take = [&](std::uint64_t begin, std::uint64_t end) {
    // Once the limit is used up, later gaps are skipped.
    if (begin >= end || limit == 0) return;
    const std::uint64_t n = std::min(end - begin, limit);
    zt::Region region;
    region.set_offset(begin);
    region.set_size(n);
    missing.push_back(region);
    limit -= n;
  };
  for (const auto& [begin, end] : spans) {
    if (begin > at) take(at, begin);
    // The maximum keeps a region inside an earlier one from moving the position back: after 0+50,
    // the region 10+10 leaves it at 50.
    at = std::max(at, end);
  }
  // The gap after the last region; with nothing present, this is the whole file.
  take(at, size);
  return missing;
}

}  // namespace vx::testbed
