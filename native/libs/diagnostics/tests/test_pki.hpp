// A certificate authority and a server certificate made at test time.
#pragma once

#include <string>
#include <vector>

namespace diagnostics::testing_support {

struct TestPki {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// A fresh CA (P-256) and a server certificate it issued for the given DNS
// names and IP addresses, valid from an hour ago for a day.
TestPki make_test_pki(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips);

}  // namespace diagnostics::testing_support
