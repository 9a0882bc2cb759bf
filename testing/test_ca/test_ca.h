// A throw-away certificate authority for tests that speak TLS on loopback.
// The first call of GetTestCa generates, with OpenSSL, a CA and two server
// certificates signed by it and writes them as PEM files into a fresh
// temporary folder; every later call returns the same files. Nothing is ever
// trusted system-wide: a test hands ca_file to the client it checks.
#pragma once

#include <string>

namespace vxtest {

struct TestCa {
  std::string dir;                      // temporary folder holding the PEM files
  std::string ca_file;                  // the CA certificate (PEM)
  std::string server_cert, server_key;  // for "localhost" and 127.0.0.1 (subjectAltName DNS and IP)
  std::string other_cert, other_key;    // for "other.invalid", to test host-name checks
};

// Generated once per process (thread-safe). The folder is removed at exit.
// Aborts the test process when OpenSSL cannot make the files.
const TestCa& GetTestCa();

}  // namespace vxtest
