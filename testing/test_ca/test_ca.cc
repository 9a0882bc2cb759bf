/*
 * Builds a throw-away CA with OpenSSL, signs two server certificates with it and publishes their
 * PEM paths through one process-wide pointer. GetTestCa fills an empty pointer through Generate,
 * which works in a new temporary folder and registers its removal at exit. KeepTestCaIn fills it
 * through Keep, which reuses the files of a lasting folder when Sound accepts them. Both routes
 * write through MakeFiles and hold the same mutex while they read or set the pointer, so whichever
 * comes first decides which CA the process has.
 */
#include "testing/test_ca/test_ca.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vxtest {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Aborts rather than returning an error, so NewKey and MakeCert have no failure result for their
// callers to check.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  std::abort();
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) Fail("EVP_EC_gen");
  return key;
}

// The context names issuer and subject because "hash" is computed from the subject's public key,
// while "keyid:always" is read from the issuer's subject key identifier. Both must be in place
// before the call that needs them.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) Fail("X509V3_EXT_conf_nid");
  // X509_add_ext appends a copy (-1 means at the end), so the original is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer/issuer_key null: self-signed (the CA itself).
Cert MakeCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
              const char* subject_alt_names) {
  Cert cert(X509_new());
  if (!cert) Fail("X509_new");
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) Fail("RAND_bytes");
  serial[0] &= 0x7f;  // a positive serial
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so a clock a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // 60 * 60 * 24 * 365 * 5 is 157,680,000 seconds from now, five years without leap days. That is
  // far beyond the month LastsAMonth asks for, so a kept set is reused for years.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365 * 5);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Vantorix tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name has to be complete before it
  // is copied into the issuer field.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Only this branch reads subject_alt_names, which is why the CA can be made with null there.
    AddExt(cert.get(), signer, NID_subject_alt_name, subject_alt_names);
  }
  // Signing comes last: the signature covers the fields and extensions set above, and a later
  // change to them would break it.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) Fail("X509_sign");
  return cert;
}

// Written whole under a temporary name, then renamed: a reader (another
// process keeping the same folder) never finds half a file. Private to the
// user whatever the umask.
template <typename Write>
bool WritePem(const std::string& path, Write write) {
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // From here the stream owns fd and fclose closes it; only the failure branch closes fd directly.
  FILE* f = fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    std::remove(temp.c_str());
    return false;
  }
  // The mode given to open counts only for a newly created file. fchmod also narrows a temporary
  // file left by an interrupted run, before any PEM text goes in.
  const bool written = fchmod(fd, 0600) == 0 && write(f) == 1;
  // fclose is evaluated first so the stream is closed even after a failed write, and its result
  // matters because buffered bytes may reach the disk only then. Without success in both, no
  // rename happens and the old file at `path` stays as it was.
  if (std::fclose(f) != 0 || !written || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

bool WriteCert(const std::string& path, X509* cert) {
  return WritePem(path, [cert](FILE* f) { return PEM_write_X509(f, cert); });
}

// No cipher and no passphrase: the key is stored unencrypted, so a server can load it unattended.
bool WriteKey(const std::string& path, EVP_PKEY* key) {
  return WritePem(path, [key](FILE* f) {
    return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// Only composes paths and touches no disk. The fixed names are what lets a later process find an
// earlier one's files.
TestCa FilesIn(const std::string& dir) {
  TestCa ca;
  ca.dir = dir;
  ca.ca_file = dir + "/ca.pem";
  ca.server_cert = dir + "/server.pem";
  ca.server_key = dir + "/server.key";
  ca.other_cert = dir + "/other.pem";
  ca.other_key = dir + "/other.key";
  return ca;
}

// A new CA and its two server certificates into the files of `ca`.
bool MakeFiles(const TestCa& ca) {
  // False can only mean a failed write, since making keys and certificates aborts on failure.
  Key ca_key = NewKey();
  Cert ca_cert = MakeCert(ca_key.get(), "Vantorix Test CA", nullptr, nullptr, nullptr);
  Key server_key = NewKey();
  // "IP:::1" is the prefix "IP:" followed by the IPv6 address "::1".
  Cert server_cert = MakeCert(server_key.get(), "localhost", ca_cert.get(), ca_key.get(),
                              "DNS:localhost,IP:127.0.0.1,IP:::1");
  Key other_key = NewKey();
  Cert other_cert =
      MakeCert(other_key.get(), "other.invalid", ca_cert.get(), ca_key.get(), "DNS:other.invalid");
  // The keys before the certificates that name them, and the CA last: a set
  // cut short is found unsound and made again.
  return WriteKey(ca.server_key, server_key.get()) && WriteCert(ca.server_cert, server_cert.get()) &&
         WriteKey(ca.other_key, other_key.get()) && WriteCert(ca.other_cert, other_cert.get()) &&
         WriteCert(ca.ca_file, ca_cert.get());
}

// Null for a missing file and for one that does not parse, so Sound treats both alike.
Cert ReadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return cert;
}

Key ReadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  Key key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return key;
}

// Whether the certificate is still valid 30 days from now.
bool LastsAMonth(X509* cert) {
  // An end date 29 days away lies before `then` and gives false. X509_cmp_time returns 0 for a
  // date it cannot read, which fails these comparisons too.
  time_t then = std::time(nullptr) + 30L * 24 * 3600;
  return X509_cmp_time(X509_get0_notAfter(cert), &then) > 0 && X509_cmp_current_time(X509_get0_notBefore(cert)) < 0;
}

// Whether the files of `ca` make a CA whose server certificates a client
// trusting ca_file accepts.
bool Sound(const TestCa& ca) {
  Cert root = ReadCert(ca.ca_file);
  if (!root || !LastsAMonth(root.get())) return false;
  // The store holds this root and no system certificates, so a chain can end only at ca_file.
  X509_STORE* store = X509_STORE_new();
  if (!store) return false;
  bool ok = X509_STORE_add_cert(store, root.get()) == 1;
  for (const auto& [cert_file, key_file] :
       {std::pair{ca.server_cert, ca.server_key}, std::pair{ca.other_cert, ca.other_key}}) {
    if (!ok) break;
    Cert cert = ReadCert(cert_file);
    Key key = ReadKey(key_file);
    // This catches a replaced key; the verification below catches a certificate from another CA,
    // such as a new server.pem beside an old ca.pem after a run cut short.
    ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1 && LastsAMonth(cert.get());
    if (!ok) break;
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    ok = ctx && X509_STORE_CTX_init(ctx, store, cert.get(), nullptr) == 1 &&
         X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER) == 1 && X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
  }
  X509_STORE_free(store);
  return ok;
}

TestCa* Generate() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vx_test_ca_XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) Fail("mkdtemp");
  auto* ca = new TestCa(FilesIn(buf.data()));  // lives to process exit; fixtures may read it late
  if (!MakeFiles(*ca)) Fail("writing the CA's files");
  // atexit takes a plain function, so the lambda captures nothing and gets the paths back from
  // GetTestCa. The files go first because rmdir removes only an empty folder.
  std::atexit([] {
    const TestCa& c = GetTestCa();
    for (const std::string* p : {&c.ca_file, &c.server_cert, &c.server_key, &c.other_cert, &c.other_key})
      unlink(p->c_str());
    rmdir(c.dir.c_str());
  });
  return ca;
}

// The files kept in `dir`, made anew when they are not sound; null when
// the folder cannot hold them.
TestCa* Keep(const std::string& dir) {
  // Only the last path component is created. A plain file at `dir` also gives EEXIST and passes
  // here, but opening the lock beneath it then fails.
  if (dir.empty() || (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)) return nullptr;
  // One process at a time checks and makes the files.
  const std::string lock_path = dir + "/.lock";
  // The lock file is left in place: if it were deleted, two processes could each lock a different
  // file of the same name.
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return nullptr;
  TestCa files = FilesIn(dir);
  // Sound runs under the lock, so a process that waited finds the set just made by the other and
  // reuses it.
  bool ok = ::flock(lock, LOCK_EX) == 0 && (Sound(files) || MakeFiles(files));
  ::close(lock);
  return ok ? new TestCa(std::move(files)) : nullptr;
}

// Never freed, so the exit handler can still lock it while static objects are being destroyed.
std::mutex& CaMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Returns a reference so that callers can set the pointer. It takes no lock itself: hold CaMutex.
TestCa*& TheCa() {
  static TestCa* ca = nullptr;
  return ca;
}

}  // namespace

// Generate runs with the mutex held, so other threads wait for the finished files. It must not
// call GetTestCa directly, as the mutex is not recursive.
const TestCa& GetTestCa() {
  std::lock_guard<std::mutex> lock(CaMutex());
  if (!TheCa()) TheCa() = Generate();
  return *TheCa();
}

// When Keep fails the pointer stays null, and a later GetTestCa still generates a temporary CA.
bool KeepTestCaIn(const std::string& dir) {
  std::lock_guard<std::mutex> lock(CaMutex());
  if (TheCa()) return false;
  TheCa() = Keep(dir);
  return TheCa() != nullptr;
}

}  // namespace vxtest
