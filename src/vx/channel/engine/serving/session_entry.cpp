/*
 * Turns the local engine's callbacks into messages for the peer, and the peer's results back into
 * the engine's answers. A callback method fills one member of a zt::Callback and hands it to
 * forward(), which queues the message and pushes the answer onto continuations_; deliver() pops
 * the newest answer and calls it with the result's fields. This relies on results coming back
 * newest first, as calls nest inside callbacks. sparse_reads_ is a second stack, of the
 * sparse-file calls under way, which tells a region fault whose aux copy its answer depends on.
 */
#include "vx/channel/engine/serving/session_entry.hpp"

#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "cf/log_sink.hpp"
#include "text/printable.hpp"
#include "vx/channel/engine/callback_answer.hpp"
#include "vx/channel/engine/fault_spans.hpp"
#include "vx/channel/engine/protocol.hpp"
#include "vx/channel/engine/serving/client.hpp"

namespace vx::channel::engine {
namespace {

// The most of an aux id a running sparse-file call keeps for its log line:
// an honest id has 8 bytes, and a peer's longer ones, kept at every level of
// every session, would cost the node more than the calls themselves.
constexpr std::size_t kept_aux_id_bytes = 64;

// The cut note is made from the full size, so a 70-byte id shows its first 64 bytes and a note for
// 70. An id of exactly 64 bytes is shown whole.
std::string kept_aux_id_text(std::string_view id) {
  if (id.size() <= kept_aux_id_bytes) return aux_id_text(id);
  return aux_id_text(id.substr(0, kept_aux_id_bytes)) + util::cut_note(id.size());
}

remote_engine::engine_t::environment_t environment_of(const zt::Environment& environment) {
  return {environment.host_system(), environment.shell_version(), environment.os_type()};
}

// Calls the stored continuation as an Answer. The pointer form of any_cast gives null when the any
// holds another type, so a result that does not fit the waiting callback throws here: a read_file
// result asks for a bytes_answer_t and fails if a status_answer_t is waiting. The type must match
// exactly; one merely convertible to Answer will not do.
template <class Answer, class... Args>
void answer_with(boost::any& continuation, Args&&... args) {
  Answer* answer = boost::any_cast<Answer>(&continuation);
  if (answer == nullptr) throw std::runtime_error("Unexpected callback result");
  (*answer)(std::forward<Args>(args)...);
}

}  // namespace

// Members are initialized in the order the class declares them, whatever the order written here.
// supported_ has to come before guard_, because the guard is given this entry while it is still
// being constructed and could ask it for its supported callbacks at once.
session_entry_t::session_entry_t(std::uint32_t session_id, client_t& client, const zt::Environment& environment,
                                 zt::SupportedCallbacks supported, std::optional<std::int32_t> priority)
    : session_id_(session_id),
      client_(client),
      supported_(std::move(supported)),
      guard_(client.engine(), environment_of(environment), *this, priority, *this, client.engine_queue()) {}

session_entry_t::~session_entry_t() = default;

// Returns a copy, so supported_ stays whole however often it is asked for.
zt::SupportedCallbacks session_entry_t::supported_callbacks() { return supported_; }

// Goes one way: nothing is pushed onto continuations_, so no callback result may follow from the
// peer. One that did would be taken for the newest waiting callback's, or refused if none waits.
void session_entry_t::on_scan_info(zt::ScanFileInfo info) {
  client_.ipc().send_scan_info(session_id_, std::move(info));
}

// The any holds exactly the type that Answer is deduced as, and deliver() asks for it by that
// type. Callers must therefore pass one of the named answer types; a bare lambda would compile
// here, but its result would fail the cast.
template <class Answer>
void session_entry_t::forward(zt::Callback callback, Answer answer) {
  // Queued before the continuation is stored: no result can arrive between
  // the two, both happening in this turn of the loop.
  client_.ipc().send_callback(session_id_, std::move(callback));
  // The back is the newest callback, the one deliver() answers next.
  continuations_.emplace_back(std::move(answer));
}

// Answers the newest waiting callback. Say a call raises callback 1, the peer makes a second call
// inside it, and that one raises callback 2: the first result to arrive answers 2, and the next,
// once the inner call is done, answers 1. A result that nothing waits for, that comes too early or
// that has the wrong kind throws.
void session_entry_t::deliver(const zt::CallbackResult& result) {
  if (continuations_.empty()) throw std::runtime_error("Unexpected callback result");
  // A call the peer made inside the callback runs until its result comes:
  // the engine would take an answer before that for the inner call's, and
  // the order of its whole connection would break, every peer's sessions
  // with it.
  const auto& local = *session()->second;
  // With two calls open and one callback in flight, 2 differs from 1: the inner call still runs,
  // so the result is refused while its continuation stays on the stack. With two of each it goes
  // through. A session that already has an error skips the comparison.
  if (!local.error && local.calls.size() != local.callbacks_in_flight)
    throw std::runtime_error("Unexpected callback result");
  // Taken off the stack before it is called, since the answer may lead the engine to raise another
  // callback at once. Its push could move the stored elements, and a pop afterwards would remove
  // the new continuation instead of this one.
  boost::any continuation = std::move(continuations_.back());
  continuations_.pop_back();
  // Every answer gets the return value first, ahead of any fields of the result.
  const std::uint32_t rv = result.return_value();
  switch (result.result_case()) {
  // A callback that is answered by a status alone has no result member of its own, so an unset
  // result is its normal answer and not an error. If the waiting callback expects data, the cast
  // in answer_with fails and the result is refused.
  case zt::CallbackResult::RESULT_NOT_SET:
    return answer_with<status_answer_t>(continuation, rv);
  case zt::CallbackResult::kReadFile:
    return answer_with<bytes_answer_t>(continuation, rv, result.read_file().buf());
  // The date goes before the time; both are plain numbers, so the compiler would not notice a
  // swap.
  case zt::CallbackResult::kGetFileDateTime:
    return answer_with<two_numbers_answer_t>(continuation, rv, result.get_file_date_time().date(),
                                             result.get_file_date_time().time());
  case zt::CallbackResult::kReadSect:
    return answer_with<bytes_answer_t>(continuation, rv, result.read_sect().buf());
  // The four values are told apart by position only: heads, cylinders, sectors, sector size.
  case zt::CallbackResult::kGetDiskInfo: {
    const auto& info = result.get_disk_info();
    return answer_with<four_numbers_answer_t>(continuation, rv, info.heads(), info.cylinders(), info.sectors(),
                                              info.sector_size());
  }
  case zt::CallbackResult::kOpenTmpFile:
    return answer_with<bytes_answer_t>(continuation, rv, result.open_tmp_file().file());
  case zt::CallbackResult::kReadMem:
    return answer_with<bytes_answer_t>(continuation, rv, result.read_mem().data());
  case zt::CallbackResult::kGetIfs:
    return answer_with<number_answer_t>(continuation, rv, result.get_ifs().addr_name());
  case zt::CallbackResult::kQueryMem:
    return answer_with<two_numbers_answer_t>(continuation, rv, result.query_mem().base_address(),
                                             result.query_mem().length());
  case zt::CallbackResult::kReadProcMem:
    return answer_with<bytes_answer_t>(continuation, rv, result.read_proc_mem().data());
  case zt::CallbackResult::kQueryProcMem:
    return answer_with<two_numbers_answer_t>(continuation, rv, result.query_proc_mem().base_address(),
                                             result.query_proc_mem().length());
  case zt::CallbackResult::kGetProcName:
    return answer_with<bytes_answer_t>(continuation, rv, result.get_proc_name().name());
  case zt::CallbackResult::kReadSectLba:
    return answer_with<bytes_answer_t>(continuation, rv, result.read_sect_lba().data());
  case zt::CallbackResult::kCallZtshield:
    return answer_with<bytes_answer_t>(continuation, rv, result.call_ztshield().data());
  case zt::CallbackResult::kCallZtshieldex:
    return answer_with<bytes_answer_t>(continuation, rv, result.call_ztshieldex().data());
  // This answer is the one made by while_copy_held(), which may turn it into a failure before the
  // engine hears it.
  case zt::CallbackResult::kRegionFault:
    return answer_with<regions_answer_t>(continuation, rv, result.region_fault().swapped_in_region());
  default:
    break;
  }
  // Reached by a result member that the switch does not list. Its text comes from the peer, so it
  // passes through util::printable before it becomes part of the error. The continuation has
  // already been popped by then.
  throw std::runtime_error("Unknown callback result: " + util::printable(result.ShortDebugString()));
}

// Pairs with leave_sparse_call(), one push for each call, so that the back is the innermost
// sparse-file call. The weak pointer only watches the copy: keeping an entry here does not keep
// the copy alive, which is what lets while_copy_held() notice that it has gone.
void session_entry_t::enter_sparse_call(const std::string& aux_id, std::weak_ptr<const bool> copy) {
  sparse_reads_.push_back(sparse_read_t{kept_aux_id_text(aux_id), std::move(copy)});
}

// With no call entered this does nothing, as pop_back on an empty container would be undefined.
void session_entry_t::leave_sparse_call() {
  if (!sparse_reads_.empty()) sparse_reads_.pop_back();
}

// The peer's answer says which regions it wrote into the copy; once the copy
// is gone (its aux session dropped at a bound or after a failed write, or
// closed by the peer) some of them never got there, and the engine would
// take zeros, or nothing, for the file's bytes. It hears that the fault
// failed instead. Called only from deliver(), while this entry exists.
session_entry_t::regions_answer_t session_entry_t::while_copy_held(regions_answer_t answer) {
  // Outside a sparse-file call there is no copy to watch, and the answer goes through unchanged.
  if (sparse_reads_.empty()) return answer;
  // The innermost call's entry is copied when the fault is raised. Further sparse-file calls may
  // enter and leave before the answer comes, so the back of the stack must not be looked up then.
  return [this, read = sparse_reads_.back(), answer = std::move(answer)](std::uint32_t rv, const regions_t& swapped) {
    // Tested when the answer arrives, not when the fault is sent, because the copy can go at any
    // time between the two.
    if (!read.copy.expired()) return answer(rv, swapped);
    util::log_parts(util::log_debug, client_.name(), ": session ", std::to_string(session_id_),
                    ": region fault failed: aux session ", read.aux_id_text, " is gone");
    // The peer's return value and regions are both dropped: even if it reports success with two
    // regions, the engine gets callback_failed and an empty list.
    answer(callback_failed, regions_t());
  };
}

// The callbacks, each forwarded as the member of its name.

void session_entry_t::create_file(const std::string& file, status_answer_t answer) {
  // The string is copied into the message, so the engine's own need not outlive this call. The
  // status answer carries nothing but a return value, so whatever create_file has to report must
  // fit in that number.
  zt::Callback callback;
  auto* member = callback.mutable_create_file();
  member->set_file(file);
  forward(std::move(callback), std::move(answer));
}

// Names the file by string, while the callbacks that work on an open file take a number for it.
void session_entry_t::open_file(const std::string& file, std::uint32_t mode, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_open_file();
  member->set_file(file);
  member->set_mode(mode);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::close_file(std::uint32_t file, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_close_file();
  member->set_file(file);
  forward(std::move(callback), std::move(answer));
}

// The answer gets the return value and the result's buf. The size asked for is not compared with
// the length of buf on the way back.
void session_entry_t::read_file(std::uint32_t file, std::uint32_t size, bytes_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_read_file();
  member->set_file(file);
  member->set_size(size);
  forward(std::move(callback), std::move(answer));
}

// buf is copied into the message, which makes the message as large as the data written.
void session_entry_t::write_file(std::uint32_t file, const std::string& buf, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_write_file();
  member->set_file(file);
  member->set_buf(buf);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::seek_to_start(std::uint32_t file, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_seek_to_start();
  member->set_file(file);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::seek_to_end(std::uint32_t file, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_seek_to_end();
  member->set_file(file);
  forward(std::move(callback), std::move(answer));
}

// The offset is signed and 32 bits wide, here and in the two seeks that follow. A negative one is
// passed on as it is, without a range check.
void session_entry_t::seek_from_start(std::uint32_t file, std::int32_t offset, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_seek_from_start();
  member->set_file(file);
  member->set_offset(offset);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::seek_from_curr(std::uint32_t file, std::int32_t offset, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_seek_from_curr();
  member->set_file(file);
  member->set_offset(offset);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::seek_from_end(std::uint32_t file, std::int32_t offset, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_seek_from_end();
  member->set_file(file);
  member->set_offset(offset);
  forward(std::move(callback), std::move(answer));
}

// Answered by a status, so the size can only come back as the 32-bit return value.
void session_entry_t::get_file_size(std::uint32_t file, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_get_file_size();
  member->set_file(file);
  forward(std::move(callback), std::move(answer));
}

// Both names are strings, so a swap of source and destination would compile without a warning.
void session_entry_t::rename_file(const std::string& src_file, const std::string& dest_file, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_rename_file();
  member->set_src_file(src_file);
  member->set_dest_file(dest_file);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::set_file_size(std::uint32_t file, std::uint32_t size, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_set_file_size();
  member->set_file(file);
  member->set_size(size);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::delete_file(const std::string& file, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_delete_file();
  member->set_file(file);
  forward(std::move(callback), std::move(answer));
}

// The answer gets two numbers, the date and then the time, the same order in which
// set_file_date_time takes them.
void session_entry_t::get_file_date_time(std::uint32_t file, two_numbers_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_get_file_date_time();
  member->set_file(file);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::set_file_date_time(std::uint32_t file, std::uint32_t date, std::uint32_t time, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_set_file_date_time();
  member->set_file(file);
  member->set_date(date);
  member->set_time(time);
  forward(std::move(callback), std::move(answer));
}

// As with get_file_size, the attributes can only come back in the return value, whereas
// set_file_attrib sends them as a field.
void session_entry_t::get_file_attrib(const std::string& file, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_get_file_attrib();
  member->set_file(file);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::set_file_attrib(const std::string& file, std::uint32_t attr, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_set_file_attrib();
  member->set_file(file);
  member->set_attr(attr);
  forward(std::move(callback), std::move(answer));
}

// Addresses sectors by head, cylinder and sector, as read_sect and write_sect do. The five numbers
// share one type, so their order in the call is all that tells them apart.
void session_entry_t::verify_sect(std::uint32_t drive_id, std::uint32_t head, std::uint32_t cylinder, std::uint32_t sector, std::uint32_t number, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_verify_sect();
  member->set_drive_id(drive_id);
  member->set_head(head);
  member->set_cylinder(cylinder);
  member->set_sector(sector);
  member->set_number(number);
  forward(std::move(callback), std::move(answer));
}

// Same address fields as verify_sect, but the answer takes bytes: the result must carry its
// read_sect member, or deliver() refuses it.
void session_entry_t::read_sect(std::uint32_t drive_id, std::uint32_t head, std::uint32_t cylinder, std::uint32_t sector, std::uint32_t number, bytes_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_read_sect();
  member->set_drive_id(drive_id);
  member->set_head(head);
  member->set_cylinder(cylinder);
  member->set_sector(sector);
  member->set_number(number);
  forward(std::move(callback), std::move(answer));
}

// number and buf travel separately, and nothing here checks that the length of buf agrees with the
// number of sectors.
void session_entry_t::write_sect(std::uint32_t drive_id, std::uint32_t head, std::uint32_t cylinder, std::uint32_t sector, std::uint32_t number, const std::string& buf, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_write_sect();
  member->set_drive_id(drive_id);
  member->set_head(head);
  member->set_cylinder(cylinder);
  member->set_sector(sector);
  member->set_number(number);
  member->set_buf(buf);
  forward(std::move(callback), std::move(answer));
}

// The only callback answered with four numbers, so no other kind of result can fit it.
void session_entry_t::get_disk_info(std::uint32_t drive_id, four_numbers_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_get_disk_info();
  member->set_drive_id(drive_id);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::get_hdd_num(status_answer_t answer) {
  zt::Callback callback;
  // There are no fields to set, but the call is still needed: the mutable accessor is what selects
  // the member. Without it the peer would receive a callback that names nothing. The other
  // callbacks without parameters do the same.
  callback.mutable_get_hdd_num();
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::get_fdd_num(status_answer_t answer) {
  zt::Callback callback;
  callback.mutable_get_fdd_num();
  forward(std::move(callback), std::move(answer));
}

// The answer gets the result's file as bytes, the form in which create_file and open_file take a
// file, and not as a number like the one read_file takes.
void session_entry_t::open_tmp_file(bytes_answer_t answer) {
  zt::Callback callback;
  callback.mutable_open_tmp_file();
  forward(std::move(callback), std::move(answer));
}

// A callback that only reports something still waits for its result. Until the peer sends one,
// this continuation stays on top of the stack and the callbacks below it cannot be answered.
void session_entry_t::print_packer(const std::string& packer_name, std::uint32_t packer_type, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_print_packer();
  member->set_packer_name(packer_name);
  member->set_packer_type(packer_type);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::print_virus(const std::string& name, std::uint32_t type, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_print_virus();
  member->set_name(name);
  member->set_type(type);
  forward(std::move(callback), std::move(answer));
}

// The peer's choice, if it has one to give, can only come back in the return value.
void session_entry_t::prompt_on(std::uint32_t prompt, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_prompt_on();
  member->set_prompt(prompt);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::open_win(const std::string& msg, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_open_win();
  member->set_msg(msg);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::close_win(status_answer_t answer) {
  zt::Callback callback;
  callback.mutable_close_win();
  forward(std::move(callback), std::move(answer));
}

// offset precedes segment, the reverse of the usual segment:offset notation.
void session_entry_t::mem_vir(const std::string& name, std::uint32_t offset, std::uint32_t segment, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_mem_vir();
  member->set_name(name);
  member->set_offset(offset);
  member->set_segment(segment);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::mem_grade(status_answer_t answer) {
  zt::Callback callback;
  callback.mutable_mem_grade();
  forward(std::move(callback), std::move(answer));
}

// Answered by the read_mem member of the result; read_proc_mem has the same three number types but
// a member of its own, so the two are separate cases in deliver().
void session_entry_t::read_mem(std::uint32_t src, std::uint32_t size, std::uint32_t vm_number, bytes_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_read_mem();
  member->set_src(src);
  member->set_size(size);
  member->set_vm_number(vm_number);
  forward(std::move(callback), std::move(answer));
}

// The data comes before the destination here, while write_proc_mem takes the destination first.
// Setting the fields by name keeps the messages right despite the different order.
void session_entry_t::write_mem(const std::string& data, std::uint32_t dest, std::uint32_t vm_number, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_write_mem();
  member->set_data(data);
  member->set_dest(dest);
  member->set_vm_number(vm_number);
  forward(std::move(callback), std::move(answer));
}

// The only callback answered with a single number besides the return value; deliver() takes it
// from addr_name.
void session_entry_t::get_ifs(std::uint32_t number, number_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_get_ifs();
  member->set_number(number);
  forward(std::move(callback), std::move(answer));
}

// The two numbers of the answer are the base address and then the length, as for query_proc_mem.
void session_entry_t::query_mem(std::uint32_t src_addr, std::uint32_t number, two_numbers_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_query_mem();
  member->set_src_addr(src_addr);
  member->set_number(number);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::read_proc_mem(std::uint32_t src, std::uint32_t size, std::uint32_t proc_number, bytes_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_read_proc_mem();
  member->set_src(src);
  member->set_size(size);
  member->set_proc_number(proc_number);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::write_proc_mem(std::uint32_t dest, const std::string& data, std::uint32_t proc_number, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_write_proc_mem();
  member->set_dest(dest);
  member->set_data(data);
  member->set_proc_number(proc_number);
  forward(std::move(callback), std::move(answer));
}

// proc selects the process here, where read_proc_mem and write_proc_mem call their field
// proc_number.
void session_entry_t::query_proc_mem(std::uint32_t src_addr, std::uint32_t proc, two_numbers_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_query_proc_mem();
  member->set_src_addr(src_addr);
  member->set_proc(proc);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::init_proc(status_answer_t answer) {
  zt::Callback callback;
  callback.mutable_init_proc();
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::close_proc(status_answer_t answer) {
  zt::Callback callback;
  callback.mutable_close_proc();
  forward(std::move(callback), std::move(answer));
}

// The name comes back as bytes, next to the return value, so the peer can report a status as well
// as a name.
void session_entry_t::get_proc_name(std::uint32_t proc, bytes_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_get_proc_name();
  member->set_proc(proc);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::print_proc_name(const std::string& name, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_print_proc_name();
  member->set_name(name);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::end_proc_name(const std::string& name, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_end_proc_name();
  member->set_name(name);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::terminate_proc(std::uint32_t process, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_terminate_proc();
  member->set_process(process);
  forward(std::move(callback), std::move(answer));
}

// The address can only come back as the return value, which holds 32 bits; the same goes for the
// bases in the two callbacks that follow.
void session_entry_t::get_addr(const std::string& module, const std::string& func, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_get_addr();
  member->set_module(module);
  member->set_func(func);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::get_mod_base(std::uint32_t process, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_get_mod_base();
  member->set_process(process);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::get_sys_base(status_answer_t answer) {
  zt::Callback callback;
  callback.mutable_get_sys_base();
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::clean_registry(const std::string& proc_name, std::uint32_t type, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_clean_registry();
  member->set_proc_name(proc_name);
  member->set_type(type);
  forward(std::move(callback), std::move(answer));
}

// One sector number takes the place of the head, cylinder and sector of read_sect. The result has
// its own member too, read_sect_lba.
void session_entry_t::read_sect_lba(std::uint32_t drive_id, std::uint32_t sector, std::uint32_t number, bytes_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_read_sect_lba();
  member->set_drive_id(drive_id);
  member->set_sector(sector);
  member->set_number(number);
  forward(std::move(callback), std::move(answer));
}

// Here the data follows the sector count, and as in write_sect the two are not checked against
// each other.
void session_entry_t::write_sect_lba(std::uint32_t drive_id, std::uint32_t sector, std::uint32_t number, const std::string& data, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_write_sect_lba();
  member->set_drive_id(drive_id);
  member->set_sector(sector);
  member->set_number(number);
  member->set_data(data);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::call_ztshield(std::uint32_t command, const std::string& data, bytes_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_call_ztshield();
  member->set_command(command);
  member->set_data(data);
  forward(std::move(callback), std::move(answer));
}

// Differs from call_ztshield by the size it sends along. Each has its own result member, though
// both end in the same type of answer.
void session_entry_t::call_ztshieldex(std::uint32_t command, const std::string& data, std::uint32_t size, bytes_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_call_ztshieldex();
  member->set_command(command);
  member->set_data(data);
  member->set_size(size);
  forward(std::move(callback), std::move(answer));
}

void session_entry_t::print_str(const std::string& str, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_print_str();
  member->set_str(str);
  forward(std::move(callback), std::move(answer));
}

// Asks the peer for regions missing from the file the engine reads. The message never lists the
// regions one by one beyond max_fault_regions; a longer list is first reduced to spans, which may
// also cover bytes that were not missed.
void session_entry_t::region_fault(const regions_t& missed_region, regions_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_region_fault();
  // A list of exactly max_fault_regions is still copied region by region. The cast avoids
  // comparing protobuf's signed size with an unsigned bound.
  if (static_cast<std::size_t>(missed_region.size()) <= max_fault_regions) {
    for (const auto& region : missed_region) *member->add_missed_region() = region;
  } else {
    // The Quillon codec hands on at most max_fault_regions; a longer list
    // from any other engine is forwarded as spans that cover every missed
    // byte too, as the peer would merge them anyway.
    const auto spans = fault_spans(missed_region, std::numeric_limits<std::uint64_t>::max(), max_fault_regions);
    // Makes room once for all the spans, so that the list does not grow step by step in the loop.
    // Reserve takes an int, hence the cast.
    member->mutable_missed_region()->Reserve(static_cast<int>(spans.size()));
    for (const auto& [first, end] : spans) {
      auto* region = member->add_missed_region();
      region->set_offset(first);
      // A span's end lies one past its last byte, so the size is a plain difference: from 4096 to
      // 12288 gives offset 4096 and size 8192.
      region->set_size(end - first);
    }
  }
  // The wrapper is made now, while the innermost sparse-file call is the one that raised this
  // fault. It has the type regions_answer_t itself, which deliver() needs to find in the any.
  forward(std::move(callback), while_copy_held(std::move(answer)));
}

// Carries a 64-bit offset, unlike the 32-bit offsets of the seek callbacks, so it can name places
// past 4 GiB. The answer is a bare status: no regions come back, as they do for region_fault.
void session_entry_t::region_update(std::uint64_t offset, const std::string& buf, status_answer_t answer) {
  zt::Callback callback;
  auto* member = callback.mutable_region_update();
  member->set_offset(offset);
  member->set_buf(buf);
  forward(std::move(callback), std::move(answer));
}

}  // namespace vx::channel::engine
