// KEXINIT and the Diffie-Hellman messages from a hostile peer: the parsers
// alone, the Diffie-Hellman methods fed directly, and whole key-exchange
// drivers of both roles fed a KEXINIT built from the input (so negotiation
// often succeeds) followed by raw packets. Failures must be exception_t;
// anything else escaping is a finding.

#define OPENSSL_SUPPRESS_DEPRECATED

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <openssl/rsa.h>

#include "ssh/algo_factory_client.hpp"
#include "ssh/default_algo_factories.hpp"
#include "ssh/dh_groupx_sha.hpp"
#include "ssh/exception.hpp"
#include "ssh/gost_engine.hpp"
#include "ssh/hostkey_signature_verifiers.hpp"
#include "ssh/kex_pair.hpp"
#include "ssh/kexinit.hpp"
#include "ssh/scoped_bn.hpp"
#include "ssh/signature_capable_hostkeys.hpp"
#include "ssh/trust_accept_all.hpp"

namespace {

using namespace zt::ssh;
using namespace zt::ssh::transport;

// The first input byte picks a target: KEXINIT parsing and negotiation, one Diffie-Hellman method
// given a single packet, or a whole endpoint given a KEXINIT and up to six packets. All of them
// draw their choices from one input_t cursor, which moves forward as bytes are taken and yields
// zeros once it is empty, so a short input still makes every choice defined. Work posted to the
// io_context runs only after the packets have been handed over.
struct input_t {
  const std::uint8_t* data;
  std::size_t size;

  std::uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  // A 2-byte length, then that many bytes (or what is left).
  std::string packet() {
    std::size_t length = std::size_t{byte()} << 8;
    length |= byte();
    if (length > size) length = size;
    std::string bytes(reinterpret_cast<const char*>(data), length);
    data += length;
    size -= length;
    return bytes;
  }
};

// The static key is never freed, and the returned handle carries a null deleter, so callers may
// drop or move it without destroying the key that later runs share.
util::scoped_rsa_t host_rsa_key() {
  // Small, so each run signs quickly; made once.
  static RSA* const key = [] {
    RSA* rsa = RSA_new();
    util::scoped_bn_t e = util::bn_new();
    util::bn_set_word(e, 65537);
    RSA_generate_key_ex(rsa, 1024, e.get(), nullptr);
    return rsa;
  }();
  return util::scoped_rsa_t(key, util::scoped_rsa_t::null_deleter);
}

// The outcome is cached either way: a constructor that throws leaves false behind and is not tried
// again, while a successful engine stays loaded until the process exits.
bool gost_available() {
  static const bool available = [] {
    try {
      static util::gost_engine_t engine;
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }();
  return available;
}

// Bit i of one byte selects names[i], and the table's order is kept. A mask of 5 (bits 0 and 2)
// takes the first and third names; 0, which is also what an exhausted input gives, yields an empty
// list.
name_list_t pick(input_t& in, const std::vector<std::string>& names) {
  name_list_t chosen;
  const std::uint8_t mask = in.byte();
  for (std::size_t i = 0; i < names.size() && i < 8; ++i) {
    if (mask & (1u << i)) chosen.push_back(names[i]);
  }
  return chosen;
}

// Takes nine bytes: one for each of the eight lists and one for the flag. The tables mix usable
// names with unknown and empty ones, so negotiation can succeed, fail or meet odd lists.
std::string structured_kexinit(input_t& in) {
  kexinit_t message;
  message.cookie = std::string(16, 'f');
  message.kex_algorithms = pick(in, {"diffie-hellman-group1-sha1", "diffie-hellman-group14-sha1",
                                     "diffie-hellman-group14-sha256", "bogus", "", "diffie-hellman-group16-sha512"});
  message.server_host_key_algorithms = pick(in, {"ssh-rsa", "x509v3-gost2001@vexad.invalid", "ssh-dss", ""});
  for (int d = 0; d < 2; ++d) {
    message.encryption_algorithms[d] = pick(in, {"aes128-ctr", "3des-cbc", "aes256-ctr", "none"});
    message.mac_algorithms[d] = pick(in, {"hmac-sha1", "hmac-sha1-96", "none"});
    message.compression_algorithms[d] = pick(in, {"none", "zlib"});
  }
  message.first_kex_packet_follows = in.byte() & 1;
  return build_kexinit(message);
}

std::shared_ptr<algo_factory_t> client_registry(boost::asio::io_context& io) {
  std::shared_ptr<algo_factory_client_t> factory = make_default_algo_factory_client();
  trust::add_ssh_rsa_accept_all(*factory, io);
  if (gost_available()) {
    // The factory keeps a reference to io, so the io_context must outlive the registry and
    // whatever it creates.
    factory->add_hostkey_verifier("x509v3-gost2001@vexad.invalid", [&io]() -> std::unique_ptr<hostkey_signature_verifier_t> {
      return std::make_unique<hostkey_signature_verifier::x509v3_gost2001_sync_t>(
          util::scoped_x509_store_t(), std::make_unique<trust::accept_all_t>(io));
    });
  }
  return factory;
}

std::shared_ptr<algo_factory_t> server_registry(boost::asio::io_context& io) {
  hostkeys_t keys;
  keys.ssh_rsa = host_rsa_key();
  return make_default_algo_factory_server(io, std::move(keys));
}

// io is declared first and so destroyed last, after the endpoint and the registry that refer to
// it. Nothing is caught here: an exception that leaves the endpoint ends the run as a finding.
void run_driver(input_t& in, bool is_server) {
  boost::asio::io_context io;
  auto registry = is_server ? server_registry(io) : client_registry(io);
  zt::ssh::test::kex_endpoint_t endpoint(io, [registry] { return registry; }, is_server, "SSH-2.0-OLMA_11.0",
                                         "SSH-2.0-fuzz");
  if (in.byte() & 1) endpoint.start_active();
  endpoint.deliver(structured_kexinit(in));
  // Each round uses up at least one byte, and a zero length delivers an empty packet.
  for (int i = 0; i < 6 && in.size > 0; ++i) endpoint.deliver(in.packet());
  // Bounded: each packet is handled once; signatures and trust answers are posted.
  io.run();
}

// Destruction runs backwards through the locals, so the method goes before the driver whose
// address it was given, and io goes last.
void run_method(input_t& in, bool is_server) {
  boost::asio::io_context io;
  struct driver_t final : kex_algo_t::delegate_t {
    const std::string& client_version() override { return text; }
    const std::string& server_version() override { return text; }
    const std::string& client_kexinit() override { return text; }
    const std::string& server_kexinit() override { return text; }
    void send_packet(std::string) override {}
    void want_packet() override {}
    void kex_algo_done(std::string, std::string) override {}
    void kex_algo_failed(const exception_t&) override {}
    // The four getters return references, so the text has to live in the driver and not in a
    // temporary.
    std::string text = "x";
  } driver;
  using kex_algo::dh_groupx_sha_t;
  std::unique_ptr<kex_algo_t> method;
  if (is_server) {
    method = std::make_unique<kex_algo::server::dh_groupx_sha_t>(
        dh_groupx_sha_t::modp_1024, std::make_unique<signature_capable_hostkey::ssh_rsa_t>(io, host_rsa_key()),
        zt::ossl::sha1);
  } else {
    method = std::make_unique<kex_algo::client::dh_groupx_sha_t>(
        dh_groupx_sha_t::modp_1024,
        std::make_unique<hostkey_signature_verifier::ssh_rsa_t>(std::make_unique<trust::accept_all_t>(io)),
        zt::ossl::sha1);
  }
  method->start(&driver);
  const std::string packet = in.packet();
  // Only a failure while handling the packet is expected; start() and the posted work in io.run()
  // are outside the try, so an exception from them escapes.
  try {
    method->handle_packet(packet.data(), packet.size());
  } catch (const exception_t&) {
  }
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  input_t in{data, size};
  // Values 3 and 4 both lead to the client driver, giving it twice the share of the server driver.
  switch (in.byte() % 6) {
    case 0:
      try {
        const std::string payload(reinterpret_cast<const char*>(in.data), in.size);
        const kexinit_t peer = parse_kexinit(payload.data(), payload.size());
        kexinit_t own;
        own.kex_algorithms = {"diffie-hellman-group14-sha1"};
        own.server_host_key_algorithms = {"ssh-rsa"};
        for (int d = 0; d < 2; ++d) {
          own.encryption_algorithms[d] = {"aes128-ctr"};
          own.mac_algorithms[d] = {"hmac-sha1"};
          own.compression_algorithms[d] = {"none"};
        }
        // Accepts every pair of algorithm names, so compatibility never rules out a match and the
        // result depends on the lists alone.
        const compatible_t any = [](const std::string&, const std::string&) { return true; };
        // The two calls swap the flag and the places of own and peer, so the parsed lists are
        // tried on both sides. If the first call throws, the second is skipped.
        negotiate(false, own, peer, any);
        negotiate(true, peer, own, any);
      } catch (const exception_t&) {
      }
      break;
    case 1:
      run_method(in, false);
      break;
    case 2:
      run_method(in, true);
      break;
    case 3:
    case 4:
      run_driver(in, false);
      break;
    case 5:
      run_driver(in, true);
      break;
  }
  return 0;
}
