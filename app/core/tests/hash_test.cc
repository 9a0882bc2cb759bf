/*
 * Checks digests, hex and Base64 encoding, and AES-ECB encryption against known answers. The MD5
 * of "abc" is taken from a string, from a file and from a stream fed in pieces, and all three have
 * to agree. Ciphertext comes back as Base64, so the AES test decodes it with Crypto++ and compares
 * it as hex. File tests first write their input under TestHome(), and input that cannot be
 * processed has to give an empty string.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <gtest/gtest.h>

#include "app/core/debug_log.h"
#include "app/core/hash_util.h"
#include "app/core/tests/test_home.h"
#include "app/core/text_util.h"

namespace {

std::string FromHex(const std::string& hex) {
  std::string out;
  // The true makes the source push its whole input through during construction, so out is complete
  // on return. The source owns the decoder and sink and deletes them.
  CryptoPP::StringSource s(hex, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(out)));
  return out;
}
std::string FromBase64(const std::string& b64) {
  std::string out;
  CryptoPP::StringSource s(b64, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
  return out;
}

TEST(Hash, DigestsMatchKnownAnswers) {
  EXPECT_EQ(stringMd5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(stringMd5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(stringSha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(stringSha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");

  std::string path = TestHome() + "abc.bin";
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // it is read back.
  std::ofstream(path, std::ios::binary) << "abc";
  EXPECT_EQ(fileMd5Hex(utf8ToWide(path)), "900150983cd24fb0d6963f7d28e17f72");
  SetDebugLogEcho(false);
  EXPECT_EQ(fileMd5Hex(utf8ToWide(TestHome() + "missing.bin")), "");
  EXPECT_EQ(fileMd5Hex(utf8ToWide(TestHome())), "");  // a folder is not readable as a file
  SetDebugLogEcho(true);
}

// While a file is read for its digest (a large upload takes seconds), its
// descriptor carries close-on-exec: a program started meanwhile does not
// inherit it.
TEST(Hash, AFileIsReadForItsDigestWithCloseOnExec) {
  const std::string path = TestHome() + "read.bin";
  std::ofstream(path, std::ios::binary) << std::string(3 << 20, 'x');
  std::vector<std::string> inheritable;
  int reads = 0;
  const std::string digest = fileMd5Hex(utf8ToWide(path), [&] {
    ++reads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const auto target = std::filesystem::read_symlink(entry.path(), error);
      const int fd = std::stoi(entry.path().filename().string());
      // A clear FD_CLOEXEC bit means that this descriptor would stay open across an exec.
      if (!error && target == path && (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) inheritable.push_back(target);
    }
  });
  EXPECT_EQ(digest, stringMd5Hex(std::string(3 << 20, 'x')));
  EXPECT_EQ(reads, 4);  // three whole pieces of 1 MiB, then the end
  EXPECT_TRUE(inheritable.empty()) << ::testing::PrintToString(inheritable);
}

TEST(Hash, StreamedMd5MatchesTheWhole) {
  Md5Stream pieces;
  pieces.update("a", 1);
  pieces.update("", 0);
  pieces.update("bc", 2);
  EXPECT_EQ(pieces.finalHex(), "900150983cd24fb0d6963f7d28e17f72");
  Md5Stream none;
  EXPECT_EQ(none.finalHex(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Hash, Base64IsOneLine) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  std::string b = Base64Encode(std::string(100, 'x'));
  // 100 bytes are 33 groups of three and one byte over, so 34 groups of four characters: 136, the
  // last one padded.
  EXPECT_EQ(b.size(), 136u);
  EXPECT_EQ(b.back(), '=');
  EXPECT_EQ(Base64Encode(std::string(1000, 'y')).find('\n'), std::string::npos);
}

TEST(Hash, AesEcbWithPkcs7Padding) {
  // The AES-128 example of FIPS-197 appendix C.1, then one block of padding.
  const std::string key = FromHex("000102030405060708090a0b0c0d0e0f");
  const std::string plain = FromHex("00112233445566778899aabbccddeeff");
  std::string b64 = EncryptEcbBase64(plain, key);
  // The 16 plain bytes gain a whole block of padding, 32 in all, which Base64 turns into 11 groups
  // of four characters.
  EXPECT_EQ(b64.size(), 44u);
  std::string cipher = FromBase64(b64);
  ASSERT_EQ(cipher.size(), 32u);
  // ECB encrypts each block on its own, so the padding block behind it does not alter the first 16
  // bytes.
  EXPECT_EQ(HexEncode(cipher.substr(0, 16)), "69c4e0d86a7b0430d8cdb78070b4c55a");
  // 32-byte key: the AES-256 example of appendix C.3.
  std::string c256 = FromBase64(EncryptEcbBase64(
      plain, FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")));
  EXPECT_EQ(HexEncode(c256.substr(0, 16)), "8ea2b7ca516745bfeafc49904b496089");

  EXPECT_EQ(EncryptEcbBase64("", key), "");
  EXPECT_EQ(EncryptEcbBase64("x", ""), "");
  // Capturing starts only now, so err holds just what the call with the 15-byte key prints; AES
  // keys have 16, 24 or 32 bytes.
  testing::internal::CaptureStderr();
  EXPECT_EQ(EncryptEcbBase64("hello", std::string(15, 'k')), "");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("EncryptEcbBase64 error: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
