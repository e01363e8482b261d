/*
 * Runs the node connector against in-process servers on one shared io_context, so both ends of a
 * link advance only while a test pumps that context. The fixture wires config, PKI, link store and
 * connector together; tests change config paths, reload, then connect and inspect the outcome. The
 * last test opens no connection and checks the credentials record directly.
 */
#include "vx/link/node_connector_service.hpp"

#include <string>

#include <gtest/gtest.h>

#include "vx/link/link_store_service.hpp"
#include "vx/link/node_test_util.hpp"  // tests/vx/link
#include "vx/link/pki.hpp"

namespace vx::service {
namespace {

using vx::link::node_id_t;
using vx::link::test::connect_outcome_t;
using vx::link::test::log_capture_t;
using vx::link::test::no_common_kex;
using vx::link::test::node_t;
using vx::link::test::pki_file;
using vx::link::test::run_until;

constexpr node_id_t server_id{0xBBBB0002};

class node_connector_service_test : public ::testing::Test {
protected:
  void reload() {
    // The PKI goes first: the service builds on what it has just read, so the reverse order would
    // leave it one reload behind.
    pki.reload();
    service.reload();
  }

  connect_outcome_t connect(const node_t& server) {
    connect_outcome_t outcome;
    service.connector().connect(server.endpoint(), outcome.recorder());
    // EXPECT, not ASSERT, because ASSERT returns void and this function returns a value; after a
    // failed wait the caller still gets the outcome.
    EXPECT_TRUE(run_until(io, [&] { return outcome.done(); }));
    return outcome;
  }

  // Members are built top to bottom and destroyed in reverse, so the service goes before the
  // io_context, PKI and store it was given.
  log_capture_t log;
  boost::asio::io_context io;
  zt::VexaDConfig config;
  pki_t pki{config};
  link_store_t link_store{io};
  node_connector_t service{io, pki, link_store};
};

TEST_F(node_connector_service_test, links_under_the_node_id_of_the_link_store_service) {
  node_t server(io, server_id);
  server.listen();
  const auto outcome = connect(server);
  // Stops the test here on error, before position is dereferenced.
  ASSERT_FALSE(outcome.error) << outcome.what();
  EXPECT_EQ(outcome.position->first, server_id);
  EXPECT_EQ(link_store.store().size(), 1u);
  // The server may record its side after the client reports done, so the context has to keep
  // running.
  ASSERT_TRUE(run_until(io, [&] { return server.store.size() == 1; }));
  EXPECT_EQ(server.store.begin()->first, link_store.node_id());
}

TEST_F(node_connector_service_test, every_reload_takes_the_trusted_certificates_just_read) {
  node_t rsa_server(io, server_id);
  rsa_server.listen();
  node_t gost_server(io, node_id_t(0xCCCC0003), vx::link::test::gost_keys);
  gost_server.listen();

  reload();
  EXPECT_FALSE(connect(rsa_server).error);

  config.set_gost_ca_path(pki_file("gost-ca.crt"));
  reload();
  // With the GOST CA loaded, the connector shares no key exchange with the RSA server, which
  // accepted it before the reload.
  EXPECT_EQ(connect(rsa_server).what(), no_common_kex);
  const auto certified = connect(gost_server);
  EXPECT_FALSE(certified.error) << certified.what();

  // The certificates go again when the file does: back to "ssh-rsa".
  config.clear_gost_ca_path();
  reload();
  EXPECT_FALSE(connect(rsa_server).error);
}

TEST_F(node_connector_service_test, the_record_carries_the_link_key_never_the_pki_rsa_key) {
  config.set_rsa_key_path(pki_file("rsa.key"));
  reload();
  // Without a loaded PKI key, the comparison below would dereference null.
  ASSERT_TRUE(pki.rsa_key());
  const auto record = node_connector_t::make_credentials(pki, link_store, service.link_key());
  ASSERT_TRUE(record->rsa_key);
  EXPECT_EQ(record->rsa_key, service.link_key());
  // EVP_PKEY_eq gives 1 only for a match; 0 and negative results both count as different here.
  EXPECT_NE(EVP_PKEY_eq(record->rsa_key->get(), pki.rsa_key()->get()), 1);
  EXPECT_EQ(record->node_id, link_store.node_id());
}

}  // namespace
}  // namespace vx::service
