/*
 * Checks the object-storage client in two ways: its pure functions against fixed expected strings,
 * and whole uploads against a fake store that each fixture test starts for itself. The fixture
 * takes credentials and a CA file from that store, and Client() builds a client from those members
 * at the moment it is called, so a test changes them first and asks for the client afterwards.
 * Tests that need an upload in mid-flight run PutObject on a second thread and wait for the store,
 * or for a held name lookup, before they act.
 */
#include "platform/oss/oss.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fake_object_store/fake_object_store.h"
#include "testing/held_lookups/held_lookups.h"

namespace {

using namespace std::chrono_literals;


// Leaves the read position at 0, since writing moves only the write position of a stringstream, so
// the whole text becomes the request body.
std::shared_ptr<std::iostream> TextStream(const std::string& text) {
  auto s = std::make_shared<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
  *s << text;
  return s;
}

// Each snprintf writes two digits and a terminator that the next one overwrites: 16 bytes make 32
// digits plus the last terminator, 33 characters in all.
std::string Md5Hex(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

TEST(OssSigning, HandWorkedVector) {
  // HMAC-SHA1 of the string to sign under the secret, Base64; worked out
  // with a separate HMAC tool.
  const std::string secret = "OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV";
  const std::string date = "Thu, 17 Nov 2005 18:49:58 GMT";
  // The empty first argument, the content MD5, still takes up its line, which is why the expected
  // text has two line breaks after PUT.
  std::string text =
      oss::SignatureString("", "application/octet-stream", date, "CAIS-token-1", "vantorix-files", "userFile/0a1b.apk");
  EXPECT_EQ(text,
            "PUT\n\napplication/octet-stream\nThu, 17 Nov 2005 18:49:58 GMT\n"
            "x-oss-security-token:CAIS-token-1\n/vantorix-files/userFile/0a1b.apk");
  EXPECT_EQ(oss::Sign(secret, text), "2vVluPpdwtIHp8DuY7DC2rNkcUs=");
  // Without a token the token line is left out.
  EXPECT_EQ(oss::Sign(secret, oss::SignatureString("", "application/octet-stream", date, "", "vantorix-files",
                                                   "userFile/0a1b.apk")),
            "5vCPblgFvKuAX3iqQFBdwDoCack=");
  EXPECT_EQ(oss::HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // 1131994198 is 13101 days of 86400 seconds plus 67798 seconds; the rest is 18 h 49 min 58 s,
  // and 13101 days after a Thursday is a Monday.
  EXPECT_EQ(oss::HttpDate(1131994198), "Mon, 14 Nov 2005 18:49:58 GMT");
}

// Each row pairs an endpoint with the URL it must lead to; an empty URL means the endpoint is
// refused. The accepted rows also show that the scheme may be in capitals and that a trailing
// slash is dropped.
TEST(OssAddressing, EndpointsAndKeys) {
  struct Case {
    std::string endpoint, bucket, key, url;
  } cases[] = {
      {"127.0.0.1:8443", "b", "userFile/x.apk", "https://127.0.0.1:8443/b/userFile/x.apk"},
      {"oss-east.example.com", "b", "agent/mallApp/icon/i.png", "https://b.oss-east.example.com/agent/mallApp/icon/i.png"},
      {"https://oss-east.example.com/", "b", "k", "https://b.oss-east.example.com/k"},
      {"HTTPS://10.0.0.1", "b", "k", "https://10.0.0.1/b/k"},
      // Dot segments and odd bytes travel inside the key, never as path steps.
      {"127.0.0.1:1", "b", "a/../b c%?#.png", "https://127.0.0.1:1/b/a/../b%20c%25%3F%23.png"},
      {"http://oss-east.example.com", "b", "k", ""},
      {"ftp://oss-east.example.com", "b", "k", ""},
      {"", "b", "k", ""},
      {"user@evil.example.com", "b", "k", ""},
  };
  for (const auto& c : cases) {
    oss::OssClient client(c.endpoint, "id", "secret", "token", {});
    EXPECT_EQ(client.ObjectUrl(c.bucket, c.key), c.url) << c.endpoint;
  }
}

class OssStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { oss::InitializeSdk(); }
  static void TearDownTestSuite() { oss::ShutdownSdk(); }
  // Every test gets its own store, credentials and configuration. A failed Start is a fatal
  // failure in SetUp, and GoogleTest then skips the test body. Without the store's CA file the TLS
  // check would reject its certificate, as TransportFailures shows.
  void SetUp() override {
    ASSERT_TRUE(store_.Start());
    creds_ = store_.IssueCredentials();
    conf_.caFile = store_.ca_file();
  }
  oss::OssClient Client(const std::string& id, const std::string& secret, const std::string& token) {
    return oss::OssClient(store_.endpoint(), id, secret, token, conf_);
  }
  oss::OssClient Client() {
    return Client(creds_.access_key_id, creds_.access_key_secret, creds_.security_token);
  }

  vxtest::FakeObjectStore store_;
  vxtest::FakeObjectStore::Credentials creds_;
  oss::ClientConfiguration conf_;
};

TEST_F(OssStoreTest, StreamsAFileFromItsReadPositionWithProgress) {
  std::string path = ::testing::TempDir() + "oss_body_" + std::to_string(getpid());
  // 3145745 bytes, filled from a fixed seed so that each run sends the same body. The 17 extra
  // bytes keep the size from being a multiple of a power-of-two buffer, so the last piece is a
  // short one.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (char& c : data) c = static_cast<char>(rng());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for reading.
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

  auto file = std::make_shared<std::fstream>(path, std::ios::in | std::ios::binary);
  ASSERT_TRUE(*file);
  oss::PutObjectRequest request(store_.bucket(), "userFile/big.bin", file);
  int64_t sum = 0, last = 0, total = 0;
  int marker = 0;
  // The handler runs inside PutObject on this thread, so it may write the locals without a lock.
  // The strict comparison also fails a call that reports no new byte.
  request.setTransferProgress({[&](size_t inc, int64_t transferred, int64_t whole, void* user) {
                                 EXPECT_EQ(user, &marker);
                                 sum += static_cast<int64_t>(inc);
                                 EXPECT_GT(transferred, last);
                                 last = transferred;
                                 total = whole;
                               },
                               &marker});
  auto outcome = Client().PutObject(request);
  ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code() << " " << outcome.error().Message();
  EXPECT_EQ(total, static_cast<int64_t>(data.size()));
  EXPECT_EQ(sum, total);
  vxtest::FakeObjectStore::Object obj;
  ASSERT_TRUE(store_.GetObject("userFile/big.bin", &obj));
  EXPECT_EQ(obj.size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(obj.md5, Md5Hex(data));
  EXPECT_EQ(obj.content_type, "application/octet-stream");

  // From the stream's read position on.
  auto text = TextStream("skip:hello");
  // Skips the 5 bytes of "skip:", so only the 5 bytes of "hello" may arrive; the expected MD5 is
  // that of "hello".
  text->seekg(5);
  ASSERT_TRUE(Client().PutObject(oss::PutObjectRequest(store_.bucket(), "userFile/hello.txt", text)).isSuccess());
  ASSERT_TRUE(store_.GetObject("userFile/hello.txt", &obj));
  EXPECT_EQ(obj.size, 5);
  EXPECT_EQ(obj.md5, "5d41402abc4b2a76b9719d911017c592");
  std::remove(path.c_str());
}

TEST_F(OssStoreTest, RefusalsCarryTheStoresCodeAndMessage) {
  // Order matters: the first set is issued and then expired, and only then is creds_ renewed, so
  // the other rows use credentials that are still valid and each fails for its own reason.
  auto expired = store_.IssueCredentials();
  store_.ExpireCredentials();
  creds_ = store_.IssueCredentials();
  struct Case {
    const char* name;
    std::string id, secret, token, bucket;
    std::string fault;  // scripted code for the next PUT
    std::string code;
  } cases[] = {
      {"wrong secret", creds_.access_key_id, "not-the-secret", creds_.security_token, store_.bucket(), "",
       "SignatureDoesNotMatch"},
      {"no token header", creds_.access_key_id, creds_.access_key_secret, "", store_.bucket(), "",
       "InvalidSecurityToken"},
      {"another token", creds_.access_key_id, creds_.access_key_secret, expired.security_token, store_.bucket(), "",
       "InvalidSecurityToken"},
      {"unknown key", "STS.unknown", creds_.access_key_secret, creds_.security_token, store_.bucket(), "",
       "InvalidAccessKeyId"},
      {"expired", expired.access_key_id, expired.access_key_secret, expired.security_token, store_.bucket(), "",
       "SecurityTokenExpired"},
      {"other bucket", creds_.access_key_id, creds_.access_key_secret, creds_.security_token, "other-bucket", "",
       "NoSuchBucket"},
      {"scripted", creds_.access_key_id, creds_.access_key_secret, creds_.security_token, store_.bucket(),
       "InvalidAccessKeyId", "InvalidAccessKeyId"},
  };
  for (const auto& c : cases) {
    if (!c.fault.empty()) store_.FailNextPuts(1, c.fault);
    auto outcome = Client(c.id, c.secret, c.token).PutObject(oss::PutObjectRequest(c.bucket, "k.txt", TextStream("x")));
    EXPECT_FALSE(outcome.isSuccess()) << c.name;
    EXPECT_EQ(outcome.error().Code(), c.code) << c.name;
    EXPECT_FALSE(outcome.error().Message().empty()) << c.name;
    // A status of 0 would mean that no reply came, so this shows that the refusal was the store's
    // own answer.
    EXPECT_GE(outcome.status(), 400) << c.name;
  }
  EXPECT_FALSE(store_.GetObject("k.txt", nullptr));
  // The same client state works once nothing is wrong.
  EXPECT_TRUE(Client().PutObject(oss::PutObjectRequest(store_.bucket(), "k.txt", TextStream("x"))).isSuccess());
}

TEST_F(OssStoreTest, TransportFailures) {
  // An untrusted certificate: the system store alone does not know the test CA.
  oss::ClientConfiguration plain;
  oss::OssClient untrusted(store_.endpoint(), creds_.access_key_id, creds_.access_key_secret, creds_.security_token,
                           plain);
  auto outcome = untrusted.PutObject(oss::PutObjectRequest(store_.bucket(), "a.txt", TextStream("x")));
  EXPECT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Code(), "TransportError");

  store_.DropNextPuts(1);
  outcome = Client().PutObject(oss::PutObjectRequest(store_.bucket(), "b.txt", TextStream("x")));
  EXPECT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Code(), "TransportError");

  oss::OssClient http("http://" + store_.endpoint(), creds_.access_key_id, creds_.access_key_secret,
                      creds_.security_token, conf_);
  outcome = http.PutObject(oss::PutObjectRequest(store_.bucket(), "c.txt", TextStream("x")));
  EXPECT_EQ(outcome.error().Code(), "InvalidEndpoint");
  // Of the three uploads one counts: the first fails in the TLS handshake and the third on its
  // scheme, before a request is sent. The wait gives the store time to register the dropped one.
  ASSERT_TRUE(store_.WaitForPuts(1, 10s));
  EXPECT_EQ(store_.PutCount(), 1u);  // only the dropped one arrived
}

TEST_F(OssStoreTest, AbortEndsARunningUploadAndLaterOnes) {
  // The 60 s delay is far longer than the 10 s waited below, so an upload that ends in time was
  // ended by the abort. The control has to be in conf_ before Client() copies it into the client.
  store_.SlowNextPuts(1, 60s);
  conf_.control = std::make_shared<oss::TransferControl>();
  auto client = Client();
  auto running = std::async(std::launch::async, [&] {
    return client.PutObject(oss::PutObjectRequest(store_.bucket(), "slow.txt", TextStream("slow body")));
  });
  ASSERT_TRUE(store_.WaitForStartedPuts(1, 10s));
  conf_.control->Abort();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(running.get().error().Code(), "Aborted");
  auto later = client.PutObject(oss::PutObjectRequest(store_.bucket(), "later.txt", TextStream("x")));
  EXPECT_EQ(later.error().Code(), "Aborted");
  EXPECT_FALSE(store_.GetObject("slow.txt", nullptr));
  EXPECT_FALSE(store_.GetObject("later.txt", nullptr));
}

// While an upload looks its host up and while it sends, every descriptor
// it made (its connection, libcurl's socket pairs) carries close-on-exec,
// so a program started meanwhile inherits none.
TEST_F(OssStoreTest, AnUploadMakesNoDescriptorAProgramStartedMeanwhileWouldInherit) {
  // The baseline is taken before the first upload and both halves compare against it; "{}" is how
  // GoogleTest prints an empty container.
  const std::set<int> before = vxtest::InheritableDescriptors(store_.port());
  auto added = [&] { return ::testing::PrintToString(vxtest::NewInheritableDescriptors(before, store_.port(), 5s)); };

  {
    vxtest::HeldLookups held("held.store.test");
    oss::OssClient named("held.store.test:" + std::to_string(store_.port()), creds_.access_key_id,
                         creds_.access_key_secret, creds_.security_token, conf_);
    auto looking = std::async(std::launch::async, [&] {
      return named.PutObject(oss::PutObjectRequest(store_.bucket(), "named.txt", TextStream("x")));
    });
    // Holding the lookup keeps the upload at the resolving stage while descriptors are compared.
    // After the release it must end as a transport failure, and get() waits for that before the
    // client goes out of scope.
    ASSERT_TRUE(held.WaitForLookups(1, 10s));
    EXPECT_EQ(added(), "{}");
    held.Release();
    EXPECT_EQ(looking.get().error().Code(), "TransportError");
  }

  store_.SlowNextPuts(1, 60s);
  conf_.control = std::make_shared<oss::TransferControl>();
  auto client = Client();
  auto sending = std::async(std::launch::async, [&] {
    return client.PutObject(oss::PutObjectRequest(store_.bucket(), "slow.txt", TextStream("slow body")));
  });
  ASSERT_TRUE(store_.WaitForStartedPuts(1, 10s));
  EXPECT_EQ(added(), "{}");
  conf_.control->Abort();
  EXPECT_EQ(sending.get().error().Code(), "Aborted");
}

}  // namespace
