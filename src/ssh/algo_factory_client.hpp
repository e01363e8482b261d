/*
 * Completes the shared symmetric registry with the client's two tables, for methods and for
 * verifiers. The name lists and make_kex_algo() see only what the add calls have registered by
 * then.
 */
#pragma once

#include "ssh/algo_factory.hpp"
#include "ssh/hostkey_signature_verifier.hpp"

namespace zt::ssh::transport {

// A client's registry: each host-key name pairs with a maker of verifiers.
class algo_factory_client_t : public algo_factory_impl_t {
public:
  using kex_maker_t = std::function<std::unique_ptr<kex_algo_t>(
      std::unique_ptr<zt::ssh::hostkey_signature_verifier_t>, zt::ossl::hash_type)>;
  using verifier_maker_t = std::function<std::unique_ptr<zt::ssh::hostkey_signature_verifier_t>()>;

  std::vector<std::string> kex_algos() const override;
  bool is_compatible(const std::string& kex, const std::string& hostkey) const override;
  std::vector<std::string> hostkey_algos() const override;
  std::unique_ptr<kex_algo_t> make_kex_algo(const std::string& kex, const std::string& hostkey) override;

  void add_kex_algo(const std::string& name, kex_maker_t maker);
  void add_hostkey_verifier(const std::string& name, verifier_maker_t maker);

private:
  // A method's maker receives verifier and digest as arguments, so one method can be combined with
  // each registered host-key name.
  algo_table_t<kex_maker_t> kex_;
  algo_table_t<verifier_maker_t> hostkey_;
};

}  // namespace zt::ssh::transport
