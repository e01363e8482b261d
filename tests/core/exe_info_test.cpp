/*
 * Checks the MD5 of a file's content, the record built for a running executable and the JSON
 * printed from that record, on real files in a temporary directory. The fixture makes the
 * directory before a test and removes it afterwards; tests write input through its helper and pass
 * the resulting paths to the functions under test. Expected digests are literals or are computed
 * over the whole data in memory. Failures are checked by exception type, and mostly by code or
 * text as well.
 */
#include "core/exe_info.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/hex.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "cf/error.hpp"

namespace {

class exe_info : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp() replaces the XXXXXX in place, so the template has to be a writable array and dir_
    // can be taken from it only after the call.
    char name[] = "/tmp/vx_exe_info_XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { boost::filesystem::remove_all(dir_); }

  std::string file_with(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the content can be read as soon as the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

std::string hex(const std::string& bytes) {
  std::string out;
  boost::algorithm::hex_lower(bytes, std::back_inserter(out));
  return out;
}

// Returns the raw digest bytes, 16 for MD5, not hex. The length is passed to the string explicitly
// because a digest may contain zero bytes.
std::string md5_whole(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

TEST_F(exe_info, md5_of_file_content) {
  struct case_t {
    std::string content;
    const char* md5;
  };
  const case_t cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      // Several read blocks, the last one partial: against the data hashed whole.
      {std::string(8192 * 3 + 5, 'a'), nullptr},
  };
  for (const case_t& c : cases) {
    // A null md5 selects the digest computed in memory. The last case is 8192 * 3 + 5 = 24581
    // bytes long.
    std::string expected = c.md5 != nullptr ? c.md5 : hex(md5_whole(c.content));
    EXPECT_EQ(hex(cf_file_md5(file_with("f", c.content))), expected);
  }
}

TEST_F(exe_info, md5_failures) {
  struct case_t {
    std::string path;
    int code;
    std::string text;
  };
  // The two rows fail at different steps: a missing file cannot be opened, while a directory opens
  // for reading and then fails in read.
  const case_t cases[] = {
      {dir_ + "/missing", 23, "MD5: open: No such file or directory: \"" + dir_ + "/missing\""},
      {dir_, 125, "MD5: read: Is a directory: \"" + dir_ + "\""},
  };
  for (const case_t& c : cases) {
    try {
      cf_file_md5(c.path);
      ADD_FAILURE() << c.path;
    } catch (const cf_proto_exception_t& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

TEST_F(exe_info, record_of_a_regular_file) {
  std::string path = file_with("exe", "binary");
  // argv holds pointers to mutable characters, so the path is copied into a string whose buffer
  // can be handed out.
  std::string argv0 = path;
  char* argv[] = {argv0.data(), nullptr};
  zt::AppExeInfo info = cf_make_exe_info("1.2.3", 1, argv);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(info.version(), "1.2.3");
  EXPECT_EQ(info.install_time(), static_cast<std::uint64_t>(st.st_ctime));
  EXPECT_EQ(info.modification_time(), static_cast<std::uint64_t>(st.st_mtime));
  EXPECT_EQ(info.exe_size(), 6u);
  EXPECT_EQ(info.exe_md5(), cf_file_md5(path));
  EXPECT_TRUE(info.has_exe_owner());
  EXPECT_FALSE(info.exe_owner().empty());
}

TEST_F(exe_info, path_is_resolved_against_the_working_directory) {
  file_with("exe", "x");
  // The working directory belongs to the whole process. It is put back before the result is
  // checked, since TearDown deletes the directory entered here.
  std::string old_cwd = boost::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  std::string argv0 = "./exe";
  char* argv[] = {argv0.data(), nullptr};
  zt::AppExeInfo info = cf_make_exe_info("v", 1, argv);
  ASSERT_EQ(::chdir(old_cwd.c_str()), 0);
  EXPECT_EQ(info.exe_size(), 1u);
}

TEST_F(exe_info, failures) {
  char* none[] = {nullptr};
  try {
    cf_make_exe_info("v", 0, none);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown exe path");
  }

  std::string directory = dir_;
  char* dir_argv[] = {directory.data(), nullptr};
  // filesystem_error derives from system_error, so its handler has to come first to tell a failed
  // lookup from a rejected file type.
  try {
    cf_make_exe_info("v", 1, dir_argv);
    ADD_FAILURE();
  } catch (const boost::filesystem::filesystem_error&) {
    ADD_FAILURE() << "a directory is found, then rejected";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), zt::make_error_code(zt::EC_NOT_A_REGULAR_FILE));
  }

  // A path that does not resolve is stat()ed as the empty path.
  std::string missing = dir_ + "/missing";
  char* missing_argv[] = {missing.data(), nullptr};
  try {
    cf_make_exe_info("v", 1, missing_argv);
    ADD_FAILURE();
  } catch (const boost::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_TRUE(e.path1().empty());
    EXPECT_EQ(cf_error_code(e), 23);
  }
}

TEST(print_json, default_printer_options) {
  std::ostringstream empty;
  // The trailing bar shows that the stream is returned and that nothing, not even a newline,
  // follows the JSON.
  cf_print_json(empty, zt::AppExeInfo()) << "|";
  EXPECT_EQ(empty.str(), "{}|");

  zt::AppExeInfo info;
  info.set_version("11.1.8.2604221123");
  info.set_install_time(1);
  // The largest 64-bit value, 2^64 - 1, is expected as a quoted string with every digit kept.
  info.set_modification_time(18446744073709551615u);
  // A zero that was set is still printed, whereas the untouched record above prints no fields.
  info.set_exe_size(0);
  // The explicit length keeps the leading zero byte; the three bytes 00 ff 10 become AP8Q in
  // base64.
  info.set_exe_md5(std::string("\x00\xff\x10", 3));
  info.set_exe_owner("root");
  std::ostringstream out;
  cf_print_json(out, info);
  EXPECT_EQ(out.str(),
            "{\"version\":\"11.1.8.2604221123\",\"installTime\":\"1\","
            "\"modificationTime\":\"18446744073709551615\",\"exeSize\":\"0\",\"exeMd5\":\"AP8Q\","
            "\"exeOwner\":\"cm9vdA==\"}");
}

}  // namespace
