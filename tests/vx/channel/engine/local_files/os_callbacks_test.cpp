/*
 * Plays the engine's side of a scan: sends textual callback requests to a callbacks_t and compares
 * each answer, and often the files on disk, with what is expected. The fixture builds a small tree
 * and a callbacks object with one scanned file; a runner expands names and saved variables in the
 * text and passes the request on. on_call marks the start of an engine call and closes what the
 * call before left open, so several tests use it to get descriptors back. Destroying the callbacks
 * ends the session, which closes its descriptors and removes its temporary files. The last tests
 * give several objects one scan_quota_t, to check the bounds that scans share.
 */
#include "vx/channel/engine/local_files/os_callbacks.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "remote_engine/engine_fixture.hpp"     // tests/remote_engine
#include "support/small_tmpfs.hpp"
#include "support/temp_dir.hpp"
#include "vx/channel/engine/local_files/callback_runner.hpp"  // tests/vx/channel/engine
#include "vx/channel/engine/local_files/leftovers.hpp"
#include "vx/channel/engine/local_files/tree_snapshot.hpp"

namespace vx::channel::engine::os {
namespace {

using test::callback_runner_t;
using test::read_file;
using test::refused_text;
using test::tree_snapshot;
using test::write_file;

// A scan of scan/target ("0123456789", mode 0644) beside scan/sibling, a FIFO
// scan/fifo, a link scan/link to other/victim, and an empty temporary folder.
class os_callbacks_test : public ::testing::Test {
public:
  void SetUp() override { build_tree(); }

  // Can be called again within a test to start from a fresh tree, which the tests that loop over
  // cases do. It leaves callbacks empty, so a scan has to be set up after it.
  void build_tree() {
    // The old session goes first, because its end removes temporary files from tmp, which is
    // deleted just below.
    callbacks.reset();
    scanned = file_t();
    // scan.old exists only after the case that swaps the scanned folder; it is removed here and
    // not made again.
    for (const char* folder : {"scan", "scan.old", "other", "tmp"}) std::filesystem::remove_all(path(folder));
    for (const char* folder : {"scan", "other", "tmp"}) ::mkdir(path(folder).c_str(), 0755);
    // These ten bytes are the base of the sizes, offsets and byte budgets in the tests below.
    write_file(path("scan/target"), "0123456789");
    ::chmod(path("scan/target").c_str(), 0644);
    write_file(path("scan/sibling"), "sibling");
    write_file(path("other/victim"), "victim");
    // Has the form of a session's temporary file name, but no session made it. It shows that
    // requests and cleanup go by what the session itself created and not by the look of a name.
    write_file(path("tmp/vx-channel-engine-AAAAAA"), "not ours");
    ::mkfifo(path("scan/fifo").c_str(), 0600);
    ::symlink(path("other/victim").c_str(), path("scan/link").c_str());
  }

  // The callbacks object of a scan of scan/target, at the start of its call.
  void start_scan(bool cure = false) {
    // The same cure flag goes to the callbacks and to the opening of the file; the tests that
    // write, rename or delete pass true.
    callbacks = std::make_unique<callbacks_t>(path("tmp"), cure);
    scanned = open_for_scan(path("scan/target"), cure);
    // The file has to be set before on_call, since a null path there names no file and leaves this
    // one as the scanned file.
    callbacks->set_scanned_file(path("scan/target"), scanned);
    callbacks->on_call(nullptr);
    // A new runner starts with no saved variables, so descriptors of an earlier session cannot
    // slip into the next one's requests.
    runner = std::make_unique<callback_runner_t>(*callbacks, dir.path());
  }

  std::string path(const std::string& name) const { return dir.file(name); }

  // Declared first and therefore destroyed last: the callbacks still find their folder when they
  // remove their temporary files.
  vx::test::temp_dir_t dir;
  file_t scanned;
  std::unique_ptr<callbacks_t> callbacks;
  std::unique_ptr<callback_runner_t> runner;
};

// One step of a scripted exchange: the callback, and the answer expected, or
// "fd" for a descriptor of ours to be saved under `save`.
struct step_t {
  // Request in protobuf text form, where @ stands for the test folder and $X for the variable
  // saved under X.
  std::string callback;
  // Compared as text with the whole answer, after the same expansion as the request.
  std::string expected;
  // One-letter name under which later steps refer to the descriptor as $A, $B and so on.
  char save = 0;
};

// Runs the steps in order on one session, so each step sees the file positions, sizes and names
// that the earlier ones left. A mismatch is reported and the remaining steps still run.
void run_steps(callback_runner_t& runner, const callbacks_t& callbacks, const std::vector<step_t>& steps) {
  for (const auto& step : steps) {
    const auto result = runner.answer(step.callback);
    // The number of a new descriptor is not known beforehand, so it is looked up among those the
    // callbacks say they handed out. A refusal, 0xFFFFFFFF, becomes -1 in this cast and is never
    // found there.
    if (step.expected == "fd") {
      EXPECT_TRUE(callbacks.descriptors().count(static_cast<std::int32_t>(result.return_value())))
          << runner.expand(step.callback) << " gave " << result.ShortDebugString();
      runner.vars[step.save] = std::to_string(result.return_value());
    } else {
      EXPECT_EQ(result.ShortDebugString(), runner.expand(step.expected)) << runner.expand(step.callback);
    }
  }
}

// The engine is told which callbacks it may use through one boolean field for each kind, and this
// pins the exact set.
TEST_F(os_callbacks_test, declares_the_seventeen_file_kinds) {
  start_scan();
  const auto supported = callbacks->supported_callbacks();
  std::vector<std::string> declared;
  const auto* descriptor = supported.GetDescriptor();
  // Reflection walks all fields of the message, so a kind that is newly declared makes the test
  // fail without having to be named here. The names come in the order of the message's definition,
  // which the expected list has to follow.
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    if (supported.GetReflection()->HasField(supported, field)) {
      // A field that is present but false would not offer the callback, so presence alone is not
      // enough.
      EXPECT_TRUE(supported.GetReflection()->GetBool(supported, field)) << field->name();
      declared.push_back(field->name());
    }
  }
  EXPECT_EQ(declared, (std::vector<std::string>{"create_file", "open_file", "close_file", "read_file", "write_file",
                                                "seek_to_start", "seek_to_end", "seek_from_start", "seek_from_curr",
                                                "seek_from_end", "get_file_size", "rename_file", "set_file_size",
                                                "delete_file", "get_file_attrib", "open_tmp_file", "prompt_on"}));
}

// Mode 0 reads, 1 writes, 2 does both, and any other number is refused. Each descriptor has its
// own position, while size and content are shared through the file.
TEST_F(os_callbacks_test, modes_reads_writes_and_seeks_on_the_scanned_file) {
  start_scan(true);
  // Traced for $A: reading 4 bytes leaves the position at 4, moving by 2 gives 6, and a read of
  // 100 returns only the last 4 bytes. From the end, 10 - 3 is 7; moving by -8 from there would
  // give -1 and is refused. Position 15 lies past the end and is allowed, yet the size stays 10.
  // Then $B writes "ab" over the first two bytes and $C cuts the file to 4, which leaves "ab23",
  // and $A sees the new size at once.
  run_steps(*runner, *callbacks,
            {
                {R"(open_file { file: "@/scan/target" mode: 3 })", refused_text},
                {R"(open_file { file: "@/scan/target" mode: 0 })", "fd", 'A'},
                {R"(read_file { file: $A size: 0 })", R"(read_file { buf: "" } return_value: 0)"},
                {R"(read_file { file: $A size: 4 })", R"(read_file { buf: "0123" } return_value: 4)"},
                {R"(seek_from_curr { file: $A offset: 2 })", "return_value: 6"},
                {R"(read_file { file: $A size: 100 })", R"(read_file { buf: "6789" } return_value: 4)"},
                {R"(read_file { file: $A size: 100 })", R"(read_file { buf: "" } return_value: 0)"},
                {R"(seek_to_end { file: $A })", "return_value: 10"},
                {R"(seek_from_end { file: $A offset: -3 })", "return_value: 7"},
                {R"(seek_from_start { file: $A offset: -1 })", refused_text},
                {R"(seek_from_curr { file: $A offset: -8 })", refused_text},
                {R"(seek_from_start { file: $A offset: 1 })", "return_value: 1"},
                {R"(seek_to_start { file: $A })", "return_value: 0"},
                {R"(seek_from_end { file: $A offset: 5 })", "return_value: 15"},
                {R"(get_file_size { file: $A })", "return_value: 10"},
                {R"(write_file { file: $A buf: "x" })", refused_text},
                {R"(set_file_size { file: $A size: 4 })", refused_text},
                {R"(get_file_attrib { file: "@/scan/target" })", "return_value: 33188"},  // 0100644

                {R"(open_file { file: "@/scan/target" mode: 1 })", "fd", 'B'},
                {R"(write_file { file: $B buf: "ab" })", "return_value: 2"},
                {R"(write_file { file: $B buf: "" })", "return_value: 0"},
                {R"(read_file { file: $B size: 1 })", R"(read_file { buf: "" } )" + refused_text},

                {R"(open_file { file: "@/scan/target" mode: 2 })", "fd", 'C'},
                {R"(set_file_size { file: $C size: 4 })", "return_value: 0"},
                {R"(get_file_size { file: $A })", "return_value: 4"},
                // A size the file cannot hold: only what is there is read, and allocated.
                {R"(read_file { file: $C size: 4294967295 })", R"(read_file { buf: "ab23" } return_value: 4)"},
                {R"(read_file { file: $C size: 4294967295 })", R"(read_file { buf: "" } return_value: 0)"},
                {R"(close_file { file: $B })", "return_value: 0"},
                {R"(close_file { file: $B })", refused_text},
                {R"(write_file { file: $B buf: "x" })", refused_text},
            });
  EXPECT_EQ(read_file(path("scan/target")), "ab23");
  // $A and $C are still open; $B was closed, and its second close was refused without changing the
  // set.
  EXPECT_EQ(callbacks->descriptors().size(), 2u);
  // Descriptors handed to the engine block as usual on regular files.
  for (const auto fd : callbacks->descriptors()) EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

// The engine names descriptors by plain numbers, so every callback that takes one has to check it
// against the set handed out before it touches the process's descriptors.
TEST_F(os_callbacks_test, descriptors_not_handed_out_are_refused_and_untouched) {
  start_scan(true);
  // A number that was valid once: after the close below it has to be refused like one that was
  // never given.
  runner->vars['A'] = std::to_string(runner->value(R"(open_file { file: "@/scan/target" mode: 2 })"));
  ASSERT_EQ(runner->run("close_file { file: $A }"), "return_value: 0");
  // 0 is this process's own standard input; the others were never ours or are closed.
  const std::vector<std::string> numbers = {"0", "2", "4294967295", "2147483648", "12345", runner->vars['A']};
  // As signed 32-bit values, 4294967295 is -1 and 2147483648 is the lowest number there is, so the
  // list also covers what a conversion to int could turn negative.
  for (const auto& number : numbers) {
    runner->vars['N'] = number;
    for (const std::string callback :
         {"close_file { file: $N }", "write_file { file: $N buf: \"x\" }", "seek_to_start { file: $N }",
          "seek_to_end { file: $N }", "seek_from_start { file: $N offset: 0 }", "seek_from_curr { file: $N offset: 0 }",
          "seek_from_end { file: $N offset: 0 }", "get_file_size { file: $N }", "set_file_size { file: $N size: 0 }"}) {
      EXPECT_EQ(runner->run(callback), refused_text) << runner->expand(callback);
    }
    // Kept apart from the loop because a refused read also carries an empty buffer in its answer.
    EXPECT_EQ(runner->run("read_file { file: $N size: 10 }"), R"(read_file { buf: "" } )" + refused_text) << number;
  }
  // F_GETFD fails on a closed descriptor, so this tells whether one of the close requests got
  // through to the process's own input.
  EXPECT_NE(::fcntl(0, F_GETFD), -1) << "standard input was closed";
  EXPECT_NE(::fcntl(2, F_GETFD), -1) << "standard error was closed";
  // The requests included a write and a cut to size 0 on a number that had stood for this file
  // with mode 2.
  EXPECT_EQ(read_file(path("scan/target")), "0123456789");
}

// Opening a FIFO for one direction, or reading an empty one, can wait for a peer that never comes.
// A callback that blocked would hang this test instead of failing it.
TEST_F(os_callbacks_test, fifos_never_block) {
  // Built by hand instead of with start_scan, because here the path given to on_call chooses the
  // scanned file.
  callbacks = std::make_unique<callbacks_t>(path("tmp"), true);
  const std::string fifo = path("scan/fifo");
  // A call that names its path makes that path the scanned file.
  callbacks->on_call(&fifo);
  callback_runner_t fifo_runner(*callbacks, dir.path());
  // Opening for reading or for writing alone is refused. Mode 2 holds both ends, so what is
  // written can be read back through the same descriptor, and an empty FIFO gives 0 bytes at once.
  // There is nothing to empty in a FIFO, and create_file is refused on it.
  run_steps(fifo_runner, *callbacks,
            {
                {R"(open_file { file: "@/scan/fifo" mode: 0 })", refused_text},
                {R"(open_file { file: "@/scan/fifo" mode: 1 })", refused_text},
                {R"(get_file_attrib { file: "@/scan/fifo" })", "return_value: 4480"},  // 010600
                {R"(open_file { file: "@/scan/fifo" mode: 2 })", "fd", 'F'},
                {R"(read_file { file: $F size: 10 })", R"(read_file { buf: "" } return_value: 0)"},
                {R"(write_file { file: $F buf: "abc" })", "return_value: 3"},
                {R"(read_file { file: $F size: 10 })", R"(read_file { buf: "abc" } return_value: 3)"},
                {R"(read_file { file: $F size: 10 })", R"(read_file { buf: "" } return_value: 0)"},
                {R"(create_file { file: "@/scan/fifo" })", refused_text},
            });
  // Only $F was handed out; the refused openings left no descriptor behind.
  EXPECT_EQ(callbacks->descriptors().size(), 1u);
}

// A descriptor that the engine forgets lives no longer than its call. Each one closed for it is
// logged, so the log shows both which were closed and in what order.
TEST_F(os_callbacks_test, leftovers_are_closed_in_order_before_the_next_call_and_at_the_end) {
  remote_engine::test::log_capture_t log;
  start_scan();
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) fds.push_back(static_cast<int>(runner->value(R"(open_file { file: "@/scan/target" mode: 0 })")));
  // Closing the middle one of three leaves a gap, which shows that only descriptors still open are
  // reported.
  runner->vars['B'] = std::to_string(fds[1]);
  ASSERT_EQ(runner->run("close_file { file: $B }"), "return_value: 0");
  // Drops what was logged up to here, so that the next take holds only the messages of on_call.
  log.take();

  callbacks->on_call(nullptr);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"1 Closing abandoned file descriptor: " + std::to_string(fds[0]),
                                                  "1 Closing abandoned file descriptor: " + std::to_string(fds[2])}));
  EXPECT_TRUE(callbacks->descriptors().empty());
  // The number of a descriptor closed by on_call is as invalid as one the engine closed itself.
  runner->vars['A'] = std::to_string(fds[0]);
  EXPECT_EQ(runner->run("get_file_size { file: $A }"), refused_text);
  // The leftovers were forgotten when they were closed, so a second call has nothing to close or
  // log.
  callbacks->on_call(nullptr);
  EXPECT_TRUE(log.take().empty());

  // The scanned file stays the engine's to use in the next call.
  const auto last = runner->value(R"(open_file { file: "@/scan/target" mode: 0 })");
  ASSERT_NE(last, test::refused);
  // Destruction treats leftovers as the next call would, with the same message.
  callbacks.reset();
  EXPECT_EQ(log.take(), (std::vector<std::string>{"1 Closing abandoned file descriptor: " + std::to_string(last)}));
  EXPECT_EQ(::fcntl(static_cast<int>(last), F_GETFD), -1);
}

// Follows a temporary file from its creation to its deletion. Its path works in requests by name
// only while the session owns the file.
TEST_F(os_callbacks_test, temporary_files_belong_to_the_session) {
  start_scan();
  const auto result = runner->answer("open_tmp_file {}");
  const std::string temp = result.open_tmp_file().file();
  EXPECT_EQ(temp.rfind(path("tmp/vx-channel-engine-"), 0), 0u) << temp;
  // The six X stand for the part that differs from file to file; only the length of the name can
  // be checked, not its text.
  EXPECT_EQ(temp.size(), path("tmp/vx-channel-engine-XXXXXX").size());
  ASSERT_TRUE(callbacks->descriptors().count(static_cast<std::int32_t>(result.return_value())));
  runner->vars['T'] = std::to_string(result.return_value());
  runner->vars['P'] = temp;
  // While a temporary file goes, the folder holds only names that the next
  // start's cleanup takes: a daemon killed then leaves nothing behind.
  std::vector<std::string> unknown_names;
  // Collects names instead of asserting, since it runs in the middle of a deletion; the list is
  // checked once the steps are done.
  auto note_unknown_names = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(path("tmp")))
      if (!is_temp_file_name(entry.path().filename().string())) unknown_names.push_back(entry.path().string());
  };
  // The hooks run at the points inside a deletion where the file may stand under another name:
  // after it was moved and before it is unlinked.
  callbacks->set_act_hooks({.after_move = note_unknown_names, .before_unlink = note_unknown_names});
  // $U is opened by name and has its own position, so it reads "te" from the start although $T
  // stands at the end. create_file on the existing path empties that same file, which is why $T
  // then reports size 0. After the deletion the path is no longer the session's, and even
  // create_file on it is refused.
  run_steps(*runner, *callbacks,
            {
                {R"(write_file { file: $T buf: "temp" })", "return_value: 4"},
                {R"(seek_to_start { file: $T })", "return_value: 0"},
                {R"(read_file { file: $T size: 10 })", R"(read_file { buf: "temp" } return_value: 4)"},
                {R"(get_file_attrib { file: "$P" })", "return_value: 33152"},  // 0100600
                {R"(open_file { file: "$P" mode: 0 })", "fd", 'U'},
                {R"(read_file { file: $U size: 2 })", R"(read_file { buf: "te" } return_value: 2)"},
                {R"(create_file { file: "$P" })", "fd", 'V'},
                {R"(get_file_size { file: $T })", "return_value: 0"},
                {R"(delete_file { file: "$P" })", "return_value: 0"},
                {R"(delete_file { file: "$P" })", refused_text},
                {R"(open_file { file: "$P" mode: 0 })", refused_text},
                {R"(create_file { file: "$P" })", refused_text},
            });
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_EQ(unknown_names, std::vector<std::string>{});

  // A temporary folder that does not exist gives a refusal with an empty name, and no descriptor.
  callbacks_t nowhere(path("missing"), false);
  callback_runner_t nowhere_runner(nowhere, dir.path());
  EXPECT_EQ(nowhere_runner.run("open_tmp_file {}"), R"(open_tmp_file { file: "" } )" + refused_text);
  EXPECT_TRUE(nowhere.descriptors().empty());
  // No folder while the daemon holds none: nothing is made, not even at the root.
  callbacks_t unclaimed("", false);
  callback_runner_t unclaimed_runner(unclaimed, dir.path());
  EXPECT_EQ(unclaimed_runner.run("open_tmp_file {}"), R"(open_tmp_file { file: "" } )" + refused_text);
}

// What a cure does with the scanned file: renamed within its folder it stays
// the engine's under the new name; a cured copy may replace it; it may go.
TEST_F(os_callbacks_test, the_scanned_file_by_name) {
  start_scan(true);
  // Renaming the file to its own name succeeds and changes nothing. After the move to target.vir
  // only the new name is accepted, and the old one works again once the file is renamed back.
  // create_file then empties the file, and "cured" becomes its whole content.
  run_steps(*runner, *callbacks,
            {
                {R"(rename_file { src_file: "@/scan/target" dest_file: "@/scan/target" })", "return_value: 0"},
                {R"(rename_file { src_file: "@/scan/target" dest_file: "@/scan/target.vir" })", "return_value: 0"},
                {R"(open_file { file: "@/scan/target" mode: 0 })", refused_text},
                {R"(open_file { file: "@/scan/target.vir" mode: 0 })", "fd", 'A'},
                {R"(read_file { file: $A size: 3 })", R"(read_file { buf: "012" } return_value: 3)"},
                {R"(rename_file { src_file: "@/scan/target.vir" dest_file: "@/scan/target" })", "return_value: 0"},
                {R"(create_file { file: "@/scan/target" })", "fd", 'C'},
                {R"(write_file { file: $C buf: "cured" })", "return_value: 5"},
            });
  EXPECT_EQ(read_file(path("scan/target")), "cured");
  // scanned has been open since before the renames, so its inode is that of the original file.
  struct stat now {}, before {};
  ::stat(path("scan/target").c_str(), &now);
  ::fstat(scanned.native_handle(), &before);
  EXPECT_EQ(now.st_ino, before.st_ino) << "emptied in place, not replaced";

  // A cured copy made in a temporary file replaces the original.
  const auto temp = runner->answer("open_tmp_file {}");
  runner->vars['T'] = std::to_string(temp.return_value());
  runner->vars['P'] = temp.open_tmp_file().file();
  // The rename takes the path $P away from the session and puts the copy in the target's place,
  // where it now counts as the scanned file: it can be opened, read and deleted by that name.
  // After the deletion create_file does not bring the name back.
  run_steps(*runner, *callbacks,
            {
                {R"(write_file { file: $T buf: "clean copy" })", "return_value: 10"},
                {R"(rename_file { src_file: "$P" dest_file: "@/scan/target" })", "return_value: 0"},
                {R"(get_file_attrib { file: "$P" })", refused_text},
                // It takes the mode of the file it replaces, 0644, not its own 0600.
                {R"(get_file_attrib { file: "@/scan/target" })", "return_value: 33188"},
                {R"(open_file { file: "@/scan/target" mode: 0 })", "fd", 'D'},
                {R"(read_file { file: $D size: 100 })", R"(read_file { buf: "clean copy" } return_value: 10)"},
                {R"(delete_file { file: "@/scan/target" })", "return_value: 0"},
                {R"(get_file_attrib { file: "@/scan/target" })", refused_text},
                {R"(create_file { file: "@/scan/target" })", refused_text},
            });
  EXPECT_FALSE(std::filesystem::exists(path("scan/target")));
  EXPECT_EQ(read_file(path("scan/sibling")), "sibling");
}

// A cured copy that is refused stays the daemon's own, with its own mode:
// the file's owner would hide it among that user's files if the daemon
// stopped before the copy went.
TEST_F(os_callbacks_test, a_refused_copy_keeps_the_daemons_owner_and_mode) {
  // Only root can give the target to user 4242, and without a foreign owner the copy's own owner
  // would prove nothing.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  vx::test::small_tmpfs_t other_file_system(1 << 20);
  // One reason why a temporary file cannot replace the target.
  struct case_t {
    std::string name;
    // Runs after the scan has started and before the rename is asked for, so the callbacks meet
    // the change only when they act.
    std::function<void(os_callbacks_test&)> change;
    // Where the engine's temporary files go, when not tmp/.
    std::string temp_dir = {};
  };
  // With a second link, replacing one name would leave the old content under the other. A rename
  // cannot cross file systems, so from the tmpfs the copy cannot simply be moved into place.
  const std::vector<case_t> cases = {
      {"the file has another link",
       [](os_callbacks_test& t) { ::link(t.path("scan/target").c_str(), t.path("other/link").c_str()); }},
      {"the temporary folder is on another file system", [](os_callbacks_test&) {},
       other_file_system.mounted() ? other_file_system.path() : ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is recognised by its name, which therefore has to keep the words "file system".
    // Without a mount its temp_dir is empty, and it would run in tmp on the same file system as
    // the target.
    if (c.name.find("file system") != std::string::npos && !other_file_system.mounted()) {
      ADD_FAILURE() << "no tmpfs: " << other_file_system.error();
      continue;
    }
    build_tree();
    ::unlink(path("other/link").c_str());
    ASSERT_EQ(::chown(path("scan/target").c_str(), 4242, 4242), 0);
    // The same steps as in start_scan, but with the temporary folder of the case.
    callbacks = std::make_unique<callbacks_t>(c.temp_dir.empty() ? path("tmp") : c.temp_dir, true);
    scanned = open_for_scan(path("scan/target"), true);
    callbacks->set_scanned_file(path("scan/target"), scanned);
    callbacks->on_call(nullptr);
    runner = std::make_unique<callback_runner_t>(*callbacks, dir.path());
    c.change(*this);
    const auto temp = runner->answer("open_tmp_file {}");
    runner->vars['P'] = temp.open_tmp_file().file();
    EXPECT_EQ(runner->run(R"(rename_file { src_file: "$P" dest_file: "@/scan/target" })"), refused_text);
    struct stat copy {};
    // The refused copy has to be still there under its temporary name, or there would be no owner
    // and mode to check.
    ASSERT_EQ(::stat(temp.open_tmp_file().file().c_str(), &copy), 0);
    EXPECT_EQ(copy.st_uid, ::geteuid());
    EXPECT_EQ(copy.st_gid, ::getegid());
    // 0600 is the mode a temporary file is made with; 0644 here would mean that the target's mode
    // had stayed on the copy.
    EXPECT_EQ(copy.st_mode, static_cast<mode_t>(S_IFREG | 0600));
    EXPECT_EQ(read_file(path("scan/target")), "0123456789");
    // The session ends here because the fixture would keep it beyond the test body, while the
    // tmpfs that may hold its files goes when the body ends.
    callbacks.reset();
  }
}

// Every request below is refused with 0xFFFFFFFF and leaves the tree exactly
// as it was, byte for byte and inode for inode.
TEST_F(os_callbacks_test, refusals_leave_the_tree_untouched) {
  struct case_t {
    std::string name;
    std::vector<std::string> first;         // answered before the tree changes
    std::function<void(os_callbacks_test&)> change;  // what happens to the tree meanwhile
    // Sent after the change, all on the same tree and in the same session.
    std::vector<std::string> callbacks;
  };
  auto nothing = [](os_callbacks_test&) {};
  // The name then leads to a regular file with another inode, so finding a plain file there is not
  // enough.
  auto replace_by_sibling = [](os_callbacks_test& t) {
    ::rename(t.path("scan/sibling").c_str(), t.path("scan/target").c_str());
  };
  // Following the link would reach other/victim, outside the scanned folder.
  auto replace_by_link = [](os_callbacks_test& t) {
    ::unlink(t.path("scan/target").c_str());
    ::symlink(t.path("other/victim").c_str(), t.path("scan/target").c_str());
  };
  auto remove_target = [](os_callbacks_test& t) { ::unlink(t.path("scan/target").c_str()); };
  // The folder moves away; a new one of the same name holds another name of the scanned file.
  auto swap_folder = [](os_callbacks_test& t) {
    ::rename(t.path("scan").c_str(), t.path("scan.old").c_str());
    ::mkdir(t.path("scan").c_str(), 0755);
    ::link(t.path("scan.old/target").c_str(), t.path("scan/target").c_str());
  };
  // Every kind of request that takes the scanned file by name, for the cases in which that name no
  // longer leads to it.
  const std::vector<std::string> on_the_scanned_name = {
      R"(open_file { file: "@/scan/target" mode: 0 })",
      R"(open_file { file: "@/scan/target" mode: 2 })",
      R"(create_file { file: "@/scan/target" })",
      R"(delete_file { file: "@/scan/target" })",
      R"(get_file_attrib { file: "@/scan/target" })",
      R"(rename_file { src_file: "@/scan/target" dest_file: "@/scan/renamed" })",
  };
  // Paths are taken letter by letter: another spelling of the scanned file is refused even though
  // it leads there. In the last case the new folder holds a link with the scanned file's own
  // inode, so comparing the file alone would accept it; the folder has to be compared too. The
  // request sent first makes the session use the folder before it is swapped.
  const std::vector<case_t> cases = {
      {"create outside the scan", {}, nothing,
       {R"(create_file { file: "@/other/victim" })", R"(create_file { file: "@/other/new" })",
        R"(create_file { file: "@/scan/sibling" })", R"(create_file { file: "@/scan/new" })",
        R"(create_file { file: "@/tmp/vx-channel-engine-AAAAAA" })", R"(create_file { file: "" })",
        R"(create_file { file: "new" })"}},
      {"the scanned file spelled another way", {}, nothing,
       {R"(create_file { file: "@/scan/./target" })", R"(create_file { file: "@//scan/target" })",
        R"(delete_file { file: "@/scan/../scan/target" })", R"(open_file { file: "@/scan/target/" mode: 0 })"}},
      {"open outside the scan", {}, nothing,
       {R"(open_file { file: "@/other/victim" mode: 0 })", R"(open_file { file: "@/other/victim" mode: 1 })",
        R"(open_file { file: "@/other/victim" mode: 2 })", R"(open_file { file: "@/scan/sibling" mode: 2 })",
        R"(open_file { file: "@/scan/link" mode: 0 })", R"(open_file { file: "@/scan/fifo" mode: 2 })",
        R"(open_file { file: "/etc/passwd" mode: 0 })"}},
      {"delete outside the scan", {}, nothing,
       {R"(delete_file { file: "@/other/victim" })", R"(delete_file { file: "@/scan/sibling" })",
        R"(delete_file { file: "@/scan/link" })", R"(delete_file { file: "@/scan/fifo" })",
        R"(delete_file { file: "@/scan" })", R"(delete_file { file: "@/tmp/vx-channel-engine-AAAAAA" })"}},
      {"attributes outside the scan", {}, nothing,
       {R"(get_file_attrib { file: "@/other/victim" })", R"(get_file_attrib { file: "@/scan/link" })",
        R"(get_file_attrib { file: "/etc/passwd" })", R"(get_file_attrib { file: "@/tmp/vx-channel-engine-AAAAAA" })",
        R"(get_file_attrib { file: "@/missing" })"}},
      {"renames of other files", {}, nothing,
       {R"(rename_file { src_file: "@/other/victim" dest_file: "@/scan/victim" })",
        R"(rename_file { src_file: "@/scan/sibling" dest_file: "@/scan/y" })",
        R"(rename_file { src_file: "@/scan/link" dest_file: "@/scan/z" })"}},
      {"renames of the scanned file out of its folder or over others", {}, nothing,
       {R"(rename_file { src_file: "@/scan/target" dest_file: "@/other/target" })",
        R"(rename_file { src_file: "@/scan/target" dest_file: "@/scan/../other/target" })",
        R"(rename_file { src_file: "@/scan/target" dest_file: "@/tmp/target" })",
        R"(rename_file { src_file: "@/scan/target" dest_file: "target" })",
        R"(rename_file { src_file: "@/scan/target" dest_file: "@/scan/sibling" })",
        R"(rename_file { src_file: "@/scan/target" dest_file: "@/scan/link" })",
        R"(rename_file { src_file: "@/scan/target" dest_file: "@/other/victim" })",
        R"(rename_file { src_file: "@/scan/target" dest_file: "@/scan/" })",
        R"(rename_file { src_file: "@/scan/target" dest_file: "@/scan/.." })"}},
      {"the scanned name replaced by another file", {}, replace_by_sibling, on_the_scanned_name},
      {"the scanned name replaced by a link", {}, replace_by_link, on_the_scanned_name},
      {"the scanned file gone", {}, remove_target, on_the_scanned_name},
      {"the scanned folder swapped for another", {R"(get_file_attrib { file: "@/scan/target" })"}, swap_folder,
       on_the_scanned_name},
  };
  for (const auto& c : cases) {
    // Each case changes the tree and needs the original one again, with a session opened on it
    // before the change.
    build_tree();
    start_scan(true);
    for (const auto& callback : c.first) runner->run(callback);
    c.change(*this);
    // Taken after the change, so that a difference can only come from the requests.
    const auto before = tree_snapshot(dir.path());
    for (const auto& callback : c.callbacks) EXPECT_EQ(runner->run(callback), refused_text) << c.name << ": " << callback;
    EXPECT_TRUE(callbacks->descriptors().empty()) << c.name;
    EXPECT_EQ(tree_snapshot(dir.path()), before) << c.name;
  }
}

// What one scan's engine may hold: descriptors at once, temporary files and
// their bytes in all. Past each bound the request is refused and the next
// within it still works.
TEST_F(os_callbacks_test, bounds_of_one_scan) {
  start_scan(true);
  std::vector<std::uint32_t> opened;
  // Fills the session to its bound exactly; the next request of each kind that needs a descriptor
  // then has to fail.
  for (std::size_t i = 0; i < max_scan_descriptors; ++i)
    opened.push_back(runner->value(R"(open_file { file: "@/scan/target" mode: 0 })"));
  EXPECT_EQ(std::count(opened.begin(), opened.end(), test::refused), 0);
  EXPECT_EQ(runner->run(R"(open_file { file: "@/scan/target" mode: 0 })"), refused_text);
  EXPECT_EQ(runner->run(R"(create_file { file: "@/scan/target" })"), refused_text);
  EXPECT_EQ(runner->run("open_tmp_file {}"), R"(open_tmp_file { file: "" } )" + refused_text);
  EXPECT_EQ(callbacks->descriptors().size(), max_scan_descriptors);
  // Closes all of them, so that the descriptor bound does not interfere with the byte bound tested
  // next.
  callbacks->on_call(nullptr);

  // Bytes: the allowance plus twice the 10 bytes of the scanned file, in all,
  // as the temporary files take them on disk. Growing is checked as if it
  // took blocks; a hole that took none costs nothing afterwards.
  const std::uint64_t budget = scan_temp_bytes_allowance + 20;
  runner->vars['T'] = std::to_string(runner->value("open_tmp_file {}"));
  runner->vars['U'] = std::to_string(runner->value("open_tmp_file {}"));
  // One byte over the budget is refused and the exact budget is allowed. $T then is a single hole
  // that takes no blocks, so $U may grow to the full budget as well, and four real bytes still
  // fit. After the cut to 2 bytes $U goes back to the start, and writing works on.
  run_steps(*runner, *callbacks,
            {
                {"set_file_size { file: $T size: " + std::to_string(budget + 1) + " }", refused_text},
                {"set_file_size { file: $T size: " + std::to_string(budget) + " }", "return_value: 0"},
                {"set_file_size { file: $U size: " + std::to_string(budget) + " }", "return_value: 0"},
                {R"(write_file { file: $U buf: "abcd" })", "return_value: 4"},
                {"set_file_size { file: $U size: 2 }", "return_value: 0"},
                {R"(seek_to_start { file: $U })", "return_value: 0"},
                {R"(write_file { file: $U buf: "xy" })", "return_value: 2"},
            });
  // Closes $T and $U, but their files stay and still count, which is why the loop below starts at
  // 2.
  callbacks->on_call(nullptr);

  // Temporary files: the two above and as many more as the bound allows.
  for (std::size_t i = 2; i < max_scan_temp_files; ++i) {
    ASSERT_NE(runner->value("open_tmp_file {}"), test::refused) << i;
    // Closes the new descriptor each time, so that the bound reached is the one on files and not
    // the one on descriptors.
    callbacks->on_call(nullptr);
  }
  EXPECT_EQ(runner->run("open_tmp_file {}"), R"(open_tmp_file { file: "" } )" + refused_text);
  // The one more is the planted file that was in the folder from the start; the refused request
  // added none.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("tmp")), {}), max_scan_temp_files + 1);

  // They go with the object; a file of the folder that is not the session's stays.
  callbacks.reset();
  // The entry left is the planted file, checked by its content on the next line.
  EXPECT_EQ(tree_snapshot(path("tmp")).size(), 1u);
  EXPECT_EQ(read_file(path("tmp/vx-channel-engine-AAAAAA")), "not ours");
  EXPECT_EQ(read_file(path("scan/target")), "0123456789");
}

// The allowance follows the scanned file a later call names, and a lower
// one than the bytes already taken leaves no room rather than all of it; a
// sparse file gives no more than the cap, whatever size it claims.
TEST_F(os_callbacks_test, temporary_bytes_stay_bounded_when_the_allowance_drops) {
  const std::string big = path("scan/big");
  write_file(big, "");
  // Sets a size of 100 GiB without writing a byte, so twice the size would be far more than any
  // real allowance.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(std::uint64_t{100} << 30)), 0);
  callbacks = std::make_unique<callbacks_t>(path("tmp"), false);
  scanned = open_for_scan(big, false);
  callbacks->set_scanned_file(big, scanned);
  callbacks->on_call(nullptr);
  runner = std::make_unique<callback_runner_t>(*callbacks, dir.path());
  runner->vars['T'] = std::to_string(runner->value("open_tmp_file {}"));
  // 3221225472 is 3 GiB and 2147483648 is 2 GiB, so the bound for this file lies at 2 GiB or above
  // and below 3 GiB. The accepted size is a hole and takes no room yet.
  run_steps(*runner, *callbacks,
            {
                {"set_file_size { file: $T size: 3221225472 }", refused_text},
                {"set_file_size { file: $T size: 2147483648 }", "return_value: 0"},
            });
  // More than the allowance of a small file, written for real.
  const std::string chunk(std::size_t{8} << 20, 'w');
  const auto fd = static_cast<std::uint32_t>(std::stoul(runner->vars['T']));
  // The comparison includes equality, so the total ends above the allowance: if that is exactly n
  // chunks, n + 1 are written.
  for (std::uint64_t written = 0; written <= scan_temp_bytes_allowance; written += chunk.size()) {
    std::uint32_t result = 0;
    // Called directly, since a chunk of 8 MiB need not go through the text form. The result starts
    // at 0, so an answer that does not come before the call returns fails the check below.
    callbacks->write_file(fd, chunk, [&](std::uint32_t value) { result = value; });
    ASSERT_EQ(result, chunk.size());
  }
  const std::string small = path("scan/target");
  // Makes the small file the scanned one and closes $T, whose bytes still count for the session.
  callbacks->on_call(&small);
  runner->vars['U'] = std::to_string(runner->value("open_tmp_file {}"));
  // The allowance is now that of a file of 10 bytes, and more than that is already taken. An
  // unsigned subtraction would wrap round to a huge amount of room, so even a single byte has to
  // be refused. The first step shows that the small file has become the scanned one.
  run_steps(*runner, *callbacks,
            {
                {R"(get_file_attrib { file: "@/scan/target" })", "return_value: 33188"},
                {R"(write_file { file: $U buf: "x" })", refused_text},
                {"set_file_size { file: $U size: 4294967295 }", refused_text},
            });
}

// The callbacks of all scans share the node's descriptors: each may hold
// what the others leave of the share, and a descriptor the peer reserve
// keeps is never handed out; a refused creation leaves the file as it was.
TEST_F(os_callbacks_test, descriptors_of_all_scans_share_one_bound) {
  // The limit is 16 times 65536 and the divisor 65536, so all scans together may hold 16
  // descriptors. With a limit this high the reserve's ceiling is far above any number used here,
  // and only the share can refuse.
  scan_quota_limits_t limits;
  limits.descriptor_limit = std::size_t{16} << 16;
  limits.descriptor_divisor = std::size_t{1} << 16;
  scan_quota_t quota(limits);
  // Captures scanned by reference, so the file has to be opened before the first call.
  auto make = [&] {
    auto object = std::make_unique<callbacks_t>(path("tmp"), true, quota);
    object->set_scanned_file(path("scan/target"), scanned);
    object->on_call(nullptr);
    return object;
  };
  scanned = open_for_scan(path("scan/target"), true);
  auto first = make();
  auto second = make();
  callback_runner_t one(*first, dir.path());
  callback_runner_t two(*second, dir.path());
  const std::string open = R"(open_file { file: "@/scan/target" mode: 0 })";
  // Ten here and six for the second scan make 16, with both well within the share on their own.
  for (int i = 0; i < 10; ++i) ASSERT_NE(one.value(open), test::refused);
  for (int i = 0; i < 6; ++i) ASSERT_NE(two.value(open), test::refused);
  EXPECT_EQ(quota.descriptors(), 16u);
  // The second scan holds only six, so these refusals come from what the first one holds.
  EXPECT_EQ(two.value(open), test::refused);
  EXPECT_EQ(two.run("open_tmp_file {}"), R"(open_tmp_file { file: "" } )" + refused_text);
  EXPECT_EQ(two.value(R"(create_file { file: "@/scan/target" })"), test::refused);
  // Which descriptor is closed does not matter; one place given back by the first scan is enough
  // for the second to open again.
  one.vars['A'] = std::to_string(*first->descriptors().begin());
  ASSERT_EQ(one.run("close_file { file: $A }"), "return_value: 0");
  EXPECT_NE(two.value(open), test::refused);
  first->on_call(nullptr);
  // The first scan's nine leftovers were returned when its next call began; the second scan's
  // seven stay counted.
  EXPECT_EQ(quota.descriptors(), 7u);
  first.reset();
  second.reset();
  EXPECT_EQ(quota.descriptors(), 0u);

  // Just below the reserve's ceiling: what the next openings get is known
  // once the lowest free descriptor has the next seven free above it (the
  // holes below are held meanwhile).
  std::vector<int> holes;
  // Closes the held descriptors however the test ends, including the early return of a failed
  // ASSERT.
  struct holes_closer_t {
    std::vector<int>& holes;
    ~holes_closer_t() {
      for (int hole : holes) ::close(hole);
    }
  } closer{holes};
  // dup returns the lowest free number, which is also the one the next opening would get.
  int lowest = ::dup(0);
  // Looks for eight free numbers in a row. If 20 is free but 23 is in use, 20 is kept open as a
  // hole and the next dup gives a higher number, until the seven above it are free as well.
  for (; lowest >= 0; lowest = ::dup(0)) {
    bool run_free = true;
    for (int above = lowest + 1; above <= lowest + 7; ++above) run_free = run_free && ::fcntl(above, F_GETFD) == -1;
    if (run_free) break;
    holes.push_back(lowest);
  }
  // Negative when the process ran out of descriptors before such a run was found.
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  // A divisor of 1 makes the share as large as the limit, so here the ceiling refuses first.
  limits.descriptor_divisor = 1;
  limits.descriptor_reserve = 4;
  // With lowest at 20 the limit is 27 and the ceiling 27 - 4 = 23, so 20, 21 and 22 may be handed
  // out and 23 may not.
  limits.descriptor_limit = static_cast<std::size_t>(lowest) + 3 + 4;
  scan_quota_t tight(limits);
  auto object = std::make_unique<callbacks_t>(path("tmp"), true, tight);
  object->set_scanned_file(path("scan/target"), scanned);
  object->on_call(nullptr);
  callback_runner_t three(*object, dir.path());
  const std::size_t limit = limits.descriptor_limit;
  // The reserve takes at most a quarter of the limit: with a limit of 12 it would be 3 instead of
  // 4.
  const auto ceiling = static_cast<std::uint32_t>(limit - std::min<std::size_t>(4, limit / 4));
  std::uint32_t last = 0;
  int handed = 0;
  // Stops at the first refusal, and after five at the latest, so that a ceiling that does not hold
  // cannot keep it running.
  for (; handed < 5 && (last = three.value(open)) != test::refused; ++handed) EXPECT_LT(last, ceiling);
  EXPECT_GE(handed, 1);
  // Shows that the loop ended with a refusal and not by its count.
  EXPECT_EQ(last, test::refused);
  EXPECT_EQ(three.value(R"(create_file { file: "@/scan/target" })"), test::refused);
  // create_file empties the file it opens, so it must be sure of its descriptor before it cuts
  // anything.
  EXPECT_EQ(read_file(path("scan/target")), "0123456789");
  // The opening that was refused may have received this very number from the system, and it has to
  // be closed again.
  EXPECT_EQ(::fcntl(static_cast<int>(ceiling), F_GETFD), -1) << "a refused descriptor stayed open";
}

// The temporary files of all scans share the node's bytes, counted as they
// take blocks on disk; what a file gives back, or a scan that ends, frees
// room for the others.
TEST_F(os_callbacks_test, temporary_bytes_of_all_scans_share_one_bound) {
  scan_quota_limits_t limits;
  // 65536 bytes: either of the writes below fits alone, but 40000 and 30000 together do not.
  limits.temp_bytes = 64 * 1024;
  scan_quota_t quota(limits);
  scanned = open_for_scan(path("scan/target"), true);
  auto first = std::make_unique<callbacks_t>(path("tmp"), true, quota);
  auto second = std::make_unique<callbacks_t>(path("tmp"), true, quota);
  // Both scans are started on the same file; only their temporary files compete here.
  for (auto* object : {first.get(), second.get()}) {
    object->set_scanned_file(path("scan/target"), scanned);
    object->on_call(nullptr);
  }
  callback_runner_t one(*first, dir.path());
  callback_runner_t two(*second, dir.path());
  one.vars['T'] = std::to_string(one.value("open_tmp_file {}"));
  two.vars['U'] = std::to_string(two.value("open_tmp_file {}"));
  const std::string bytes_40k = std::string(40000, 'a');
  const std::string bytes_30k = std::string(30000, 'b');
  EXPECT_EQ(one.run("write_file { file: $T buf: \"" + bytes_40k + "\" }"), "return_value: 40000");
  const std::uint64_t taken = quota.temp_bytes();
  // Not an exact comparison, because the count follows whole blocks on disk and may exceed the
  // bytes written.
  EXPECT_GE(taken, 40000u);
  // At most 65536 - 40000 = 25536 bytes are left, too few for 30000.
  EXPECT_EQ(two.run("write_file { file: $U buf: \"" + bytes_30k + "\" }"), refused_text);
  EXPECT_EQ(two.run("set_file_size { file: $U size: 1000000 }"), refused_text);
  // Cutting the file to nothing frees its blocks, so the write refused to the other scan is
  // accepted when it is repeated below.
  EXPECT_EQ(one.run("set_file_size { file: $T size: 0 }"), "return_value: 0");
  EXPECT_EQ(quota.temp_bytes(), 0u);
  EXPECT_EQ(two.run("write_file { file: $U buf: \"" + bytes_30k + "\" }"), "return_value: 30000");
  EXPECT_GT(quota.temp_bytes(), 0u);
  // The end of a scan removes its temporary files, and their bytes leave the shared count with
  // them.
  second.reset();
  EXPECT_EQ(quota.temp_bytes(), 0u);
  EXPECT_EQ(one.run("write_file { file: $T buf: \"" + bytes_40k + "\" }"), "return_value: 40000");
  first.reset();
  EXPECT_EQ(quota.temp_bytes(), 0u);
}

// The flag given to the object decides only some prompts. Prompt 0 follows it, as its two cases
// show, while 2 and 6 give 1 although the flag is false, and 7 and 0xFFFFFFFF give 0 although it
// is true.
TEST_F(os_callbacks_test, prompts) {
  struct case_t {
    bool answer;
    std::uint32_t prompt;
    std::uint32_t expected;
  };
  const std::vector<case_t> cases = {{true, 0, 1}, {false, 0, 0}, {false, 1, 0}, {false, 2, 1}, {true, 4, 1},
                                     {false, 6, 1}, {true, 7, 0}, {true, 0xFFFFFFFF, 0}};
  for (const auto& c : cases) {
    // A prompt needs neither a scanned file nor a started call, so the bare object is enough.
    callbacks_t object(path("tmp"), c.answer);
    callback_runner_t r(object, dir.path());
    EXPECT_EQ(r.value("prompt_on { prompt: " + std::to_string(c.prompt) + " }"), c.expected) << c.prompt;
  }
}

}  // namespace
}  // namespace vx::channel::engine::os
