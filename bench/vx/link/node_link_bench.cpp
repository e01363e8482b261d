// Links established per second between two processes on loopback in "ssh-rsa"
// mode: this process connects with the node connector (TCP, version and key
// exchange, the id exchange, the connection layer, the link stored), a child
// process accepts with the node acceptor. Each link is closed before the
// next. Beside it, in the same run, the public-key work of one such
// handshake alone: four 4096-bit modular exponentiations with 512-bit
// exponents (diffie-hellman-group16-sha512, both sides), one RSA-2048
// signature and its verification. Prints a link's cost in those units.

#define OPENSSL_SUPPRESS_DEPRECATED

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "ssh/dh_groupx_sha.hpp"
#include "support/ratio_reporter.hpp"  // bench/support
#include "vx/link/credentials.hpp"
#include "vx/link/link_key.hpp"
#include "vx/link/link_store.hpp"
#include "vx/link/node_acceptor.hpp"
#include "vx/link/node_connector.hpp"
#include "vx/link/private_key.hpp"

namespace {

using boost::asio::ip::tcp;

std::shared_ptr<vx::pki::x509::private_key_t> rsa_key() {
  static const auto key = std::make_shared<vx::pki::x509::private_key_t>(EVP_RSA_gen(2048),
                                                                         vx::pki::x509::private_key_t::adopt);
  return key;
}

// The accepting node: runs until killed; tells its port through the pipe.
[[noreturn]] void serve(int port_pipe) {
  boost::asio::io_context io;
  vx::link::link_store_t store(io);
  auto record = std::make_shared<vx::link::server_credentials_t>();
  record->node_id = vx::link::node_id_t(0xBBBB0002);
  record->rsa_key = vx::link::make_link_key();
  record->rsa_key = rsa_key();
  std::shared_ptr<const vx::link::server_credentials_t> credentials = record;
  vx::link::node_acceptor_t acceptor(io, [credentials] { return credentials; }, store,
                                     tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const unsigned short port = acceptor.local_endpoint().port();
  if (::write(port_pipe, &port, sizeof port) != sizeof port) std::_Exit(1);
  ::close(port_pipe);
  io.run();
  std::_Exit(0);
}

tcp::endpoint server_endpoint;

void link_establishment(benchmark::State& state) {
  boost::asio::io_context io;
  auto record = std::make_shared<vx::link::client_credentials_t>();
  record->node_id = vx::link::node_id_t(0xAAAA0001);
  for (auto _ : state) {
    bool linked = false;
    {
      vx::link::link_store_t store(io);
      vx::link::node_connector_t connector(io, record, store);
      connector.connect(server_endpoint, [&](std::exception_ptr error, vx::link::link_store_t::position_t) {
        linked = !error;
        io.stop();
      });
      io.restart();
      io.run();
    }
    // The store took the link with it; its connection goes in posted work.
    io.restart();
    io.run();
    if (!linked) {
      state.SkipWithError("link failed");
      break;
    }
  }
  state.counters["rate"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void handshake_public_key_work(benchmark::State& state) {
  RSA* rsa = EVP_PKEY_get1_RSA(rsa_key()->get());
  const std::string_view prime = zt::ssh::transport::kex_algo::dh_groupx_sha_t::prime(
      zt::ssh::transport::kex_algo::dh_groupx_sha_t::modp_4096);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* p = BN_bin2bn(reinterpret_cast<const unsigned char*>(prime.data()), static_cast<int>(prime.size()), nullptr);
  BIGNUM* g = BN_new();
  BN_set_word(g, 2);
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  BIGNUM* e = BN_new();
  BIGNUM* f = BN_new();
  BIGNUM* k = BN_new();
  unsigned char digest[SHA_DIGEST_LENGTH] = {};
  std::string signature(RSA_size(rsa), '\0');
  for (auto _ : state) {
    BN_rand(x, 512, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    BN_rand(y, 512, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    BN_mod_exp(e, g, x, p, ctx);
    BN_mod_exp(f, g, y, p, ctx);
    BN_mod_exp(k, f, x, p, ctx);
    BN_mod_exp(k, e, y, p, ctx);
    ++digest[0];
    unsigned int length = 0;
    RSA_sign(NID_sha1, digest, sizeof digest, reinterpret_cast<unsigned char*>(signature.data()), &length, rsa);
    if (RSA_verify(NID_sha1, digest, sizeof digest, reinterpret_cast<const unsigned char*>(signature.data()), length,
                   rsa) != 1) {
      state.SkipWithError("verify failed");
      break;
    }
  }
  for (BIGNUM* n : {p, g, x, y, e, f, k}) BN_free(n);
  RSA_free(rsa);
  BN_CTX_free(ctx);
  state.counters["rate"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(link_establishment)->Name("link/ssh-rsa, two processes")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(handshake_public_key_work)->Name("reference/4 modexp4096 + rsa2048 sign + verify")
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  rsa_key();
  int port_pipe[2];
  if (::pipe(port_pipe) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(port_pipe[0]);
    serve(port_pipe[1]);
  }
  ::close(port_pipe[1]);
  unsigned short port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;
  ::close(port_pipe[0]);
  server_endpoint = tcp::endpoint(boost::asio::ip::address_v4::loopback(), port);

  vx::bench::ratio_reporter_t reporter("rate");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);

  double links = 0;
  double reference = 0;
  for (const auto& [name, rate] : reporter.rates) {
    if (name.rfind("link/", 0) == 0) links = rate;
    if (name.rfind("reference/", 0) == 0) reference = rate;
  }
  if (links > 0 && reference > 0) {
    std::printf("\nlinks/s %.1f, handshake public-key work/s %.1f\n", links, reference);
    std::printf("one link costs %.2f times its public-key work; ratio links/s to public-key work/s %.3f\n",
                reference / links, links / reference);
  }
  benchmark::Shutdown();
  return 0;
}
