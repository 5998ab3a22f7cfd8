#pragma once
// Certificates for the TLS tests: a certificate authority of the test's own
// (which a test trusts by pointing SSL_CERT_FILE at its PEM) and the
// server certificates it issues, or a self-signed one that nobody trusts.

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmorane::accountdouble {

struct Certificate {
  std::string certificatePEM;
  std::string privateKeyPEM;
};

class TestCA {
 public:
  [[nodiscard]] static base::Result<TestCA> New();
  // The authority's own certificate.
  [[nodiscard]] const std::string& PEM() const { return ca_.certificatePEM; }
  // A server certificate for subject alternative names such as
  // "DNS:localhost" or "IP:127.0.0.1".
  [[nodiscard]] base::Result<Certificate> Issue(const std::string& altNames) const;

 private:
  Certificate ca_;
};

[[nodiscard]] base::Result<Certificate> SelfSigned(const std::string& altNames);

}  // namespace velmorane::accountdouble
