#pragma once

// A throw-away CA and a server certificate for 127.0.0.1 and localhost, for
// the HTTPS and WSS fakes; clients trust it through SSL_CERT_FILE.

#include <string>

namespace tn::testing {

struct TestCA {
  std::string caFile, certFile, keyFile;
};

// Writes ca.pem, server.pem and server.key into a folder.
TestCA MakeTestCA(const std::string& dir);

}  // namespace tn::testing
