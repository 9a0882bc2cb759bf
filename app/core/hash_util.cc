/*
 * Turns bytes and files into lowercase hex digests, hex or Base64 text, and AES-encrypted Base64,
 * using Crypto++. Whole strings run through a filter chain in one go, while files go piece by
 * piece through Md5Stream, so their size does not matter for memory. File and cipher errors come
 * back as an empty string.
 */
#include "app/core/hash_util.h"

// Must stand before md5.h, which otherwise refuses to compile.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

#include <fstream>
#include <functional>
#include <memory>
#include <vector>
#include <iostream>

#include "app/core/debug_log.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"

namespace {

template <typename Hash>
std::string DigestHex(const std::string& bytes) {
  Hash hash;
  std::string out;
  // `true` pumps all input inside the constructor, so `out` is complete on the next line. Each
  // filter owns and deletes the one attached to it; `hash` is only referenced and must outlive
  // `source`.
  CryptoPP::StringSource source(bytes, true,
                                new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), false)));
  return out;
}

}  // namespace

std::string stringMd5Hex(const std::string& bytes) { return DigestHex<CryptoPP::Weak::MD5>(bytes); }

struct Md5Stream::State {
  CryptoPP::Weak::MD5 hash;
};

Md5Stream::Md5Stream() : state_(new State) {}
// Defined here because unique ownership of State needs its full type.
Md5Stream::~Md5Stream() = default;

void Md5Stream::update(const char* data, size_t size) {
  state_->hash.Update(reinterpret_cast<const CryptoPP::byte*>(data), size);
}

std::string Md5Stream::finalHex() {
  CryptoPP::byte digest[CryptoPP::Weak::MD5::DIGESTSIZE];
  // Final also resets the hash, so a later update starts a new digest.
  state_->hash.Final(digest);
  return HexEncode(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string stringSha256Hex(const std::string& bytes) { return DigestHex<CryptoPP::SHA256>(bytes); }

std::string fileMd5Hex(const std::wstring& path, const std::function<void()>& reading) {
  std::string file = wideToUtf8(path);
  try {
    const std::unique_ptr<std::iostream> opened = openReadingStream(file);
    std::iostream& in = *opened;
    if (!in) {
      LogError("fileMd5Hex: cannot open {}", file);
      return "";
    }
    Md5Stream hash;
    std::vector<char> piece(1 << 20);
    for (;;) {
      // Runs before each read, the last one included: a file of 2.5 MiB is read in three pieces
      // and calls it three times.
      if (reading) reading();
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      hash.update(piece.data(), static_cast<size_t>(in.gcount()));
      // A short last piece sets the fail flag together with end of file, so this test must come
      // before the one for errors.
      if (in.eof() && !in.bad()) break;
      if (!in) {
        LogError("fileMd5Hex: cannot read {}", file);
        return "";
      }
    }
    return hash.finalHex();
  } catch (const std::exception& e) {
    LogError("fileMd5Hex: {} failed: {}", file, e.what());
    return "";
  }
}

std::string HexEncode(const std::string& bytes) {
  std::string out;
  CryptoPP::StringSource source(bytes, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), false));
  return out;
}

std::string Base64Encode(const std::string& bytes) {
  std::string out;
  // `false` leaves out line breaks, so the result is one line.
  CryptoPP::StringSource source(bytes, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
  return out;
}

std::string EncryptEcbBase64(const std::string& plain, const std::string& key) {
  // Empty plain text gives an empty result, not an encrypted padding block.
  if (plain.empty() || key.empty()) return "";
  try {
    CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption cipher;
    // Throws unless the key has 16, 24 or 32 bytes; the catch below turns that into an empty
    // result.
    cipher.SetKey(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size());
    std::string encrypted;
    // Padding is always added: 16 plain bytes become 32 encrypted ones, or 44 Base64 characters.
    CryptoPP::StringSource source(plain, true,
                                  new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(encrypted),
                                                                           CryptoPP::StreamTransformationFilter::PKCS_PADDING));
    return Base64Encode(encrypted);
  } catch (const CryptoPP::Exception& e) {
    std::cerr << "EncryptEcbBase64 error: " << e.what() << std::endl;
    return "";
  }
}
