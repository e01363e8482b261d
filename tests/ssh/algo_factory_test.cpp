/*
 * Tests the parts of the algorithm registry that do not depend on the client or server side, using
 * the client registry as the concrete type. One group checks how a hash is derived from a kex name
 * and which log line explains a fallback to SHA1. The others register makers, look them up by name
 * and call them with key sources that record what was asked. Log levels and the log handler are
 * global, so a test that changes them has to put them back before it ends.
 */
#include "ssh/algo_factory.hpp"

#include "ssh/aes_ctr.hpp"
#include "ssh/algo_factory_client.hpp"
#include "ssh/log.hpp"
#include "ssh/triple_des_cbc.hpp"

#include <gtest/gtest.h>

namespace zt::ssh::transport {
namespace {

// Collects the library's log lines for one test.
class log_capture_t {
public:
  // Everything is silenced first and then the kex category alone is raised to 2, the level at
  // which its fallback lines appear, so lines from other categories cannot upset the comparison.
  log_capture_t() {
    set_all_log_levels(0);
    set_log_level(log_kex, 2);
    set_log_handler([this](const std::string& line) { lines.push_back(line); });
  }
  // The handler holds this object's address, so it must be removed before lines is destroyed.
  ~log_capture_t() {
    set_log_handler({});
    set_all_log_levels(0);
  }
  std::vector<std::string> lines;
};

// The hash comes from the number after the last "a" in the name. A name with no "a", or a number
// that is not 1, 256 or 512 such as 384, falls back to SHA1 with the unsupported line. An "a"
// followed by no number, or by one too large for an int, falls back with a line of its own.
TEST(algo_factory, kex_hash_type_table) {
  const std::string unsupported = "Kex: Unsupported key exchange algorithm. Using default SHA1";
  struct case_t {
    std::string name;
    zt::ossl::hash_type hash;
    std::vector<std::string> log;
  };
  const case_t cases[] = {
      {"diffie-hellman-group16-sha512", zt::ossl::sha512, {}},
      {"diffie-hellman-group14-sha256", zt::ossl::sha256, {}},
      {"diffie-hellman-group14-sha1", zt::ossl::sha1, {}},
      {"diffie-hellman-group1-sha1", zt::ossl::sha1, {}},
      {"curve25519-sha256", zt::ossl::sha256, {}},
      // The number after the last "a" is the 2 of "nistp256".
      {"ecdh-sha2-nistp256", zt::ossl::sha1, {unsupported}},
      {"diffie-hellman-group-exchange-sha256", zt::ossl::sha256, {}},
      {"kex-without-the-letter", zt::ossl::sha1, {unsupported}},
      {"", zt::ossl::sha1, {unsupported}},
      {"some-sha", zt::ossl::sha1, {"Kex: Invalid argument for stoi. Using default SHA1"}},
      {"some-shaX1", zt::ossl::sha1, {"Kex: Invalid argument for stoi. Using default SHA1"}},
      {"some-sha99999999999", zt::ossl::sha1, {"Kex: Out of range. Using default SHA1"}},
      {"some-sha384", zt::ossl::sha1, {unsupported}},
      {"some-sha0", zt::ossl::sha1, {unsupported}},
      // Parsed like std::stoi: white space and a sign, digits up to the first non-digit.
      {"some-sha 256", zt::ossl::sha256, {}},
      {"some-sha+512", zt::ossl::sha512, {}},
      {"some-sha-1", zt::ossl::sha1, {unsupported}},
      {"some-sha512@x.org", zt::ossl::sha512, {}},
      {"some-sha1.5", zt::ossl::sha1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so lines holds what this one call logged.
    log_capture_t capture;
    EXPECT_EQ(algo_factory_impl_t::kex_hash_type(c.name), c.hash);
    EXPECT_EQ(capture.lines, c.log);
  }
}

TEST(algo_factory, kex_hash_type_lines_are_verbosity_two) {
  // One below the level of the fallback lines: the result is still SHA1, but nothing may be
  // logged.
  set_log_level(log_kex, 1);
  std::vector<std::string> lines;
  set_log_handler([&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(algo_factory_impl_t::kex_hash_type("ecdh-sha2-nistp256"), zt::ossl::sha1);
  // The handler refers to the local vector, so it is cleared before the test returns.
  set_log_handler({});
  set_log_level(log_kex, 0);
  EXPECT_TRUE(lines.empty());
}

TEST(algo_factory, re_adding_moves_to_the_end) {
  algo_factory_client_t factory;
  cipher::add_aes_ctr(factory, cipher::aes128);
  cipher::add_aes_ctr(factory, cipher::aes192);
  cipher::add_aes_ctr(factory, cipher::aes256);
  cipher::add_3des_cbc(factory);
  EXPECT_EQ(factory.encryption_algos(),
            (std::vector<std::string>{"aes128-ctr", "aes192-ctr", "aes256-ctr", "3des-cbc"}));
  // Names are kept in order of registration, and adding one again drops its old place, so
  // aes128-ctr goes from first to last and is not listed twice.
  cipher::add_aes_ctr(factory, cipher::aes128);
  EXPECT_EQ(factory.encryption_algos(),
            (std::vector<std::string>{"aes192-ctr", "aes256-ctr", "3des-cbc", "aes128-ctr"}));
}

TEST(algo_factory, last_registration_decides_the_maker) {
  algo_factory_client_t factory;
  factory.add_mac_algo("m", 3, [](std::string key) -> std::unique_ptr<mac_t> {
    // The key source below hands out digits, so this check fails if the replaced maker is ever
    // called.
    EXPECT_EQ(key, "first");
    return std::make_unique<mac::none_t>();
  });
  std::string seen;
  factory.add_mac_algo("m", 5, [&](std::string key) -> std::unique_ptr<mac_t> {
    seen = key;
    return std::make_unique<mac::none_t>();
  });
  EXPECT_EQ(factory.mac_algos(), std::vector<std::string>{"m"});
  factory.mac_factory("m")([](std::size_t n) { return std::string("0123456789").substr(0, n); });
  // Five characters show that the second registration's length is used along with its maker; the
  // first one's length of 3 would have given "012".
  EXPECT_EQ(seen, "01234");
}

// The lengths 7 and 3 differ so that a swap of key and iv would show in both lists.
TEST(algo_factory, encryption_maker_asks_key_then_iv_with_registered_lengths) {
  algo_factory_client_t factory;
  std::vector<std::string> made;
  factory.add_encryption_algo(
      "x", 7, 3,
      [&](std::string key, std::string iv) -> std::unique_ptr<in_cipher_t> {
        made.push_back("in " + key + " " + iv);
        return std::make_unique<cipher::in::none_t>();
      },
      [&](std::string key, std::string iv) -> std::unique_ptr<out_cipher_t> {
        made.push_back("out " + key + " " + iv);
        return std::make_unique<cipher::out::none_t>();
      });
  std::vector<std::string> asked;
  key_source_t key = [&](std::size_t n) {
    asked.push_back("key " + std::to_string(n));
    return std::string(n, 'k');
  };
  key_source_t iv = [&](std::size_t n) {
    asked.push_back("iv " + std::to_string(n));
    return std::string(n, 'i');
  };
  // The lookup hands out a copy; nothing is made until it is called.
  auto in_maker = factory.in_cipher_factory("x");
  auto out_maker = factory.out_cipher_factory("x");
  EXPECT_TRUE(asked.empty());
  in_maker(key, iv);
  out_maker(key, iv);
  // C++ does not fix the order in which function arguments are evaluated, so a maker that calls
  // both sources inside one argument list could ask for the iv first. This list holds it to key,
  // then iv.
  EXPECT_EQ(asked, (std::vector<std::string>{"key 7", "iv 3", "key 7", "iv 3"}));
  EXPECT_EQ(made, (std::vector<std::string>{"in kkkkkkk iii", "out kkkkkkk iii"}));
}

TEST(algo_factory, aes256_maker_asks_thirty_two_and_sixteen) {
  algo_factory_client_t factory;
  cipher::add_aes_ctr(factory, cipher::aes256);
  std::vector<std::size_t> key_sizes;
  std::vector<std::size_t> iv_sizes;
  factory.in_cipher_factory("aes256-ctr")(
      [&](std::size_t n) {
        key_sizes.push_back(n);
        return std::string(n, 'k');
      },
      [&](std::size_t n) {
        iv_sizes.push_back(n);
        return std::string(n, 'i');
      });
  // One entry in each list means each source is called once.
  EXPECT_EQ(key_sizes, std::vector<std::size_t>{32});
  EXPECT_EQ(iv_sizes, std::vector<std::size_t>{16});
}

TEST(algo_factory, unknown_names_throw_and_leave_the_registry_intact) {
  algo_factory_client_t factory;
  cipher::add_aes_ctr(factory, cipher::aes128);
  // Lookups must not insert the name they miss, as operator[] on a std::map would; the list checks
  // at the end would show it.
  EXPECT_THROW(factory.in_cipher_factory("aes128-cbc"), std::out_of_range);
  EXPECT_THROW(factory.out_cipher_factory(""), std::out_of_range);
  EXPECT_THROW(factory.mac_factory("hmac-md5"), std::out_of_range);
  EXPECT_THROW(factory.make_in_compressor("zlib"), std::out_of_range);
  EXPECT_THROW(factory.make_out_compressor("zlib"), std::out_of_range);
  EXPECT_EQ(factory.encryption_algos(), std::vector<std::string>{"aes128-ctr"});
  EXPECT_TRUE(factory.mac_algos().empty());
  EXPECT_TRUE(factory.compression_algos().empty());
}

TEST(algo_factory, maker_exceptions_propagate) {
  algo_factory_client_t factory;
  factory.add_compression_algo(
      "broken", []() -> std::unique_ptr<in_compressor_t> { throw std::runtime_error("in maker"); },
      []() -> std::unique_ptr<out_compressor_t> { throw std::runtime_error("out maker"); });
  // Compressors need no key material, so the factory calls the maker itself and the exception
  // comes out here. A failed maker stays registered.
  EXPECT_THROW(factory.make_in_compressor("broken"), std::runtime_error);
  EXPECT_THROW(factory.make_out_compressor("broken"), std::runtime_error);
  EXPECT_EQ(factory.compression_algos(), std::vector<std::string>{"broken"});
}

}  // namespace
}  // namespace zt::ssh::transport
