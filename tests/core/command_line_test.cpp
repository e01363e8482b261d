/*
 * Runs the vexad program as a process of its own and compares its standard output, standard error
 * and exit status for the version, help and --dump-app-info switches. For the last one,
 * expected_json builds the record anew from the file's status, its content and the user database,
 * so the expected text follows whatever file is described. The dump_app_info fixture adds a
 * temporary directory for files made by the tests.
 */
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/run_program.hpp"

namespace {

// expected_json contains the same version, and the help test looks for its beginning, "11.1.8".
// They have to change together.
const char version_line[] = "zelta-vexad 11.1.8.2604221123\n";

std::vector<std::string> with_args(std::vector<std::string> args, std::string argv0 = vexad_path()) {
  args.insert(args.begin(), std::move(argv0));
  return args;
}

TEST(command_line, version) {
  // Long switches are accepted in either case and when shortened to a beginning such as --vers.
  // Given together with --dump-app-info, --version wins.
  const std::vector<std::vector<std::string>> cases = {
      {"--version"}, {"-v"}, {"--VERSION"}, {"--vers"}, {"--Ver"}, {"--dump-app-info", "--version"},
  };
  for (const auto& args : cases) {
    program_result_t r = run_program(with_args(args));
    EXPECT_EQ(r.out, version_line) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
    EXPECT_EQ(r.status, 0) << args[0];
  }
}

TEST(command_line, help_wins_and_never_lists_the_hidden_switch) {
  // Help wins over the other switches, also when it comes second in the bundle -vh.
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-h"}, {"--HELP"}, {"-h", "--version"}, {"-vh"}, {"--help", "--dump-app-info"},
  };
  for (const auto& args : cases) {
    program_result_t r = run_program(with_args(args));
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
    // Searching backwards from position 0 can match only at the start, so this tests how the
    // output begins.
    EXPECT_EQ(r.out.rfind("Command line options:\n", 0), 0u) << r.out;
    for (const char* shown : {"-h [ --help ]", "print help message and exit", "-v [ --version ]",
                              "print version and exit"})
      EXPECT_NE(r.out.find(shown), std::string::npos) << shown << " missing from " << r.out;
    EXPECT_EQ(r.out.find("dump"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("11.1.8"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");  // the description's own line end, then ours
  }
}

std::string base64(const std::string& bytes) {
  // Every three bytes begun give four characters, and EVP_EncodeBlock adds a NUL. For the 16 bytes
  // of an MD5 that is 4 * 6 + 1 = 25. The returned length, 24, leaves out the NUL, which the
  // resize removes.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Returns the 16 raw bytes, not hex digits: the record holds them in base64.
std::string md5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// The record that describes `path`, as the program must print it.
std::string expected_json(const std::string& path) {
  // installTime comes from st_ctime, the last change of the inode, and modificationTime from
  // st_mtime. Numbers are printed as strings in the record.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // An owner without an entry in the user database is given by number, still in base64: 54321
  // becomes "NTQzMjE=".
  const passwd* pw = ::getpwuid(st.st_uid);
  std::string owner = pw != nullptr ? pw->pw_name : std::to_string(st.st_uid);
  return "{\"version\":\"11.1.8.2604221123\",\"installTime\":\"" + std::to_string(st.st_ctime) +
         "\",\"modificationTime\":\"" + std::to_string(st.st_mtime) + "\",\"exeSize\":\"" +
         std::to_string(st.st_size) + "\",\"exeMd5\":\"" + base64(md5(read_file(path))) + "\",\"exeOwner\":\"" +
         base64(owner) + "\"}\n";
}

class dump_app_info : public ::testing::Test {
protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char name[] = "/tmp/vx_dump_XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { boost::filesystem::remove_all(dir_); }

  std::string dir_;
};

TEST_F(dump_app_info, describes_the_executable_file) {
  // Symbolic links are resolved first, so the size and times come from the file itself and exe_dir
  // is the directory that really holds it.
  const std::string exe = boost::filesystem::canonical(vexad_path()).string();
  const std::string exe_dir = boost::filesystem::path(exe).parent_path().string();
  const std::string record = expected_json(exe);
  EXPECT_NE(record.find("\"exeMd5\":\"" + base64(md5(read_file(exe))) + "\""), std::string::npos);

  struct case_t {
    const char* name;
    std::string argv0;
    std::string cwd;
  };
  const case_t cases[] = {
      {"absolute path", exe, ""},
      {"relative path from its directory", "./zelta-vexad", exe_dir},
      {"bare name present in the working directory", "zelta-vexad", exe_dir},
      {"relative path through a parent", "../core/zelta-vexad", exe_dir},
  };
  for (const case_t& c : cases) {
    // c.argv0 is only the name the program is told. Each of these names leads to exe from the
    // given working directory, so the record has to be the same each time.
    program_result_t r = run_program({c.argv0, "--dump-app-info"}, {}, c.cwd, exe);
    EXPECT_EQ(r.out, record) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
  }
  EXPECT_EQ(run_program({exe, "--DUMP"}, {}, "", exe).out, record);
}

TEST_F(dump_app_info, other_regular_files_named_by_the_first_argument) {
  const std::string empty = dir_ + "/empty";
  { std::ofstream(empty.c_str()); }
  // The program goes by its first argument: told that it is `empty`, it describes that file,
  // although it is not the program being run.
  program_result_t r = run_program({empty, "--dump-app-info"});
  EXPECT_EQ(r.out, expected_json(empty));
  EXPECT_NE(r.out.find("\"exeSize\":\"0\""), std::string::npos);
  EXPECT_NE(r.out.find("\"exeMd5\":\"1B2M2Y8AsgTpgAmY7PhCfg==\""), std::string::npos);  // MD5 of no data

  // The checks above have run by now. Only giving a file to another user needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to an unknown user";
  const std::string foreign = dir_ + "/foreign";
  { std::ofstream(foreign.c_str()) << "data"; }
  ASSERT_EQ(::chown(foreign.c_str(), 54321, 54321), 0);
  // If this number had an account, the owner would be printed by name and the fallback to the
  // number would go untested.
  ASSERT_EQ(::getpwuid(54321), nullptr);
  r = run_program({foreign, "--dump-app-info"});
  EXPECT_EQ(r.out, expected_json(foreign));
  EXPECT_NE(r.out.find("\"exeOwner\":\"NTQzMjE=\""), std::string::npos) << r.out;  // "54321"
}

TEST_F(dump_app_info, failures_print_an_empty_record) {
  struct case_t {
    const char* name;
    std::string argv0;
    std::string cwd;
  };
  const case_t cases[] = {
      {"bare name found only through the search path", "zelta-vexad", "/"},
      {"path that does not exist", "/nonexistent/zelta-vexad", ""},
      {"directory", "/", ""},
      {"empty first argument", "", "/"},
      // A regular file that reads fail on: the process's own memory at address 0.
      {"unreadable file", "/proc/self/mem", ""},
  };
  for (const case_t& c : cases) {
    // The program's directory is on the search path, but the working directory is "/". The bare
    // name still gives the empty record, so a first argument without a slash is not looked up in
    // PATH.
    const std::string search_path = "PATH=" + boost::filesystem::path(vexad_path()).parent_path().string();
    program_result_t r = run_program({c.argv0, "--dump-app-info"}, {search_path}, c.cwd);
    // A file that cannot be described is no error for the caller: the output is an empty object,
    // nothing goes to standard error and the status is 0.
    EXPECT_EQ(r.out, "{}\n") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
  }
}

}  // namespace
