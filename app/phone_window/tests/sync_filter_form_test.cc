// The dialog that picks the supplier type for synchronised control.
#include "app/phone_window/sync_filter_form.h"

#include <gtest/gtest.h>

#include "app/core/event_bus.h"
#include "app/core/user_manager.h"
#include "app/phone_window/tests/phone_window_test_env.h"

namespace {

// Names types 1 and 5 before a test opens the dialog, and records in posted each code sent as
// EVENT_FILTER_PHONE_LIST, in order, so a test can check both the choice and how often it was
// sent.
class SyncFilterFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(driver.Startup(pwtest::ResourceRoot()));
    SetTypes({{1, "标准云机"}, {5, "高阶云机"}});
    // The handler captures this, so TearDown has to remove it by the returned id before the
    // fixture is destroyed; the event bus is a singleton and outlives it.
    subscription_ = EventBus<int>::getInstance().addEvent(EVENT_FILTER_PHONE_LIST,
                                                           [this](int code) { posted.push_back(code); });
  }
  void TearDown() override {
    EventBus<int>::getInstance().removeEvent(EVENT_FILTER_PHONE_LIST, subscription_);
    SetTypes({});
  }
  static void SetTypes(std::map<int32_t, std::string> types) {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getDeviceTypeFilter() = std::move(types);
  }
  // Both buttons hold a control called label_num, so the search starts inside the named button.
  // The result is null when that button is missing or is not a box.
  ui::Control* In(ui::Window* w, const char* button, const char* name) {
    auto* box = driver.FindAs<ui::Box>(w, button);
    return box ? box->FindSubControl(name) : nullptr;
  }

  ui::TestDriver driver;
  std::vector<int> posted;

 private:
  int subscription_ = 0;
};

TEST_F(SyncFilterFormTest, ShowsEachTypesCountAndPostsTheChoiceOnce) {
  driver.Run([&] {
    auto* form = driver.Open<SyncFilterForm>(std::map<std::string, int>{{"1", 3}, {"5", 2}});
    ASSERT_TRUE(form);
    EXPECT_EQ(form->GetWindowClassName(), L"SyncFilterForm");
    EXPECT_TRUE(driver.Visible(driver.Find(form, "btn_10B")));
    EXPECT_TRUE(driver.Visible(driver.Find(form, "btn_10H")));
    EXPECT_EQ(driver.Text(In(form, "btn_10B", "label_10B")), "标准云机");
    EXPECT_EQ(driver.Text(In(form, "btn_10B", "label_num")), "(3台)");
    EXPECT_EQ(driver.Text(In(form, "btn_10H", "label_10H")), "高阶云机");
    EXPECT_EQ(driver.Text(In(form, "btn_10H", "label_num")), "(2台)");

    // The second type's button posts 4, once, and the dialog closes; a
    // click that comes before the close has run chooses nothing more.
    ui::Control* second = driver.Find(form, "btn_10H");
    // Both pointers are taken before the first activation, and no pending work runs between the
    // two activations, so the second one reaches a dialog that is still closing.
    ui::Control* first = driver.Find(form, "btn_10B");
    ASSERT_TRUE(second && first);
    second->Activate();
    first->Activate();
    EXPECT_EQ(posted, (std::vector<int>{4}));
    driver.RunPending();
    EXPECT_TRUE(driver.FindWindows(L"SyncFilterForm").empty());

    auto* again = driver.Open<SyncFilterForm>(std::map<std::string, int>{{"1", 3}, {"5", 2}});
    ASSERT_TRUE(again);
    driver.Click(driver.Find(again, "btn_10B"));
    // The list is not cleared between dialogs: 4 is left from the first one, and the new dialog
    // adds its own single 1.
    EXPECT_EQ(posted, (std::vector<int>{4, 1}));
  });
}

TEST_F(SyncFilterFormTest, TypesWithoutTickedPhonesOrNameStayHiddenAndClosingPostsNothing) {
  driver.Run([&] {
    // Type "5" has no ticked phone; type "1" is absent from the counts.
    auto* form = driver.Open<SyncFilterForm>(std::map<std::string, int>{{"5", 0}});
    ASSERT_TRUE(form);
    EXPECT_FALSE(driver.Visible(driver.Find(form, "btn_10B")));
    EXPECT_FALSE(driver.Visible(driver.Find(form, "btn_10H")));
    // A type absent from the counts is shown as zero: the label is written although its button
    // stays hidden.
    EXPECT_EQ(driver.Text(In(form, "btn_10B", "label_num")), "(0台)");
    driver.Click(driver.Find(form, "closebtn"));
    driver.RunPending();
    EXPECT_TRUE(driver.FindWindows(L"SyncFilterForm").empty());
    EXPECT_TRUE(posted.empty());

    // A type the device-type map does not name keeps the skin's hidden
    // button without a handler.
    SetTypes({{1, "标准云机"}});
    // Type 5 has four ticked phones here, so its button can be hidden for no other reason than the
    // missing name.
    auto* partial = driver.Open<SyncFilterForm>(std::map<std::string, int>{{"1", 1}, {"5", 4}});
    ASSERT_TRUE(partial);
    EXPECT_TRUE(driver.Visible(driver.Find(partial, "btn_10B")));
    EXPECT_FALSE(driver.Visible(driver.Find(partial, "btn_10H")));
    // Empty rather than "(4台)": the count label is left alone too when the type has no name.
    EXPECT_EQ(driver.Text(In(partial, "btn_10H", "label_num")), "");
    partial->Close(1);
    driver.RunPending();
    EXPECT_TRUE(posted.empty());
  });
}

}  // namespace
