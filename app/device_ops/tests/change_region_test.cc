// The region change against the loopback service, on the headless kit with
// the program's skins.
#include "app/device_ops/change_region_form.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/backend/http_image.h"
#include "app/core/text_util.h"
#include "app/device_ops/tests/device_ops_test_util.h"
#include "app/device_ops/tests/phones_fixture.h"

namespace device_ops_test {
namespace {

// Requests are matched on the path alone; the service keeps the query string apart, so the first
// test checks it separately.
constexpr char kEquipmentPath[] = "/vantorix/api/userEquipment/getZoneChangeEquipment";
constexpr char kZoneListPath[] = "/vantorix/api/userEquipment/getZoneChangeZoneList";
constexpr char kStartPath[] = "/vantorix/api/userEquipment/addZoneChangeTask";

// Two zones: "z-a" with nodes of stock 1 and 4, "z-b" with nodes of stock 2
// and 3.
Json::Value TwoZones() {
  // The four nodes use each stock level from 1 to 4 once, and the digit in a node's id repeats its
  // level, so a wrong row or a wrong target shows at once: "dc-b3" is the stock 3 node of "z-b".
  Json::Value data(Json::objectValue);
  data["zoneList"].append(FakeService::ZoneJson("z-a", "华东", {{"dc-a1", "上海一区", 1}, {"dc-a4", "杭州四区", 4}}));
  data["zoneList"].append(FakeService::ZoneJson("z-b", "华南", {{"dc-b2", "广州二区", 2}, {"dc-b3", "深圳三区", 3}}));
  return data;
}

// An equipment reply for the same id, 501, that Open gives its phone. The zoneId decides which
// zone counts as the phone's own, and the icon goes in as given, so that a test can pass a text
// that is no web address.
Json::Value Equipment(const std::string& zoneId, const std::string& icon) {
  Json::Value data(Json::objectValue);
  data["equipmentId"] = 501;
  data["goodMonthName"] = "高配月卡";
  data["configIconUrl"] = icon;
  data["zoneId"] = zoneId;
  data["dcName"] = "不显示";
  return data;
}

class ChangeRegionTest : public DeviceOpsTest {
 protected:
  // Opens the form for a phone the way the phone menu does (fake-modal is
  // the menu's business; here it has no owner) and waits for both replies.
  ChangeRegionForm* Open(const char* supplierType, const char* padCode = "ABCDEFGHIJ", bool wait = true) {
    auto pad = makePadInfo();
    pad->equipmentId = 501;
    pad->padCode = padCode;
    pad->supplierType = supplierType;
    pad->dcName = "上海一区";
    auto* form = driver.Open<ChangeRegionForm>(pad);
    // The name label is filled by the equipment reply and the zones by the list reply, in either
    // order, so both are awaited. A timeout is recorded as a failure but the form is still
    // returned. Pass wait = false when a reply is empty, refused, lost or late, or the condition
    // may use up its ten seconds.
    if (form && wait) {
      EXPECT_TRUE(PumpUntil([&] { return !Text(form, "label_current_name").empty() && form->zones().size() > 0; }));
    }
    return form;
  }
  std::string Text(ui::Window* form, const char* name) { return driver.Text(driver.Find(form, name)); }
  ui::ListBox* List(ui::Window* form, const char* name) { return driver.FindAs<ui::ListBox>(form, name); }
  ui::Box* Row(ui::Window* form, const char* list, int i) {
    return dynamic_cast<ui::Box*>(List(form, list)->GetItemAt(static_cast<size_t>(i)));
  }
  ui::Control* InRow(ui::Window* form, const char* list, int i, const char* name) {
    // A missing row and a missing control both end as null and are reported with list, row and
    // name; the null is still handed back to the caller.
    ui::Box* row = Row(form, list, i);
    ui::Control* c = row ? row->FindSubControl(std::string(name)) : nullptr;
    EXPECT_NE(c, nullptr) << list << " row " << i << " " << name;
    return c;
  }
  // (name, stock text, stock picture) of each node row.
  std::vector<std::vector<std::string>> NodeRows(ui::Window* form) {
    // Texts and picture come out as UTF-8 so that whole rows compare with plain literals: the node
    // "dc-a4" of stock 4 gives {"杭州四区", "库存不足", "main/stock_4.png"}.
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < List(form, "listbox_zone")->GetCount(); ++i)
      out.push_back({driver.Text(InRow(form, "listbox_zone", i, "label_name")),
                     driver.Text(InRow(form, "listbox_zone", i, "label_stock")),
                     wideToUtf8(InRow(form, "listbox_zone", i, "image_status")->GetBkImage())});
    return out;
  }
  // The form hides this label on the phone's own zone when data may be kept there, so a hidden
  // label is how the tests see that the zone was recognised.
  bool StockShown(ui::Window* form, int province) {
    return InRow(form, "listbox_province", province, "label_stock")->IsVisible();
  }
  bool KeepDataShown(ui::Window* form) { return driver.Visible(driver.Find(form, "chk_save_data")); }
  // Confirms and waits for the request; its body.
  std::string Confirm(ui::Window* form) {
    // Counted before the click, so that an earlier start in the same test cannot satisfy the wait.
    // The service having the request does not mean the form has the reply: SettleWorkers lets the
    // reply be handled, so callers can check at once whether the form closed or a message box came
    // up.
    const size_t before = service.RequestCount(kStartPath);
    driver.Click(driver.Find(form, "btn_ok"));
    EXPECT_TRUE(service.WaitForRequests(before + 1, 10s, kStartPath));
    SettleWorkers();
    auto bodies = Bodies(kStartPath);
    return bodies.empty() ? std::string() : bodies.back();
  }
  // The two queries' thread has run what it was given, and thread 0 what
  // it posted.
  void SettleQueries() {
    // The order matters: the worker posts its results to thread 0, so running thread 0 first would
    // miss them.
    ASSERT_TRUE(backend_test::Drain(5));
    driver.RunPending();
  }
  // Looks the form up by class name rather than through a pointer, so it can be asked after the
  // form has been destroyed.
  static bool FormOpen() { return !ui::TestDriver::FindWindows(L"ChangeRegionForm").empty(); }

  // Built before SetUp signs the demo user in and destroyed after TearDown, so the state put back
  // is the one from before the test, including any short-id lengths a test sets.
  PhoneState phones;
  EventLog events;
};

TEST_F(ChangeRegionTest, ShowsTheOfferTheZonesAndTheChosenZonesNodesAndMovesThePhone) {
  // Has to be set before Open, since opening the form is what sends the two queries.
  service.SetReply(kZoneListPath, FakeService::Ok(TwoZones()));
  phones.SetShortNumbers(6, 3);
  driver.Run([&] {
    ChangeRegionForm* form = Open("1");
    ASSERT_NE(form, nullptr);
    // Both queries name the phone.
    for (const char* path : {kEquipmentPath, kZoneListPath}) {
      // Comparing the whole list, not just searching it, also proves that each query was sent
      // exactly once and carried nothing but the id.
      std::vector<std::string> queries;
      for (const auto& r : service.Requests())
        if (r.path == path) queries.push_back(r.method + " " + r.query);
      EXPECT_EQ(queries, (std::vector<std::string>{"GET equipmentId=501"})) << path;
    }
    EXPECT_EQ(Text(form, "label_current_name"), "标准版月卡");
    EXPECT_EQ(Text(form, "label_current_id"), "ID：EFGHIJ");
    EXPECT_EQ(Text(form, "label_current_zone"), "上海一区");
    EXPECT_EQ(wideToUtf8(driver.FindAs<ui::HttpImage>(form, "image_current_icon")->GetUrl()),
              service.Url(FakeService::kOfferIconPath));

    ASSERT_EQ(List(form, "listbox_province")->GetCount(), 2);
    EXPECT_EQ(driver.Text(InRow(form, "listbox_province", 0, "label_name")), "华东");
    EXPECT_EQ(driver.Text(InRow(form, "listbox_province", 1, "label_name")), "华南");
    EXPECT_TRUE(StockShown(form, 0));
    EXPECT_TRUE(StockShown(form, 1));
    // Nobody has clicked yet: the form itself chooses the first zone, and that zone's first node
    // below.
    EXPECT_EQ(List(form, "listbox_province")->GetCurSel(), 0);
    EXPECT_EQ(NodeRows(form), (std::vector<std::vector<std::string>>{{"上海一区", "库存充足", "main/stock_1.png"},
                                                                     {"杭州四区", "库存不足", "main/stock_4.png"}}));
    EXPECT_EQ(List(form, "listbox_zone")->GetCurSel(), 0);
    EXPECT_EQ(Text(form, "label_zone_name"), "上海一区");
    EXPECT_FALSE(KeepDataShown(form));

    // A node of the first zone, then the second zone: its nodes, its first
    // node chosen again.
    driver.Click(Row(form, "listbox_zone", 1));
    EXPECT_EQ(Text(form, "label_zone_name"), "杭州四区");
    driver.Click(Row(form, "listbox_province", 1));
    EXPECT_EQ(form->chosenZone(), 1);
    EXPECT_EQ(form->chosenNode(), 0);
    EXPECT_EQ(NodeRows(form), (std::vector<std::vector<std::string>>{{"广州二区", "库存正常", "main/stock_2.png"},
                                                                     {"深圳三区", "库存紧张", "main/stock_3.png"}}));
    EXPECT_EQ(List(form, "listbox_zone")->GetCurSel(), 0);
    EXPECT_EQ(Text(form, "label_zone_name"), "广州二区");
    driver.Click(Row(form, "listbox_zone", 1));

    // The second row of "z-b" was clicked last, hence "dc-b3". The body is compared as text, so
    // key order and the closing line break count too.
    EXPECT_EQ(Confirm(form), "{\"equipmentId\":501,\"holdDataFlag\":false,\"targetDc\":\"dc-b3\"}\n");
    EXPECT_FALSE(FormOpen());
    EXPECT_EQ(events.List(), (std::vector<std::string>{EVENT_REQ_PADINFOLIST}));
    EXPECT_TRUE(MessageBoxes().empty());
  });
}

// A supplier-"2" phone may keep its data while it stays in its own zone;
// the equipment reply may come before or after the zone list.
TEST_F(ChangeRegionTest, KeepDataOnlyForASupplierTwoPhoneInItsOwnZoneWhateverTheReplyOrder) {
  // zonesFirst picks the order in which the replies arrive; keeper is the expected result, true
  // only for supplier type "2" whatever that order.
  struct Case {
    const char* what;
    const char* supplierType;
    bool zonesFirst;
    bool keeper;
  } cases[] = {
      {"type 2, equipment first", "2", false, true},
      {"type 2, zone list first", "2", true, true},
      {"type 5", "5", false, false},
      {"type 1, zone list first", "1", true, false},
  };
  service.SetReply(kZoneListPath, FakeService::Ok(TwoZones()));
  driver.Run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // The waits below count requests from the start, so those of the previous case must go
      // first.
      service.ClearRequests();
      // The phone's own zone is the second one.
      const vxtest::HttpReply equipment = FakeService::Ok(Equipment("z-b", "https://localhost/icon.png"));
      if (c.zonesFirst) {
        // The first equipment query is lost on the way; asked again after
        // the lists are shown, its reply comes second.
        service.Script(kEquipmentPath, {vxtest::HttpReply(200, "").Drop(), equipment});
      } else {
        service.Script(kEquipmentPath, {equipment});
      }
      ChangeRegionForm* form = Open(c.supplierType, "ABCDEFGHIJ", false);
      ASSERT_NE(form, nullptr);
      if (c.zonesFirst) {
        // Fixes the order: the lists are shown and the lost query is over before the equipment is
        // asked for again. Until that reply the phone's own zone is unknown, so the name is empty
        // and the second zone still shows its stock.
        ASSERT_TRUE(PumpUntil([&] { return List(form, "listbox_province")->GetCount() == 2; }));
        ASSERT_TRUE(service.WaitForRequests(1, 10s, kEquipmentPath));
        SettleWorkers();
        ASSERT_EQ(Text(form, "label_current_name"), "");
        EXPECT_TRUE(StockShown(form, 1));
        form->reqZoneChangeEquipment();
      }
      ASSERT_TRUE(PumpUntil([&] { return Text(form, "label_current_name") == "高配月卡" && !form->zones().empty(); }));

      EXPECT_TRUE(StockShown(form, 0));
      EXPECT_EQ(StockShown(form, 1), !c.keeper);
      EXPECT_FALSE(KeepDataShown(form));  // the first zone is chosen
      driver.Click(Row(form, "listbox_province", 1));
      EXPECT_EQ(KeepDataShown(form), c.keeper);
      // Ticked, whether shown or not (code may tick a hidden box).
      driver.FindAs<ui::CheckBox>(form, "chk_save_data")->Selected(true, false);
      // The box stays ticked while another zone is chosen, yet the request must say false: the
      // tick alone does not decide the flag. The target is "dc-a1" because changing zone chooses
      // the first node again.
      driver.Click(Row(form, "listbox_province", 0));
      EXPECT_FALSE(KeepDataShown(form));
      EXPECT_EQ(Confirm(form), "{\"equipmentId\":501,\"holdDataFlag\":false,\"targetDc\":\"dc-a1\"}\n");
      // Back to its own zone: ticked and shown only for the keeper. The
      // first start closed the form: a new one is opened.
      ASSERT_FALSE(FormOpen());
      service.Script(kEquipmentPath, {equipment});
      form = Open(c.supplierType);
      ASSERT_NE(form, nullptr);
      driver.Click(Row(form, "listbox_province", 1));
      // The keeper's box is visible and gets a real click; for the others it is hidden, so it is
      // ticked from code to show that the flag stays false even then.
      if (c.keeper) driver.Click(driver.Find(form, "chk_save_data"));
      else driver.FindAs<ui::CheckBox>(form, "chk_save_data")->Selected(true, false);
      EXPECT_EQ(Confirm(form), std::string("{\"equipmentId\":501,\"holdDataFlag\":") +
                                   (c.keeper ? "true" : "false") + ",\"targetDc\":\"dc-b2\"}\n");
      service.ClearReply(kEquipmentPath);
    }
  });
}

TEST_F(ChangeRegionTest, ShortIdFollowsTheSupplierType) {
  // The number of trailing characters shown depends on the supplier type: with lengths 6 and 3,
  // "ABCDEFGHIJ" gives "EFGHIJ" for type "1" and "HIJ" for "5", while "4" and "2" leave only the
  // prefix. The colon in the prefix is the full-width one.
  struct Case {
    const char* supplierType;
    const char* padCode;
    const char* id;
  } cases[] = {
      {"1", "ABCDEFGHIJ", "ID：EFGHIJ"},  // baiduShortNumber 6
      {"5", "ABCDEFGHIJ", "ID：HIJ"},     // halvexShortNumber 3
      {"4", "ABCDEFGHIJ", "ID："},
      {"2", "ABCDEFGHIJ", "ID："},
      {"1", "ABCD", "ID：ABCD"},  // shorter than six: whole
  };
  phones.SetShortNumbers(6, 3);
  driver.Run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.supplierType) + " " + c.padCode);
      ChangeRegionForm* form = Open(c.supplierType, c.padCode);
      ASSERT_NE(form, nullptr);
      EXPECT_EQ(Text(form, "label_current_id"), c.id);
      form->DestroyWindow();
    }
  });
}

TEST_F(ChangeRegionTest, ARefusedStartKeepsTheFormOpenAndALaterOneClosesIt) {
  driver.Run([&] {
    ChangeRegionForm* form = Open("5");
    ASSERT_NE(form, nullptr);
    // Setting this after Open is early enough, as the start request only goes out on confirming.
    service.SetReply(kStartPath, FakeService::Reply(500, "库存不足，请选择其他机房"));
    Confirm(form);
    auto boxes = MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "系统提示");
    EXPECT_EQ(boxes[0].content, "库存不足，请选择其他机房");
    EXPECT_TRUE(FormOpen());
    EXPECT_TRUE(events.List().empty());
    AnswerMessageBox("btn_yes");

    // The same form is used again, now with the service's usual answer. This test sets no zone
    // list, so the target is the first node of the demo list.
    service.ClearReply(kStartPath);
    EXPECT_EQ(Confirm(form), "{\"equipmentId\":501,\"holdDataFlag\":false,\"targetDc\":\"dc-sh-01\"}\n");
    EXPECT_FALSE(FormOpen());
    EXPECT_EQ(events.List(), (std::vector<std::string>{EVENT_REQ_PADINFOLIST}));
  });
}

TEST_F(ChangeRegionTest, NothingIsSentWithoutANodeToMoveTo) {
  driver.Run([&] {
    // An empty zone list.
    Json::Value empty(Json::objectValue);
    empty["zoneList"] = Json::Value(Json::arrayValue);
    service.SetReply(kZoneListPath, FakeService::Ok(empty));
    ChangeRegionForm* form = Open("1", "ABCDEFGHIJ", false);
    ASSERT_NE(form, nullptr);
    // A list that has not been filled yet also counts 0, so the reply must have been handled
    // before the checks mean anything.
    ASSERT_TRUE(service.WaitForRequests(1, 10s, kZoneListPath));
    SettleQueries();
    EXPECT_EQ(List(form, "listbox_province")->GetCount(), 0);
    EXPECT_FALSE(driver.Find(form, "btn_ok")->IsEnabled());
    driver.Click(driver.Find(form, "btn_ok"));
    // Calls the request directly, past the disabled button: the method has to refuse by itself
    // when no node is chosen.
    form->reqAddZoneChangeTask();
    form->DestroyWindow();

    // The demo list's third zone has no node.
    service.ClearReply(kZoneListPath);
    form = Open("1");
    ASSERT_NE(form, nullptr);
    ASSERT_EQ(List(form, "listbox_province")->GetCount(), 3);
    EXPECT_TRUE(driver.Find(form, "btn_ok")->IsEnabled());
    driver.Click(Row(form, "listbox_province", 2));
    EXPECT_EQ(List(form, "listbox_zone")->GetCount(), 0);
    EXPECT_EQ(Text(form, "label_zone_name"), "");
    EXPECT_FALSE(driver.Find(form, "btn_ok")->IsEnabled());
    form->reqAddZoneChangeTask();
    // Gives a request sent by mistake the time to arrive before the count. Nothing clears the
    // requests in between, so the zero covers the empty list as well as the zone without nodes.
    SettleWorkers();
    EXPECT_EQ(service.RequestCount(kStartPath), 0u);
    EXPECT_TRUE(FormOpen());
  });
}

TEST_F(ChangeRegionTest, AnIconThatIsNoWebAddressKeepsTheSkinsPictureAndARefusedQueryIsShown) {
  driver.Run([&] {
    // Two file paths and a skin picture's name: each must leave the address empty and the default
    // picture in place.
    for (const char* icon : {"/etc/passwd", "main/stock_1.png", "file:///etc/hosts"}) {
      SCOPED_TRACE(icon);
      service.SetReply(kEquipmentPath, FakeService::Ok(Equipment("z-a", icon)));
      ChangeRegionForm* form = Open("1");
      ASSERT_NE(form, nullptr);
      auto* image = driver.FindAs<ui::HttpImage>(form, "image_current_icon");
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(image->GetUrl(), L"");
      EXPECT_EQ(image->GetBkImage(), L"main/offer_default.png");
      form->DestroyWindow();
    }
    service.SetReply(kEquipmentPath, FakeService::Reply(500, "设备不存在"));
    ChangeRegionForm* form = Open("1", "ABCDEFGHIJ", false);
    ASSERT_NE(form, nullptr);
    // The refusal and the zone list come in either order, so both are awaited. The name label
    // stays empty after a refusal, which is why Open was told not to wait.
    ASSERT_TRUE(PumpUntil([&] { return !MessageBoxes().empty() && !form->zones().empty(); }));
    EXPECT_EQ(MessageBoxes()[0].content, "设备不存在");
    EXPECT_EQ(Text(form, "label_current_name"), "");
    EXPECT_TRUE(FormOpen());
  });
}

// Replies bound for a form that has closed meanwhile change nothing.
TEST_F(ChangeRegionTest, RepliesForAClosedFormAreDropped) {
  vxtest::HttpReply late = FakeService::Ok(TwoZones());
  // The delay keeps the zone list reply back so that it can arrive after the form has been
  // destroyed.
  service.SetReply(kZoneListPath, late.Delay(300));
  driver.Run([&] {
    ChangeRegionForm* form = Open("1", "ABCDEFGHIJ", false);
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(service.WaitForRequests(1, 10s, kEquipmentPath));
    form->DestroyWindow();
    ASSERT_FALSE(FormOpen());
    ASSERT_TRUE(service.WaitForRequests(1, 10s, kZoneListPath));
    // Without this the checks below could pass simply because the late reply had not been handled
    // yet.
    SettleQueries();
    EXPECT_TRUE(MessageBoxes().empty());
    EXPECT_TRUE(ui::TestDriver::OpenWindows().empty());
  });
}

}  // namespace
}  // namespace device_ops_test
