/*
 * Runs each card or menu test against a local fake service and a headless UI driver, and records
 * what the program does so the test can read it back. SetUp saves the shared user state, blanks
 * it, installs recorders and starts the driver; TearDown removes the recorders and puts the state
 * back. In between, a test fills the state with AddPad, SetConfig, SetSync and SetGroups, acts
 * through OpenMenu or AnswerMessageBox, and waits with PumpUntil or SettleWorkers before it reads.
 * Recorders and their readers share one mutex, while user state is touched under the UserManager
 * lock.
 */
#include "app/phone_list/tests/phone_list_fixture.h"

#include <stdlib.h>

#include <thread>

#include "app/backend/analytics_reporter.h"
#include "app/backend/http_image.h"
#include "app/backend/tests/backend_test_util.h"
#include "app/core/event_bus.h"
#include "app/core/storage_manager.h"
#include "app/core/tests/workers_env.h"
#include "app/core/text_util.h"
#include "app/phone_list/phone_list_clock.h"
#include "app/session/video_box_bd.h"
#include "app/ui/key_markers.h"
#include "app/session/video_box_new.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/widgets.h"

namespace phone_list_test {

namespace {
// Registered during static initialisation, so it is in place before the tests run. googletest
// takes ownership of the environment, so nothing here deletes it.
const auto* const kWorkers = ::testing::AddGlobalTestEnvironment(new vxtest::WorkersButMisc);
}  // namespace

// SetUp hands this to the driver as its control factory. Names are compared whole, so the order of
// the tests is free, and an unknown name gives null.
ui::Control* CardControls(const std::wstring& name) {
  if (name == L"HttpImage") return new ui::HttpImage();
  if (name == L"VideoBoxNew") return new ui::VideoBoxNew();
  if (name == L"VideoBoxBD") return new ui::VideoBoxBD();
  // The supplier-"1" phone window's own.
  if (name == L"VideoBoxBDEx") return new ui::VideoBoxBDEx();
  if (name == L"MyBox") return new ui::MyBox(new ui::MyLayout());
  return nullptr;
}

// The window deletes itself in OnFinalMessage, so a host must be made with new. The rectangle
// holds edges, not a size: 40 to 1240 by 40 to 480 gives 1200 x 440.
CardHost::CardHost() {
  Create(nullptr, L"CardHost", WS_CAPTION | WS_SYSMENU, 0, false);
  row = new ui::HBox();
  row->SetBkColor(L"#FFF3F5F9");
  row->SetPadding(ui::UiRect(10, 10, 10, 10));
  row->SetChildMargin(10);
  AttachDialog(row);
  SetPos(ui::UiRect(40, 40, 1240, 480), false, SWP_NOZORDER);
  ShowWindow(true, true);
}

PadCardItem* CardHost::AddCard(const std::shared_ptr<PadInfo>& pad, int w, int h) {
  PadCardItem* card = PadCardItem::makeCard(pad);
  if (!card) {
    // ADD_FAILURE marks the test failed but lets it run on, so a caller must still check for null.
    ADD_FAILURE() << "no card for the phone";
    return nullptr;
  }
  row->Add(card);
  card->updateAndroidImage(w, h);
  card->updateControls();
  NeedUpdate();
  // Laying out at once gives the card its place before it is returned, so a test can click it
  // straight away.
  ProcessLayout();
  return card;
}

void PhoneListTest::SetUp() {
  ASSERT_TRUE(service.Start());
  // The address and CA file are read from the service, so it must have started. The last argument
  // replaces values left by an earlier test.
  setenv("VANTORIX_API_URL", service.BaseUrl().c_str(), 1);
  setenv("VANTORIX_CA_FILE", service.ca_file().c_str(), 1);
  HttpManager::GetInstance()->resetForTesting();
  UserManager& users = UserManager::getInstance();
  users.resetNetworkError(false);
  users.setTokenExpired(false);
  const std::string token = service.SignIn(FakeService::kDemoUserId);
  {
    // Everything is copied before anything is cleared, under one lock. The maps hold shared
    // pointers, so the copies restore which phones and groups were present, not fields changed
    // inside those objects.
    auto lock = users.lock();
    saved_user_ = users.getUserInfo();
    saved_config_ = users.getServiceConfig();
    saved_view_ = users.getViewState();
    saved_pads_ = users.getPadInfoMap();
    saved_groups_ = users.getGroupList();
    saved_group_map_ = users.getGroupMap();
    UserInfo& user = users.getUserInfo();
    user = UserInfo{};
    user.userId = FakeService::kDemoUserId;
    user.token = token;
    users.getServiceConfig() = ServiceConfig{};
    users.getViewState() = ViewState{};
    users.getPadInfoMap().clear();
    users.getGroupList().clear();
    users.getGroupMap().clear();
  }
  StorageManager::getInstance().setIntegerForKey("card_scale", 0);
  StorageManager::getInstance().setIntegerForKey("remaining_time", 1);
  // AddPad counts its expiry from the same kNow, so remaining times come out the same on every
  // run.
  setPhoneListClockForTesting([] { return kNow; });
  // The hook captures this fixture, so TearDown must clear it before the fixture goes.
  AnalyticsReporter::setRecordingHook([this](const std::string& id, const AnalyticsReporter::Params&) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(id);
  });
  MenuBase::setOpenerHookForTesting([this](const std::string& opener, int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    openers_.push_back(opener + " " + std::to_string(id));
  });
  auto& bus = EventBus<>::getInstance();
  // The loop variable is captured by value because the handlers run long after the loop ends. The
  // returned id is kept with the name, as removal needs both.
  for (const char* name : {EVENT_REQ_PADINFOLIST, EVENT_SELECT_ITEM, EVENT_UPDATE_GROUP_LIST})
    subscriptions_.push_back({name, bus.addEvent(name, [this, name] { AddEvent(name); })});
  // Each EventBus argument list is its own type with its own instance, so an id must go back to
  // the bus that gave it. That is why there are separate subscription lists.
  int_subscriptions_.push_back(
      {EVENT_UPDATE_CONFIG, EventBus<int>::getInstance().addEvent(EVENT_UPDATE_CONFIG, [this](int id) {
         AddEvent(std::string(EVENT_UPDATE_CONFIG) + " " + std::to_string(id));
       })});
  for (const char* name : {EVENT_RENEW_MACHINE, EVENT_UPDATE_MACHINE})
    three_subscriptions_.push_back(
        {name, EventBus<int, int, int>::getInstance().addEvent(name, [this, name](int id, int a, int b) {
           AddEvent(std::string(name) + " " + std::to_string(id) + "," + std::to_string(a) + "," + std::to_string(b));
         })});
  // Started last, so the driver comes up with the blank user state and the recorders already in
  // place.
  ASSERT_TRUE(driver.Startup(utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/"), CardControls));
}

// The driver and service are declared before the record lists and are therefore destroyed after
// them. The handlers must be gone by then, or a late call would write into destroyed members.
void PhoneListTest::TearDown() {
  for (auto& [name, id] : subscriptions_) EventBus<>::getInstance().removeEvent(name, id);
  for (auto& [name, id] : int_subscriptions_) EventBus<int>::getInstance().removeEvent(name, id);
  for (auto& [name, id] : three_subscriptions_) EventBus<int, int, int>::getInstance().removeEvent(name, id);
  AnalyticsReporter::setRecordingHook(nullptr);
  MenuBase::setOpenerHookForTesting(nullptr);
  setPhoneListClockForTesting(nullptr);
  HttpManager::GetInstance()->resetForTesting();
  UserManager& users = UserManager::getInstance();
  auto lock = users.lock();
  users.getUserInfo() = saved_user_;
  users.getServiceConfig() = saved_config_;
  users.getViewState() = saved_view_;
  users.getPadInfoMap() = saved_pads_;
  users.getGroupList() = saved_groups_;
  users.getGroupMap() = saved_group_map_;
}

std::shared_ptr<PadInfo> PhoneListTest::AddPad(int32_t equipmentId, const std::string& supplierType,
                                               const std::string& padCode) {
  auto pad = makePadInfo();
  pad->equipmentId = equipmentId;
  // Without a code, one is made from the id: 7 gives "AC7".
  pad->padCode = padCode.empty() ? "AC" + std::to_string(equipmentId) : padCode;
  pad->padName = "云手机" + std::to_string(equipmentId);
  pad->supplierType = supplierType;
  pad->status = 1;
  pad->cvmStatus = 100;
  // kDay is 64-bit, which this needs: 30 days are 2,592,000,000 ms, more than a 32-bit int holds.
  pad->signExpirationTimeTamp = kNow + 30 * kDay;
  pad->configId = 3;
  pad->goodId = 51;
  pad->dcName = "华东一区";
  auto lock = UserManager::getInstance().lock();
  // Stored only once filled in, so no holder of the lock sees a half-made phone. A repeated id
  // replaces the earlier entry. The caller gets the same object, so later edits to it show in the
  // map.
  UserManager::getInstance().getPadInfoMap()[equipmentId] = pad;
  return pad;
}

void PhoneListTest::SetConfig(int baidu, int halvex, std::vector<std::pair<int, std::string>> statusTexts) {
  auto lock = UserManager::getInstance().lock();
  ServiceConfig& config = UserManager::getInstance().getServiceConfig();
  config.baiduShortNumber = baidu;
  config.halvexShortNumber = halvex;
  config.volcanoShortNumber = 3;  // never used by the menu's short id
  // Texts from an earlier call do not survive; if a code is given twice, the last text wins.
  config.cvmStatusTexts.clear();
  for (auto& [code, text] : statusTexts) config.cvmStatusTexts[code] = text;
  config.received = true;
}

// Changes only the running state; the lead phone's code stays as it was.
void PhoneListTest::SetSync(bool running) {
  auto lock = UserManager::getInstance().lock();
  UserManager::getInstance().getViewState().syncState = running ? 1 : 0;
}

// Replaces all groups. The list keeps the given order and the map finds a group by id, so ids
// should be unique: 1 "a" then 1 "b" leaves 1 twice in the list, both leading to "b".
void PhoneListTest::SetGroups(const std::vector<std::pair<int32_t, std::string>>& groups) {
  auto lock = UserManager::getInstance().lock();
  UserManager& users = UserManager::getInstance();
  users.getGroupList().clear();
  users.getGroupMap().clear();
  for (auto& [id, name] : groups) {
    auto g = std::make_shared<GroupInfo>();
    g->groupId = id;
    g->groupName = name;
    users.getGroupList().push_back(id);
    users.getGroupMap()[id] = g;
  }
}

// The condition is checked after each round of work and before the deadline, so it is tried at
// least once even with a zero timeout. Running out of time only returns false; the caller must
// turn that into a failure.
bool PhoneListTest::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    driver.RunPending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
}

void PhoneListTest::SettleWorkers() {
  // Workers come first because they post their results to thread 0, which then runs them. Work
  // that thread 0 hands back to a worker in that last step is not waited for. A failed assertion
  // leaves only this function, not the test.
  for (int thread : {2, 3, 4, 5, 6, 7, 8, 11}) ASSERT_TRUE(backend_test::Drain(thread));
  driver.RunPending();
}

std::vector<PhoneListTest::BoxText> PhoneListTest::MessageBoxes() {
  std::vector<BoxText> out;
  for (ui::Window* box : ui::TestDriver::FindWindows(L"MsgBox"))
    out.push_back({driver.Text(driver.Find(box, "title")), driver.Text(driver.Find(box, "content"))});
  return out;
}

std::vector<std::string> PhoneListTest::BoxContents() {
  std::vector<std::string> out;
  for (const BoxText& b : MessageBoxes()) out.push_back(b.content);
  return out;
}

void PhoneListTest::AnswerMessageBox(const std::string& button) {
  auto boxes = ui::TestDriver::FindWindows(L"MsgBox");
  // Guards the index below and makes sure the answer goes to the intended box.
  ASSERT_EQ(boxes.size(), 1u);
  driver.Click(driver.Find(boxes[0], button));
  driver.RunPending();
}

std::vector<std::string> PhoneListTest::Toasts() {
  std::vector<std::string> out;
  for (auto* toast : nim_comp::Toast::GetOpenToasts()) out.push_back(wideToUtf8(toast->GetContent()));
  return out;
}

std::vector<std::string> PhoneListTest::Bodies(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& r : service.Records())
    if (r.request.path == path) out.push_back(r.request.body);
  return out;
}

// Uses the same filter as Bodies and keeps empty queries, so equal indexes mean the same request
// if none arrives between the two calls.
std::vector<std::string> PhoneListTest::Queries(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& r : service.Records())
    if (r.request.path == path) out.push_back(r.request.query);
  return out;
}

void PhoneListTest::AddEvent(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(text);
}

std::vector<std::string> PhoneListTest::Events() {
  // Returns a copy made under the lock, so the caller can go through it while handlers keep
  // adding.
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

void PhoneListTest::ClearEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reports and openers are not cleared and keep growing for the whole test.
  events_.clear();
}

std::vector<std::string> PhoneListTest::Reports() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

std::vector<std::string> PhoneListTest::Openers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return openers_;
}

ui::Window* PhoneListTest::CardMenu() {
  ui::Window* found = nullptr;
  for (ui::Window* w : ui::TestDriver::FindWindows(L"MenuWnd"))
    if (w->GetText().empty()) found = w;
  return found;
}

ui::Window* PhoneListTest::GroupMenu() {
  for (ui::Window* w : ui::TestDriver::FindWindows(L"MenuWnd"))
    if (w->GetText() == MenuBase::kGroupMenuTitle) return w;
  return nullptr;
}

// The result is empty both when no card menu is open and when all the listed entries are hidden.
std::vector<std::string> PhoneListTest::ShownEntries() {
  std::vector<std::string> out;
  ui::Window* menu = CardMenu();
  if (!menu) return out;
  for (const char* name : {"menu_copy", "menu_move", "menu_reboot", "menu_reboot2", "menu_scheduled_reboot",
                           "menu_change_region", "menu_change_machine", "menu_cancel_auth", "menu_renew",
                           "menu_rename", "menu_reset", "menu_change_device", "menu_change_config"}) {
    ui::Control* c = menu->FindControl(std::string(name));
    if (c && c->IsVisible()) out.push_back(name);
  }
  return out;
}

ui::Window* PhoneListTest::OpenMenu(PadCardItem* card) {
  // Counted before the click so that older requests cannot satisfy the wait: with 2 already seen,
  // it waits for the third.
  const size_t before = service.RequestCount(MenuBase::kOperateInfoPath);
  driver.RightClick(card->FindSubControl(std::wstring(L"box_screen")));
  if (!service.WaitForRequests(before + 1, 10s, MenuBase::kOperateInfoPath)) {
    ADD_FAILURE() << "no operate-info request";
    return nullptr;
  }
  // The request reaching the service does not mean the reply was handled; pumping thread 0 lets
  // the menu open. A card menu already open would end this wait at once, so none should be open
  // before the call.
  if (!PumpUntil([&] { return CardMenu() != nullptr; })) {
    ADD_FAILURE() << "no card menu";
    return nullptr;
  }
  return CardMenu();
}

}  // namespace phone_list_test
