/*
 * Provides SHA-256, HMAC-SHA256, base64 and AES-256-CBC on top of OpenSSL. Digests and MACs come
 * back as lower-case hex text, base64 results as strings and AES output as bytes in the caller's
 * vector. Both AES directions run through Aes256Cbc and both base64 directions through Base64Over,
 * so limits and cleanup are kept in one place. The calls share no changing state; a failure shows
 * as an empty string or, for AES, as -1.
 */
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "sdk/base/base.h"
#include "sdk/gate_interface/gate_interface.h"

namespace gate_interface {

namespace {

using base::LOG_LEVEL_ERROR;

// Writes the high half of a byte first: 0x3f gives '3' from the shift and 'f' from the mask. A
// 32-byte digest becomes 64 characters.
std::string Hex(const unsigned char* data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

// A base64 filter in front of `mem`; null (and `mem` freed) when either
// cannot be made.
BIO* Base64Over(BIO* mem, bool line_breaks) {
  BIO* b64 = BIO_new(BIO_f_base64());
  // BIO_free accepts null, so both can be released without asking which one is missing.
  if (b64 == nullptr || mem == nullptr) {
    BIO_free(b64);
    BIO_free(mem);
    return nullptr;
  }
  // Without this flag the filter breaks its output into lines of 64 characters and expects line
  // ends when decoding, so both directions need the same setting.
  if (!line_breaks) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  // Returns the filter, now the head of the chain; BIO_free_all on it releases `mem` too.
  return BIO_push(b64, mem);
}

// AES-256-CBC one way or the other; the log lines name the step that failed.
// A failed decryption leaves `out` sized to the input, as callers have always
// seen it.
int Aes256Cbc(bool encrypt, const unsigned char* data, int len, const unsigned char* key, const unsigned char* iv,
              std::vector<unsigned char>& out) {
  // These refusals leave `out` as it was. The key must have 32 readable bytes and the iv 16, as no
  // length is passed for either. Empty data is allowed and encrypts to one block of padding.
  if (len < 0 || (data == nullptr && len > 0) || key == nullptr || iv == nullptr) return -1;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) {
    base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]EVP_CIPHER_CTX_new Failed");
    return -1;
  }
  const char* way = encrypt ? "Encrypt" : "Decrypt";
  int result = -1;
  int n1 = 0, n2 = 0;
  static const unsigned char kNone = 0;
  if (EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) {
    base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]EVP_%sInit_ex Failed", way);
  } else {
    // Room for one more block: padding grows the output, and decryption may
    // hold back the last block until the final step.
    out.resize(static_cast<size_t>(len) + 16);
    // Stands in for a null pointer when there is no data, so OpenSSL gets a valid address with
    // length 0.
    if (EVP_CipherUpdate(ctx, out.data(), &n1, data != nullptr ? data : &kNone, len) != 1) {
      base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]EVP_%sUpdate Failed", way);
      if (!encrypt) out.resize(static_cast<size_t>(len));
    } else if (EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) != 1) {
      base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]EVP_%sFinal_ex Failed", way);
      if (!encrypt) out.resize(static_cast<size_t>(len));
    } else {
      // Encrypting 20 bytes starts with room for 36; the update writes 16, the final step 16 more,
      // and the vector is cut to 32. Decrypting those 32 gives 16 and then 4.
      out.resize(static_cast<size_t>(n1 + n2));
      result = 0;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  return result;
}

}  // namespace

std::string IEncryption::Sha256(const std::string& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) {
    base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]Failed to create EVP_MD_CTX");
    return "";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const char* failure = nullptr;
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
    failure = "[GATE_INTERFACE]Failed to initialize EVP_MD_CTX";
  else if (EVP_DigestUpdate(ctx, data.data(), data.size()) != 1)
    failure = "[GATE_INTERFACE]Failed to update EVP_MD_CTX";
  else if (EVP_DigestFinal_ex(ctx, digest, &len) != 1)
    failure = "[GATE_INTERFACE]Failed to finalize EVP_MD_CTX";
  // Freed before the outcome is looked at, so success and failure both release it.
  EVP_MD_CTX_free(ctx);
  if (failure != nullptr) {
    base::LogWrite(LOG_LEVEL_ERROR, "%s", failure);
    return "";
  }
  return Hex(digest, len);
}

std::string IEncryption::HmacSha256(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A zero-length key is valid for HMAC; OpenSSL wants a non-null pointer.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac, &len) == nullptr) {
    base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]Failed to calculate HMAC");
    return "";
  }
  return Hex(mac, len);
}

std::string IEncryption::Base64Encode(const unsigned char* data, int len, bool line_breaks) {
  if (data == nullptr || len <= 0) return "";
  BIO* mem = BIO_new(BIO_s_mem());
  BIO* chain = Base64Over(mem, line_breaks);
  if (chain == nullptr) return "";
  // The filter holds back an incomplete group until the flush writes it with its padding. Of the 8
  // characters for 4 input bytes, at least the last 4 would be missing without it.
  BIO_write(chain, data, len);
  (void)BIO_flush(chain);
  char* out = nullptr;
  long n = BIO_get_mem_data(mem, &out);
  // Copied before the chain is freed, because `out` points into the buffer that `mem` owns.
  std::string result(out != nullptr && n > 0 ? out : "", n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free_all(chain);
  return result;
}

std::string IEncryption::Base64Decode(const unsigned char* data, int len, bool line_breaks) {
  if (data == nullptr || len <= 0) return "";
  BIO* chain = Base64Over(BIO_new_mem_buf(data, len), line_breaks);
  if (chain == nullptr) return "";
  std::string result;
  // Output of any length is collected in pieces of this size. A read of 0 or less ends the loop,
  // at the end of the input as well as on malformed input, so the latter gives whatever was
  // decoded before it.
  char buf[512];
  int n;
  while ((n = BIO_read(chain, buf, sizeof(buf))) > 0) result.append(buf, static_cast<size_t>(n));
  BIO_free_all(chain);
  return result;
}

// The output length is the input length raised to the next multiple of 16, with a whole extra
// block when it already is one: 16 bytes become 32.
int IEncryption::Aes256Encrypt(const unsigned char* data, int len, const unsigned char* key,
                               const unsigned char* iv, std::vector<unsigned char>& out) {
  return Aes256Cbc(true, data, len, key, iv, out);
}

int IEncryption::Aes256Decrypt(const unsigned char* data, int len, const unsigned char* key,
                               const unsigned char* iv, std::vector<unsigned char>& out) {
  return Aes256Cbc(false, data, len, key, iv, out);
}

}  // namespace gate_interface
