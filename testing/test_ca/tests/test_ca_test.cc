#include "testing/test_ca/test_ca.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

X509* ReadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return c;
}

EVP_PKEY* ReadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return k;
}

// Verifies cert against the CA file alone (no system store) as a TLS client would.
bool ChainVerifies(X509* cert, const std::string& ca_file) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_load_file(store, ca_file.c_str());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

TEST(TestCa, GeneratesOnceAcrossThreads) {
  const vxtest::TestCa* seen[2] = {};
  std::thread a([&] { seen[0] = &vxtest::GetTestCa(); });
  std::thread b([&] { seen[1] = &vxtest::GetTestCa(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &vxtest::GetTestCa());
}

TEST(TestCa, CertificatesChainToTheCaAndMatchTheirNames) {
  const vxtest::TestCa& ca = vxtest::GetTestCa();
  struct Case {
    std::string cert, key;
    const char* host;
    const char* ip;  // null: no IP address in the certificate
    const char* wrong_host;
  } cases[] = {
      {ca.server_cert, ca.server_key, "localhost", "127.0.0.1", "other.invalid"},
      {ca.other_cert, ca.other_key, "other.invalid", nullptr, "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::unique_ptr<X509, decltype(&X509_free)> cert(ReadCert(c.cert), X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(ReadKey(c.key), EVP_PKEY_free);
    ASSERT_TRUE(cert && key);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_TRUE(ChainVerifies(cert.get(), ca.ca_file));
    EXPECT_EQ(X509_check_host(cert.get(), c.host, 0, 0, nullptr), 1);
    EXPECT_NE(X509_check_host(cert.get(), c.wrong_host, 0, 0, nullptr), 1);
    if (c.ip) {
      EXPECT_EQ(X509_check_ip_asc(cert.get(), c.ip, 0), 1);
    } else {
      EXPECT_NE(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
    }
  }
}

TEST(TestCa, ServerCertificateIsNotTrustedWithoutTheCa) {
  const vxtest::TestCa& ca = vxtest::GetTestCa();
  std::unique_ptr<X509, decltype(&X509_free)> cert(ReadCert(ca.server_cert), X509_free);
  ASSERT_TRUE(cert);
  // The server's own certificate is no CA: trusting it as one must not help.
  EXPECT_FALSE(ChainVerifies(cert.get(), ca.other_cert));
}

}  // namespace
