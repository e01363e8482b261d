#include "vx/link/link_key.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "support/test_pki.hpp"
#include "vx/link/handshake_test_util.hpp"  // tests/vx/link

namespace vx::link {
namespace {

const RSA* rsa_of(const vx::pki::x509::private_key_t& key) { return EVP_PKEY_get0_RSA(key.get()); }

TEST(link_key, every_node_makes_a_key_of_its_own) {
  const auto first = make_link_key();
  const auto second = make_link_key();
  ASSERT_EQ(EVP_PKEY_get_id(first->get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(first->get()), link_key_bits);
  EXPECT_NE(key_fingerprint(rsa_of(*first)), key_fingerprint(rsa_of(*second)));
}

// The fingerprint is the one OpenSSH shows for the key, so that a refused
// peer's key can be found in its owner's files.
TEST(link_key, the_fingerprint_is_the_one_openssh_shows) {
  const char* const keygen = "/usr/bin/ssh-keygen";
  if (::access(keygen, X_OK) != 0) GTEST_SKIP() << "no " << keygen;
  for (const std::string name : {"rsa.key", "rsa-other.key"}) {
    SCOPED_TRACE(name);
    const auto key = test::load_key(name);
    const std::string fingerprint = key_fingerprint(rsa_of(*key));
    EXPECT_EQ(fingerprint.rfind("SHA256:", 0), 0u);
    EXPECT_EQ(fingerprint.size(), 7u + 43u) << fingerprint;

    const std::string command = std::string(keygen) + " -l -E sha256 -f '" + test::pki_file(name) + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    char line[512] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe.get()), nullptr);
    // "2048 SHA256:... comment (RSA)"
    EXPECT_NE(std::string(line).find(" " + fingerprint + " "), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vx::link
