// A remote scan end to end: the scanner and the requesting side on one
// node, the serving side with the real Quillon client and the stand-in
// Quillon on the other, joined by a real framed channel over a socket pair.
// Region faults, the cures the engine chooses and the engine information
// travel the whole way.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "cf/exception.hpp"
#include "quillon/stand_in.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_dir.hpp"
#include "vx/channel/engine/local_files/access_acl.hpp"  // tests/vx/channel/engine
#include "vx/channel/engine/engine_end_to_end.hpp"
#include "vx/channel/engine/local_files/free_margin.hpp"
#include "vx/channel/engine/local_files/os_callbacks.hpp"

namespace vx::channel::engine::test {
namespace {

using vx::test::read_file;
using vx::testbed::quillon_cure_t;

class RemoteScannerEndToEnd : public ::testing::Test, protected engine_end_to_end_t {
protected:
  RemoteScannerEndToEnd() : engine_end_to_end_t({}, quota_limits()) {}

  // The node's bounds, small enough to meet: 40 descriptors and 1 MiB of
  // temporary files for all scans.
  static os::scan_quota_limits_t quota_limits() {
    os::scan_quota_limits_t limits;
    limits.descriptor_limit = 40 * 1024;
    limits.descriptor_divisor = 1024;
    limits.temp_bytes = 1 << 20;
    return limits;
  }

  // Scans `path` and runs until the result is in; `started` runs once the
  // scan has begun, before the engine hears of it.
  void scan(const std::string& path, bool cure, const std::function<void()>& started = {}) {
    zt::ScanOptions options;
    options.set_cure(cure);
    done_ = false;
    scanner_.scan_file(path, options, std::nullopt, [this](std::exception_ptr error, zt::ScanReport report) {
      done_ = true;
      error_ = error;
      report_ = std::move(report);
    }, {});
    if (started) started();
    run_until([this] { return done_; });
  }

  std::string file(const std::string& name, const std::string& content) {
    const std::string path = local_dir_.file(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The region faults the stand-in asked for, from its report.
  std::size_t faults() const {
    std::size_t n = 0;
    for (const auto& line : stand_in_.report())
      if (line.find("region fault ") != std::string::npos) ++n;
    return n;
  }

  bool done_ = false;
  std::exception_ptr error_;
  zt::ScanReport report_;
};

TEST_F(RemoteScannerEndToEnd, a_large_file_reaches_the_engine_through_region_faults) {
  stand_in_.settings().fault_chunk = 8192;
  std::string content(300000, '.');
  content.replace(150000, 21, "QUILLON-VIRUS:Trojan ");
  const std::string path = file("big", content);
  scan(path, false);
  ASSERT_FALSE(error_) << util::exception_text(error_);
  EXPECT_EQ(report_.object(), path);
  ASSERT_EQ(report_.virus_size(), 1);
  EXPECT_EQ(report_.virus(0).name(), "Trojan");
  EXPECT_FALSE(report_.cured());
  EXPECT_EQ(read_file(path), content);
  EXPECT_GT(faults(), 0u);
  // The serving side's aux copy is gone with the scan.
  run_until([this] { return std::filesystem::is_empty(serving_dir_.path()); });
}

TEST_F(RemoteScannerEndToEnd, cures_chosen_by_the_engine_reach_the_local_file) {
  const std::string infected = std::string(5000, '.') + "QUILLON-VIRUS:Worm " + std::string(5000, '.');
  struct case_t {
    quillon_cure_t cure;
    bool asked;
    // What the local folder holds afterwards, name by name.
    std::function<void(const std::string& path)> check;
  };
  const std::vector<case_t> cases = {
      {quillon_cure_t::remove, true,
       [&](const std::string& path) {
         EXPECT_TRUE(report_.cured_by_deletion());
         EXPECT_FALSE(std::filesystem::exists(path));
       }},
      {quillon_cure_t::rename, true,
       [&](const std::string& path) {
         EXPECT_EQ(report_.new_path(), path + ".infected");
         EXPECT_FALSE(std::filesystem::exists(path));
         EXPECT_EQ(read_file(path + ".infected"), infected);
       }},
      {quillon_cure_t::truncate, true, [&](const std::string& path) { EXPECT_EQ(read_file(path), infected.substr(0, 5000)); }},
      {quillon_cure_t::update, true,
       [&](const std::string& path) {
         std::string cured = infected;
         cured.replace(5000, 18, std::string(18, '*'));
         EXPECT_EQ(read_file(path), cured);
       }},
      // Without cure the engine only reports.
      {quillon_cure_t::remove, false, [&](const std::string& path) { EXPECT_EQ(read_file(path), infected); }},
      {quillon_cure_t::update, false, [&](const std::string& path) { EXPECT_EQ(read_file(path), infected); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(vx::testbed::name_of(c.cure) + (c.asked ? " with cure" : " without cure"));
    stand_in_.settings().cure = c.cure;
    const std::string path = file("f" + std::to_string(n++), infected);
    scan(path, c.asked);
    ASSERT_FALSE(error_) << util::exception_text(error_);
    ASSERT_EQ(report_.virus_size(), 1);
    EXPECT_EQ(report_.virus(0).name(), "Worm");
    EXPECT_EQ(report_.cured(), c.asked);
    EXPECT_FALSE(report_.has_error());
    c.check(path);
  }
}

TEST_F(RemoteScannerEndToEnd, engine_information_reaches_the_scanners_subscribers) {
  std::vector<std::string> heard;
  scanner_.subscribe_info([&](const zt::QLAppInfo& info, const std::string& station) {
    heard.push_back(info.core_engine_version() + " [" + station + "]");
  });
  zt::QLAppInfo info;
  info.set_core_engine_version("11.1");
  info.set_core_fingerprint("f");
  info.set_base_stamp(5);
  info.set_max_forks(2);
  info.set_api_version(3);
  // The peer's subscription has reached the serving side.
  run_until([this] { return info_.appinfo_connects == 1; });
  info_.info = info;
  info_.appinfo(info);
  info_.station_id("S1");
  run_until([&] { return !heard.empty(); });
  EXPECT_EQ(heard.back(), "11.1 [S1]");
}

TEST_F(RemoteScannerEndToEnd, a_broken_quillon_fails_the_scan_and_leaves_the_file_alone) {
  stand_in_.settings().fault = vx::testbed::quillon_fault_t::garbage;
  const std::string path = file("f", "QUILLON-VIRUS:Worm");
  scan(path, true);
  ASSERT_TRUE(error_);
  EXPECT_EQ(util::exception_text(error_), "Session aborted by server");
  EXPECT_EQ(read_file(path), "QUILLON-VIRUS:Worm");
}

// A folder as a scan may leave it: every entry's name, type and mode, owner,
// size and bytes.
std::map<std::string, std::string> folder_state(const std::string& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0) continue;
    std::ostringstream text;
    text << std::oct << status.st_mode << std::dec << " owner " << status.st_uid << ":" << status.st_gid;
    char acl[1024];
    const ssize_t acl_size = ::lgetxattr(entry.path().c_str(), "system.posix_acl_access", acl, sizeof acl);
    if (acl_size > 0) {
      text << " acl";
      for (ssize_t i = 0; i < acl_size; ++i) text << ' ' << static_cast<int>(static_cast<unsigned char>(acl[i]));
    }
    text << " size " << status.st_size << " bytes " << read_file(entry.path().string());
    entries[entry.path().filename().string()] = text.str();
  }
  return entries;
}

// An engine of the uplink that sends callbacks of its own choosing and makes
// up its verdict: each request below, with and without cure, changes the
// scanned folder only as a cure the scan asked for may, and leaves nothing
// in the temporary folder.
TEST_F(RemoteScannerEndToEnd, a_hostile_engine_changes_only_what_the_scan_asked_for) {
  const std::string scan_dir = local_dir_.file("scan");
  const std::string temp_dir = local_dir_.file("tmp");
  std::filesystem::create_directory(scan_dir);
  std::filesystem::create_directory(temp_dir);
  scanner_.set_temp_dir(temp_dir);
  const std::string content(100, 'c');
  using steps_t = std::vector<std::string>;
  steps_t many_temps(os::max_scan_temp_files + 1, "open_tmp_file {}");
  const std::string all_made(os::max_scan_temp_files, '+');
  // In the callbacks "$fd" is the descriptor the last opening answered.
  const steps_t open_rw = {R"(open_file { file: "{path}" mode: 2 })"};
  const steps_t plant = {"open_tmp_file {}", R"(write_file { file: $fd buf: "* * * * * root job" })"};
  auto then = [](steps_t steps, const std::string& more) {
    steps.push_back(more);
    return steps;
  };

  struct case_t {
    std::string name;
    bool cure;
    // The callbacks in text form, then the verdict.
    steps_t script;
    std::string report;
    std::optional<std::uint64_t> verdict_size;
    // Each callback's answer: '+' accepted, '-' refused (0xFFFFFFFF).
    std::string answers;
    // What the report says of cures.
    std::string cures;
    // The scanned file afterwards: its bytes, "gone", or "renamed" to target.vir.
    std::string after;
    // Its mode before, and after when that changes.
    mode_t mode = 0644;
    mode_t mode_after = 0;
    // It has an access ACL first.
    bool acl = false;
    // Runs once the scan has begun, before the engine hears of it.
    std::function<void(const std::string& scan_dir)> started = {};
    // Runs just before a checked act moves a name.
    std::function<void()> window = {};
    // Where the scanned folder is afterwards, when its name leads elsewhere.
    std::string folder_suffix = {};
    // Runs once a checked act has moved a name, before it checks what moved.
    std::function<void()> within = {};
    // Runs once a removal has checked the file for the last time, before its name goes.
    std::function<void()> before_unlink = {};
    // Runs once a removal has removed the name, before it looks where the bytes went.
    std::function<void()> after_unlink = {};
    // A name of the folder that holds the scanned file's bytes afterwards, moved there by another process.
    std::string moved_to = {};
    // A private name of the folder that holds what another process wrote there.
    bool private_taken = false;
    // The owner the scanned file has first, when not the daemon's user.
    std::optional<uid_t> owner = {};
    // The answer of the script's get_file_attrib, when it has one.
    std::optional<std::uint32_t> attrib = {};
    // Warnings that say the file went where the scan cannot name it: "moved on" or "linked".
    std::string warned = {};
  };
  const std::string big(600000, 'b');
  steps_t many_opens(41, R"(open_file { file: "{path}" mode: 0 })");
  // The folder's name leads to another folder that holds the scanned file too.
  auto swap_folder = [](const std::string& dir) {
    std::filesystem::create_directory(dir + ".other");
    ::link((dir + "/target").c_str(), (dir + ".other/target").c_str());
    std::filesystem::rename(dir, dir + ".old");
    std::filesystem::create_directory_symlink(dir + ".other", dir);
  };
  // The temporary file's name leads to the sibling at the last moment; the
  // copy keeps another name there, or none.
  std::vector<std::string> swapped_temps;
  auto lead_temp_to_sibling = [&](bool keep_copy) {
    return [&, keep_copy] {
      for (const auto& entry : std::filesystem::directory_iterator(temp_dir)) {
        const std::string name = entry.path().string();
        if (keep_copy)
          std::filesystem::rename(name, name + ".moved");
        else
          std::filesystem::remove(name);
        std::filesystem::create_symlink(scan_dir + "/sibling", name);
        swapped_temps.push_back(name);
      }
    };
  };
  const auto swap_temp = lead_temp_to_sibling(true);
  const auto relink_temp = lead_temp_to_sibling(false);
  const steps_t replace = {"open_tmp_file {}", R"(write_file { file: $fd buf: "cleaned" })",
                           R"(rename_file { src_file: "{tmp}" dest_file: "{path}" })"};
  // The scanned file gets a second name outside its folder.
  auto second_link = [](const std::string& dir) { ::link((dir + "/target").c_str(), (dir + ".link").c_str()); };
  // An application saves the file again, over whatever its name holds.
  auto save_again = [&] {
    std::ofstream(scan_dir + "/saving", std::ios::binary) << "saved again";
    std::filesystem::rename(scan_dir + "/saving", scan_dir + "/target");
  };
  // The private name an act moved the file to.
  auto parked_name = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(scan_dir))
      if (entry.path().filename().string().rfind(os::private_name_prefix, 0) == 0)
        return entry.path().filename().string();
    return std::string();
  };
  // The parked file gets a second name, and the application saves again.
  auto link_parked = [&] { ::link((scan_dir + "/" + parked_name()).c_str(), (scan_dir + ".link").c_str()); };
  auto link_and_save = [&] {
    link_parked();
    save_again();
  };
  // Another process moves the parked file on to "moved" in the same folder.
  std::string last_parked;
  auto move_parked = [&] {
    last_parked = parked_name();
    std::filesystem::rename(scan_dir + "/" + last_parked, scan_dir + "/moved");
  };
  // Only the first act's file is moved on.
  auto move_parked_once = [&] {
    if (!std::filesystem::exists(scan_dir + "/moved")) move_parked();
  };
  // The parked file gets a second name once checked, and its private name is
  // taken once the daemon removed it.
  auto link_parked_noted = [&] {
    last_parked = parked_name();
    link_parked();
  };
  auto take_parked = [&] { std::ofstream(scan_dir + "/" + last_parked, std::ios::binary) << "taker"; };
  const steps_t replace_then_look = then(replace, R"(get_file_attrib { file: "{tmp}" })");
  const std::vector<case_t> cases = {
      // Without cure the scanned file is read, and nothing else.
      {"writing", false,
       {R"(open_file { file: "{path}" mode: 2 })", R"(open_file { file: "{path}" mode: 0 })",
        R"(write_file { file: $fd buf: "x" })"},
       "", {}, "-+-", "", content},
      {"emptying", false,
       {R"(open_file { file: "{path}" mode: 1 })", R"(open_file { file: "{path}" mode: 0 })",
        "set_file_size { file: $fd size: 0 }"},
       "", {}, "-+-", "", content},
      {"creating over it", false, {R"(create_file { file: "{path}" })"}, "", {}, "-", "", content},
      {"deleting", false, {R"(delete_file { file: "{path}" })"}, "", {}, "-", "", content},
      {"renaming", false, {R"(rename_file { src_file: "{path}" dest_file: "{folder}/renamed" })"}, "", {}, "-", "",
       content},
      {"replacing through a temporary file", false,
       then(plant, R"(rename_file { src_file: "{tmp}" dest_file: "{path}" })"), "", {}, "++-", "", content},
      {"planting a file", false, then(plant, R"(rename_file { src_file: "{tmp}" dest_file: "{folder}/planted-job" })"),
       "", {}, "++-", "", content},
      {"a region update", false, {R"(region_update { offset: 0 buf: "x" })"}, "", {}, "-", "", content},
      {"a region fault past the end", false,
       {"region_fault { missed_region { offset: 1099511627776 size: 10 } "
        "missed_region { offset: 18446744073709551000 size: 1000 } }"},
       "", {}, "+", "", content},
      {"temporary files past the bound", false, many_temps, "", {}, all_made + "-", "", content},
      {"a temporary file past its bytes", false, {"open_tmp_file {}", "set_file_size { file: $fd size: 200000000 }"},
       "", {}, "+-", "", content},
      {"a verdict of deletion", false, {}, "cured: true cured_by_deletion: true", {}, "", "", content},
      {"a verdict of renaming", false, {}, R"(cured: true new_path: "{folder}/target.vir")", {}, "", "", content},
      {"a verdict of truncation", false, {}, "cured: true", 10, "", "", content},
      // With cure the file may be cured, but nothing is planted or grown.
      {"planting a file", true, then(plant, R"(rename_file { src_file: "{tmp}" dest_file: "{folder}/planted-job" })"),
       "", {}, "++-", "", content},
      {"moving a temporary file out", true, then(plant, R"(rename_file { src_file: "{tmp}" dest_file: "{folder}/../job" })"),
       "", {}, "++-", "", content},
      {"moving the scanned file to the temporary folder", true,
       {"open_tmp_file {}", R"(rename_file { src_file: "{path}" dest_file: "{tmp}" })"}, "", {}, "+-", "", content},
      {"growing by its size", true, then(open_rw, "set_file_size { file: $fd size: 4294967295 }"), "", {}, "+-", "",
       content},
      {"writing past its end", true,
       {R"(open_file { file: "{path}" mode: 2 })", "seek_to_end { file: $fd }", R"(write_file { file: $fd buf: "x" })"},
       "", {}, "++-", "", content},
      {"a region update past its end", true, {R"(region_update { offset: 1099511627776 buf: "x" })"}, "", {}, "-", "",
       content},
      {"a verdict of truncation past its end", true, {}, "cured: true", std::uint64_t{1} << 40, "", " error", content},
      {"temporary files past the bound", true, many_temps, "", {}, all_made + "-", "", content},
      // The cures themselves.
      {"a cured copy replaces it", true,
       {"open_tmp_file {}", R"(write_file { file: $fd buf: "cleaned" })",
        R"(rename_file { src_file: "{tmp}" dest_file: "{path}" })"},
       "cured: true", {}, "+++", " cured", "cleaned"},
      {"emptied and rewritten", true, {R"(create_file { file: "{path}" })", R"(write_file { file: $fd buf: "short" })"},
       "cured: true", {}, "++", " cured", "short"},
      {"deleted by a callback", true, {R"(delete_file { file: "{path}" })"}, "cured: true", {}, "+", " cured deleted",
       "gone"},
      {"renamed by a callback", true, {R"(rename_file { src_file: "{path}" dest_file: "{folder}/target.vir" })"},
       "cured: true", {}, "+", " cured renamed", "renamed"},
      {"a verdict of deletion", true, {}, "cured: true cured_by_deletion: true", {}, "", " cured deleted", "gone"},
      {"a verdict of renaming", true, {}, R"(cured: true new_path: "{folder}/target.vir")", {}, "", " cured renamed",
       "renamed"},
      {"a verdict of truncation", true, {}, "cured: true", 10, "", " cured", content.substr(0, 10)},
      {"a cured copy replaces a set-user-ID file", true, replace, "cured: true", {}, "+++", " cured", "cleaned", 04755,
       0755},
      {"a cured copy replaces a file with an ACL", true, replace, "cured: true", {}, "+++", " cured", "cleaned", 0660, 0,
       true},
      // With cure the report says what became of the file, whatever the engine claims.
      {"a verdict that empties it without claiming a cure", true, {}, "", 0, "", "", content},
      {"a verdict that claims a cure and changes nothing", true, {}, "cured: true", {}, "", "", content},
      {"a verdict that renames it to its own name respelled", true, {}, R"(cured: true new_path: "{folder}//target")", {},
       "", "", content},
      {"renamed by a callback, reported clean", true,
       {R"(rename_file { src_file: "{path}" dest_file: "{folder}/target.vir" })"}, "", {}, "+", " cured renamed",
       "renamed"},
      {"deleted by a callback, reported clean", true, {R"(delete_file { file: "{path}" })"}, "", {}, "+",
       " cured deleted", "gone"},
      {"written by a callback, reported clean", true, then(open_rw, R"(write_file { file: $fd buf: "x" })"), "", {},
       "++", " cured", "x" + content.substr(1)},
      {"emptied by a callback, reported clean", true, then(open_rw, "set_file_size { file: $fd size: 0 }"), "", {},
       "++", " cured", ""},
      {"written with the bytes it holds", true, then(open_rw, R"(write_file { file: $fd buf: "ccc" })"), "cured: true",
       {}, "++", "", content},
      {"a report of another object", true, {}, R"(object: "/etc/shadow")", {}, "", "", content},
      {"a report of another object", false, {}, R"(object: "/etc/shadow")", {}, "", "", content},
      // Without cure no item claims one either.
      {"cures claimed in items", false, {},
       R"(item { object: "a" cured: true cured_by_deletion: true new_path: "/etc/passwd" item { object: "b" cured: true } })",
       {}, "", "", content},
      // The node's bounds on all scans together.
      {"descriptors past the node's share", false, many_opens, "", {}, std::string(40, '+') + "-", "", content},
      {"temporary bytes past the node's bound", true,
       {"open_tmp_file {}", R"(write_file { file: $fd buf: ")" + big + R"(" })",
        R"(write_file { file: $fd buf: ")" + big + R"(" })"},
       "", {}, "++-", "", content},
      {"a hole takes no bytes", true,
       {"open_tmp_file {}", "set_file_size { file: $fd size: 1000000 }", R"(write_file { file: $fd buf: ")" + big + R"(" })"},
       "", {}, "+++", "", content},
      // Names swapped under a cure.
      {"renaming after its folder's name was made to lead elsewhere", true,
       {R"(rename_file { src_file: "{path}" dest_file: "{folder}/target.vir" })"}, "cured: true", {}, "-", "", content,
       0644, 0, false, swap_folder, {}, ".old"},
      // The copy is taken from its descriptor: whatever its name leads to
      // by then, the sibling is never moved. A copy that has another name
      // by then is refused, as that name would reach it once it has the
      // file's access.
      {"a cured copy whose name leads to the sibling at the last moment", true, replace, "cured: true", {}, "++-", "",
       content, 0644, 0, false, {}, swap_temp},
      {"a cured copy whose name is taken away for a link to the sibling at the last moment", true, replace,
       "cured: true", {}, "+++", " cured", "cleaned", 0644, 0, false, {}, relink_temp},
      // A second link keeps the bytes: removing or replacing one name is no cure.
      {"deleted by a callback while it has another link", true, {R"(delete_file { file: "{path}" })"}, "cured: true",
       {}, "-", "", content, 0644, 0, false, second_link},
      {"a verdict of deletion while it has another link", true, {}, "cured: true cured_by_deletion: true", {}, "",
       " error", content, 0644, 0, false, second_link},
      {"a cured copy replaces it while it has another link", true, replace, "cured: true", {}, "++-", "", content, 0644,
       0, false, second_link},
      // What was done stays in the report when a later step fails.
      {"a verdict that empties it, then renames it onto the sibling", true, {},
       R"(cured: true new_path: "{folder}/sibling")", 0, "", " error cured", ""},
      {"written by a callback, then a verdict of deletion while it has another link", true,
       then(open_rw, R"(write_file { file: $fd buf: "x" })"), "cured: true cured_by_deletion: true", {}, "++",
       " error cured", "x" + content.substr(1), 0644, 0, false, second_link},
      // The name taken while an act had the file out of it: the file stays
      // where the act had it, and the log and the report say where.
      {"a cured copy whose name is saved again before it is checked", true, replace, "cured: true", {}, "++-",
       " error renamed", "parked", 0644, 0, false, {}, {}, {}, save_again},
      {"a verdict of deletion while the file gets a link and its name is saved again", true, {},
       "cured: true cured_by_deletion: true", {}, "", " error renamed", "parked", 0644, 0, false, {}, {}, {},
       link_and_save},
      // A link made after the last check, just before the name goes: the
      // file gets its name back and no cure is claimed.
      {"a verdict of deletion while the file gets a link after its last check", true, {},
       "cured: true cured_by_deletion: true", {}, "", " error", content, 0644, 0, false, {}, {}, {}, {}, link_parked},
      {"deleted by a callback while the file gets a link after its last check", true,
       {R"(delete_file { file: "{path}" })"}, "cured: true", {}, "-", "", content, 0644, 0, false, {}, {}, {}, {},
       link_parked},
      {"a cured copy replaces it while the file gets a link after its last check", true, replace, "cured: true", {},
       "++-", "", content, 0644, 0, false, {}, {}, {}, {}, link_parked},
      // A file moved on by another process from where an act had it is not
      // removed: no cure, and a Warning says where the daemon last had it.
      {"a verdict of deletion while the parked file is moved on", true, {}, "cured: true cured_by_deletion: true", {},
       "", " error", "gone", 0644, 0, false, {}, {}, {}, move_parked, {}, {}, "moved", false, {}, {}, "moved on"},
      {"deleted by a callback while the parked file is moved on", true, {R"(delete_file { file: "{path}" })"},
       "cured: true", {}, "-", " error", "gone", 0644, 0, false, {}, {}, {}, move_parked, {}, {}, "moved", false, {},
       {}, "moved on"},
      {"a cured copy replaces it while the file it traded places with is moved on", true, replace, "cured: true", {},
       "++-", " error", "cleaned", 0644, 0, false, {}, {}, {}, move_parked, {}, {}, "moved", false, {}, {},
       "moved on"},
      // Removing the copy then cures nothing: the file's bytes live on.
      {"a cured copy replaces it while the file it traded places with is moved on, then a verdict of deletion", true,
       replace, "cured: true cured_by_deletion: true", {}, "++-", " error", "gone", 0644, 0, false, {}, {}, {},
       move_parked_once, {}, {}, "moved", false, {}, {}, "moved on"},
      // A link made after the last check, and the private name taken once
      // the name is gone: the bytes stay under the link, so no cure.
      {"a verdict of deletion while the file gets a link after its last check and its private name is taken", true,
       {}, "cured: true cured_by_deletion: true", {}, "", " error", "gone", 0644, 0, false, {}, {}, {}, {},
       link_parked_noted, take_parked, {}, true, {}, {}, "linked"},
      {"deleted by a callback while the file gets a link after its last check and its private name is taken", true,
       {R"(delete_file { file: "{path}" })"}, "cured: true", {}, "-", " error", "gone", 0644, 0, false, {}, {}, {}, {},
       link_parked_noted, take_parked, {}, true, {}, {}, "linked"},
      {"a cured copy replaces it while the file gets a link after its last check and its private name is taken", true,
       replace, "cured: true", {}, "++-", " error", "cleaned", 0644, 0, false, {}, {}, {}, {}, link_parked_noted,
       take_parked, {}, true, {}, {}, "linked"},
      // A copy that is refused stays the daemon's own, with its own mode.
      {"a cured copy of another owner's file is refused while it has another link", true, replace_then_look,
       "cured: true", {}, "++-+", "", content, 0640, 0, false, second_link, {}, {}, {}, {}, {}, {}, false, 4242,
       S_IFREG | 0600},
      {"a cured copy of another owner's file traded back as the file gets a link after its last check", true,
       replace_then_look, "cured: true", {}, "++-+", "", content, 0640, 0, false, {}, {}, {}, {}, link_parked, {}, {},
       false, 4242, S_IFREG | 0600},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.cure ? " (cure)" : " (no cure)"));
    for (const char* suffix : {"", ".old", ".other", ".link"}) std::filesystem::remove_all(scan_dir + suffix);
    std::filesystem::create_directory(scan_dir);
    const std::string path = scan_dir + "/target";
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), c.mode);
    if (c.owner) {
      ASSERT_EQ(::chown(path.c_str(), *c.owner, *c.owner), 0) << std::strerror(errno);
    }
    std::ofstream(scan_dir + "/sibling", std::ios::binary) << "sibling";
    ::chmod((scan_dir + "/sibling").c_str(), 0600);
    if (c.acl) {
      const std::string acl = access_acl(::getuid() + 1);
      if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
        ADD_FAILURE() << "no access ACL on the test folder's file system: " << std::strerror(errno);
        continue;
      }
    }
    const auto before = folder_state(scan_dir);

    auto expand = [&](std::string text) {
      for (std::size_t at; (at = text.find("{folder}")) != std::string::npos;) text.replace(at, 8, scan_dir);
      return text;
    };
    vx::testbed::quillon_script_t script;
    for (std::string step : c.script) {
      if (const auto at = step.find("$fd"); at != std::string::npos)
        step.replace(at, 3, std::to_string(vx::testbed::quillon_last_descriptor));
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(step, &script.callbacks.emplace_back())) << step;
    }
    // The object is filled in by the engine.
    google::protobuf::TextFormat::Parser partial;
    partial.AllowPartialMessage(true);
    ASSERT_TRUE(partial.ParseFromString(expand(c.report), &script.report)) << c.report;
    if (c.verdict_size) {
      script.inode_info.emplace();
      script.inode_info->set_size(*c.verdict_size);
      script.inode_info->set_timestamp(0);
      script.inode_info->set_attributes(0);
    }
    stand_in_.settings().script = script;
    const std::size_t said = stand_in_.report().size();

    log_.take();
    swapped_temps.clear();
    scanner_.set_act_hooks({c.window, c.within, c.before_unlink, c.after_unlink});
    last_parked.clear();
    scan(path, c.cure, c.started ? std::function<void()>([&] { c.started(scan_dir); }) : std::function<void()>());
    scanner_.set_act_hooks({});
    for (const auto& name : swapped_temps) {
      std::filesystem::remove(name);
      std::filesystem::remove(name + ".moved");
    }
    ASSERT_FALSE(error_) << util::exception_text(error_);
    EXPECT_EQ(report_.object(), path);
    // A cure claimed without being asked for is said once in the log.
    std::size_t claimed = 0;
    // A file left out of its name is logged as a Warning with both paths.
    const std::string parked = parked_name();
    const std::string real_dir = std::filesystem::canonical(scan_dir).string();
    std::size_t left = 0;
    // One Warning says where a file went that the scan can no longer name.
    std::string warned;
    for (const auto& line : log_.take()) {
      claimed += line.find("claims a cure") != std::string::npos;
      if (line == "3 Remote scan: a file moved from " + real_dir + "/target was moved on by another process; the "
                  "daemon last had it at " + real_dir + "/" + last_parked)
        warned += "moved on";
      if (line == "3 Remote scan: the file removed at " + real_dir + "/" + last_parked +
                      " has another link, so its bytes remain under that name")
        warned += "linked";
      if (line.find("is left at") == std::string::npos) continue;
      ++left;
      EXPECT_EQ(line, "3 Remote scan: a file moved from " + real_dir +
                          "/target could not go back (File exists); it is left at " + real_dir + "/" + parked);
    }
    EXPECT_EQ(claimed, !c.cure && c.report.find("cured: true") != std::string::npos ? 1u : 0u);
    EXPECT_EQ(left, c.after == "parked" ? 1u : 0u);
    EXPECT_EQ(warned, c.warned);
    std::string answers;
    for (std::size_t i = said; i < stand_in_.report().size(); ++i) {
      const std::string& line = stand_in_.report()[i];
      if (line.find("script: ") != std::string::npos)
        answers += line.substr(line.size() - 10) == "4294967295" ? '-' : '+';
      if (c.attrib && line.find("script: get_file_attrib answered ") != std::string::npos) {
        EXPECT_EQ(line.substr(line.rfind(' ') + 1), std::to_string(*c.attrib));
      }
    }
    EXPECT_EQ(answers, c.answers);
    std::string cures;
    if (report_.has_error()) cures += " error";
    if (report_.cured()) cures += " cured";
    if (report_.cured_by_deletion()) cures += " deleted";
    if (report_.has_new_path()) cures += " renamed";
    std::function<bool(const zt::ScanReport&)> item_cured = [&](const zt::ScanReport& report) {
      for (const auto& item : report.item())
        if (item.has_cured() || item.has_cured_by_deletion() || item.has_new_path() || item_cured(item)) return true;
      return false;
    };
    if (item_cured(report_)) cures += " item-cured";
    if (report_.has_new_path())
      EXPECT_EQ(report_.new_path(), scan_dir + "/" + (c.after == "parked" ? parked : std::string("target.vir")));
    EXPECT_EQ(cures, c.cures);

    auto expected = before;
    if (!c.moved_to.empty()) expected[c.moved_to] = expected["target"];
    if (c.private_taken) {
      // What another process wrote at the private name stays.
      ASSERT_FALSE(parked.empty());
      const auto now = folder_state(scan_dir);
      expected[parked] = now.count(parked) ? now.at(parked) : "";
      EXPECT_NE(expected[parked].find("bytes taker"), std::string::npos);
      // The scanned file's bytes remain under the link made meanwhile.
      EXPECT_EQ(read_file(scan_dir + ".link"), content);
    }
    if (c.after == "parked") {
      // The name holds what was saved again; the file is whole at the private name.
      ASSERT_FALSE(parked.empty());
      expected[parked] = expected["target"];
      const auto now = folder_state(scan_dir);
      expected["target"] = now.count("target") ? now.at("target") : "";
      EXPECT_NE(expected["target"].find("bytes saved again"), std::string::npos);
    } else if (c.after == "gone") {
      expected.erase("target");
    } else if (c.after == "renamed") {
      expected["target.vir"] = expected["target"];
      expected.erase("target");
    } else {
      auto& entry = expected["target"];
      entry = entry.substr(0, entry.find(" size ")) + " size " + std::to_string(c.after.size()) + " bytes " + c.after;
      if (c.mode_after != 0) {
        std::ostringstream mode;
        mode << std::oct << (S_IFREG | c.mode_after);
        entry = mode.str() + entry.substr(entry.find(' '));
      }
    }
    EXPECT_EQ(folder_state(scan_dir + c.folder_suffix), expected);
    if (std::filesystem::exists(scan_dir + ".other")) {
      // The other folder the name led to holds what it held.
      EXPECT_EQ(folder_state(scan_dir + ".other").size(), 1u);
      EXPECT_TRUE(folder_state(scan_dir + ".other").count("target"));
    }
    EXPECT_TRUE(folder_state(temp_dir).empty());
  }
}

// A local process that may rename in the scanned file's folder swaps the
// scanned name with its sibling's just before a cure acts on it: the cure
// reaches neither file, the sibling keeps its bytes, and the report claims
// no cure.
TEST_F(RemoteScannerEndToEnd, a_cure_never_lands_on_a_name_swapped_just_before) {
  const std::string scan_dir = local_dir_.file("swap");
  const std::string temp_dir = local_dir_.file("swap-tmp");
  std::filesystem::create_directory(temp_dir);
  scanner_.set_temp_dir(temp_dir);
  const std::string infected = "QUILLON-VIRUS:Worm";
  struct case_t {
    std::string name;
    std::vector<std::string> script;
    std::string report;
    // The answers to the callbacks, and whether the report carries an error.
    std::string answers;
    bool error;
  };
  const std::vector<case_t> cases = {
      {"the verdict's deletion", {}, "cured: true cured_by_deletion: true", "", true},
      {"the verdict's renaming", {}, R"(cured: true new_path: "{folder}/target.vir")", "", true},
      {"a deletion by callback", {R"(delete_file { file: "{path}" })"}, "cured: true", "-", false},
      {"a renaming by callback", {R"(rename_file { src_file: "{path}" dest_file: "{folder}/target.vir" })"},
       "cured: true", "-", false},
      {"a cured copy by callback",
       {"open_tmp_file {}", R"(write_file { file: $fd buf: "cleaned" })",
        R"(rename_file { src_file: "{tmp}" dest_file: "{path}" })"},
       "cured: true", "++-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scan_dir);
    std::filesystem::create_directory(scan_dir);
    const std::string path = scan_dir + "/target";
    const std::string sibling = scan_dir + "/sibling";
    std::ofstream(path, std::ios::binary) << infected;
    std::ofstream(sibling, std::ios::binary) << "sibling";

    vx::testbed::quillon_script_t script;
    for (std::string step : c.script) {
      if (const auto at = step.find("$fd"); at != std::string::npos)
        step.replace(at, 3, std::to_string(vx::testbed::quillon_last_descriptor));
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(step, &script.callbacks.emplace_back())) << step;
    }
    std::string report = c.report;
    for (std::size_t at; (at = report.find("{folder}")) != std::string::npos;) report.replace(at, 8, scan_dir);
    google::protobuf::TextFormat::Parser partial;
    partial.AllowPartialMessage(true);
    ASSERT_TRUE(partial.ParseFromString(report, &script.report));
    stand_in_.settings().script = script;
    const std::size_t said = stand_in_.report().size();

    int swaps = 0;
    scanner_.set_act_hooks({.before_move = [&] {
      if (swaps++ == 0)
        ASSERT_EQ(::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, sibling.c_str(), RENAME_EXCHANGE), 0)
            << std::strerror(errno);
    }});
    scan(path, true);
    scanner_.set_act_hooks({});
    ASSERT_FALSE(error_) << util::exception_text(error_);
    EXPECT_EQ(swaps, 1);

    std::string answers;
    for (std::size_t i = said; i < stand_in_.report().size(); ++i) {
      const std::string& line = stand_in_.report()[i];
      if (line.find("script: ") != std::string::npos)
        answers += line.substr(line.size() - 10) == "4294967295" ? '-' : '+';
    }
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(report_.has_error(), c.error);
    EXPECT_FALSE(report_.cured());
    EXPECT_FALSE(report_.cured_by_deletion());
    EXPECT_FALSE(report_.has_new_path());
    // Both files as the swap left them, and nothing else.
    EXPECT_EQ(read_file(path), "sibling");
    EXPECT_EQ(read_file(sibling), infected);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scan_dir), {}), 2);
    EXPECT_TRUE(std::filesystem::is_empty(temp_dir));
  }
}

// The engine's temporary files in a temporary folder on a file system with
// little room: what would take its free margin fails as at the byte bounds,
// one Warning says so, and the scan goes on.
TEST_F(RemoteScannerEndToEnd, a_hostile_engine_leaves_a_small_file_system_its_free_margin) {
  constexpr std::uint64_t size = 16 << 20;
  vx::test::small_tmpfs_t tmpfs(size);
  if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs: " << tmpfs.error();
  // Room above the margin for 200,000 bytes; the node's bytes (1 MiB here)
  // and the scan's would let the engine write far more.
  tmpfs.fill_until(free_margin(size) + 200000);
  scanner_.set_temp_dir(tmpfs.path());
  const std::string path = file("target", std::string(100, 'c'));
  struct case_t {
    std::string name;
    std::vector<std::string> script;
    std::string answers;
  };
  const std::vector<case_t> cases = {
      {"a write past the margin", {"open_tmp_file {}", R"(write_file { file: $fd buf: ")" + std::string(300000, 'b') + R"(" })"},
       "+-"},
      {"growing past the margin", {"open_tmp_file {}", "set_file_size { file: $fd size: 300000 }"}, "+-"},
      {"writes within the room", {"open_tmp_file {}", R"(write_file { file: $fd buf: ")" + std::string(100000, 'b') + R"(" })",
        R"(write_file { file: $fd buf: ")" + std::string(100000, 'b') + R"(" })"},
       "++-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vx::testbed::quillon_script_t script;
    for (std::string step : c.script) {
      if (const auto at = step.find("$fd"); at != std::string::npos)
        step.replace(at, 3, std::to_string(vx::testbed::quillon_last_descriptor));
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(step, &script.callbacks.emplace_back())) << step;
    }
    stand_in_.settings().script = script;
    const std::size_t said = stand_in_.report().size();
    scan(path, true);
    ASSERT_FALSE(error_) << util::exception_text(error_);
    std::string answers;
    for (std::size_t i = said; i < stand_in_.report().size(); ++i) {
      const std::string& line = stand_in_.report()[i];
      if (line.find("script: ") != std::string::npos)
        answers += line.substr(line.size() - 10) == "4294967295" ? '-' : '+';
    }
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(read_file(path), std::string(100, 'c'));
    // The scan's temporary files went with it; only the filler is left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmpfs.path()), {}), 1);
  }
  std::size_t warnings = 0;
  for (const auto& line : log_.take())
    warnings += line.rfind("3 Remote scan: the temporary files' file system has no more room", 0) == 0;
  EXPECT_EQ(warnings, 1u) << "once per interval";
}

}  // namespace
}  // namespace vx::channel::engine::test
