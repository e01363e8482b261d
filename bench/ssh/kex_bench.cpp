// Full key exchanges per second (diffie-hellman-group14-sha1 with an RSA-2048
// "ssh-rsa" host key) between two in-process drivers, beside the cost of one
// RSA-2048 signature plus one 2048-bit modular exponentiation (group 14's
// prime, a 256-bit exponent as the exchange uses) measured in the same run.
// A handshake does about four such exponentiations, one signature and one
// verification, so its time is a few reference units.

#define OPENSSL_SUPPRESS_DEPRECATED

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <openssl/rsa.h>

#include "ssh/algo_factory_client.hpp"
#include "ssh/default_algo_factories.hpp"
#include "ssh/default_algos.hpp"
#include "ssh/dh_groupx_sha.hpp"
#include "ssh/kex_pair.hpp"
#include "ssh/scoped_bn.hpp"
#include "ssh/signature.hpp"
#include "ssh/trust_accept_all.hpp"
#include "support/ratio_reporter.hpp"  // bench/support

namespace {

using namespace zt::ssh;
using namespace zt::ssh::transport;
using kex_algo::dh_groupx_sha_t;

// Generated on the first call and held in a function-local static for the rest of the process.
// Both benchmarks reach it before their timed loops, so key generation stays out of the figures.
RSA* host_key() {
  static RSA* const key = [] {
    RSA* rsa = RSA_new();
    util::scoped_bn_t e = util::bn_new();
    util::bn_set_word(e, 65537);
    RSA_generate_key_ex(rsa, 2048, e.get(), nullptr);
    return rsa;
  }();
  return key;
}

// The handle is built with null_deleter because the static in host_key() must outlive it: later
// runs and the other benchmark sign with the same key.
util::scoped_rsa_t shared_host_key() { return util::scoped_rsa_t(host_key(), util::scoped_rsa_t::null_deleter); }

void full_key_exchange(benchmark::State& state) {
  boost::asio::io_context io;
  auto client = std::make_shared<algo_factory_client_t>();
  add_default_algos(*client);
  // The modp_2048 constant bound here is also the one whose prime the reference raises to, so both
  // sides of the ratio work on the same modulus.
  client->add_kex_algo("diffie-hellman-group14-sha1",
                       [](std::unique_ptr<hostkey_signature_verifier_t> verifier, zt::ossl::hash_type hash) {
                         return std::unique_ptr<kex_algo_t>(std::make_unique<kex_algo::client::dh_groupx_sha_t>(
                             dh_groupx_sha_t::modp_2048, std::move(verifier), hash));
                       });
  trust::add_ssh_rsa_accept_all(*client, io);
  hostkeys_t keys;
  keys.ssh_rsa = shared_host_key();
  std::shared_ptr<algo_factory_t> server = make_default_algo_factory_server(io, std::move(keys));

  // A fresh pair is built in each iteration, so its construction is timed too; the two factories
  // are shared by all iterations.
  for (auto _ : state) {
    test::kex_pair_t pair(io, [client] { return client; }, [server] { return server; });
    pair.start();
    // A run() that ends for lack of work leaves the context stopped, and the next run() would
    // return at once without this.
    io.restart();
    io.run();
    // run() also returns when the exchange stalls or fails, so its return proves nothing; each
    // side must have completed exactly once.
    if (pair.client.completed != 1 || pair.server.completed != 1) {
      state.SkipWithError("key exchange failed");
      break;
    }
  }
  // kIsRate divides by the measured time: 100 iterations in 2 s are reported as 50.
  state.counters["rate"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void reference_sign_and_modexp(benchmark::State& state) {
  const util::scoped_rsa_t key = shared_host_key();
  const std::string_view prime = dh_groupx_sha_t::prime(dh_groupx_sha_t::modp_2048);
  util::scoped_bn_t p = util::bn_new();
  util::bn_set_bytes(p, prime.data(), prime.size());
  util::scoped_bn_t g = util::bn_new();
  util::bn_set_word(g, 2);
  util::scoped_bn_t x = util::bn_new();
  util::scoped_bn_t y = util::bn_new();
  std::string data(20, 'H');
  for (auto _ : state) {
    util::bn_rand(x, 256);
    util::bn_mod_exp(y, g, x, p);
    benchmark::DoNotOptimize(util::rsa_sign_sha1(key, data));
    // Changes the input so that consecutive signatures are not over the same bytes.
    data[0]++;
  }
  state.counters["rate"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(full_key_exchange)->Name("kex/group14-sha1+ssh-rsa-2048")->Unit(benchmark::kMillisecond);
BENCHMARK(reference_sign_and_modexp)->Name("reference/rsa2048-sign+modexp2048")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vx::bench::ratio_reporter_t reporter("rate");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double kex = 0;
  double reference = 0;
  for (const auto& [name, rate] : reporter.rates) {
    // rfind at position 0 is a prefix test, so it still matches if the library appends options to
    // the name.
    if (name.rfind("kex/", 0) == 0) kex = rate;
    if (name.rfind("reference/", 0) == 0) reference = rate;
  }
  // A benchmark that was filtered out leaves its rate at 0; then nothing is printed and nothing is
  // divided by zero.
  if (kex > 0 && reference > 0) {
    std::printf("\nhandshakes/s %.1f, reference units/s %.1f\n", kex, reference);
    // With 100 handshakes/s and 400 reference units/s this prints 400 / 100 = 4.00 units and a
    // ratio of 0.250.
    std::printf("one handshake costs %.2f reference units (sign + modexp); ratio handshakes/s to reference/s %.3f\n",
                reference / kex, kex / reference);
  }
  benchmark::Shutdown();
  return 0;
}
