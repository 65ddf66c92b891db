// X.509 certificates of the simulated trust store, made with OpenSSL: one
// chain per signer, leaf first, root last. Keys are Ed25519, whose signatures
// are deterministic, so a chain made from fixed key seeds is the same DER on
// every machine and its thumbprints can be settings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform::sim {

struct CertificateName {
  std::string common_name;
  std::string organization;
};

// Nothing when OpenSSL fails. `deterministic`: keys and serials derived from
// the names; otherwise random.
std::optional<std::vector<std::vector<std::byte>>> make_signer_chain(const std::vector<CertificateName>& leaf_to_root,
                                                                     bool deterministic);

}  // namespace platform::sim
