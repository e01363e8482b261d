/*
 * Runs the PKI reader against real key and certificate files and checks what it keeps, what it
 * reports and what it logs. A test sets paths in the configuration and calls reload(), which reads
 * the two keys and the two certificate files again; the accessors, credentials_changed() and the
 * captured log then show the outcome. Several tests reload twice, since a change is judged against
 * the set kept from the reload before. The last part runs code in a child process on a pseudo
 * terminal, to show that an encrypted key never causes a prompt.
 */
#include "vx/link/pki.hpp"

#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "support/temp_dir.hpp"
#include "vx/link/credentials.hpp"
#include "vx/link/link_test_util.hpp"  // tests/vx/link

namespace vx::service {
namespace {

using vx::link::test::log_capture_t;
using vx::link::test::pki_file;
using vx::link::test::read_bytes;
using vx::link::test::write_bytes;

// Gives a file's content in the type of the certificate accessors, so that the two compare byte
// for byte.
std::vector<char> bytes_of(const std::string& path) {
  const std::string text = read_bytes(path);
  return std::vector<char>(text.begin(), text.end());
}

// Fixture with its own folder, configuration and log. The order of the members matters: pki is
// built from config, so config must be declared first. Paths set after that still count, from the
// next reload() on.
class pki_test : public ::testing::Test {
protected:
  // A copy of a test PKI file in this test's own folder, so that it can be changed.
  std::string copy(const std::string& name, const std::string& as = {}) {
    // An empty `as` keeps the file's own name; another name gives the same bytes a second path.
    const std::string path = dir.file(as.empty() ? name : as);
    write_bytes(path, read_bytes(pki_file(name)));
    return path;
  }

  void configure_all() {
    config.set_rsa_key_path(copy("rsa.key"));
    config.set_gost_key_path(copy("gost-node.key"));
    config.set_gost_certificate_path(copy("gost-node-chain.crt"));
    config.set_gost_ca_path(copy("gost-ca.crt"));
  }

  // Keeps the order of logging, which tests use to tell which of the four files a line is about.
  std::vector<std::string> debug_lines() const {
    std::vector<std::string> result;
    for (const auto& line : log.lines)
      if (line.level == vx::util::log_debug) result.push_back(line.text);
    return result;
  }

  // Counts the line logged when a reload replaces the set; a reload that finds nothing new adds
  // none.
  int info_lines() const { return log.count("PKI: credentials read"); }

  vx::test::temp_dir_t dir;
  zt::VexaDConfig config;
  log_capture_t log;
  std::unique_ptr<pki_t> pki = std::make_unique<pki_t>(config);
};

TEST_F(pki_test, nothing_configured) {
  pki->reload();
  const auto lines = debug_lines();
  // One line for each unset path, in the order RSA key, GOST key, GOST certificate, GOST CA. The
  // keys fail in BIO_new_file and the certificates in open, so the prefix shows which reader ran.
  ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(log.texts());
  EXPECT_EQ(lines[0].rfind("PKI: BIO_new_file", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("PKI: BIO_new_file", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("PKI: open: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("PKI: open: ", 0), 0u) << lines[3];
  EXPECT_EQ(log.lines.size(), 4u);
  EXPECT_FALSE(pki->credentials_changed());
  EXPECT_FALSE(pki->rsa_key());
  EXPECT_FALSE(pki->gost_key());
  EXPECT_TRUE(pki->gost_certificates().empty());
  EXPECT_TRUE(pki->gost_ca().empty());
}

TEST_F(pki_test, reads_the_set_once_and_notices_no_change_after) {
  configure_all();
  pki->reload();
  EXPECT_EQ(info_lines(), 1);
  EXPECT_TRUE(debug_lines().empty()) << testing::PrintToString(log.texts());
  EXPECT_TRUE(pki->credentials_changed());
  ASSERT_TRUE(pki->rsa_key());
  ASSERT_TRUE(pki->gost_key());
  EXPECT_EQ(EVP_PKEY_get_id(pki->rsa_key()->get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_id(pki->gost_key()->get()), NID_id_GostR3410_2001);
  EXPECT_EQ(pki->gost_certificates(), bytes_of(config.gost_certificate_path()));
  EXPECT_EQ(pki->gost_ca(), bytes_of(config.gost_ca_path()));

  const auto rsa = pki->rsa_key();
  const auto gost = pki->gost_key();
  // Clearing the log makes the check below cover the second reload alone: it must log nothing at
  // any level.
  log.clear();
  pki->reload();
  // The flag tells of the latest reload only, so it falls back to false here without anyone
  // resetting it.
  EXPECT_FALSE(pki->credentials_changed());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(pki->rsa_key(), rsa);
  EXPECT_EQ(pki->gost_key(), gost);
}

TEST_F(pki_test, certificate_files_up_to_one_mebibyte) {
  const std::string path = dir.file("big.crt");
  config.set_gost_certificate_path(path);
  config.set_gost_ca_path(path);
  // 1024 * 1024 is 1048576 bytes, the largest size accepted; the second half of the test adds one
  // byte and is refused.
  write_bytes(path, std::string(1024 * 1024, 'x'));
  pki->reload();
  EXPECT_EQ(pki->gost_certificates().size(), 1048576u);
  EXPECT_EQ(pki->gost_ca().size(), 1048576u);
  EXPECT_EQ(info_lines(), 1);

  log.clear();
  write_bytes(path, std::string(1024 * 1024 + 1, 'x'));
  pki->reload();
  EXPECT_TRUE(pki->gost_certificates().empty());
  EXPECT_TRUE(pki->gost_ca().empty());
  // A refused file counts as empty. The set before held 1048576 bytes for each, so going to
  // nothing is a change and is logged as a new set.
  EXPECT_TRUE(pki->credentials_changed());
  const std::string too_large = "PKI: File is too large: \"" + path + "\"";
  // Both settings name the same path, hence two equal lines, one for each read.
  EXPECT_EQ(log.count(too_large), 2) << testing::PrintToString(log.texts());
  EXPECT_EQ(info_lines(), 1);
}

TEST_F(pki_test, the_same_key_in_another_form_or_file_is_no_change) {
  configure_all();
  pki->reload();
  const auto rsa = pki->rsa_key();
  log.clear();

  // PKCS #1 rewritten as PKCS #8, under another name.
  config.set_rsa_key_path(copy("rsa-pkcs8.key"));
  pki->reload();
  EXPECT_FALSE(pki->credentials_changed());
  EXPECT_EQ(info_lines(), 0);
  // Keys are compared by what they hold, not by file bytes or path, and the earlier object stays
  // in place.
  EXPECT_EQ(pki->rsa_key(), rsa);

  // Another path to identical certificate bytes.
  config.set_gost_ca_path(copy("gost-ca.crt", "same-ca.crt"));
  pki->reload();
  EXPECT_FALSE(pki->credentials_changed());

  // A different key is a change.
  config.set_rsa_key_path(copy("rsa-other.key"));
  pki->reload();
  EXPECT_TRUE(pki->credentials_changed());
  EXPECT_NE(pki->rsa_key(), rsa);
  EXPECT_EQ(info_lines(), 1);
}

TEST_F(pki_test, one_changed_byte_replaces_the_whole_set) {
  configure_all();
  pki->reload();
  const auto rsa = pki->rsa_key();
  const auto gost = pki->gost_key();
  log.clear();

  // Certificates are compared as raw bytes, so a newline at the end is enough, although it alters
  // no certificate.
  write_bytes(config.gost_ca_path(), read_bytes(config.gost_ca_path()) + "\n");
  pki->reload();
  EXPECT_TRUE(pki->credentials_changed());
  EXPECT_EQ(info_lines(), 1);
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(pki->gost_ca(), bytes_of(config.gost_ca_path()));
  // Replaced, though equal.
  EXPECT_NE(pki->rsa_key(), rsa);
  EXPECT_NE(pki->gost_key(), gost);
  // The inequalities above compare objects, not key values; EVP_PKEY_eq returns 1 when the keys
  // themselves match.
  EXPECT_EQ(EVP_PKEY_eq(pki->rsa_key()->get(), rsa->get()), 1);
}

TEST_F(pki_test, keys_of_the_other_type) {
  // Both files parse as keys, so it is the type check that rejects them. The log names the type
  // found in the file, not the one wanted.
  config.set_rsa_key_path(copy("gost-node.key"));
  config.set_gost_key_path(copy("rsa.key"));
  pki->reload();
  EXPECT_FALSE(pki->rsa_key());
  EXPECT_FALSE(pki->gost_key());
  EXPECT_EQ(log.count("PKI: Unexpected key type: GOST R 34.10-2001: \"" + config.rsa_key_path() + "\""), 1)
      << testing::PrintToString(log.texts());
  EXPECT_EQ(log.count("PKI: Unexpected key type: rsaEncryption: \"" + config.gost_key_path() + "\""), 1)
      << testing::PrintToString(log.texts());
  // There was no key before and there is none now, so nothing changed.
  EXPECT_FALSE(pki->credentials_changed());
}

TEST_F(pki_test, a_deleted_key_is_dropped) {
  configure_all();
  pki->reload();
  log.clear();
  std::filesystem::remove(config.gost_key_path());
  pki->reload();
  // A key whose file is gone is not kept from the earlier reload, while the other credentials
  // stay.
  EXPECT_FALSE(pki->gost_key());
  EXPECT_TRUE(pki->rsa_key());
  EXPECT_TRUE(pki->credentials_changed());
  EXPECT_EQ(info_lines(), 1);
  const auto lines = debug_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("PKI: BIO_new_file", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(config.gost_key_path()), std::string::npos) << lines[0];
}

// Each path fails in its own way, in the order the files are read: text that is no PEM, a key that
// needs a pass phrase, a directory, and a missing file. A directory can be opened for reading, so
// it fails only at the read.
TEST_F(pki_test, unreadable_files) {
  const std::string not_pem = dir.file("not-pem.key");
  write_bytes(not_pem, "not a key\n");
  const std::string sub = dir.file("sub");
  std::filesystem::create_directory(sub);
  config.set_rsa_key_path(not_pem);
  config.set_gost_key_path(copy("rsa-encrypted.key"));
  config.set_gost_certificate_path(sub);
  config.set_gost_ca_path(dir.file("missing.crt"));
  pki->reload();
  const auto lines = debug_lines();
  ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(log.texts());
  EXPECT_EQ(lines[0].rfind("PKI: PEM_read_bio_PrivateKey: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("PKI: PEM_read_bio_PrivateKey: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("PKI: read: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("PKI: open: ", 0), 0u) << lines[3];
  EXPECT_NE(lines[3].find("\"" + config.gost_ca_path() + "\""), std::string::npos) << lines[3];
  EXPECT_FALSE(pki->credentials_changed());
}

TEST_F(pki_test, an_empty_file_is_the_same_as_none) {
  const std::string empty = dir.file("empty.crt");
  write_bytes(empty, "");
  config.set_gost_certificate_path(empty);
  pki->reload();
  // An empty file gives an empty vector, which equals the state before the first reload.
  EXPECT_FALSE(pki->credentials_changed());
  EXPECT_EQ(info_lines(), 0);
}

TEST_F(pki_test, a_file_shorter_than_its_size_was_changed) {
  // Files of sysfs claim a page of size and hold a few bytes.
  std::string path;
  for (const char* candidate : {"/sys/kernel/uevent_seqnum", "/sys/devices/system/cpu/online",
                                "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    struct stat info {};
    // What sysfs offers differs between machines, so each candidate is measured first; the last
    // one that holds less than its reported size is used.
    if (::stat(candidate, &info) == 0 && info.st_size > 0 && read_bytes(candidate).size() < static_cast<std::size_t>(info.st_size))
      path = candidate;
  }
  if (path.empty()) GTEST_SKIP() << "no file here reports more bytes than it holds";
  config.set_gost_ca_path(path);
  pki->reload();
  EXPECT_TRUE(pki->gost_ca().empty());
  EXPECT_EQ(log.count("PKI: File was changed: \"" + path + "\""), 1) << testing::PrintToString(log.texts());
}

TEST_F(pki_test, paths_are_quoted_as_boost_filesystem_does) {
  const std::string odd = dir.file("a\"b&c.key");
  write_bytes(odd, read_bytes(pki_file("gost-node.key")));
  config.set_rsa_key_path(odd);
  pki->reload();
  // A quote and an ampersand each get an ampersand before them: a"b&c.key becomes a&"b&&c.key. The
  // folder is inserted unescaped, so the check relies on its path having neither character.
  EXPECT_EQ(log.count("PKI: Unexpected key type: GOST R 34.10-2001: \"" + dir.path() + "/a&\"b&&c.key\""), 1)
      << testing::PrintToString(log.texts());

  const std::string big = dir.file("big \"1\".crt");
  write_bytes(big, std::string(1024 * 1024 + 1, 'x'));
  config.set_gost_ca_path(big);
  pki->reload();
  EXPECT_EQ(log.count("PKI: File is too large: \"" + dir.path() + "/big &\"1&\".crt\""), 1)
      << testing::PrintToString(log.texts());
}

TEST_F(pki_test, credential_records) {
  configure_all();
  pki->reload();
  const vx::link::node_id_t own(0x1234);

  const auto server = vx::link::make_server_credentials(own, *pki);
  EXPECT_EQ(server->node_id, own);
  // The record holds the same key object as the PKI, not a copy.
  EXPECT_EQ(server->rsa_key, pki->rsa_key());
  EXPECT_EQ(server->gost_key, pki->gost_key());
  EXPECT_EQ(server->gost_certificates, pki->gost_certificates());

  // Outgoing links prove the link key they are given, whatever the PKI holds.
  const auto client = vx::link::make_client_credentials(own, *pki, nullptr);
  EXPECT_EQ(client->node_id, own);
  EXPECT_FALSE(client->rsa_key);
  EXPECT_EQ(client->ca_certificates, pki->gost_ca());

  // Records keep what they took when the PKI moves on.
  std::filesystem::remove(config.gost_key_path());
  write_bytes(config.gost_ca_path(), "");
  pki->reload();
  EXPECT_FALSE(pki->gost_key());
  // The record shares ownership of the key, so the key outlives the reload that dropped it from
  // the PKI.
  ASSERT_TRUE(server->gost_key);
  EXPECT_EQ(EVP_PKEY_get_id(server->gost_key->get()), NID_id_GostR3410_2001);
  EXPECT_FALSE(client->ca_certificates.empty());
  EXPECT_TRUE(vx::link::make_client_credentials(own, *pki, nullptr)->ca_certificates.empty());
  EXPECT_FALSE(vx::link::make_server_credentials(own, *pki)->gost_key);
}

// Runs `child` in a process whose controlling terminal is a pseudo terminal;
// returns what appeared on the terminal and the exit status (-1: killed
// because it still ran after a few seconds, as a prompting reader would, or
// because `prompt` appeared).
std::pair<std::string, int> run_on_terminal(const std::function<int()>& child, const std::string& prompt = {}) {
  // The child inherits a copy of the stdio buffers; emptied first, they cannot put the parent's
  // pending text on the terminal.
  std::fflush(nullptr);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  // _exit skips destructors and exit handlers, so the child neither removes the fixture's folder
  // nor goes on with the test run.
  if (pid == 0) ::_exit(child());
  EXPECT_GT(pid, 0);
  std::string shown;
  int status = 0;
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!exited && std::chrono::steady_clock::now() < deadline &&
         (prompt.empty() || shown.find(prompt) == std::string::npos)) {
    pollfd fd{master, POLLIN, 0};
    // The wait of at most 20 ms lets the loop look at the child and the deadline regularly even
    // when nothing is printed.
    if (::poll(&fd, 1, 20) > 0 && (fd.revents & POLLIN)) {
      char buffer[256];
      const ssize_t n = ::read(master, buffer, sizeof(buffer));
      if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
    }
    // With WNOHANG, waitpid returns 0 while the child still runs, which leaves `exited` false.
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  // Reached on the deadline or once the prompt was seen. The blocking wait after the kill reaps
  // the child, and `exited` stays false, so the status returned is -1.
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(master);
  return {shown, exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(pki_test, an_encrypted_key_fails_at_once_without_a_prompt) {
  const std::string encrypted = copy("rsa-encrypted.key");

  // The harness sees a prompt when there is one: OpenSSL's own reader asks on the terminal.
  const auto [control_shown, control_status] = run_on_terminal([&] {
    // Without a callback OpenSSL asks for the pass phrase itself and blocks, so the child is
    // killed once "pass phrase" shows up.
    BIO* bio = BIO_new_file(encrypted.c_str(), "r");
    PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    return 0;
  }, "pass phrase");
  EXPECT_NE(control_shown.find("pass phrase"), std::string::npos) << control_shown;
  EXPECT_EQ(control_status, -1) << "the prompt should have waited for an answer";

  config.set_rsa_key_path(encrypted);
  // The child works on its own copy of the fixture, so its findings come back only as an exit
  // status: 0 for the expected debug line, 2 if a key was read, 3 if neither happened.
  const auto [shown, status] = run_on_terminal([&] {
    log.clear();
    pki->reload();
    if (pki->rsa_key()) return 2;
    for (const auto& line : log.lines)
      if (line.level == vx::util::log_debug && line.text.rfind("PKI: PEM_read_bio_PrivateKey: ", 0) == 0) return 0;
    return 3;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(shown, "");
}

}  // namespace
}  // namespace vx::service
