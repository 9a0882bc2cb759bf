// Protection of stored session ids: per-install key file, per-record IVs.
#include "sdk/gather_interface/protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sdk/gate_interface/gate_interface.h"
#include "sdk/gather_interface/tests/test_util.h"

namespace gather_interface {
namespace {

using gate_interface::IEncryption;

// Checks that RecordProtection's stored texts can be read back, and that broken texts or a broken
// key file give an empty string. Each test puts its key file in a fresh TempDir, so no key carries
// over from one test to the next. The first test also takes a stored text apart and decrypts it
// with IEncryption and the raw key file. That pins the format itself: a change made equally to
// both directions would still fail here.
TEST(RecordProtection, RoundTripsWithARandomIvPerRecord) {
  gather_test::TempDir dir;
  RecordProtection p(dir.path() + "/kddata.key");
  // The length of 12 is given because the id holds a zero byte, at which a plain C string would
  // end after 8 characters.
  const std::string id = std::string("session-\0-id", 12);
  const std::string a = p.EncryptStoredText(id.data(), static_cast<int32_t>(id.size()));
  const std::string b = p.EncryptStoredText(id.data(), static_cast<int32_t>(id.size()));
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);  // same id, different IVs
  EXPECT_EQ(a.find('\n'), std::string::npos);
  EXPECT_EQ(p.DecryptStoredText(a.data(), static_cast<uint32_t>(a.size())), id);
  EXPECT_EQ(p.DecryptStoredText(b.data(), static_cast<uint32_t>(b.size())), id);
  // 16-byte IV + 16-byte block = 32 bytes = 44 Base64 characters, and the
  // stored text is plain AES-256-CBC under the key file's bytes.
  const std::string bytes = IEncryption::Base64Decode(a.data(), static_cast<int>(a.size()), false);
  ASSERT_EQ(bytes.size(), 32u);
  const std::string key = gather_test::ReadAll(dir.path() + "/kddata.key");
  ASSERT_EQ(key.size(), 32u);
  std::vector<unsigned char> plain;
  // The first 16 of the 32 bytes are the IV and the other 16 the ciphertext, which holds the
  // 12-byte id and 4 bytes of padding.
  ASSERT_EQ(IEncryption::Aes256Decrypt(reinterpret_cast<const unsigned char*>(bytes.data()) + 16, 16,
                                       reinterpret_cast<const unsigned char*>(key.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()), plain),
            0);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), id);
}

TEST(RecordProtection, EmptyIdIsOneBlockAndComesBackEmpty) {
  gather_test::TempDir dir;
  RecordProtection p(dir.path() + "/kddata.key");
  const std::string s = p.EncryptStoredText("", 0);
  // Padding fills a whole block for an empty input, so the size equals that of a 12-byte id: 16 +
  // 16 = 32 bytes, or 44 characters.
  EXPECT_EQ(s.size(), 44u);
  EXPECT_EQ(p.DecryptStoredText(s.data(), static_cast<uint32_t>(s.size())), "");
}

TEST(RecordProtection, KeyFileIsPrivateAndSharedByLaterRuns) {
  gather_test::TempDir dir;
  const std::string file = dir.path() + "/kddata.key";
  std::string stored;
  {
    // The inner scope ends this object before the next one is made, so the later one has to rely
    // on the key file.
    RecordProtection first(file);
    stored = first.EncryptStoredText("abc", 3);
  }
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RecordProtection later(file);
  EXPECT_EQ(later.DecryptStoredText(stored.data(), static_cast<uint32_t>(stored.size())), "abc");

  // Another installation's key can't read it.
  gather_test::TempDir other;
  RecordProtection foreign(other.path() + "/kddata.key");
  // Compared with the id rather than with an empty string, since a wrong key can by chance leave
  // valid padding and yield garbage.
  EXPECT_NE(foreign.DecryptStoredText(stored.data(), static_cast<uint32_t>(stored.size())), "abc");
}

TEST(RecordProtection, BrokenStoredTextsComeBackEmpty) {
  gather_test::TempDir dir;
  RecordProtection p(dir.path() + "/kddata.key");
  const std::string good = p.EncryptStoredText("abc", 3);
  const std::string not_blocks =
      IEncryption::Base64Encode(std::string(40, 'x').data(), 40, false);  // 40 % 16 != 0
  // Room for an IV but no ciphertext block after it; even an empty id needs 32 bytes.
  const std::string too_short = IEncryption::Base64Encode(std::string(16, 'x').data(), 16, false);
  for (const std::string& text : {not_blocks, too_short, std::string("%%%"), std::string()}) {
    EXPECT_EQ(p.DecryptStoredText(text.data(), static_cast<uint32_t>(text.size())), "") << text;
  }
  // A key file of the wrong size is never used or overwritten.
  gather_test::TempDir bad;
  gather_test::WriteAll(bad.path() + "/kddata.key", "short");
  RecordProtection q(bad.path() + "/kddata.key");
  EXPECT_EQ(q.EncryptStoredText("abc", 3), "");
  EXPECT_EQ(gather_test::ReadAll(bad.path() + "/kddata.key"), "short");
}

}  // namespace
}  // namespace gather_interface
