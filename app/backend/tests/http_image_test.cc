// The web image control against the loopback service's file routes. The
// picture shown is the control's background image: the cache file's path.
#include "app/backend/http_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "app/backend/tests/image_test_util.h"
#include "app/core/hash_util.h"

namespace {

using image_test::FileExists;
using image_test::PumpUntil;
using image_test::SettleDownloads;

const auto* const kWorkers = ::testing::AddGlobalTestEnvironment(new backend_test::Workers);

class HttpImageTest : public image_test::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    image_test::FreshFolder(AppConfig::getInstance().getCacheDir());
    ASSERT_TRUE(driver.Startup(utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources")));
  }
  ui::TestDriver driver;
};

TEST_F(HttpImageTest, CachePathIsTheCacheFolderAndTheAddressMd5) {
  std::wstring url = L"https://cdn.example.test/a.png";
  EXPECT_EQ(ui::HttpImage::CachePath(url),
            AppConfig::getInstance().getCacheDir() + utf8ToWide(stringMd5Hex("https://cdn.example.test/a.png")));
  EXPECT_EQ(ui::HttpImage::CachePath(url).size(), AppConfig::getInstance().getCacheDir().size() + 32);
}

TEST_F(HttpImageTest, DownloadsOnceThenShowsFromTheCacheWithoutTheServer) {
  driver.Run([&] {
    std::wstring url = FileUrl("red.png");
    std::wstring cache = ui::HttpImage::CachePath(url);
    auto image = std::make_unique<ui::HttpImage>();
    image->SetAttribute(L"url", url);
    image->SetUrl(url);  // the same address again starts nothing
    ASSERT_TRUE(PumpUntil(driver, [&] { return image->GetBkImage() == cache; }));
    EXPECT_TRUE(FileExists(cache));
    image->SetUrl(url);
    ASSERT_TRUE(SettleDownloads(driver));
    EXPECT_EQ(service.RequestCount("/files/red.png"), 1u);

    // Another control with that address shows the file at once, also when
    // the service is gone.
    service.Stop();
    ui::HttpImage other;
    other.SetUrl(url);
    EXPECT_EQ(other.GetBkImage(), cache);
  });
}

TEST_F(HttpImageTest, JpegOfEitherMarkerIsKept) {
  driver.Run([&] {
    for (const char* name : {"photo_e0.jpg", "photo_e1.jpg"}) {
      std::wstring url = FileUrl(name);
      ui::HttpImage image;
      image.SetUrl(url);
      ASSERT_TRUE(PumpUntil(driver, [&] { return image.GetBkImage() == ui::HttpImage::CachePath(url); })) << name;
    }
  });
}

TEST_F(HttpImageTest, AFailedDownloadKeepsThePictureAndWritesNoFile) {
  driver.Run([&] {
    std::wstring red = FileUrl("red.png");
    ui::HttpImage image;
    image.SetUrl(red);
    ASSERT_TRUE(PumpUntil(driver, [&] { return image.GetBkImage() == ui::HttpImage::CachePath(red); }));

    std::wstring missing = FileUrl("missing.png");
    image.SetUrl(missing);
    ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10), "/files/missing.png"));
    ASSERT_TRUE(SettleDownloads(driver));
    EXPECT_EQ(image.GetBkImage(), ui::HttpImage::CachePath(red));
    EXPECT_FALSE(FileExists(ui::HttpImage::CachePath(missing)));
    EXPECT_EQ(image.GetUrl(), missing);

    // Set again on the same control (its next show), the failed address is
    // tried again, up to three downloads in all.
    for (size_t n = 2; n <= 3; ++n) {
      image.SetUrl(missing);
      ASSERT_TRUE(service.WaitForRequests(n, std::chrono::seconds(10), "/files/missing.png"));
      ASSERT_TRUE(SettleDownloads(driver));
    }
    image.SetUrl(missing);
    ASSERT_TRUE(SettleDownloads(driver));
    EXPECT_EQ(service.RequestCount("/files/missing.png"), 3u);
    EXPECT_EQ(image.GetBkImage(), ui::HttpImage::CachePath(red));

    // Set elsewhere, the address is tried again.
    ui::HttpImage again;
    again.SetUrl(missing);
    ASSERT_TRUE(service.WaitForRequests(4, std::chrono::seconds(10), "/files/missing.png"));
    ASSERT_TRUE(SettleDownloads(driver));
    EXPECT_EQ(again.GetBkImage(), L"");

    // A failure that comes good: served now, the next show fetches it.
    ui::HttpImage later;
    later.SetUrl(missing);
    ASSERT_TRUE(service.WaitForRequests(5, std::chrono::seconds(10), "/files/missing.png"));
    ASSERT_TRUE(SettleDownloads(driver));
    const std::string png = vxtest::FakeService::PngBytes(16, 16, [](int, int) { return vxtest::FakeService::kFileRed; });
    service.SetReply("/files/missing.png", vxtest::HttpReply(200, png, "image/png"));
    later.SetUrl(missing);
    ASSERT_TRUE(PumpUntil(driver, [&] { return later.GetBkImage() == ui::HttpImage::CachePath(missing); }));
  });
}

// A download whose connection is dropped is a failed one: the address is
// tried again when set again, up to three downloads, as after a 404.
TEST_F(HttpImageTest, ADroppedDownloadIsTriedAgainLikeAFailedOne) {
  service.SetReply("/files/dropped.png", vxtest::HttpReply(200, "").Drop());
  driver.Run([&] {
    std::wstring url = FileUrl("dropped.png");
    ui::HttpImage image;
    image.SetBkImage(L"old.png");
    for (int shown = 0; shown < 4; ++shown) {
      image.SetUrl(url);
      ASSERT_TRUE(service.WaitForRequests(std::min(shown + 1, 3), std::chrono::seconds(10), "/files/dropped.png"));
      ASSERT_TRUE(SettleDownloads(driver));
    }
    EXPECT_EQ(service.RequestCount("/files/dropped.png"), 3u);
    EXPECT_EQ(image.GetBkImage(), L"old.png");
    EXPECT_FALSE(FileExists(ui::HttpImage::CachePath(url)));
  });
}

TEST_F(HttpImageTest, AControlGoneBeforeItsDownloadEndsIsNotTouched) {
  driver.Run([&] {
    std::wstring url = FileUrl("slow.png");
    auto image = std::make_unique<ui::HttpImage>();
    image->SetUrl(url);
    ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10), "/files/slow.png"));
    image.reset();
    ASSERT_TRUE(PumpUntil(driver, [&] { return FileExists(ui::HttpImage::CachePath(url)); }));
    ASSERT_TRUE(SettleDownloads(driver));  // the completion ran and found no control
  });
}

TEST_F(HttpImageTest, TextsThatAreNoWebAddress) {
  driver.Run([&] {
    struct Case {
      const wchar_t* text;
      const wchar_t* shown;
    } cases[] = {
        {L"main/stock_1.png", L"main/stock_1.png"},  // a skin picture, no download
        {L"../../home/user/.ssh/id_rsa", L""},
        {L"/etc/passwd", L""},
        {L"file:///etc/passwd#http", L""},
    };
    for (const Case& c : cases) {
      ui::HttpImage image;
      image.SetBkImage(L"old.png");
      image.SetUrl(c.text);
      EXPECT_EQ(image.GetBkImage(), c.shown) << wideToUtf8(c.text);
    }
    ui::HttpImage image;
    image.SetBkImage(L"old.png");
    image.SetUrl(L"");  // nothing changes
    EXPECT_EQ(image.GetBkImage(), L"old.png");
    ASSERT_TRUE(SettleDownloads(driver));
    EXPECT_EQ(service.RequestCount(), 0u);
  });
}

}  // namespace
