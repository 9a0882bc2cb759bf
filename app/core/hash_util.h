// Digests, Base64, hex and AES-ECB for the program's own code (the SDK has
// its own helpers). No state; any thread. Nothing here throws.
#pragma once

#include <functional>
#include <memory>
#include <string>

// MD5 of the bytes, 32 lower-case hex digits.
std::string stringMd5Hex(const std::string& bytes);
// MD5 of a file's whole content, 32 lower-case hex digits; empty (and a log
// line) when the file cannot be read. `reading`, when given, runs once the
// file is open and before each further piece of 1 MiB is read (a long hash
// can show that it goes on); it runs on the calling thread.
std::string fileMd5Hex(const std::wstring& path, const std::function<void()>& reading = nullptr);
// MD5 over bytes that arrive in pieces (a download written as it comes):
// the same digest as stringMd5Hex of all pieces joined. One thread at a
// time; finalHex ends it.
class Md5Stream {
 public:
  Md5Stream();
  ~Md5Stream();
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;
  void update(const char* data, size_t size);
  // 32 lower-case hex digits of everything given so far.
  std::string finalHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// SHA-256 of the bytes, 64 lower-case hex digits.
std::string stringSha256Hex(const std::string& bytes);
// Lower-case hex of the bytes.
std::string HexEncode(const std::string& bytes);
// Standard Base64 with "=" padding, on one line.
std::string Base64Encode(const std::string& bytes);
// Base64 of AES-ECB with PKCS #7 padding of `plain` under the key bytes
// (16, 24 or 32 of them). Empty for an empty text or key; empty and one
// "EncryptEcbBase64 error: ..." line on standard error for any cipher error.
std::string EncryptEcbBase64(const std::string& plain, const std::string& key);
