// Record protection with a per-installation key and per-record IVs.
#include "sdk/gather_interface/protection.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sdk/base/base.h"
#include "sdk/gate_interface/gate_interface.h"

namespace gather_interface {

namespace {

using gate_interface::IEncryption;

// Fills all `n` bytes or reports failure. getrandom may return fewer bytes than asked for, or stop
// on a signal (EINTR), so the loop goes on from `done`. The limit of 100 tries keeps it from
// spinning for ever.
bool RandomBytes(unsigned char* out, size_t n) {
  size_t done = 0;
  for (int tries = 0; done < n && tries < 100; ++tries) {
    const ssize_t got = ::getrandom(out + done, n - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      return false;
    }
  }
  return done == n;
}

// Reads a key file: a regular file of ours, exactly kKeySize bytes long.
bool ReadKeyFile(const std::string& path, std::string& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // One byte more than a key: a longer file then yields 33 bytes and fails the length test below,
  // instead of passing as a cut-off key.
  unsigned char buf[RecordProtection::kKeySize + 1];
  ssize_t n = -1;
  // The checks run on the open descriptor, so they hold for the very file that is read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    n = ::read(fd, buf, sizeof buf);
  }
  ::close(fd);
  if (n != static_cast<ssize_t>(RecordProtection::kKeySize)) return false;
  key.assign(reinterpret_cast<char*>(buf), RecordProtection::kKeySize);
  return true;
}

// Writes a new key to a private temporary file and links it into place, so
// that two processes starting at once end up with the same key.
bool CreateKeyFile(const std::string& path) {
  unsigned char key[RecordProtection::kKeySize];
  if (!RandomBytes(key, sizeof key)) return false;
  const std::string temp = path + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The key must be complete and synced before link gives it its final name, or another process
  // could read a partial key.
  const bool written = ::write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  // Unlike rename, link doesn't replace an existing file. EEXIST means another process was first,
  // which counts as success because BuildStoreKey reads back whatever key is in place.
  const bool linked = written && (::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST);
  ::unlink(temp.c_str());
  return linked;
}

}  // namespace

RecordProtection::RecordProtection(std::string key_file) : key_file_(std::move(key_file)) {}

bool RecordProtection::BuildStoreKey(std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (key_.empty()) {
    std::string loaded;
    if (!ReadKeyFile(key_file_, loaded)) {
      // A key file that exists but was refused is not replaced: a new key would make the records
      // stored under the old one unreadable.
      if (::access(key_file_.c_str(), F_OK) == 0 || !CreateKeyFile(key_file_) ||
          !ReadKeyFile(key_file_, loaded)) {
        base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]record key [%s] unusable",
                       key_file_.c_str());
        return false;
      }
    }
    key_ = loaded;
  }
  key = key_;
  return true;
}

std::string RecordProtection::EncryptStoredText(const char* text, int32_t length) {
  std::string key;
  unsigned char iv[kIvSize];
  std::vector<unsigned char> cipher;
  // A null text is encrypted as an empty one, so it still yields a stored form.
  if (text == nullptr) length = 0;
  if (length < 0 || !BuildStoreKey(key) || !RandomBytes(iv, sizeof iv) ||
      IEncryption::Aes256Encrypt(reinterpret_cast<const unsigned char*>(text ? text : ""), length,
                                 reinterpret_cast<const unsigned char*>(key.data()), iv,
                                 cipher) != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]Aes256Encrypt Failed");
    return "";
  }
  // The IV goes first, where DecryptStoredText looks for it. For example, 36 bytes of text are
  // padded to 48, the IV makes 64, and Base64 turns that into 88 characters.
  std::string stored(reinterpret_cast<char*>(iv), sizeof iv);
  stored.append(cipher.begin(), cipher.end());
  return IEncryption::Base64Encode(stored.data(), static_cast<int>(stored.size()), false);
}

std::string RecordProtection::DecryptStoredText(const char* text, uint32_t length) {
  std::string key;
  std::vector<unsigned char> plain;
  // Null or oversized input becomes an empty string, which the size test below turns into the
  // ordinary failure.
  const std::string bytes =
      text == nullptr || length > INT32_MAX
          ? std::string()
          : IEncryption::Base64Decode(text, static_cast<int>(length), false);
  // An IV and at least one whole cipher block.
  if (bytes.size() < kIvSize + 16 || bytes.size() % 16 != 0 || !BuildStoreKey(key) ||
      IEncryption::Aes256Decrypt(reinterpret_cast<const unsigned char*>(bytes.data()) + kIvSize,
                                 static_cast<int>(bytes.size() - kIvSize),
                                 reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()),
                                 plain) != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]Aes256Decrypt Failed");
    return "";
  }
  return std::string(plain.begin(), plain.end());
}

}  // namespace gather_interface
