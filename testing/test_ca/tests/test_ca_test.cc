#include "testing/test_ca/test_ca.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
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

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// KeepTestCaIn holds only before a process's first GetTestCa, and other
// tests of this program have made one: each keeping runs in a new process of
// this program (the test below), told what to do by its environment. What it
// answered: the folder its CA is in, "refused", or "crashed".
std::string KeepIn(const std::string& dir, bool useFirst = false) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    setenv("VX_KEEP_TEST_CA_IN", dir.c_str(), 1);
    if (useFirst) setenv("VX_KEEP_TEST_CA_AFTER_USE", "1", 1);
    execl("/proc/self/exe", "test_ca_tests", "--gtest_filter=KeptTestCa.InANewProcess", nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const size_t at = out.find("kept-in: ");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) return "crashed";
  return out.substr(at + 9, out.find('\n', at) - at - 9);
}

// The process KeepIn starts (skipped when run on its own).
TEST(KeptTestCa, InANewProcess) {
  const char* dir = std::getenv("VX_KEEP_TEST_CA_IN");
  if (dir == nullptr) GTEST_SKIP() << "runs only in a process the other KeptTestCa tests start";
  if (std::getenv("VX_KEEP_TEST_CA_AFTER_USE")) vxtest::GetTestCa();
  const bool kept = vxtest::KeepTestCaIn(dir);
  std::printf("kept-in: %s\n", kept ? vxtest::GetTestCa().dir.c_str() : "refused");
  std::fflush(stdout);
}

// A folder of its own under /tmp, removed with everything in it at the end
// of the scope, also when an assertion ends the test early.
struct TempFolder {
  std::string path;
  TempFolder() {
    char templ[] = "/tmp/vx_kept_ca_XXXXXX";
    if (mkdtemp(templ)) path = templ;
  }
  ~TempFolder() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A stand-in restarted while its clients still run: the second process finds
// the first one's CA and serves the same certificates; a set that no longer
// fits together (a key replaced) is made anew, whole.
TEST(KeptTestCa, ReusedByTheNextProcessAndMadeAnewWhenItNoLongerFits) {
  TempFolder temp;
  ASSERT_FALSE(temp.path.empty());
  const std::string dir = temp.path + "/state/demo-ca";  // its parent exists; it does not
  ASSERT_EQ(mkdir((temp.path + "/state").c_str(), 0755), 0);
  const vxtest::TestCa files{dir, dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", dir + "/other.pem",
                             dir + "/other.key"};
  auto sound = [&] {
    std::unique_ptr<X509, decltype(&X509_free)> server(ReadCert(files.server_cert), X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(ReadKey(files.server_key), EVP_PKEY_free);
    return server && key && X509_check_private_key(server.get(), key.get()) == 1 &&
           ChainVerifies(server.get(), files.ca_file) &&
           X509_check_host(server.get(), "localhost", 0, 0, nullptr) == 1;
  };

  ASSERT_EQ(KeepIn(dir), dir);
  EXPECT_TRUE(sound());
  EXPECT_EQ(ModeOf(dir), 0700u);
  for (const std::string* path :
       {&files.ca_file, &files.server_cert, &files.server_key, &files.other_cert, &files.other_key})
    EXPECT_EQ(ModeOf(*path), 0600u) << *path;
  const std::string ca = FileText(files.ca_file), serverCert = FileText(files.server_cert);
  ASSERT_FALSE(ca.empty());

  // The next process: the same files, untouched.
  ASSERT_EQ(KeepIn(dir), dir);
  EXPECT_EQ(FileText(files.ca_file), ca);
  EXPECT_EQ(FileText(files.server_cert), serverCert);

  // The server key replaced by another one: the certificate no longer fits.
  ASSERT_EQ(std::rename(files.other_key.c_str(), files.server_key.c_str()), 0);
  ASSERT_FALSE(sound());
  ASSERT_EQ(KeepIn(dir), dir);
  EXPECT_TRUE(sound());
  EXPECT_NE(FileText(files.ca_file), ca);
  EXPECT_TRUE(std::ifstream(files.other_key).good());

  // A CA file cut short is made anew too.
  const std::string whole = FileText(files.ca_file);
  std::ofstream(files.ca_file, std::ios::trunc) << whole.substr(0, whole.size() / 2);
  ASSERT_EQ(KeepIn(dir), dir);
  EXPECT_TRUE(sound());
}

TEST(KeptTestCa, RefusedAfterTheFirstUseAndWhereNoFolderCanBe) {
  TempFolder temp;
  ASSERT_FALSE(temp.path.empty());
  const std::string dir = temp.path + "/demo-ca";
  // The process already serves a CA of its own: keeping another now would
  // leave its servers and its clients apart.
  EXPECT_EQ(KeepIn(dir, true), "refused");
  EXPECT_FALSE(std::ifstream(dir + "/ca.pem").good());
  // A folder under a plain file.
  const std::string file = temp.path + "/plain";
  std::ofstream(file) << "x";
  EXPECT_EQ(KeepIn(file + "/demo-ca"), "refused");
}

}  // namespace
