// A throw-away certificate authority for tests that speak TLS on loopback.
// The first call of GetTestCa generates, with OpenSSL, a CA and two server
// certificates signed by it and writes them as PEM files into a fresh
// temporary folder; every later call returns the same files. Nothing is ever
// trusted system-wide: a test hands ca_file to the client it checks.
//
// A stand-in that outlives its clients' trust (fake_cloud --demo, restarted
// while the program still runs) keeps its CA in a folder of its own instead:
// KeepTestCaIn before the first GetTestCa.
#pragma once

#include <string>

namespace vxtest {

struct TestCa {
  std::string dir;                      // the folder holding the PEM files
  std::string ca_file;                  // the CA certificate (PEM)
  std::string server_cert, server_key;  // for "localhost" and 127.0.0.1 (subjectAltName DNS and IP)
  std::string other_cert, other_key;    // for "other.invalid", to test host-name checks
};

// Generated once per process (thread-safe). The folder is removed at exit.
// Aborts the test process when OpenSSL cannot make the files.
const TestCa& GetTestCa();

// Makes GetTestCa use `dir` (created 0700 when absent) from one process to
// the next: the files found there when they still make a sound CA (each
// parses, each key belongs to its certificate, the server certificates chain
// to the CA, and none ends within 30 days), else new ones written there. The
// files are the user's alone (0600) and stay after exit; processes that keep
// the same folder at the same time take turns. False, and nothing kept, when
// GetTestCa has already run or `dir` cannot hold the files.
bool KeepTestCaIn(const std::string& dir);

}  // namespace vxtest
