// The demo account's whole stand-in cloud in one process, on 127.0.0.1:
// the platform API, one phone node per supplier-"5" phone, one supplier-"1"
// node for the supplier-"1" phones, the service API and the object store.
// fake_cloud --demo runs it for scripts/run; end-to-end tests run it in
// their own process to read what each phone received.
//
//   vxtest::DemoCloud cloud;
//   ASSERT_TRUE(cloud.Start());
//   run.SetEnv("VANTORIX_API_URL", cloud.service().BaseUrl());
//   ...
//   cloud.node("AC32007")->WaitFor(...);   // what phone 7 received
//
// The demo account (user 10001, "13800000000", password "123456") holds 36
// phones in three groups, numbered 1 .. 36 in name order ("云手机01" ..
// "云手机36"); every phone that runs streams a moving picture with its
// number drawn large in it, and a tone of its own pitch (DemoTone).
//   group 1 "默认分组" (default): 1 .. 24; 3 expires within two days;
//     21, 22 landscape; 23, 24 supplier "1"
//   group 2 "工作": 25 .. 30; 29 billing stopped; 30 supplier "1"
//   group 3 "游戏": 31 .. 36; 34 landscape; 35 lent to the demo user
//     view-only by user 10002; 36 supplier "1"
// Supplier-"5" phones are "AC320NN", supplier-"1" phones "BD100NN"
// (NN the number, two digits); equipment ids are 5000 + the number.
// The account's timed tasks, authorisations and cloud files name these
// phones.
// Each phone's sessions are its own ("demo-session-<pad code>", for
// supplier "1" too, so that they outlive a stand-in started again): a node
// refuses another phone's session (FakeNode::kForeignSessionCode), as the
// service's nodes do, and with Options::follow_requested_video streams at
// the size, rate and bit rate each session asks for.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_node/fake_node.h"
#include "testing/fake_object_store/fake_object_store.h"
#include "testing/fake_platform/fake_platform.h"
#include "testing/fake_service/fake_service.h"
#include "testing/sw_node/sw_node.h"

namespace vxtest {

class DemoCloud {
 public:
  struct Phone {
    int number = 0;  // 1 .. 36, drawn in its picture
    int32_t equipmentId = 0;
    std::string padCode, padName;
    std::string supplierType;  // "5" or "1"
    int64_t groupId = 0;
    bool landscape = false;
    int status = 1;       // 2: billing stopped
    int cvmStatus = 100;  // the instance runs
    int64_t expiresInMs = 0;  // from now
    bool sharedViewOnly = false;  // lent by another user, to watch only
    // Whether the phone streams at all (running, billed).
    bool streams() const { return status == 1 && cvmStatus == 100; }
  };
  static constexpr int kPhones = 36;
  static constexpr int64_t kLenderUserId = 10002;
  static std::vector<Phone> Phones();
  static Phone PhoneByNumber(int number);
  // The phone list reply's groups for the demo user, as Phones() says.
  static Json::Value PadList(int64_t userId);
  // The pitch (Hz) of a phone's tone.
  static int DemoTone(int number) { return 300 + 20 * number; }

  struct Options {
    // Portrait pictures (landscape ones are turned), and their rate.
    int width = 360;
    int height = 640;
    int fps = 30;
    bool audio = true;
    // Streams end by themselves after this long (0: a day).
    int max_stream_ms = 0;
    // Nodes stream what each session asks for, as the service's do
    // (fake_cloud --demo, the demo's run tests); false: the pictures above
    // whatever is asked, for tests that rely on one stream size throughout.
    bool follow_requested_video = false;
    // Ports kept from run to run where they are free (any free port where
    // one is taken; 0: any free ports): the service on base_port, the
    // platform on +1, the object store on +2, the supplier-"1" node on +3
    // and phone n's node on +10+n.
    int base_port = 0;
    // The demo user's sign-in token that outlives the cloud
    // (FakeService::SetLastingToken); empty: sign-ins end with it.
    std::string demo_token;
  };
  static constexpr int kPlatformPortOffset = 1;
  static constexpr int kObjectStorePortOffset = 2;
  static constexpr int kSwNodePortOffset = 3;
  static constexpr int kNodePortOffset = 10;  // + the phone's number
  static std::string SessionIdOf(const std::string& padCode) { return "demo-session-" + padCode; }
  // The preview the program's cards ask for: 182x323 at 1 frame a second
  // and 1024 bit/s (encoded ahead for every phone).
  static constexpr int kPreviewWidth = 182, kPreviewHeight = 323, kPreviewFps = 1, kPreviewBitrate = 1024;

  DemoCloud();
  ~DemoCloud();
  DemoCloud(const DemoCloud&) = delete;
  DemoCloud& operator=(const DemoCloud&) = delete;

  // Encodes every phone's picture, then starts every part. False (with a
  // line on stderr) when a part cannot listen.
  bool Start(const Options& options);
  bool Start() { return Start(Options{}); }
  void Stop();

  FakePlatform& platform() { return *platform_; }
  FakeService& service() { return *service_; }
  FakeObjectStore& object_store() { return *object_store_; }
  SwNode& sw_node() { return *sw_node_; }
  // The node of a supplier-"5" phone that streams; null for others.
  FakeNode* node(const std::string& padCode);
  FakeNode* node(int number) { return node(PhoneByNumber(number).padCode); }
  const std::vector<std::unique_ptr<FakeNode>>& nodes() const { return nodes_; }

 private:
  void AddDemoRecords();

  std::unique_ptr<FakePlatform> platform_;
  std::unique_ptr<FakeObjectStore> object_store_;
  std::unique_ptr<FakeService> service_;
  std::unique_ptr<SwNode> sw_node_;
  std::vector<std::unique_ptr<FakeNode>> nodes_;
  std::map<std::string, FakeNode*> by_pad_;
};

// Puts the demo user's three files (an APK, a picture, a text) into the
// service's cloud space.
void AddDemoCloudFiles(FakeService& service);

// A large account: appends to a phone list's groups the phones numbered
// `from` .. `to`, in groups of 1,000 (ids 100 on, "分组1" on), each a copy
// of `model` as equipment id 100000 + n, pad code "AC9" and n in seven
// digits, named "云手机<n>" (so that, numbered after a list's own phones,
// they come after them in the card order). They have no node.
void AppendNumberedPhones(Json::Value& groups, const Json::Value& model, int from, int to);

// Gives a phone of a list reply every key a service's list carries that it
// lacks, with values of the length a service sends (1.1 to 1.3 KB of
// compact JSON a phone in all), so that a large account's reply weighs what
// a service's does. The phone stays what its own keys say: keys it has are
// kept, it is not lent to the signed-in user (its authorisation names
// another user), waits for no maintenance and has no reboot task. Its
// pictures (type images and screenshot) are its own, served by `service`
// for the number `seed` (FakeService::PhonePictureUrl), which also varies
// the texts.
void FillEveryListedField(Json::Value& pad, const FakeService& service, int seed);

}  // namespace vxtest
