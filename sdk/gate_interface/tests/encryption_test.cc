/*
 * Checks the static helpers of IEncryption against published answers, then by round trips and
 * refused input. Hash and HMAC results are compared as lower-case hex, while the AES calls fill a
 * byte vector and report 0 or -1, so Unhex and Hex convert between the two forms. Base64 is run
 * with and without line breaks, and decoding must use the same setting as encoding. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/gate_interface/gate_interface.h"

using gate_interface::IEncryption;

namespace {

// Takes two digits at a time, so "0b10" gives the bytes 11 and 16. An odd last digit is dropped by
// the i + 1 bound, and std::stoi throws if a pair does not start with a hex digit.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The elements must stay unsigned: a negative char shifted right by 4 would index before kDigits.
// 0xf5 gives indexes 15 and 5, hence "f5".
std::string Hex(const std::vector<unsigned char>& v) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : v) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

TEST(Encryption, Sha256KnownAnswers) {
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", IEncryption::Sha256(""));
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", IEncryption::Sha256("abc"));
  // The whole string counts, zero bytes included.
  EXPECT_NE(IEncryption::Sha256(std::string("a\0b", 3)), IEncryption::Sha256("a"));
}

// The keys cover both sides of SHA-256's 64-byte block: 4, 20 and 25 bytes are padded with zeros,
// while 131 bytes are first hashed down to 32.
TEST(Encryption, HmacSha256Rfc4231) {
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // An empty key is a valid HMAC key.
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.mac, IEncryption::HmacSha256(c.key, c.data)) << c.data;
}

// The short cases step through the three possible remainders of a length divided by 3: "foo" needs
// no '=', "fo" needs one and "f" needs two.
TEST(Encryption, Base64Rfc4648AndLineBreaks) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    std::string p = c.plain;
    std::string e = c.encoded;
    EXPECT_EQ(e, IEncryption::Base64Encode(p.data(), static_cast<int>(p.size()), false)) << c.plain;
    EXPECT_EQ(p, IEncryption::Base64Decode(e.data(), static_cast<int>(e.size()), false)) << c.encoded;
  }

  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>(i * 7));  // zero bytes included
  std::string one_line = IEncryption::Base64Encode(bytes.data(), 100, false);
  // 100 bytes make 33 groups of three and one byte over, so 34 groups of four characters: 136.
  EXPECT_EQ(136u, one_line.size());
  EXPECT_EQ(std::string::npos, one_line.find('\n'));
  EXPECT_EQ(bytes, IEncryption::Base64Decode(one_line.data(), static_cast<int>(one_line.size()), false));

  std::string broken = IEncryption::Base64Encode(bytes.data(), 100, true);
  // A break follows 64 characters and also ends the short last line: 64 + 64 + 8 characters with
  // three breaks, 139 in all.
  EXPECT_EQ(one_line.substr(0, 64) + "\n" + one_line.substr(64, 64) + "\n" + one_line.substr(128) + "\n", broken);
  EXPECT_EQ(bytes, IEncryption::Base64Decode(broken.data(), static_cast<int>(broken.size()), true));
}

TEST(Encryption, Aes256CbcKnownAnswerAndPadding) {
  // NIST SP 800-38A, F.2.5 (CBC-AES256.Encrypt).
  std::string key = Unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  std::string iv = Unhex("000102030405060708090a0b0c0d0e0f");
  std::string plain = Unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string cipher =
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto v = reinterpret_cast<const unsigned char*>(iv.data());
  std::vector<unsigned char> out;
  // The input is exactly four 16-byte blocks, the case in which padding adds a block of its own.
  ASSERT_EQ(0, IEncryption::Aes256Encrypt(reinterpret_cast<const unsigned char*>(plain.data()), 64, k, v, out));
  ASSERT_EQ(80u, out.size()) << "a whole block of padding follows 64 bytes";
  // The published answer covers the four data blocks, 128 hex digits. The fifth block is encrypted
  // padding and is checked by the decryption below.
  EXPECT_EQ(cipher, Hex(out).substr(0, 128));
  std::vector<unsigned char> back;
  ASSERT_EQ(0, IEncryption::Aes256Decrypt(out.data(), static_cast<int>(out.size()), k, v, back));
  EXPECT_EQ(plain, std::string(back.begin(), back.end()));

  // Padding adds 1 to 16 bytes: empty input grows to 16, 16 bytes to 32, and 17 bytes also to 32.
  // Because out still holds a longer earlier result, the sizes also show that a call replaces its
  // contents instead of appending.
  for (auto [len, expected] : {std::pair{0, 16u}, {16, 32u}, {17, 32u}}) {
    std::string data(static_cast<size_t>(len), 'x');
    ASSERT_EQ(0, IEncryption::Aes256Encrypt(reinterpret_cast<const unsigned char*>(data.data()), len, k, v, out));
    EXPECT_EQ(expected, out.size()) << len;
  }

  // A wrong key fails the padding check; so does a length that is not whole blocks.
  std::string other_key(32, 'k');
  // The loop above overwrote out, so the 80-byte ciphertext is made again before the failure
  // checks.
  ASSERT_EQ(0, IEncryption::Aes256Encrypt(reinterpret_cast<const unsigned char*>(plain.data()), 64, k, v, out));
  EXPECT_EQ(-1, IEncryption::Aes256Decrypt(out.data(), static_cast<int>(out.size()),
                                           reinterpret_cast<const unsigned char*>(other_key.data()), v, back));
  // 70 is four blocks and 6 bytes. It stays within the 80 bytes of out, so the refusal comes from
  // the length and not from reading past the buffer.
  EXPECT_EQ(-1, IEncryption::Aes256Decrypt(out.data(), 70, k, v, back));
}

}  // namespace
