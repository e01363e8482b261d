/*
 * Checks the verifiers that decide whether a server's host key blob and signature blob are good
 * for given data, for plain RSA keys and for GOST certificate chains. A real host key object makes
 * the valid blobs, and the tests bend them. Malformed blobs must throw out of verify() before the
 * trust object is asked; well-formed ones lead to one trust question, and its answer decides
 * whether the signature is checked at all. The result arrives through a done callback, recorded in
 * an outcome_t. Trust answers come at once or from the io_context, so the context has to be run
 * before an outcome is read.
 */
#include "ssh/hostkey_signature_verifiers.hpp"

#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "ssh/error.hpp"
#include "ssh/exception.hpp"
#include "ssh/in_payload.hpp"
#include "ssh/out_payload.hpp"
#include "ssh/signature_capable_hostkeys.hpp"
#include "ssh/test_keys.hpp"

namespace zt::ssh::hostkey_signature_verifier {
namespace {

using test::read_test_file;

const std::string data = "exchange hash H";

// Answers every trust question as told, at once or later from the io_context.
class scripted_trust_t final : public ssh_rsa_t::trust_t, public x509v3_gost2001_t::trust_t {
public:
  // Lives in the fixture, not in the trust object, because the verifier owns and destroys the
  // latter. Tests set the first three fields before a run and read the last two afterwards.
  struct script_t {
    bool trusted = true;
    bool later = false;
    std::optional<exception_t> error;
    int checks = 0;
    util::scoped_rsa_t* seen_key = nullptr;
  };

  scripted_trust_t(boost::asio::io_context& io, script_t& script) : io_(io), script_(script) {}

  void check(const util::scoped_rsa_t& key, answer_t answer) override {
    // Only the address is kept, so it is usable just as long as the key behind the reference
    // lives.
    script_.seen_key = const_cast<util::scoped_rsa_t*>(&key);
    respond(std::move(answer));
  }
  void check(const std::shared_ptr<x509v3_gost2001_t::verify_context_t>&, answer_t answer) override {
    respond(std::move(answer));
  }

private:
  void respond(answer_t answer) {
    ++script_.checks;
    // The reply captures this reference instead of the object itself: a posted reply may run after
    // the verifier, and this trust object with it, has been destroyed, while the script in the
    // fixture is still there.
    script_t& script = script_;
    auto reply = [answer = std::move(answer), &script] {
      // Error and trust flag are read when the reply runs, not when the question is asked.
      answer(script.error ? &*script.error : nullptr, script.trusted);
    };
    if (script_.later) {
      // Nothing is answered until the test runs io_, which leaves a gap in which the verifier can
      // be destroyed.
      boost::asio::post(io_, reply);
    } else {
      reply();
    }
  }

  boost::asio::io_context& io_;
  script_t& script_;
};

struct outcome_t {
  int calls = 0;
  bool good = false;
  std::optional<exception_t> error;
};

// The returned callback holds a reference, so the outcome must outlive any call. The error is
// copied because the pointer is only known to be valid during the call. Counting calls lets tests
// tell a false answer from no answer, as both leave good false.
hostkey_signature_verifier_t::done_t record(outcome_t& outcome) {
  return [&outcome](const exception_t* error, bool good) {
    ++outcome.calls;
    outcome.good = good;
    if (error != nullptr) outcome.error = *error;
  };
}

// The buffer only points at the bytes, so the string must stay alive while it is used.
boost::asio::const_buffer buffer(const std::string& bytes) { return boost::asio::buffer(bytes.data(), bytes.size()); }

std::string signed_by(boost::asio::io_context& io, signature_capable_hostkey_t& key, const std::string& what) {
  std::string blob;
  key.sign(what, [&blob](const exception_t*, std::string signature) { blob = std::move(signature); });
  // A context that has run out of work stays stopped, and run() would return at once without
  // restart(). This helper is called on contexts that tests run again later, so each user restarts
  // first.
  io.restart();
  io.run();
  return blob;
}

// One SSH string: a four-byte length, then the bytes. string_field("ssh-rsa") takes 4 + 7 = 11
// bytes, which is where the substr(11) calls below come from.
std::string string_field(const std::string& value) {
  util::out_payload_t out;
  out.put_string(value);
  return out.bytes();
}

// ---- "ssh-rsa" ----

struct ssh_rsa_verifier : ::testing::Test {
  boost::asio::io_context io;
  // Members are initialised in order of declaration: the blobs below are made from this key, and
  // signing runs io, so io and hostkey must stay above them.
  signature_capable_hostkey::ssh_rsa_t hostkey{io, test::load_test_rsa_key()};
  std::string key_blob = hostkey.public_key();
  std::string signature_blob = signed_by(io, hostkey, data);
  scripted_trust_t::script_t script;

  std::unique_ptr<ssh_rsa_t> make() { return std::make_unique<ssh_rsa_t>(std::make_unique<scripted_trust_t>(io, script)); }

  // The verifier stays alive until the context has run, so a late trust answer still finds it. A
  // test that wants it gone earlier calls verify() itself.
  outcome_t run(const std::string& key, const std::string& signature, const std::string& what = data) {
    outcome_t outcome;
    auto verifier = make();
    verifier->verify(buffer(key), what, buffer(signature), record(outcome));
    io.restart();
    io.run();
    return outcome;
  }
};

TEST_F(ssh_rsa_verifier, format_errors_are_thrown_before_the_trust_question) {
  // Swaps the 11-byte name field for another name and keeps the signature field, so only the name
  // is wrong.
  std::string bad_signature_name = string_field("rsa-sha2-256") + signature_blob.substr(11);
  struct case_t {
    const char* what;
    std::string key;
    std::string signature;
    std::string description;
  };
  const case_t cases[] = {
      {"byte after n", key_blob + '\0', signature_blob, "ssh-rsa: Invalid hostkey format"},
      {"other key name", string_field("ssh-dss") + key_blob.substr(11), signature_blob,
       "ssh-rsa: Invalid hostkey format"},
      {"key blob ends early", key_blob.substr(0, key_blob.size() - 1), signature_blob, "Unexpected end of packet"},
      {"empty key blob", "", signature_blob, "Unexpected end of packet"},
      {"other signature name", key_blob, bad_signature_name, "ssh-rsa: Invalid signature format"},
      {"byte after signature", key_blob, signature_blob + 'x', "ssh-rsa: Invalid signature format"},
      {"signature blob ends early", key_blob, signature_blob.substr(0, 20), "Unexpected end of packet"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    outcome_t outcome;
    auto verifier = make();
    try {
      // Format errors come out of verify() itself rather than through the callback; returning
      // normally is already a failure of the test.
      verifier->verify(buffer(c.key), data, buffer(c.signature), record(outcome));
      ADD_FAILURE() << "accepted";
    } catch (const exception_t& e) {
      EXPECT_EQ(e.description(), c.description);
      EXPECT_EQ(e.code(), make_error_code(protocol_error));
      // 2 is the SSH disconnect reason for a protocol error.
      EXPECT_EQ(e.disconnect_reason(), 2u);
    }
    // Runs whatever may have been posted, so that the zero calls below also cover late ones.
    io.restart();
    io.run();
    EXPECT_EQ(outcome.calls, 0);
  }
  EXPECT_EQ(script.checks, 0);
}

TEST_F(ssh_rsa_verifier, answers) {
  std::string tampered = signature_blob;
  // Changes one bit in the last byte of the signature value; names and lengths stay intact, so the
  // blob still parses and the failure has to come from the check itself.
  tampered.back() ^= 1;
  // Properly framed, so the short value has to be answered with false and not with an exception.
  std::string short_signature = string_field("ssh-rsa") + string_field(std::string(255, '\1'));
  struct case_t {
    const char* what;
    bool trusted;
    bool later;
    std::string signature;
    std::string signed_data;
    bool good;
  };
  const case_t cases[] = {
      {"trusted and good", true, false, signature_blob, data, true},
      {"trusted later and good", true, true, signature_blob, data, true},
      {"other data", true, false, signature_blob, "other", false},
      {"tampered signature", true, true, tampered, data, false},
      {"signature shorter than the modulus", true, false, short_signature, data, false},
      {"not trusted, good signature", false, false, signature_blob, data, false},
      {"not trusted later", false, true, signature_blob, data, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    script.trusted = c.trusted;
    script.later = c.later;
    // Bad signatures and refused trust look alike to the caller: one call, good false, no error.
    // An error is kept for a check that could not be carried out.
    const outcome_t outcome = run(key_blob, c.signature, c.signed_data);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.good, c.good);
    EXPECT_FALSE(outcome.error);
  }
}

TEST_F(ssh_rsa_verifier, trust_sees_the_parsed_key) {
  auto verifier = make();
  outcome_t outcome;
  verifier->verify(buffer(key_blob), data, buffer(signature_blob), record(outcome));
  // The pointer leads to the key that check() was handed; the verifier is still in scope while it
  // is used.
  ASSERT_NE(script.seen_key, nullptr);
  // The null deleter makes a non-owning wrapper, so the RSA key is not freed a second time when
  // this object goes. Encoding it again must give back the blob it was parsed from.
  const signature_capable_hostkey::ssh_rsa_t same(io, util::scoped_rsa_t(script.seen_key->get(),
                                                                         util::scoped_rsa_t::null_deleter));
  EXPECT_EQ(same.public_key(), key_blob);
}

TEST_F(ssh_rsa_verifier, trust_error_is_handed_on) {
  // trusted is still true here, so a false result shows that the error takes precedence over the
  // trust flag.
  script.error = exception_t(make_error_code(canceled));
  script.later = true;
  const outcome_t outcome = run(key_blob, signature_blob);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.good);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), make_error_code(canceled));
}

TEST_F(ssh_rsa_verifier, destroyed_before_the_trust_answer) {
  script.later = true;
  outcome_t outcome;
  auto verifier = make();
  verifier->verify(buffer(key_blob), data, buffer(signature_blob), record(outcome));
  // The question has been asked and its reply is waiting in the context. The reply still runs
  // below and must neither touch the destroyed verifier nor reach done, hence one check and no
  // calls.
  verifier.reset();
  io.restart();
  io.run();
  EXPECT_EQ(script.checks, 1);
  EXPECT_EQ(outcome.calls, 0);
}

// ---- "x509v3-gost2001@vexad.invalid" ----

// Records whether the chain and signature check ran at all.
class recording_gost_t final : public x509v3_gost2001_t {
public:
  recording_gost_t(util::scoped_x509_store_t store, std::unique_ptr<trust_t> trust, int& runs, bool fail)
      : x509v3_gost2001_t(std::move(store), std::move(trust)), runs_(runs), fail_(fail) {}

protected:
  // Takes the place of the step that runs once trust is given. It counts before it may throw, so a
  // failing check is counted too, and otherwise hands the result of context->verify() to done
  // directly.
  void run_check(const std::shared_ptr<verify_context_t>& context, done_t done) override {
    ++runs_;
    if (fail_) throw std::runtime_error("X509_verify_cert: simulated");
    done(nullptr, context->verify());
  }

private:
  // Refers to the fixture's counter, which can still be read after the verifier is gone.
  int& runs_;
  bool fail_;
};

// Gives the first certificate of a PEM file as DER bytes; at(0) throws if the file holds none.
std::string der(const std::string& pem_file) {
  const std::string pem = read_test_file(pem_file);
  util::scoped_bio_t bio = util::make_mem_bio(pem.data(), pem.size());
  return util::read_pem_certificates(bio).at(0);
}

// Layout: name, certificate count, the certificates, response count, the responses, with each
// string carrying its own length. The leaf comes first. The counts follow the vectors, so a wrong
// count has to be patched in afterwards.
std::string certificate_key_blob(const std::vector<std::string>& certificates,
                                 const std::vector<std::string>& responses = {},
                                 const std::string& name = "x509v3-gost2001@vexad.invalid") {
  util::out_payload_t out;
  out.put_string(name);
  out.put_uint32(static_cast<std::uint32_t>(certificates.size()));
  for (const std::string& c : certificates) out.put_string(c);
  out.put_uint32(static_cast<std::uint32_t>(responses.size()));
  for (const std::string& r : responses) out.put_string(r);
  return out.bytes();
}

struct gost_verifier : ::testing::Test {
  boost::asio::io_context io;
  // Declared ahead of hostkey so that the engine is obtained before the GOST key is loaded.
  util::gost_engine_t& engine = test::gost_engine();
  // The chain is loaded with the key before the key is moved into the host key object; the other
  // way round it would be given an emptied key.
  std::unique_ptr<signature_capable_hostkey::x509v3_gost2001_t> hostkey = [this] {
    util::scoped_evp_pkey_t key = test::load_test_gost_key();
    const util::certificate_chain_t chain = test::load_test_gost_chain(key);
    return std::make_unique<signature_capable_hostkey::x509v3_gost2001_t>(io, std::move(key), chain);
  }();
  std::string key_blob = hostkey->public_key();
  std::string signature_blob = signed_by(io, *hostkey, data);
  std::string leaf = der("gost-leaf.crt");
  std::string ca = der("gost-ca.crt");
  scripted_trust_t::script_t script;
  int runs = 0;

  // The store decides which CA the chain may end in; fail makes the counted check throw.
  std::unique_ptr<x509v3_gost2001_t> make(const std::string& store = "gost-ca", bool fail = false) {
    return std::make_unique<recording_gost_t>(test::load_test_store(store),
                                              std::make_unique<scripted_trust_t>(io, script), runs, fail);
  }

  outcome_t run(const std::string& key, const std::string& signature, const std::string& store = "gost-ca",
                bool fail = false) {
    outcome_t outcome;
    auto verifier = make(store, fail);
    verifier->verify(buffer(key), data, buffer(signature), record(outcome));
    io.restart();
    io.run();
    return outcome;
  }
};

TEST_F(gost_verifier, format_errors) {
  std::string undecodable_key = leaf;
  // The public key's OCTET STRING inside the BIT STRING (03 43 00 04 40):
  // another tag leaves a certificate that parses but whose key does not.
  const std::size_t at = undecodable_key.find(std::string("\x03\x43\x00\x04\x40", 5));
  ASSERT_NE(at, std::string::npos);
  // In 03 43 00 04 40 the content length 0x43 is 67: one byte of unused-bit count, two of OCTET
  // STRING header and 64 of key. Index 3 is the inner tag, so the change leaves all lengths right.
  undecodable_key[at + 3] = '\x05';

  // The verifier's own messages carry this prefix; "Unexpected end of packet" comes from the
  // payload reader and has none.
  const std::string name = "x509v3-gost2001@vexad.invalid: ";
  struct case_t {
    const char* what;
    std::string key;
    std::string signature;
    std::string description;
  };
  // The name field takes 4 + 29 = 33 bytes, so offset 33 is the certificate count, and the count
  // case overwrites its four bytes. The reader then runs out of data instead of finding the
  // certificates promised.
  const case_t cases[] = {
      {"no certificates", certificate_key_blob({}), signature_blob, name + "No certificates provided"},
      {"other key name", certificate_key_blob({leaf}, {}, "x509v3-ssh-rsa"), signature_blob,
       name + "Invalid hostkey format"},
      {"byte after the responses", certificate_key_blob({leaf}) + '\0', signature_blob, name + "Invalid hostkey format"},
      {"count beyond the bytes", certificate_key_blob({leaf}).replace(33, 4, "\xff\xff\xff\xff"), signature_blob,
       "Unexpected end of packet"},
      {"leaf is not DER", certificate_key_blob({"garbage"}), signature_blob, name + "Certificate parse error"},
      {"second is not DER", certificate_key_blob({leaf, "garbage"}), signature_blob, name + "Certificate parse error"},
      {"RSA leaf", certificate_key_blob({der("rsa-leaf.crt")}), signature_blob,
       name + "Provided certificate does not contain GOST 2001 public key"},
      {"undecodable key", certificate_key_blob({undecodable_key}), signature_blob,
       name + "Provided certificate does not contain GOST 2001 public key"},
      {"other signature name", key_blob, string_field("ssh-rsa") + string_field("sig"),
       name + "Invalid signature format"},
      {"byte after the signature", key_blob, signature_blob + '\0', name + "Invalid signature format"},
      {"signature blob ends early", key_blob, signature_blob.substr(0, 10), "Unexpected end of packet"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    outcome_t outcome;
    auto verifier = make();
    try {
      verifier->verify(buffer(c.key), data, buffer(c.signature), record(outcome));
      ADD_FAILURE() << "accepted";
    } catch (const exception_t& e) {
      EXPECT_EQ(e.description(), c.description);
      EXPECT_EQ(e.code(), make_error_code(protocol_error));
      EXPECT_EQ(e.disconnect_reason(), 2u);
    }
    io.restart();
    io.run();
    EXPECT_EQ(outcome.calls, 0);
  }
  // The counter runs over all the cases: not one malformed blob got as far as the trust question.
  EXPECT_EQ(script.checks, 0);
}

TEST_F(gost_verifier, answers) {
  std::string tampered = signature_blob;
  tampered.back() ^= 1;
  const std::string other_leaf = der("other-leaf.crt");
  struct case_t {
    const char* what;
    std::string key;
    std::string signature;
    std::string store;
    bool trusted;
    bool good;
    int runs;
  };
  // The last column is the number of checks per run. A bad signature, a foreign chain or the wrong
  // store still costs one check that answers false; refused trust is the only row with none.
  const case_t cases[] = {
      {"chain of two", key_blob, signature_blob, "gost-ca", true, true, 1},
      {"leaf alone, CA in the store", certificate_key_blob({leaf}), signature_blob, "gost-ca", true, true, 1},
      {"OCSP responses are ignored", certificate_key_blob({leaf, ca}, {"r1", "r2"}), signature_blob, "gost-ca", true,
       true, 1},
      {"tampered signature", key_blob, tampered, "gost-ca", true, false, 1},
      {"unrelated chain", certificate_key_blob({other_leaf, der("other-ca.crt")}), signature_blob, "gost-ca", true,
       false, 1},
      {"store of another CA", key_blob, signature_blob, "other-ca", true, false, 1},
      {"not trusted: no check at all", key_blob, signature_blob, "gost-ca", false, false, 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter belongs to the fixture and would otherwise carry over from the previous case.
    runs = 0;
    for (bool later : {false, true}) {
      script.trusted = c.trusted;
      script.later = later;
      const outcome_t outcome = run(c.key, c.signature, c.store);
      EXPECT_EQ(outcome.calls, 1);
      EXPECT_EQ(outcome.good, c.good);
      EXPECT_FALSE(outcome.error);
    }
    // Each case runs twice, with the answer at once and later, so a row with 1 must end at 2.
    EXPECT_EQ(runs, 2 * c.runs);
  }
}

TEST_F(gost_verifier, failure_of_a_check_that_runs_from_the_io_context_reaches_done) {
  // With a late answer the check throws inside the context's handler, where the caller of verify()
  // can no longer catch it. It has to be turned into an error for done, or it would escape from
  // io.run().
  script.later = true;
  const outcome_t outcome = run(key_blob, signature_blob, "gost-ca", /*fail=*/true);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.good);
  ASSERT_TRUE(outcome.error);
  // The text of the std::runtime_error is kept behind the verifier's name.
  EXPECT_EQ(outcome.error->description(), "x509v3-gost2001@vexad.invalid: X509_verify_cert: simulated");
}

TEST_F(gost_verifier, trust_error_and_destruction) {
  script.error = exception_t(make_error_code(canceled));
  const outcome_t failed = run(key_blob, signature_blob);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code(), make_error_code(canceled));
  // A trust error ends the matter before the chain or the signature is looked at.
  EXPECT_EQ(runs, 0);

  // The error is cleared so that the second half would reach a good answer if the verifier were
  // still alive.
  script.error.reset();
  script.later = true;
  outcome_t outcome;
  auto verifier = make();
  verifier->verify(buffer(key_blob), data, buffer(signature_blob), record(outcome));
  verifier.reset();
  io.restart();
  io.run();
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_EQ(runs, 0);
}

TEST_F(gost_verifier, synchronous_verifier) {
  // This one is not the recording class, so the library's own check runs.
  x509v3_gost2001_sync_t verifier(test::load_test_store(), std::make_unique<scripted_trust_t>(io, script));
  outcome_t outcome;
  verifier.verify(buffer(key_blob), data, buffer(signature_blob), record(outcome));
  // The context is not run between verify() and this line: with trust answered at once, done must
  // have been called before verify() returned.
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_TRUE(outcome.good);
}

}  // namespace
}  // namespace zt::ssh::hostkey_signature_verifier
