// What the card and menu tests share: the workers, the loopback service
// with the demo user signed in, a headless driver as thread 0 with the
// program's skins and the card controls, a host window holding cards, the
// user state put back afterwards, a fixed clock, and readers for message
// boxes, toasts, events, analytics and the openers reached.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/event_bus.h"
#include "app/core/user_manager.h"
#include "app/phone_list/pad_card_item.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/test_driver.h"
#include "testing/session_doubles/stand_in_window.h"
#include "testing/fake_service/fake_service.h"

namespace phone_list_test {

using namespace std::chrono_literals;
using vxtest::FakeService;
using vxtest::HttpReply;

// The fixed now of the tests (ms since the epoch): 2026-12-01 00:00:00 UTC.
inline constexpr int64_t kNow = 1796083200000LL;
inline constexpr int64_t kSecond = 1000;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;
inline constexpr int64_t kDay = 24 * kHour;

// A window that holds cards in a row, as the card area will.
class CardHost : public ui::Window {
 public:
  CardHost();
  void OnFinalMessage(HWND) override { delete this; }
  // Adds a card made for the phone, sized w x h, and lays the window out.
  PadCardItem* AddCard(const std::shared_ptr<PadInfo>& pad, int w = 180, int h = 360);
  ui::Box* row = nullptr;
};

using StandInWindow = vxtest::StandInWindow;

// The kit's controls that the card skins name beside its own.
ui::Control* CardControls(const std::wstring& name);

class PhoneListTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A phone of the user: powered on, running, rented for 30 more days.
  std::shared_ptr<PadInfo> AddPad(int32_t equipmentId, const std::string& supplierType = "5",
                                  const std::string& padCode = "");
  // The service configuration as the refresh leaves it.
  void SetConfig(int baidu, int halvex, std::vector<std::pair<int, std::string>> statusTexts);
  void SetSync(bool running);
  void SetGroups(const std::vector<std::pair<int32_t, std::string>>& groups);

  // Runs thread 0's posted work until done() holds or the time is up.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);
  // Every HTTP worker has run what it was given, and thread 0 what they
  // posted.
  void SettleWorkers();

  struct BoxText {
    std::string title;
    std::string content;
  };
  std::vector<BoxText> MessageBoxes();
  std::vector<std::string> BoxContents();
  // Clicks a button of the only open message box and runs the answer.
  void AnswerMessageBox(const std::string& button);
  static std::vector<std::string> Toasts();
  void ExpireToasts() { driver.AdvanceTime(2001); }

  // Bodies the service received on a path, in order.
  std::vector<std::string> Bodies(const std::string& path);
  std::vector<std::string> Queries(const std::string& path);

  // Events posted since the test began (or the last ClearEvents), in order;
  // three-int events as "NAME id,a,b", int events as "NAME id".
  std::vector<std::string> Events();
  void ClearEvents();
  std::vector<std::string> Reports();
  // Openers reached, as "opener id".
  std::vector<std::string> Openers();

  // The newest open menu window (class "MenuWnd") with no title: the card
  // menu; the group submenu is titled "MenuWnd".
  ui::Window* CardMenu();
  ui::Window* GroupMenu();
  // The entries of the card menu shown now, in skin order.
  std::vector<std::string> ShownEntries();

  // Right-clicks the card's screen, lets the operate-info reply arrive and
  // returns the card menu (null, and a failure, when none opened).
  ui::Window* OpenMenu(PadCardItem* card);

  FakeService service;
  ui::TestDriver driver;

 private:
  void AddEvent(const std::string& text);
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> reports_;
  std::vector<std::string> openers_;
  std::vector<std::pair<std::string, int>> subscriptions_;
  std::vector<std::pair<std::string, int>> int_subscriptions_;
  std::vector<std::pair<std::string, int>> three_subscriptions_;
  // The user state as it was.
  UserInfo saved_user_;
  ServiceConfig saved_config_;
  ViewState saved_view_;
  std::unordered_map<int32_t, std::shared_ptr<PadInfo>> saved_pads_;
  std::vector<int32_t> saved_groups_;
  std::unordered_map<int64_t, std::shared_ptr<GroupInfo>> saved_group_map_;
};

}  // namespace phone_list_test
