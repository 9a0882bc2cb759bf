/*
 * Runs a whole demo cloud on this machine: a platform API, an object store, a service API and the
 * nodes that stream the phones' pictures and tones. Everything about a phone follows from its
 * number, so the phone list, the nodes and the demo records agree without sharing a stored table.
 * Start encodes the media first, then brings the servers up in the order in which they need each
 * other's keys and addresses, and fills in the demo records last. The servers stay owned by the
 * DemoCloud object after Stop, which only ends them. Two free functions at the end build large or
 * fully filled phone lists without a running cloud of their own.
 */
#include "testing/fake_cloud/demo_cloud.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "testing/streams/streams.h"

namespace vxtest {

namespace {

// 64 bits wide, because the 30 days used below are 2,592,000,000 ms, more than a 32-bit int holds.
constexpr int64_t kDayMs = 24LL * 3600 * 1000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Pads with a zero, so 7 gives "07" and pad codes keep one length up to phone 99.
std::string TwoDigits(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", n);
  return text;
}

// The ids must match the groupId values that Phones() hands out: PadList leaves out a phone whose
// group is not in this table.
struct GroupSpec {
  int64_t id;
  const char* name;
  bool isDefault;
};
constexpr GroupSpec kGroups[] = {{1, "默认分组", true}, {2, "工作", false}, {3, "游戏", false}};

// The phones' video: numbered, portrait or turned.
streams::VideoSpec VideoOf(const DemoCloud::Options& o, const DemoCloud::Phone& phone) {
  // A landscape phone swaps the two sides: options of 720 by 1280 give it 1280 by 720. The clip
  // lasts two seconds (60 frames at 30 fps), with a gop as long as the clip.
  streams::VideoSpec v;
  v.width = phone.landscape ? o.height : o.width;
  v.height = phone.landscape ? o.width : o.height;
  v.fps = o.fps;
  v.frames = o.fps * 2;
  v.gop = o.fps * 2;
  v.number = phone.number;
  return v;
}

// The pitch depends on the number alone, so the tone encoded ahead in Start is the same one the
// node asks for later.
streams::ToneSpec ToneOf(const DemoCloud::Phone& phone) {
  streams::ToneSpec tone;
  tone.frequency = DemoCloud::DemoTone(phone.number);
  return tone;
}

}  // namespace

// Builds the table afresh on each call, in number order, which PhoneByNumber relies on for its
// index. The special cases are spread over fixed numbers, and other code refers to them by number.
std::vector<DemoCloud::Phone> DemoCloud::Phones() {
  std::vector<Phone> out;
  for (int n = 1; n <= kPhones; ++n) {
    Phone p;
    p.number = n;
    p.equipmentId = 5000 + n;
    // Set before the pad code, whose prefix depends on it: phone 23 becomes "BD10023", phone 7
    // "AC32007".
    p.supplierType = (n == 23 || n == 24 || n == 30 || n == 36) ? "1" : "5";
    p.padCode = (p.supplierType == "1" ? "BD100" : "AC320") + TwoDigits(n);
    p.padName = "云手机" + TwoDigits(n);
    p.groupId = n <= 24 ? 1 : n <= 30 ? 2 : 3;
    p.landscape = n == 21 || n == 22 || n == 34;
    p.status = n == 29 ? 2 : 1;
    // A time span, not a date: PadList adds the current time. Phone 3 is the one that expires
    // soon.
    p.expiresInMs = n == 3 ? 2 * kDayMs : 30 * kDayMs;
    p.sharedViewOnly = n == 35;
    out.push_back(p);
  }
  return out;
}

// Numbers start at 1 and the vector at 0. A number out of range gives a default Phone rather than
// an error.
DemoCloud::Phone DemoCloud::PhoneByNumber(int number) {
  const auto all = Phones();
  return number >= 1 && number <= kPhones ? all[static_cast<size_t>(number - 1)] : Phone{};
}

// Gives the groups in the order of kGroups, each with its phones in number order. The time is read
// once, so all expiry times count from the same moment.
Json::Value DemoCloud::PadList(int64_t userId) {
  const int64_t now = NowMs();
  // Every field the service sends, as its own demo list has them.
  const Json::Value model = FakeService::DemoPadList(userId)[0]["userPads"][0];
  Json::Value groups(Json::arrayValue);
  for (const GroupSpec& g : kGroups) {
    Json::Value pads(Json::arrayValue);
    for (const Phone& p : Phones()) {
      if (p.groupId != g.id) continue;
      // Starts from a full copy, so fields not set below keep the model's values.
      Json::Value pad = model;
      pad["equipmentId"] = p.equipmentId;
      pad["padCode"] = p.padCode;
      pad["padName"] = p.padName;
      pad["supplierType"] = p.supplierType;
      pad["status"] = p.status;
      pad["cvmStatus"] = p.cvmStatus;
      pad["signExpirationTimeTamp"] = static_cast<Json::Int64>(now + p.expiresInMs);
      pad["goodId"] = p.supplierType == "1" ? 21 : 51;
      pad["goodMonthName"] = p.supplierType == "1" ? "安卓10 标准版" : "安卓12 高配版";
      pad["goodName"] = p.supplierType == "1" ? "标准版" : "高配版";
      pad["androidVersion"] = p.supplierType == "1" ? "10" : "12";
      // A phone lent to this user: the owner becomes the lender and the user appears as the
      // authorized one. The loan ends after 5 days, well before the phone's own 30.
      if (p.sharedViewOnly) {
        pad["userId"] = static_cast<Json::Int64>(kLenderUserId);
        pad["authorizedUserId"] = std::to_string(userId);
        pad["authorizedUserPhone"] = FakeService::kDemoMobile;
        pad["authorizeType"] = 2;
        pad["authorizedExpirationTimeTamp"] = static_cast<Json::Int64>(now + 5 * kDayMs);
      }
      pads.append(pad);
    }
    Json::Value group(Json::objectValue);
    group["groupId"] = static_cast<Json::Int64>(g.id);
    group["groupName"] = g.name;
    // Counted here because pads is moved into the group below and must not be read after that.
    group["groupPadCount"] = static_cast<int>(pads.size());
    group["defaultFlag"] = g.isDefault;
    group["notEnoughFlag"] = false;
    group["userPads"] = std::move(pads);
    groups.append(std::move(group));
  }
  return groups;
}

DemoCloud::DemoCloud() = default;

DemoCloud::~DemoCloud() { Stop(); }

// Null for a pad code without a node of its own, such as a supplier-"1" phone. The pointer stays
// owned by nodes_.
FakeNode* DemoCloud::node(const std::string& padCode) {
  auto it = by_pad_.find(padCode);
  return it == by_pad_.end() ? nullptr : it->second;
}

// Returns false at the first server that cannot listen. Those already started keep running until
// Stop or the destructor, which cope with the ones never made.
bool DemoCloud::Start(const Options& options) {
  // Zero or less means one day, 86,400,000 ms, which still fits an int.
  const int max_stream_ms = options.max_stream_ms > 0 ? options.max_stream_ms : 24 * 3600 * 1000;
  const std::vector<Phone> phones = Phones();
  // Encode (or read back what was kept) the pictures and tones on a few
  // threads first: nodes encode on Start, one after the other.
  {
    std::vector<std::function<void()>> work;
    for (const Phone& p : phones) {
      if (p.supplierType != "5" || !p.streams()) continue;
      // The specs are captured by value, as the loop's phone is gone from scope when a worker runs
      // this. They come from the same helpers as the nodes' own, so both ask for identical media.
      work.push_back([v = VideoOf(options, p)] { streams::Video(v); });
      if (options.follow_requested_video)
        work.push_back([v = FakeNode::RequestedVideo(VideoOf(options, p), kPreviewWidth, kPreviewHeight, kPreviewFps,
                                                     kPreviewBitrate)] { streams::Video(v); });
      if (options.audio) work.push_back([t = ToneOf(p)] { streams::ToneOpus(t); });
    }
    std::vector<std::thread> workers;
    for (size_t w = 0; w < 3; ++w)
      workers.emplace_back([&work, w] {
        // Worker w takes every third item from w on: of 7 items, worker 0 does 0, 3 and 6, worker
        // 1 does 1 and 4, worker 2 does 2 and 5. No item is shared, so no lock is needed, and the
        // join keeps work alive until all are done.
        for (size_t i = w; i < work.size(); i += 3) work[i]();
      });
    for (auto& t : workers) t.join();
  }

  // The fixed ports are used only if the last phone's node port also stays below 65536. Otherwise
  // base is 0, and port() then gives 0 for each server instead of a bare offset.
  const int base = options.base_port > 0 && options.base_port + kNodePortOffset + kPhones < 65536 ? options.base_port : 0;
  auto port = [base](int offset) { return base > 0 ? base + offset : 0; };
  platform_ = std::make_unique<FakePlatform>();
  platform_->http().SetPreferredPort(port(kPlatformPortOffset));
  // Each phone's sessions are its own, and its node knows them.
  platform_->SetSessionIdOf([](const std::string& padCode) { return SessionIdOf(padCode); });
  // The platform comes up before the service and the nodes, because the loop below takes its keys
  // and registers stream addresses with it.
  if (!platform_->Start()) {
    std::fprintf(stderr, "demo cloud: the platform API could not listen\n");
    return false;
  }
  object_store_ = std::make_unique<FakeObjectStore>();
  object_store_->SetPreferredPort(port(kObjectStorePortOffset));
  if (!object_store_->Start()) {
    std::fprintf(stderr, "demo cloud: the object store could not listen\n");
    return false;
  }
  service_ = std::make_unique<FakeService>();
  service_->AttachObjectStore(object_store_.get());
  service_->SetPreferredPort(port(0));
  if (!options.demo_token.empty()) service_->SetLastingToken(FakeService::kDemoUserId, options.demo_token);
  if (!service_->Start()) {
    std::fprintf(stderr, "demo cloud: the service API could not listen\n");
    return false;
  }
  for (const Phone& p : phones) {
    if (p.supplierType != "5") continue;
    // Set for each supplier-"5" phone, also for those that get no node because they do not stream.
    service_->SetPadKeys(p.padCode, platform_->access_key(), platform_->secret_key());
    if (!p.streams()) continue;
    FakeNode::Options o;
    o.tls = true;  // as the SDK connects
    o.port = port(kNodePortOffset + p.number);
    // Holds its own copy of the id, as the node outlives this loop pass. It is the same
    // SessionIdOf value that the platform was told to use, so the two sides agree.
    o.accept_session = [own = SessionIdOf(p.padCode)](const std::string& id) { return id == own; };
    o.video = VideoOf(options, p);
    o.follow_requested_video = options.follow_requested_video;
    if (options.audio) o.audio = ToneOf(p);
    o.max_stream_ms = max_stream_ms;
    o.stream_every_connection = true;
    auto node = std::make_unique<FakeNode>(o);
    if (!node->Start()) {
      std::fprintf(stderr, "demo cloud: the node of phone %d could not listen\n", p.number);
      return false;
    }
    platform_->SetStreamAddress(p.padCode, "127.0.0.1", node->port());
    // The raw pointer is taken before the move below. Moving the unique_ptr does not move the
    // node, so it stays valid as long as nodes_ keeps it.
    by_pad_[p.padCode] = node.get();
    nodes_.push_back(std::move(node));
  }
  // A phone without a node of its own (none streams) gets the first one.
  if (!nodes_.empty()) platform_->SetStreamAddress("127.0.0.1", nodes_.front()->port());

  SwNode::Options so;
  so.width = options.width;
  so.height = options.height;
  so.fps = options.fps;
  so.frames = options.fps * 2;
  so.max_stream_ms = max_stream_ms;
  so.port = port(kSwNodePortOffset);
  // One node serves all supplier-"1" phones, so it finds the picture's number from the pad code;
  // an unknown code gives -1.
  so.number_of = [](const std::string& padCode) {
    for (const Phone& p : Phones())
      if (p.padCode == padCode) return p.number;
    return -1;
  };
  // Each phone's session is its own and outlives the stand-in, as with the
  // supplier-"5" phones: a program that still holds one from a stand-in
  // that ended is let in by the next.
  so.session_of = [](const std::string& padCode) { return SessionIdOf(padCode); };
  sw_node_ = std::make_unique<SwNode>(so);
  if (!sw_node_->Start()) {
    std::fprintf(stderr, "demo cloud: the supplier-1 node could not listen\n");
    return false;
  }
  for (const Phone& p : phones)
    if (p.supplierType == "1") sw_node_->IssueSession(p.padCode);
  // The callback holds a plain pointer, so sw_node_ must not be replaced or destroyed while the
  // service may still call it.
  SwNode* sw = sw_node_.get();
  service_->SetSwNode(sw->ip(), sw->port(), [sw](const std::string& padCode) { return sw->IssueSession(padCode); });
  // The list follows the groups the user creates, renames, fills and orders.
  service_->SetDemoPadList(PadList(FakeService::kDemoUserId));
  AddDemoRecords();
  return true;
}

// Needs service_ to exist, so Start calls it last.
void DemoCloud::AddDemoRecords() {
  // Timed tasks over the demo phones: the service's own demo tasks, their
  // phones mapped onto this wall.
  const std::map<int32_t, int> mapped = {{3101, 1}, {3102, 3}, {2101, 23}, {3103, 25}, {2102, 30}, {3104, 26}};
  std::vector<FakeService::TimedTask> tasks = FakeService::DemoTimedTasks();
  for (FakeService::TimedTask& task : tasks) {
    for (Json::Value& target : task.targets) {
      auto it = mapped.find(target["equipmentId"].asInt());
      // A target whose id is not in the map keeps the phone it came with.
      if (it == mapped.end()) continue;
      const Phone p = PhoneByNumber(it->second);
      target["equipmentId"] = p.equipmentId;
      target["padCode"] = p.padCode;
      target["padName"] = p.padName;
      // A number here, while the phone list carries the same field as a string: "5" becomes 5.
      target["supplierType"] = std::stoi(p.supplierType);
      target["status"] = p.status;
    }
  }
  service_->SetTimedTasks(FakeService::kDemoUserId, std::move(tasks));
  // Two of the user's phones lent to others.
  service_->SetAuthorizations(FakeService::kDemoUserId,
                              {{5007, PhoneByNumber(7).padCode, PhoneByNumber(7).padName, "13812345678", 100, 1540},
                               {5026, PhoneByNumber(26).padCode, PhoneByNumber(26).padName, "13900001111", 2880,
                                20000}});
  AddDemoCloudFiles(*service_);
}

// The three entries differ in name, type and icon but share one download, so size and MD5 are that
// package's and not those of a real photo or text.
void AddDemoCloudFiles(FakeService& service) {
  struct File {
    const char* name;
    int type;
    const char* icon;
  } files[] = {{"demo-app.apk", 2, "/files/green.png"}, {"demo-photo.png", 3, ""}, {"demo-notes.txt", 4, ""}};
  for (const File& f : files) {
    FakeService::CloudFile c;
    c.userId = FakeService::kDemoUserId;
    c.fileName = f.name;
    c.fileType = f.type;
    c.fileSize = FakeService::kUpdatePackageSize;
    c.fileMd5 = FakeService::UpdatePackageMd5();
    c.downloadUrl = service.Url(std::string(FakeService::kUpdatePath) + "vantorix.deb");
    // An entry without an icon keeps an empty string instead of a URL made from an empty path.
    c.iconUrl = f.icon[0] ? service.Url(f.icon) : "";
    service.AddCloudFile(c);
  }
}

// Stops the service before the nodes and the platform it refers to. The null checks allow a call
// after a failed Start or none, and the destructor calls it again after an explicit Stop.
void DemoCloud::Stop() {
  if (sw_node_) sw_node_->Stop();
  if (service_) service_->Stop();
  if (object_store_) object_store_->Stop();
  for (auto& node : nodes_) node->Stop();
  if (platform_) platform_->Stop();
}

// Splits the phones into groups of 1000: from 1 to 2500 gives groups 100, 101 and 102 with 1000,
// 1000 and 500 phones. Groups already in the list stay in front.
void AppendNumberedPhones(Json::Value& groups, const Json::Value& model, int from, int to) {
  Json::Value group;
  for (int n = from; n <= to; ++n) {
    const int k = (n - from) / 1000;
    if ((n - from) % 1000 == 0) {
      // A new block begins, so the finished group is appended first; at the very first phone there
      // is none yet.
      if (!group.isNull()) groups.append(group);
      group = Json::Value(Json::objectValue);
      group["groupId"] = 100 + k;
      group["groupName"] = "分组" + std::to_string(k + 1);
      group["groupPadCount"] = 0;
      group["defaultFlag"] = false;
      group["notEnoughFlag"] = false;
      group["userPads"] = Json::Value(Json::arrayValue);
    }
    Json::Value pad = model;
    char code[16];
    // Seven digits with leading zeros: phone 42 gets "AC90000042", which fits the buffer with its
    // end mark.
    std::snprintf(code, sizeof code, "AC9%07d", n);
    pad["equipmentId"] = 100000 + n;
    pad["padCode"] = code;
    pad["padName"] = "云手机" + std::to_string(n);
    group["userPads"].append(pad);
    group["groupPadCount"] = group["groupPadCount"].asInt() + 1;
  }
  // The last group has no successor to append it. With from above to, the loop never ran and
  // nothing is added.
  if (!group.isNull()) groups.append(group);
}

// Completes a phone entry with values derived from seed, so that entries differ yet a given seed
// repeats, apart from the times, which count from now.
void FillEveryListedField(Json::Value& pad, const FakeService& service, int seed) {
  const int64_t now = NowMs();
  const std::string n = std::to_string(seed);
  // Keeps a field the caller has set, even one set to null.
  auto fill = [&pad](const char* key, Json::Value value) {
    if (!pad.isMember(key)) pad[key] = std::move(value);
  };
  fill("padCode", "AC9" + n);
  fill("cvmStatus", 100);
  // The last part runs from 1 to 250 and the third rises every 250 seeds: seed 1000 gives
  // 10.86.4.1. Seeds are expected to be zero or more.
  fill("deviceIp", "10.86." + std::to_string(seed / 250 % 250) + "." + std::to_string(seed % 250 + 1));
  fill("padIp", "172.20." + std::to_string(seed / 250 % 250) + "." + std::to_string(seed % 250 + 1));
  fill("screenshotLink", service.PhonePictureUrl(seed, "screenshot.png"));
  fill("equipmentId", 100000 + seed);
  fill("userId", static_cast<Json::Int64>(FakeService::kDemoUserId));
  fill("status", 1);
  fill("padName", "云手机" + n);
  fill("bootTime", static_cast<Json::Int64>(now - 3 * 3600 * 1000));
  // Whole days in milliseconds, from 1 to 90: seed 89 gives 90 days and seed 90 starts again at 1.
  fill("cumulativeUseTime", static_cast<Json::Int64>(86400000LL * (seed % 90 + 1)));
  fill("fileId", 700000 + seed);
  fill("lastBackupTime", "2026-11-28 03:15:42");
  fill("taskId", static_cast<Json::Int64>(9000000000LL + seed));
  fill("taskType", 3);
  fill("taskStatus", 2);
  fill("taskContent", "重启云手机");
  fill("taskResult", "执行成功");
  fill("maintainContent", "例行维护");
  fill("goodId", 51);
  fill("goodName", "高配版");
  // 41 seconds after the bootTime above, from the same now.
  fill("startupTime", static_cast<Json::Int64>(now - 3 * 3600 * 1000 + 41000));
  fill("startupErrorMsg", "无");
  fill("signExpirationTime", "2027-03-01 00:00:00");
  fill("signExpirationTimeTamp", static_cast<Json::Int64>(now + 30LL * 86400000));
  fill("supplierType", "5");
  fill("androidVersionAvatar", service.PhonePictureUrl(seed, "type.png"));
  fill("goodMonthName", "安卓12 高配版");
  fill("goodConfigName", "8核8G");
  fill("androidVersionAvatar2", service.PhonePictureUrl(seed, "type2.png"));
  fill("androidVersionAvatar3", service.PhonePictureUrl(seed, "type3.png"));
  fill("sort", seed);
  fill("configId", 3);
  fill("configCode", "cfg-3-android12-8c8g128g");
  fill("androidVersion", "12");
  // Lent to someone else: not to the signed-in user, so nothing changes.
  pad["authorizedUserId"] = std::to_string(FakeService::kDemoUserId + 1000 + seed % 7);
  fill("authorizedExpirationTime", "2026-12-31 23:59:59");
  fill("authorizedExpirationTimeTamp", static_cast<Json::Int64>(now + 20LL * 86400000));
  fill("dcName", "华东一区");
  fill("monthTransferSwitch", true);
  fill("changeConfig", 1);
  fill("createTime", "2026-01-05 09:30:00");
  // Assigned directly, not through fill, so these replace whatever the entry held before.
  pad["waitMaintenance"] = false;
  pad["hasScheduledRebootTask"] = false;
  pad["authorizeType"] = 1;
}

}  // namespace vxtest
