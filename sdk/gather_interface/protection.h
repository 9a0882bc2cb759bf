// Protection of the session ids kept in the session store: AES-256-CBC with
// PKCS#7 padding, stored as one line of Base64. The key is made at random once
// per installation and kept, readable by its owner only, in a file beside the
// store; every record gets a random initialisation vector of its own, which
// is stored in front of its cipher text.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace gather_interface {

class RecordProtection {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kIvSize = 16;

  // `key_file` is created when it does not exist yet.
  explicit RecordProtection(std::string key_file);

  // The protected form, or "" on failure ("[collect]Aes256Encrypt Failed").
  std::string EncryptStoredText(const char* text, int32_t length);
  // The plain bytes, or "" on failure ("[collect]Aes256Decrypt Failed").
  std::string DecryptStoredText(const char* text, uint32_t length);

  // The installation's key, loaded or made on first use; false when the
  // key file can't be read or written.
  bool BuildStoreKey(std::string& key);

  const std::string& key_file() const { return key_file_; }

 private:
  std::string key_file_;
  std::mutex mutex_;
  std::string key_;  // cached once loaded
};

}  // namespace gather_interface
