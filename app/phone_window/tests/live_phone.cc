#include "app/phone_window/tests/live_phone.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "app/backend/analytics_reporter.h"
#include "app/core/storage_manager.h"
#include "testing/streams/streams.h"
#include "testing/test_ca/test_ca.h"

namespace pwtest {

StreamEventLog::StreamEventLog() {
  AnalyticsReporter::setRecordingHook([this](const std::string& id, const AnalyticsReporter::Params& p) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id == "StreamEvent") records_.push_back(p);
  });
}

StreamEventLog::~StreamEventLog() { AnalyticsReporter::setRecordingHook(nullptr); }

std::vector<StreamEventLog::Record> StreamEventLog::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

LiveNode::~LiveNode() {
  unsetenv("VANTORIX_SDK_URL");
  unsetenv("VANTORIX_STATS_URL");
}

bool LiveNode::Start(int width, int height) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("VANTORIX_CA_FILE", vxtest::GetTestCa().ca_file.c_str(), 1);
  if (!platform.Start()) return false;
  setenv("VANTORIX_SDK_URL", platform.BaseUrl().c_str(), 1);
  setenv("VANTORIX_STATS_URL", platform.BaseUrl().c_str(), 1);
  vxtest::FakeNode::Options o;
  o.tls = true;
  streams::VideoSpec v;
  v.width = width;
  v.height = height;
  v.fps = 30;
  v.frames = 30;
  v.gop = 30;
  o.video = v;
  o.max_stream_ms = 300000;
  o.stream_every_connection = true;
  node = std::make_unique<vxtest::FakeNode>(o);
  if (!node->Start()) return false;
  platform.SetStreamAddress("127.0.0.1", node->port());
  StorageManager::getInstance().setIntegerForKey("setting_cloud_keyboard", 0);
  return true;
}

std::shared_ptr<PadInfo> LiveNode::makePad(int equipmentId, const std::string& prefix) {
  auto pad = makePadInfo();
  pad->equipmentId = equipmentId;
  pad->padCode = prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(equipmentId) + "-" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  pad->padName = "窗口云机 " + std::to_string(equipmentId);
  pad->supplierType = "5";
  pad->status = 1;
  pad->cvmStatus = 101;
  pad->accessKey = platform.access_key();
  pad->accessSecretKey = platform.secret_key();
  return pad;
}

CardPreview::CardPreview(std::shared_ptr<PadInfo> pad)
    : control(std::make_shared<PadControl>(pad)), equipmentId(pad->equipmentId) {
  box.setOrientation(1);
  box.SetPos(ui::UiRect(0, 0, 180, 320));
  card.displayBox = &box;
  control->setPadCardItem(&card);
  auto lock = UserManager::getInstance().lock();
  UserManager::getInstance().getPadInfoMap()[equipmentId] = pad;
  UserManager::getInstance().getPadControlMap()[equipmentId] = control;
}

CardPreview::~CardPreview() {
  control->stop2();
  control->setPadCardItem(nullptr);
  auto lock = UserManager::getInstance().lock();
  UserManager::getInstance().getPadControlMap().erase(equipmentId);
}

}  // namespace pwtest
