// The service's notice and offer popups on the headless kit with the
// program's skins: what they show, what each click reports and posts, and
// the offer's picture from the loopback service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/backend/http_image.h"
#include "app/backend/tests/image_test_util.h"
#include "app/core/app_config.h"
#include "app/core/event_bus.h"
#include "app/device_ops/activity_form.h"
#include "app/device_ops/notice_form.h"
#include "app/device_ops/tests/device_ops_test_util.h"

namespace device_ops_test {
namespace {

// Every "EVENT_BIG_CUSTOMER" payload posted while it lives.
class OfferPosts {
 public:
  OfferPosts() {
    id_ = EventBus<std::string>::getInstance().addEvent(EVENT_BIG_CUSTOMER,
                                                        [this](const std::string& code) { codes.push_back(code); });
  }
  ~OfferPosts() { EventBus<std::string>::getInstance().removeEvent(EVENT_BIG_CUSTOMER, id_); }
  std::vector<std::string> codes;

 private:
  int id_ = 0;
};

class PopupsTest : public DeviceOpsTest {
 protected:
  std::vector<std::string> ReportedIds() {
    std::vector<std::string> ids;
    for (const Report& r : Reports()) ids.push_back(r.id);
    return ids;
  }
};

TEST_F(PopupsTest, NoticeShowsItsTextsAndEveryNoticeTakesTheOneRegistryId) {
  driver.Run([&] {
    auto* first = driver.Open<NoticeForm>("系统维护通知", "今晚 23:00 至 24:00 维护。\n请提前保存数据。");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(driver.Text(driver.Find(first, "title")), "系统维护通知");
    // The rich edit keeps a line break as a carriage return.
    EXPECT_EQ(driver.Text(driver.Find(first, "content")), "今晚 23:00 至 24:00 维护。\r请提前保存数据。");
    // ... and draws it as a line of its own, the text starting at the top.
    EXPECT_EQ(driver.Find(first, "content")->GetTextStyle() & (ui::DT_SINGLELINE | ui::DT_VCENTER), 0u);
    EXPECT_EQ(first->GetClassStyleValue(), 0u);  // no double clicks
    auto* registry = nim_comp::WindowsManager::GetInstance();
    EXPECT_EQ(registry->GetWindow(L"NoticeForm", L"NoticeForm"), first);

    // While one is open a second does not displace it; once the first has
    // gone the next notice is found under that id.
    auto* second = driver.Open<NoticeForm>("第二条", "b");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(registry->GetWindow(L"NoticeForm", L"NoticeForm"), first);
    first->Close();
    second->Close();
    driver.RunPending();
    EXPECT_EQ(registry->GetWindow(L"NoticeForm", L"NoticeForm"), nullptr);
    auto* third = driver.Open<NoticeForm>("第三条", "");
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(registry->GetWindow(L"NoticeForm", L"NoticeForm"), third);
    EXPECT_EQ(driver.Text(driver.Find(third, "content")), "");
  });
}

TEST_F(PopupsTest, EachOfferClickReportsPostsAndClosesAsItsButtonSays) {
  struct Case {
    const char* control;
    const char* code;
    std::vector<std::string> reported;
    std::vector<std::string> posted;
  };
  const Case cases[] = {
      {"btn_close", "BIG-2024", {"PC_CLICK_BULK_OFFER_POPUP_CLOSE"}, {}},
      {"btn_detail", "BIG-2024", {"PC_CLICK_BULK_OFFER_POPUP_VIEW_DETAIL"}, {"BIG-2024"}},
      {"btnbox_image", "BIG-2024", {}, {"BIG-2024"}},
      {"btn_detail", "", {"PC_CLICK_BULK_OFFER_POPUP_VIEW_DETAIL"}, {""}},
      {"btnbox_image", "", {}, {""}},
  };
  driver.Run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.control) + " code '" + c.code + "'");
      ClearReports();
      OfferPosts posts;
      // The picture is never fetched: the handlers do not wait for it.
      auto* form = driver.Open<ActivityForm>(service.Url("/files/never-there.png"), c.code);
      ASSERT_NE(form, nullptr);
      HWND hwnd = form->GetHWND();
      driver.Click(driver.Find(form, c.control));
      EXPECT_FALSE(ui::IsWindow(hwnd));
      EXPECT_EQ(ReportedIds(), c.reported);
      EXPECT_EQ(posts.codes, c.posted);
    }
  });
}

TEST_F(PopupsTest, OfferPictureComesFromTheServiceAndOnlyFromAWebAddress) {
  // The program makes its cache folder at start-up.
  image_test::FreshFolder(AppConfig::getInstance().getCacheDir());
  driver.Run([&] {
    const std::string url = service.Url("/files/red.png");
    auto* form = driver.Open<ActivityForm>(url, "BIG-1");
    ASSERT_NE(form, nullptr);
    auto* image = driver.FindAs<ui::HttpImage>(form, "image_url");
    ASSERT_NE(image, nullptr);
    const std::wstring cache = ui::HttpImage::CachePath(utf8ToWide(url));
    EXPECT_TRUE(PumpUntil([&] { return image->GetBkImage() == cache; }));
    form->Close();
    driver.RunPending();

    // A text that would name a file here shows nothing.
    for (const char* text : {"/etc/passwd", "main/stock_1.png", "file:///etc/hosts"}) {
      SCOPED_TRACE(text);
      auto* other = driver.Open<ActivityForm>(text, "BIG-1");
      ASSERT_NE(other, nullptr);
      auto* picture = driver.FindAs<ui::HttpImage>(other, "image_url");
      ASSERT_NE(picture, nullptr);
      EXPECT_EQ(picture->GetUrl(), L"");
      EXPECT_EQ(picture->GetBkImage(), L"");
      other->Close();
      driver.RunPending();
    }
  });
}

}  // namespace
}  // namespace device_ops_test
