/*
 * Exercises private_key_t through its public calls: reading PEM keys by path and from memory, the
 * exceptions for bad input, the ownership modes, and writing a key back to disk. read_failure
 * turns a thrown exception into a prefixed string, so a test can check both the kind of failure
 * and the OpenSSL call named in it. The suite holds one GOST engine from before its first test
 * until after its last, because OpenSSL has no GOST key type of its own.
 */
#include "vx/link/private_key.hpp"

#include <sys/stat.h>

#include <string>
#include <utility>

#include <boost/asio/ssl/error.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "ssh/gost_engine.hpp"
#include "support/temp_dir.hpp"
#include "vx/link/link_test_util.hpp"  // tests/vx/link

namespace vx::pki::x509 {
namespace {

class private_key_test : public ::testing::Test {
protected:
  static void SetUpTestSuite() { engine_ = new zt::ssh::util::gost_engine_t; }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  static zt::ssh::util::gost_engine_t* engine_;
};

zt::ssh::util::gost_engine_t* private_key_test::engine_ = nullptr;

// umask() can be read only by setting it, so the mask is put to 0 and restored at once. It belongs
// to the whole process: no other thread may create files between the two calls.
mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// What a failed read threw: the exception's type and text.
std::string read_failure(const std::function<void()>& read) {
  // filesystem_error derives from system_error, so it has to be caught first; otherwise a failed
  // open would be labelled "system: " and checked against the SSL category. An exception of
  // another type passes through and fails the test.
  try {
    read();
  } catch (const boost::filesystem::filesystem_error& e) {
    return std::string("filesystem: ") + e.what();
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(&e.code().category(), &boost::asio::error::get_ssl_category());
    return std::string("system: ") + e.what();
  }
  return "no error";
}

TEST_F(private_key_test, reads_keys_of_every_kind_from_files_and_memory) {
  const struct {
    const char* file;
    int type;
  } cases[] = {
      {"rsa.key", EVP_PKEY_RSA},
      {"rsa-pkcs8.key", EVP_PKEY_RSA},
      {"gost-node.key", NID_id_GostR3410_2001},
      {"gost-ca.key", NID_id_GostR3410_2001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const private_key_t from_file(vx::link::test::pki_file(c.file));
    ASSERT_NE(from_file.get(), nullptr);
    EXPECT_EQ(EVP_PKEY_get_id(from_file.get()), c.type);
    const std::string pem = vx::link::test::read_bytes(vx::link::test::pki_file(c.file));
    const private_key_t from_memory(pem.data(), pem.size());
    // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and a negative value when they
    // can't be compared, so the test compares with 1 rather than for truth.
    EXPECT_EQ(EVP_PKEY_eq(from_file.get(), from_memory.get()), 1);
  }
  const private_key_t pkcs1(vx::link::test::pki_file("rsa.key"));
  const private_key_t pkcs8(vx::link::test::pki_file("rsa-pkcs8.key"));
  // Both files must hold the same RSA key, once per encoding; regenerating one without the other
  // breaks this check.
  EXPECT_EQ(EVP_PKEY_eq(pkcs1.get(), pkcs8.get()), 1);
}

TEST_F(private_key_test, read_failures) {
  vx::test::temp_dir_t dir;
  const std::string missing = dir.file("missing.key");
  // rfind with start position 0 can match only at the front, so a result of 0 means "starts with".
  // The rest of the text depends on the system and is left unchecked.
  EXPECT_EQ(read_failure([&] { private_key_t key(missing); }).rfind("filesystem: BIO_new_file", 0), 0u);

  const std::string encrypted = vx::link::test::read_bytes(vx::link::test::pki_file("rsa-encrypted.key"));
  const std::string certificate = vx::link::test::read_bytes(vx::link::test::pki_file("gost-node.crt"));
  const struct {
    const char* what;
    std::string pem;
  } cases[] = {
      {"empty", ""},
      {"not PEM", "just some text\n"},
      {"encrypted", encrypted},
      {"a certificate", certificate},
      {"truncated", vx::link::test::read_bytes(vx::link::test::pki_file("rsa.key")).substr(0, 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_failure([&] { private_key_t key(c.pem.data(), c.pem.size()); })
                  .rfind("system: PEM_read_bio_PrivateKey: ", 0),
              0u);
    // The same bytes now go through the path constructor. The file opens, so the failure has to
    // come from the PEM read and carry the "system: " prefix, not the "filesystem: " one.
    const std::string path = dir.file("key");
    vx::link::test::write_bytes(path, c.pem);
    EXPECT_EQ(read_failure([&] { private_key_t key(path); }).rfind("system: PEM_read_bio_PrivateKey: ", 0), 0u);
  }
}

TEST_F(private_key_test, ownership) {
  {
    private_key_t key;
    ASSERT_NE(key.get(), nullptr);
    EXPECT_EQ(EVP_PKEY_get_id(key.get()), EVP_PKEY_NONE);
    // previous serves as an address to compare with and is not dereferenced after renew().
    EVP_PKEY* previous = key.get();
    key.renew();
    EXPECT_NE(key.get(), previous);
    key.reset(EVP_PKEY_new());
  }
  {
    // A borrowed key is left to its owner (a double free would show under the sanitizers).
    EVP_PKEY* owned = EVP_PKEY_new();
    { private_key_t borrowed(owned, private_key_t::borrow); }
    EXPECT_EQ(EVP_PKEY_get_id(owned), EVP_PKEY_NONE);
    EVP_PKEY_free(owned);
  }
  {
    private_key_t adopted(EVP_PKEY_new(), private_key_t::adopt);
    private_key_t moved(std::move(adopted));
    // A moved-from key holds null, unlike a default-constructed one, which holds an empty
    // EVP_PKEY.
    EXPECT_EQ(adopted.get(), nullptr);
    EXPECT_NE(moved.get(), nullptr);
    private_key_t assigned;
    assigned = std::move(moved);
    EXPECT_EQ(moved.get(), nullptr);
    EXPECT_NE(assigned.get(), nullptr);
  }
}

TEST_F(private_key_test, write_makes_an_unencrypted_file_only_the_owner_reads) {
  vx::test::temp_dir_t dir;
  const private_key_t key(vx::link::test::pki_file("rsa.key"));
  const mode_t mask = current_umask();

  const std::string fresh = dir.file("fresh.key");
  key.write(fresh);
  struct stat info {};
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  // The mask 0777 strips the file type bits. With a umask of 022 a plain creation with 0666 would
  // give 0644, so 0600 shows that write narrows the mode itself.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(EVP_PKEY_eq(private_key_t(fresh).get(), key.get()), 1);
  EXPECT_EQ(current_umask(), mask);

  // An existing file keeps its mode.
  const std::string existing = dir.file("existing.key");
  // chmod sets 0640 whatever the umask is, and since that differs from 0600 the later check can
  // tell a kept mode from a reset one.
  vx::link::test::write_bytes(existing, "old");
  ::chmod(existing.c_str(), 0640);
  key.write(existing);
  ASSERT_EQ(::stat(existing.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(EVP_PKEY_eq(private_key_t(existing).get(), key.get()), 1);

  // The mask comes back when the open fails too.
  EXPECT_EQ(read_failure([&] { key.write(dir.file("no/such/dir.key")); }).rfind("filesystem: BIO_new_file", 0), 0u);
  EXPECT_EQ(current_umask(), mask);
}

}  // namespace
}  // namespace vx::pki::x509
