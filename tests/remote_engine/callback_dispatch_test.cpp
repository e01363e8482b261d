// Every callback kind, from the engine's message to the operation of the
// callbacks object and from the continuation's values to the answer sent.

#include "remote_engine/callback_dispatch.hpp"

#include <cstdint>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "remote_engine/engine_fixture.hpp"  // tests/remote_engine

namespace vx::remote_engine::test {
namespace {

// Writes each operation with its arguments and answers at once: return
// value 5, bytes "out", numbers 11 to 14, the regions it was given reversed.
class answering_callbacks_t : public callbacks_t {
public:
  // Walks the message's descriptor and sets each field through reflection, so a kind added to the
  // message is declared without an edit here. SetBool requires singular bool fields; protobuf
  // aborts on another type.
  zt::SupportedCallbacks supported_callbacks() override {
    zt::SupportedCallbacks all;
    const auto* reflection = all.GetReflection();
    const auto* descriptor = all.GetDescriptor();
    for (int i = 0; i < descriptor->field_count(); ++i) reflection->SetBool(&all, descriptor->field(i), true);
    return all;
  }

  void create_file(const std::string& file, status_answer_t a) override { status("create_file", a, file); }
  void open_file(const std::string& file, std::uint32_t mode, status_answer_t a) override {
    status("open_file", a, file, mode);
  }
  void close_file(std::uint32_t file, status_answer_t a) override { status("close_file", a, file); }
  void read_file(std::uint32_t file, std::uint32_t size, bytes_answer_t a) override {
    bytes("read_file", a, file, size);
  }
  void write_file(std::uint32_t file, const std::string& buf, status_answer_t a) override {
    status("write_file", a, file, buf);
  }
  void seek_to_start(std::uint32_t file, status_answer_t a) override { status("seek_to_start", a, file); }
  void seek_to_end(std::uint32_t file, status_answer_t a) override { status("seek_to_end", a, file); }
  void seek_from_start(std::uint32_t file, std::int32_t offset, status_answer_t a) override {
    status("seek_from_start", a, file, offset);
  }
  void seek_from_curr(std::uint32_t file, std::int32_t offset, status_answer_t a) override {
    status("seek_from_curr", a, file, offset);
  }
  void seek_from_end(std::uint32_t file, std::int32_t offset, status_answer_t a) override {
    status("seek_from_end", a, file, offset);
  }
  void get_file_size(std::uint32_t file, status_answer_t a) override { status("get_file_size", a, file); }
  void rename_file(const std::string& src, const std::string& dest, status_answer_t a) override {
    status("rename_file", a, src, dest);
  }
  void set_file_size(std::uint32_t file, std::uint32_t size, status_answer_t a) override {
    status("set_file_size", a, file, size);
  }
  void delete_file(const std::string& file, status_answer_t a) override { status("delete_file", a, file); }
  // There is no helper for answers made of numbers, so these operations record and then answer
  // themselves. 11 and 12 differ, so a swap of date and time would show in the expected text.
  void get_file_date_time(std::uint32_t file, two_numbers_answer_t a) override {
    record("get_file_date_time", file);
    a(5, 11, 12);
  }
  void set_file_date_time(std::uint32_t file, std::uint32_t date, std::uint32_t time, status_answer_t a) override {
    status("set_file_date_time", a, file, date, time);
  }
  void get_file_attrib(const std::string& file, status_answer_t a) override { status("get_file_attrib", a, file); }
  void set_file_attrib(const std::string& file, std::uint32_t attr, status_answer_t a) override {
    status("set_file_attrib", a, file, attr);
  }
  void verify_sect(std::uint32_t d, std::uint32_t h, std::uint32_t c, std::uint32_t s, std::uint32_t n,
                   status_answer_t a) override {
    status("verify_sect", a, d, h, c, s, n);
  }
  void read_sect(std::uint32_t d, std::uint32_t h, std::uint32_t c, std::uint32_t s, std::uint32_t n,
                 bytes_answer_t a) override {
    bytes("read_sect", a, d, h, c, s, n);
  }
  void write_sect(std::uint32_t d, std::uint32_t h, std::uint32_t c, std::uint32_t s, std::uint32_t n,
                  const std::string& buf, status_answer_t a) override {
    status("write_sect", a, d, h, c, s, n, buf);
  }
  void get_disk_info(std::uint32_t drive_id, four_numbers_answer_t a) override {
    record("get_disk_info", drive_id);
    a(5, 11, 12, 13, 14);
  }
  void get_hdd_num(status_answer_t a) override { status("get_hdd_num", a); }
  void get_fdd_num(status_answer_t a) override { status("get_fdd_num", a); }
  void open_tmp_file(bytes_answer_t a) override { bytes("open_tmp_file", a); }
  void print_packer(const std::string& name, std::uint32_t type, status_answer_t a) override {
    status("print_packer", a, name, type);
  }
  void print_virus(const std::string& name, std::uint32_t type, status_answer_t a) override {
    status("print_virus", a, name, type);
  }
  void prompt_on(std::uint32_t prompt, status_answer_t a) override { status("prompt_on", a, prompt); }
  void open_win(const std::string& msg, status_answer_t a) override { status("open_win", a, msg); }
  void close_win(status_answer_t a) override { status("close_win", a); }
  void mem_vir(const std::string& name, std::uint32_t offset, std::uint32_t segment, status_answer_t a) override {
    status("mem_vir", a, name, offset, segment);
  }
  void mem_grade(status_answer_t a) override { status("mem_grade", a); }
  void read_mem(std::uint32_t src, std::uint32_t size, std::uint32_t vm, bytes_answer_t a) override {
    bytes("read_mem", a, src, size, vm);
  }
  // Here the data comes before the destination, while write_proc_mem takes the destination first.
  // The recorded texts "write_mem d 1 2" and "write_proc_mem 1 d 2" keep the two orders apart.
  void write_mem(const std::string& data, std::uint32_t dest, std::uint32_t vm, status_answer_t a) override {
    status("write_mem", a, data, dest, vm);
  }
  void get_ifs(std::uint32_t number, number_answer_t a) override {
    record("get_ifs", number);
    a(5, 11);
  }
  void query_mem(std::uint32_t src_addr, std::uint32_t number, two_numbers_answer_t a) override {
    record("query_mem", src_addr, number);
    a(5, 11, 12);
  }
  void read_proc_mem(std::uint32_t src, std::uint32_t size, std::uint32_t proc, bytes_answer_t a) override {
    bytes("read_proc_mem", a, src, size, proc);
  }
  void write_proc_mem(std::uint32_t dest, const std::string& data, std::uint32_t proc, status_answer_t a) override {
    status("write_proc_mem", a, dest, data, proc);
  }
  void query_proc_mem(std::uint32_t src_addr, std::uint32_t proc, two_numbers_answer_t a) override {
    record("query_proc_mem", src_addr, proc);
    a(5, 11, 12);
  }
  void init_proc(status_answer_t a) override { status("init_proc", a); }
  void close_proc(status_answer_t a) override { status("close_proc", a); }
  void get_proc_name(std::uint32_t proc, bytes_answer_t a) override { bytes("get_proc_name", a, proc); }
  void print_proc_name(const std::string& name, status_answer_t a) override { status("print_proc_name", a, name); }
  void end_proc_name(const std::string& name, status_answer_t a) override { status("end_proc_name", a, name); }
  void terminate_proc(std::uint32_t process, status_answer_t a) override { status("terminate_proc", a, process); }
  void get_addr(const std::string& module, const std::string& func, status_answer_t a) override {
    status("get_addr", a, module, func);
  }
  void get_mod_base(std::uint32_t process, status_answer_t a) override { status("get_mod_base", a, process); }
  void get_sys_base(status_answer_t a) override { status("get_sys_base", a); }
  void clean_registry(const std::string& proc_name, std::uint32_t type, status_answer_t a) override {
    status("clean_registry", a, proc_name, type);
  }
  void read_sect_lba(std::uint32_t d, std::uint32_t s, std::uint32_t n, bytes_answer_t a) override {
    bytes("read_sect_lba", a, d, s, n);
  }
  void write_sect_lba(std::uint32_t d, std::uint32_t s, std::uint32_t n, const std::string& data,
                      status_answer_t a) override {
    status("write_sect_lba", a, d, s, n, data);
  }
  void call_ztshield(std::uint32_t command, const std::string& data, bytes_answer_t a) override {
    bytes("call_ztshield", a, command, data);
  }
  // Size is last, behind the data. With no data the empty string still leaves its separator, so
  // command 1 and size 2 are recorded with two spaces between them.
  void call_ztshieldex(std::uint32_t command, const std::string& data, std::uint32_t size, bytes_answer_t a) override {
    bytes("call_ztshieldex", a, command, data, size);
  }
  void print_str(const std::string& str, status_answer_t a) override { status("print_str", a, str); }
  // Builds its own text because the regions are a list: offsets 1 and 8 with sizes 2 and 1 become
  // "region_fault 1+2 8+1", and an empty list leaves the bare name. The answer is the list
  // reversed, so a dispatch that sent the missed regions back in place of the answer's would fail
  // the comparison.
  void region_fault(const regions_t& missed, regions_answer_t a) override {
    std::ostringstream text;
    for (const auto& r : missed) text << " " << r.offset() << "+" << r.size();
    seen.push_back("region_fault" + text.str());
    regions_t swapped(missed.rbegin(), missed.rend());
    a(5, swapped);
  }
  void region_update(std::uint64_t offset, const std::string& buf, status_answer_t a) override {
    status("region_update", a, offset, buf);
  }

  // One entry for each operation called, in order. The test compares the whole vector, so a second
  // or a wrong operation fails as surely as a wrong argument.
  std::vector<std::string> seen;

private:
  // Appends the name and then a space and the argument for each argument in turn. No arguments
  // give the bare name, and an empty string gives a trailing space, which is how "print_proc_name
  // " comes about in the table.
  template <class... Args>
  void record(const char* name, const Args&... args) {
    std::ostringstream text;
    text << name;
    ((text << " " << args), ...);
    seen.push_back(text.str());
  }
  // Records first and answers second, so the operation is already in seen when the continuation
  // runs. The continuation is called before the operation returns, and the test relies on that to
  // find the answer right after the dispatch.
  template <class... Args>
  void status(const char* name, status_answer_t& a, const Args&... args) {
    record(name, args...);
    a(5);
  }
  // Same order as status. The return value 5 differs from the three bytes of "out", so an answer
  // that took its return value from the length would not pass.
  template <class... Args>
  void bytes(const char* name, bytes_answer_t& a, const Args&... args) {
    record(name, args...);
    a(5, "out");
  }
};

// One row of the table. The members point at string literals, so copies of a row made by the test
// framework stay valid.
struct case_t {
  const char* callback;  // text form of the Callback
  const char* seen;      // the operation and its arguments
  const char* answer;    // text form of the CallbackResult sent
};

// GoogleTest finds this overload through the namespace of case_t and uses it to print the
// parameter, so a failure shows the operation's text and not the raw bytes of three pointers.
void PrintTo(const case_t& c, std::ostream* os) { *os << c.seen; }

// Each row reads from left to right: the first text is put inside a callback message, the
// operation must be recorded as in the second, and the third must equal the printed answer
// character for character, including the order of its fields. Rows with unset fields, such as
// "print_proc_name { }", check that missing strings arrive empty. The offset 4294967296 is 2 to
// the power 32, which would arrive as 0 if it passed through 32 bits. The empty region_fault row
// still expects a region_fault member in its answer.
const case_t cases[] = {
    {"create_file { file: \"/c\" }", "create_file /c", "return_value: 5"},
    {"open_file { file: \"/o\" mode: 2 }", "open_file /o 2", "return_value: 5"},
    {"close_file { file: 3 }", "close_file 3", "return_value: 5"},
    {"read_file { file: 3 size: 9 }", "read_file 3 9", "read_file { buf: \"out\" } return_value: 5"},
    {"write_file { file: 3 buf: \"w\" }", "write_file 3 w", "return_value: 5"},
    {"seek_to_start { file: 3 }", "seek_to_start 3", "return_value: 5"},
    {"seek_to_end { file: 3 }", "seek_to_end 3", "return_value: 5"},
    {"seek_from_start { file: 3 offset: -1 }", "seek_from_start 3 -1", "return_value: 5"},
    {"seek_from_curr { file: 3 offset: -2 }", "seek_from_curr 3 -2", "return_value: 5"},
    {"seek_from_end { file: 3 offset: -3 }", "seek_from_end 3 -3", "return_value: 5"},
    {"get_file_size { file: 3 }", "get_file_size 3", "return_value: 5"},
    {"rename_file { src_file: \"/a\" dest_file: \"/b\" }", "rename_file /a /b", "return_value: 5"},
    {"set_file_size { file: 3 size: 7 }", "set_file_size 3 7", "return_value: 5"},
    {"delete_file { file: \"/d\" }", "delete_file /d", "return_value: 5"},
    {"get_file_date_time { file: 3 }", "get_file_date_time 3",
     "get_file_date_time { date: 11 time: 12 } return_value: 5"},
    {"set_file_date_time { file: 3 date: 1 time: 2 }", "set_file_date_time 3 1 2", "return_value: 5"},
    {"get_file_attrib { file: \"/g\" }", "get_file_attrib /g", "return_value: 5"},
    {"set_file_attrib { file: \"/s\" attr: 4 }", "set_file_attrib /s 4", "return_value: 5"},
    {"verify_sect { drive_id: 1 head: 2 cylinder: 3 sector: 4 number: 5 }", "verify_sect 1 2 3 4 5",
     "return_value: 5"},
    {"read_sect { drive_id: 1 head: 2 cylinder: 3 sector: 4 number: 5 }", "read_sect 1 2 3 4 5",
     "read_sect { buf: \"out\" } return_value: 5"},
    {"write_sect { drive_id: 1 head: 2 cylinder: 3 sector: 4 number: 5 buf: \"b\" }", "write_sect 1 2 3 4 5 b",
     "return_value: 5"},
    {"get_disk_info { drive_id: 1 }", "get_disk_info 1",
     "get_disk_info { heads: 11 cylinders: 12 sectors: 13 sector_size: 14 } return_value: 5"},
    {"get_hdd_num { }", "get_hdd_num", "return_value: 5"},
    {"get_fdd_num { }", "get_fdd_num", "return_value: 5"},
    {"open_tmp_file { }", "open_tmp_file", "open_tmp_file { file: \"out\" } return_value: 5"},
    {"print_packer { packer_name: \"p\" packer_type: 2 }", "print_packer p 2", "return_value: 5"},
    {"print_virus { name: \"v\" type: 3 }", "print_virus v 3", "return_value: 5"},
    {"prompt_on { prompt: 6 }", "prompt_on 6", "return_value: 5"},
    {"open_win { msg: \"m\" }", "open_win m", "return_value: 5"},
    {"close_win { }", "close_win", "return_value: 5"},
    {"mem_vir { name: \"n\" offset: 1 segment: 2 }", "mem_vir n 1 2", "return_value: 5"},
    {"mem_grade { }", "mem_grade", "return_value: 5"},
    {"read_mem { src: 1 size: 2 vm_number: 3 }", "read_mem 1 2 3", "read_mem { data: \"out\" } return_value: 5"},
    {"write_mem { data: \"d\" dest: 1 vm_number: 2 }", "write_mem d 1 2", "return_value: 5"},
    {"get_ifs { number: 1 }", "get_ifs 1", "get_ifs { addr_name: 11 } return_value: 5"},
    {"query_mem { src_addr: 1 number: 2 }", "query_mem 1 2",
     "query_mem { base_address: 11 length: 12 } return_value: 5"},
    {"read_proc_mem { src: 1 size: 2 proc_number: 3 }", "read_proc_mem 1 2 3",
     "read_proc_mem { data: \"out\" } return_value: 5"},
    {"write_proc_mem { dest: 1 data: \"d\" proc_number: 2 }", "write_proc_mem 1 d 2", "return_value: 5"},
    {"query_proc_mem { src_addr: 1 proc: 2 }", "query_proc_mem 1 2",
     "query_proc_mem { base_address: 11 length: 12 } return_value: 5"},
    {"init_proc { }", "init_proc", "return_value: 5"},
    {"close_proc { }", "close_proc", "return_value: 5"},
    {"get_proc_name { proc: 1 }", "get_proc_name 1", "get_proc_name { name: \"out\" } return_value: 5"},
    {"print_proc_name { name: \"p\" }", "print_proc_name p", "return_value: 5"},
    {"print_proc_name { }", "print_proc_name ", "return_value: 5"},
    {"end_proc_name { }", "end_proc_name ", "return_value: 5"},
    {"terminate_proc { process: 1 }", "terminate_proc 1", "return_value: 5"},
    {"get_addr { module: \"m\" func: \"f\" }", "get_addr m f", "return_value: 5"},
    {"get_mod_base { process: 1 }", "get_mod_base 1", "return_value: 5"},
    {"get_sys_base { }", "get_sys_base", "return_value: 5"},
    {"clean_registry { proc_name: \"p\" type: 1 }", "clean_registry p 1", "return_value: 5"},
    {"read_sect_lba { drive_id: 1 sector: 2 number: 3 }", "read_sect_lba 1 2 3",
     "read_sect_lba { data: \"out\" } return_value: 5"},
    {"write_sect_lba { drive_id: 1 sector: 2 number: 3 data: \"d\" }", "write_sect_lba 1 2 3 d", "return_value: 5"},
    {"call_ztshield { command: 1 data: \"d\" }", "call_ztshield 1 d", "call_ztshield { data: \"out\" } return_value: 5"},
    {"call_ztshield { command: 1 }", "call_ztshield 1 ", "call_ztshield { data: \"out\" } return_value: 5"},
    {"call_ztshieldex { command: 1 size: 2 }", "call_ztshieldex 1  2",
     "call_ztshieldex { data: \"out\" } return_value: 5"},
    {"print_str { str: \"s\" }", "print_str s", "return_value: 5"},
    {"region_fault { missed_region { offset: 1 size: 2 } missed_region { offset: 8 size: 1 } }",
     "region_fault 1+2 8+1",
     "region_fault { swapped_in_region { offset: 8 size: 1 } swapped_in_region { offset: 1 size: 2 } } "
     "return_value: 5"},
    {"region_fault { }", "region_fault", "region_fault { } return_value: 5"},
    {"region_update { offset: 4294967296 buf: \"u\" }", "region_update 4294967296 u", "return_value: 5"},
};

// Members are destroyed in reverse order, so the engine goes first, while the callbacks, the info
// recorder and the io_context handed to it still exist. Keep it last.
class callback_dispatch_test : public ::testing::TestWithParam<case_t> {
protected:
  boost::asio::io_context io;
  answering_callbacks_t callbacks;
  info_recorder_t info;
  fake_engine_t engine{io};
};

// Drives one row through a session of the fake engine: the message comes in through receive,
// reaches the callbacks object and leaves as an answer in ipc.sent. The test never runs io itself,
// so the answer must be made inside receive.
TEST_P(callback_dispatch_test, operation_gets_the_fields_and_its_answer_is_sent) {
  const auto session = engine.open_session({7, 600, 0}, callbacks, std::nullopt, info);
  engine.connect();
  // A callback is refused as out of order unless a call is waiting for its result, so this call is
  // made first; what becomes of it is of no interest here.
  engine.get_engine_version(session, zt::GetEngineVersion(), [](std::exception_ptr, std::uint32_t) {});
  // Empties the list of sent messages, so that sent[0] below is the callback's answer and not the
  // call.
  engine.ipc.take();

  // receive returns the error text, empty on success. For the first row the message reads
  // session_id: 0 callback { create_file { file: "/c" } }.
  EXPECT_EQ(engine.receive(engine_message(std::string("session_id: 0 callback { ") + GetParam().callback + " }")),
            "");
  EXPECT_EQ(callbacks.seen, std::vector<std::string>{GetParam().seen});
  ASSERT_EQ(engine.ipc.sent.size(), 1u) << "answered before the dispatch returned";
  const zt::ShellToEngine& sent = engine.ipc.sent[0];
  EXPECT_EQ(sent.session_id(), 0u);
  ASSERT_TRUE(sent.has_callback_result());
  EXPECT_EQ(sent.callback_result().ShortDebugString(), GetParam().answer);
  // ShortDebugString also prints a message that lacks required fields, so completeness needs its
  // own check.
  EXPECT_TRUE(sent.IsInitialized());
  // The answer must take back the count that the callback added; a count left at 1 would make the
  // next callback or call result out of order.
  EXPECT_EQ(session->second->callbacks_in_flight, 0u);
}

// ValuesIn takes the rows from the array itself, so a new row becomes a test with no edit here.
// Test names end in the row's index, so inserting a row in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(every_kind, callback_dispatch_test, ::testing::ValuesIn(cases));

// Collects the distinct kinds used by the table and compares their number with the fields of
// Callback. Two rows of one kind, such as those for call_ztshield, count once. A field added to
// Callback without a row leaves the set one short and fails here.
TEST(callback_dispatch, the_table_covers_every_member)
{
  std::set<int> kinds;
  for (const auto& c : cases) {
    zt::Callback callback;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.callback, &callback)) << c.callback;
    kinds.insert(callback.callback_case());
  }
  EXPECT_EQ(kinds.size(), static_cast<std::size_t>(zt::Callback::descriptor()->field_count()));
}

// Constants such as kReadFile are field numbers of Callback, and declares looks up the field with
// that number in SupportedCallbacks. The two messages must therefore number their members alike.
TEST(callback_dispatch, declares_reads_the_flag_of_the_same_number)
{
  zt::SupportedCallbacks set;
  set.set_read_file(true);
  set.set_region_update(true);
  set.set_open_file(false);
  set.set_print_dump(true);
  EXPECT_TRUE(declares(set, zt::Callback::kReadFile));
  EXPECT_TRUE(declares(set, zt::Callback::kRegionUpdate));
  EXPECT_FALSE(declares(set, zt::Callback::kOpenFile));
  EXPECT_FALSE(declares(set, zt::Callback::kRegionFault));
  EXPECT_FALSE(declares(set, 101));
  // 0 is the value callback_case() has when no member is set.
  EXPECT_FALSE(declares(set, 0));
}

// The throw must come before the continuation is used and before an operation is called. The
// message's own text follows the colon, and an empty callback prints as nothing, so the text ends
// after the space.
TEST(callback_dispatch, a_callback_without_member_is_unknown)
{
  answering_callbacks_t callbacks;
  int answers = 0;
  try {
    dispatch_callback(callbacks, zt::Callback(), [&](zt::CallbackResult) { ++answers; });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown callback: ");
  }
  EXPECT_EQ(answers, 0);
  EXPECT_TRUE(callbacks.seen.empty());
}

// silent_t overrides only supported_callbacks, so read_file runs the body inherited from
// callbacks_t, which does not answer. The dispatch returns normally and the continuation is
// dropped uncalled: no default answer is made up on its behalf.
TEST(callback_dispatch, an_operation_left_alone_drops_its_continuation)
{
  struct silent_t : callbacks_t {
    zt::SupportedCallbacks supported_callbacks() override { return {}; }
  } callbacks;
  int answers = 0;
  zt::Callback callback;
  callback.mutable_read_file()->set_file(1);
  callback.mutable_read_file()->set_size(1);
  dispatch_callback(callbacks, callback, [&](zt::CallbackResult) { ++answers; });
  EXPECT_EQ(answers, 0);
}

}  // namespace
}  // namespace vx::remote_engine::test
