// The image box with rotation: pictures of the skin folder and downloads
// from the loopback service's file routes, painted through a context that
// keeps the bitmap it was given.
#include "app/ui/video_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "app/backend/tests/image_test_util.h"
#include "app/core/hash_util.h"
#include "app/core/tests/test_home.h"
#include "app/ui/tests/ui_test_env.h"

namespace {

using image_test::FileExists;
using image_test::PumpUntil;
using image_test::SettleDownloads;
using vxtest::FakeService;

// Keeps the last bitmap drawn.
class BitmapContext : public ui::RecordingRenderContext {
 public:
  // Copies the pixels, since the buffer belongs to the caller and the control may turn or replace
  // its picture before a test looks at them. The copy takes stride * h bytes, so any padding at
  // the row ends comes along and At can use the same stride.
  void DrawBitmap(const uint8_t* bgra, int w, int h, int stride, const ui::UiRect& dest, bool halftone) override {
    ui::RecordingRenderContext::DrawBitmap(bgra, w, h, stride, dest, halftone);
    width = w;
    height = h;
    pixels.assign(bgra, bgra + static_cast<size_t>(stride) * h);
    this->stride = stride;
    this->dest = dest;
    ++draws;
  }
  // 0xRRGGBB at (x, y) of the bitmap.
  uint32_t At(int x, int y) const {
    // Four bytes to a pixel, in the order blue, green, red. With a stride of 32, At(7, 3) starts
    // at byte 3 * 32 + 7 * 4 = 124. Needs an earlier draw, because pixels starts empty.
    const uint8_t* p = &pixels[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4];
    return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
  }
  // A paint that draws nothing leaves draws at 0, which is how the tests recognise a control
  // without a picture.
  int width = 0, height = 0, stride = 0, draws = 0;
  ui::UiRect dest;
  std::vector<uint8_t> pixels;
};

// A skin root of our own, with "vexa/pad2/red_blue.png" (8x4: left half
// red, right half blue) and "vexa/pad2/broken.png" (not a picture).
std::string SkinRoot() {
  // Built on the first call only; later tests of the same run share these files, so a test must
  // not change them.
  static const std::string root = [] {
    std::string r = TestHome() + "skins/";
    std::filesystem::create_directories(r + "themes/default/vexa/pad2");
    std::filesystem::create_directories(r + "lang/zh_CN");
    std::ofstream(r + "lang/zh_CN/strings.ini") << "STRING_OK=OK\n";
    // The colour depends on x alone: columns 0 to 3 are red, 4 to 7 blue. A turn therefore shows
    // in which edge each colour ends up at.
    std::ofstream(r + "themes/default/vexa/pad2/red_blue.png", std::ios::binary)
        << FakeService::PngBytes(8, 4, [](int x, int) { return x < 4 ? FakeService::kFileRed : FakeService::kFileBlue; });
    std::ofstream(r + "themes/default/vexa/pad2/broken.png") << "<html>not a picture</html>";
    return r;
  }();
  return root;
}

class VideoImageTest : public image_test::ServiceFixture {
 protected:
  // The service comes up first, then the temporary folder is made fresh so that TmpFiles counts
  // only what the test itself downloads, and the driver starts last with our own skin root.
  void SetUp() override {
    ServiceFixture::SetUp();
    image_test::FreshFolder(AppConfig::getInstance().getTmpDir());
    ASSERT_TRUE(driver.Startup(utf8ToWide(SkinRoot())));
  }
  // Paints the control over (0, 0, 40, 20).
  BitmapContext Paint(ui::VideoImage& image) {
    image.SetPos(ui::UiRect(0, 0, 40, 20));
    BitmapContext ctx;
    // A pending rotation is carried out here, so some tests call Paint for that effect and ignore
    // the returned context.
    image.PaintBkImage(&ctx);
    return ctx;
  }
  // Files of the temporary folder whose names start with the address's MD5.
  size_t TmpFiles(const std::wstring& url) {
    // A prefix match counts both the cached file, named exactly by the MD5, and the files of
    // uncached downloads, whose names must differ from one another.
    std::string md5 = stringMd5Hex(wideToUtf8(url));
    size_t n = 0;
    for (auto& entry : std::filesystem::directory_iterator(wideToUtf8(AppConfig::getInstance().getTmpDir())))
      if (entry.path().filename().string().rfind(md5, 0) == 0) ++n;
    return n;
  }
  ui::TestDriver driver;
};

TEST_F(VideoImageTest, AQuarterTurnCounterClockwiseAndBack) {
  uitest::RunWithWorkers(driver, [&] {
    ui::VideoImage image;
    image.SetAttribute(L"url", L"pad2/red_blue.png");
    // No pumping is needed: a skin picture is loaded within the call that names it.
    ASSERT_NE(image.picture(), nullptr);
    BitmapContext plain = Paint(image);
    ASSERT_EQ(plain.draws, 1);
    EXPECT_EQ(plain.dest, ui::UiRect(0, 0, 40, 20));  // stretched over the control
    EXPECT_EQ(plain.width, 8);
    EXPECT_EQ(plain.height, 4);
    EXPECT_EQ(plain.At(0, 0), FakeService::kFileRed);
    EXPECT_EQ(plain.At(7, 3), FakeService::kFileBlue);

    // 90: the right edge comes to the top, so blue lies above red.
    image.SetAttribute(L"rotate", L"90");
    // The bitmap changes from 8x4 to 4x8. Source column 7 becomes row 0 and column 0 becomes row
    // 7, so rows 0 to 3 are blue and 4 to 7 red; the checks at rows 3 and 4 pin the border between
    // them.
    BitmapContext turned = Paint(image);
    EXPECT_EQ(turned.width, 4);
    EXPECT_EQ(turned.height, 8);
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(turned.At(x, 0), FakeService::kFileBlue);
      EXPECT_EQ(turned.At(x, 3), FakeService::kFileBlue);
      EXPECT_EQ(turned.At(x, 4), FakeService::kFileRed);
      EXPECT_EQ(turned.At(x, 7), FakeService::kFileRed);
    }
    // The applied value is counted clockwise: 90 counter-clockwise is 360 - 90 = 270.
    EXPECT_EQ(image.appliedRotation(), 270);
    Paint(image);  // turned once, not at every paint
    // A second quarter turn would have made the picture 8 wide again.
    EXPECT_EQ(image.picture()->width, 4);

    // A text that is no number leaves the rotation; 0 turns it back.
    image.SetAttribute(L"rotate", L"ninety");
    // Had the text been read as 0, the width would be back at 8.
    EXPECT_EQ(Paint(image).width, 4);
    image.SetAttribute(L"rotate", L"0");
    BitmapContext back = Paint(image);
    EXPECT_EQ(back.width, 8);
    // The width alone would also fit a picture standing on its head; red on the left rules that
    // out.
    EXPECT_EQ(back.At(0, 0), FakeService::kFileRed);
    EXPECT_EQ(back.At(7, 0), FakeService::kFileBlue);
    EXPECT_EQ(image.appliedRotation(), 0);
  });
}

TEST_F(VideoImageTest, SkinPicturesAndRefusedTexts) {
  uitest::RunWithWorkers(driver, [&] {
    ui::VideoImage image;
    image.SetAttribute(L"cache", L"false");
    image.setUrl(L"pad2/red_blue.png");
    const ui::BgrxPicture* first = image.picture();
    ASSERT_NE(first, nullptr);
    // The pointer is compared, not the pixels, since a reload would look the same.
    image.setUrl(L"pad2/red_blue.png");  // the same name is not loaded again
    EXPECT_EQ(image.picture(), first);

    // A new picture starts unturned and is turned at the next paint.
    image.setRotate(90);
    Paint(image);
    // The backslash makes this a different text for the same file, so the control loads it again
    // instead of keeping the turned picture.
    image.setUrl(L"pad2\\red_blue.png");
    EXPECT_EQ(image.appliedRotation(), 0);
    ASSERT_NE(image.picture(), nullptr);
    EXPECT_EQ(image.picture()->width, 8);
    EXPECT_EQ(Paint(image).width, 4);

    // Not decodable: nothing is drawn.
    image.setUrl(L"pad2/broken.png");
    EXPECT_EQ(image.picture(), nullptr);
    EXPECT_EQ(Paint(image).draws, 0);

    // Two paths climb out with "..", the second only after a valid folder, one is absolute, and
    // one has a foreign scheme with "http" further on, so finding that word somewhere in the text
    // must not start a download.
    for (const wchar_t* text : {L"../../../etc/passwd", L"/etc/passwd", L"pad2/../../x.png", L"gopher://x/http"}) {
      // Each round begins with a good picture, so the null afterwards shows that the refused text
      // removed it and is not left over from the round before.
      image.setUrl(L"pad2/red_blue.png");
      ASSERT_NE(image.picture(), nullptr);
      image.setUrl(text);
      EXPECT_EQ(image.picture(), nullptr) << wideToUtf8(text);
      EXPECT_EQ(Paint(image).draws, 0);
    }
    // Lets anything queued finish before counting, or a late request would go unnoticed.
    ASSERT_TRUE(SettleDownloads(driver));
    EXPECT_EQ(service.RequestCount(), 0u);

    // After a downloaded picture, the skin picture asked for again shows.
    image.setUrl(L"pad2/red_blue.png");
    image.setUrl(FileUrl("green.png"));
    ASSERT_TRUE(PumpUntil(driver, [&] { return !image.isDownloading(); }));
    EXPECT_EQ(Paint(image).At(0, 0), FakeService::kFileGreen);
    // This name was already the last skin picture set, so a check against that name alone would
    // wrongly leave the green download showing. The skin file shows without pumping.
    image.setUrl(L"pad2/red_blue.png");
    EXPECT_EQ(Paint(image).At(7, 0), FakeService::kFileBlue);
  });
}

TEST_F(VideoImageTest, CachedControlsShareOneDownloadAndTheFile) {
  uitest::RunWithWorkers(driver, [&] {
    std::wstring url = FileUrl("red_blue.png");
    ui::VideoImage a;
    ui::VideoImage b;
    // Both addresses are set before anything is pumped, so the second control meets a download
    // still under way and has to join it.
    a.setUrl(url);
    b.setUrl(url);
    EXPECT_TRUE(a.isDownloading());
    EXPECT_TRUE(b.isDownloading());
    ASSERT_TRUE(PumpUntil(driver, [&] { return a.picture() && b.picture(); }));
    EXPECT_FALSE(a.isDownloading());
    EXPECT_FALSE(b.isDownloading());
    EXPECT_EQ(Paint(b).At(7, 0), FakeService::kFileBlue);
    // With the cache on, the file name is the bare MD5 of the address, which lets a later control
    // find it.
    EXPECT_TRUE(FileExists(AppConfig::getInstance().getTmpDir() + utf8ToWide(stringMd5Hex(wideToUtf8(url)))));
    // A third finds the file and shows it at once.
    ui::VideoImage c;
    c.setUrl(url);
    EXPECT_FALSE(c.isDownloading());
    ASSERT_NE(c.picture(), nullptr);
    EXPECT_EQ(Paint(c).At(0, 0), FakeService::kFileRed);
    // The counts cover all three controls, so stray downloads must have ended before they are
    // read.
    ASSERT_TRUE(SettleDownloads(driver));
    EXPECT_EQ(service.RequestCount("/files/red_blue.png"), 1u);
    EXPECT_EQ(TmpFiles(url), 1u);
  });
}

TEST_F(VideoImageTest, WithoutCacheEachSettingDownloadsIntoANewFile) {
  uitest::RunWithWorkers(driver, [&] {
    std::wstring url = FileUrl("photo_e0.jpg");
    ui::VideoImage image;
    image.SetAttribute(L"cache", L"false");
    // Each round sets the address twice, but the second call falls into the running download and
    // adds nothing. Requests and files therefore both equal the round number: 1 and 1, then 2 and
    // 2.
    for (size_t round = 1; round <= 2; ++round) {
      image.setUrl(url);
      ASSERT_TRUE(image.isDownloading());
      image.setUrl(url);  // one at a time
      ASSERT_TRUE(PumpUntil(driver, [&] { return !image.isDownloading(); }));
      ASSERT_NE(image.picture(), nullptr);
      EXPECT_EQ(service.RequestCount("/files/photo_e0.jpg"), round);
      EXPECT_EQ(TmpFiles(url), round);
    }
    // About #2060C0 after the lossy coding.
    uint32_t p = Paint(image).At(4, 4);
    // Each channel may be off by 12; red 0x20 is 32, so 20 to 44 passes.
    EXPECT_NEAR(static_cast<int>(p >> 16), 0x20, 12);
    EXPECT_NEAR(static_cast<int>((p >> 8) & 0xFF), 0x60, 12);
    EXPECT_NEAR(static_cast<int>(p & 0xFF), 0xC0, 12);
  });
}

TEST_F(VideoImageTest, FailedDownloadKeepsThePictureAndIsRetriedOnTheNextShowThreeTimesInAll) {
  uitest::RunWithWorkers(driver, [&] {
    ui::VideoImage image;
    image.setUrl(FileUrl("photo_e1.jpg"));
    ASSERT_TRUE(PumpUntil(driver, [&] { return image.picture() != nullptr; }));
    // Kept as a pointer, to show later that failed downloads did not even replace the picture with
    // an equal one.
    const ui::BgrxPicture* shown = image.picture();

    std::wstring missing = FileUrl("missing.png");
    image.setUrl(missing);
    ASSERT_TRUE(PumpUntil(driver, [&] { return !image.isDownloading(); }));
    EXPECT_EQ(image.picture(), shown);
    EXPECT_EQ(TmpFiles(missing), 0u);
    // The call above was the first attempt. Rounds 2 and 3 each send another request, while round
    // 4 sends none, so the expected counts are 2, 3 and 3.
    for (size_t n = 2; n <= 4; ++n) {
      image.setUrl(missing);
      ASSERT_TRUE(SettleDownloads(driver));
      ASSERT_TRUE(PumpUntil(driver, [&] { return !image.isDownloading(); }));
      EXPECT_EQ(service.RequestCount("/files/missing.png"), std::min<size_t>(n, 3)) << n;
    }
    EXPECT_EQ(image.picture(), shown);

    // Served after a failure, the next show brings the picture.
    ui::VideoImage other;
    std::wstring late = FileUrl("late.png");
    service.SetReply("/files/late.png", vxtest::HttpReply(404, "no"));
    other.setUrl(late);
    // The 404 has to be the answer to the first request, so the reply is not swapped below until
    // that request has arrived and its download has ended.
    ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10), "/files/late.png"));
    ASSERT_TRUE(SettleDownloads(driver));
    ASSERT_TRUE(PumpUntil(driver, [&] { return !other.isDownloading(); }));
    EXPECT_EQ(other.picture(), nullptr);
    service.SetReply("/files/late.png",
                     vxtest::HttpReply(200, FakeService::PngBytes(4, 4, [](int, int) { return FakeService::kFileGreen; }),
                                       "image/png"));
    // This is the second attempt, still within the three allowed for an address.
    other.setUrl(late);
    ASSERT_TRUE(PumpUntil(driver, [&] { return other.picture() != nullptr; }));
    EXPECT_EQ(Paint(other).At(0, 0), FakeService::kFileGreen);
  });
}

TEST_F(VideoImageTest, AControlGoneBeforeItsDownloadEndsIsNotTouched) {
  uitest::RunWithWorkers(driver, [&] {
    std::wstring url = FileUrl("slow.png");
    auto gone = std::make_unique<ui::VideoImage>();
    ui::VideoImage stays;
    gone->setUrl(url);
    stays.setUrl(url);  // waits for the same download
    // The first control is destroyed only after the request has reached the service, so it goes
    // while its download is running. The one that stays must still be served, although it did not
    // start the download.
    ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10), "/files/slow.png"));
    gone.reset();
    ASSERT_TRUE(PumpUntil(driver, [&] { return stays.picture() != nullptr; }));
    EXPECT_EQ(Paint(stays).At(0, 0), FakeService::kFileRed);
  });
}

TEST_F(VideoImageTest, ADownloadDroppedUnheardIsStartedAgainForEveryoneWaiting) {
  uitest::RunWithWorkers(driver, [&] {
    // Both download threads wait, so the download stays queued until the
    // client drops it.
    auto gate = std::make_shared<std::promise<void>>();
    // A shared future, because both threads wait on the one gate and each closure holds its own
    // copy.
    std::shared_future<void> open = gate->get_future().share();
    for (int thread : {12, 13}) ASSERT_TRUE(nbase::ThreadManager::PostTask(thread, [open] { open.wait(); }));
    std::wstring url = FileUrl("green.png");
    ui::VideoImage first;
    first.setUrl(url);
    // The order matters: the gate opens only after the cancelling, otherwise a freed thread could
    // fetch the picture first. The request count of 0 below confirms that nothing was sent.
    HttpManager::GetInstance()->cancelAll();
    gate->set_value();
    ASSERT_TRUE(SettleDownloads(driver));
    EXPECT_FALSE(first.isDownloading());  // nothing runs for it any more
    EXPECT_EQ(service.RequestCount("/files/green.png"), 0u);

    ui::VideoImage second;
    // One call on the second control is enough: the new download also serves the first, which is
    // still waiting for this address and is not asked again. The single request shows that they
    // share it.
    second.setUrl(url);
    ASSERT_TRUE(PumpUntil(driver, [&] { return first.picture() && second.picture(); }));
    EXPECT_FALSE(first.isDownloading());
    EXPECT_EQ(Paint(first).At(0, 0), FakeService::kFileGreen);
    EXPECT_EQ(service.RequestCount("/files/green.png"), 1u);
  });
}

TEST_F(VideoImageTest, AControlWhoseDownloadWasDroppedTakesTheNextAddressOrTheSameOneAgain) {
  uitest::RunWithWorkers(driver, [&] {
    // Leaves the control with an address set but its download dropped before any thread took it
    // up, using the same gate as the test above.
    auto dropNext = [&](ui::VideoImage& image, const std::wstring& url) {
      auto gate = std::make_shared<std::promise<void>>();
      std::shared_future<void> open = gate->get_future().share();
      for (int thread : {12, 13}) ASSERT_TRUE(nbase::ThreadManager::PostTask(thread, [open] { open.wait(); }));
      image.setUrl(url);
      HttpManager::GetInstance()->cancelAll();
      gate->set_value();
      ASSERT_TRUE(SettleDownloads(driver));
    };
    // Another address after a dropped one.
    ui::VideoImage image;
    dropNext(image, FileUrl("green.png"));
    // A control that still thought itself busy would ignore this call, as it does a repeated
    // address during a download, and the picture would never come.
    image.setUrl(FileUrl("red.png"));
    ASSERT_TRUE(PumpUntil(driver, [&] { return image.picture() != nullptr; }));
    EXPECT_EQ(Paint(image).At(0, 0), FakeService::kFileRed);
    // The same address again after a dropped one.
    ui::VideoImage again;
    dropNext(again, FileUrl("red_blue.png"));
    // Here the address equals the one already set, so the control must see that nothing is running
    // and not skip it as unchanged.
    again.setUrl(FileUrl("red_blue.png"));
    ASSERT_TRUE(PumpUntil(driver, [&] { return again.picture() != nullptr; }));
    EXPECT_EQ(Paint(again).At(7, 0), FakeService::kFileBlue);
  });
}

}  // namespace
