// The video boxes: what a box paints after pictures arrive, on which
// thread the repaint is asked for, and the card placeholder's fade.
#include <gtest/gtest.h>
#include <libavutil/pixfmt.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "app/session/tests/session_test_env.h"
#include "app/core/user_manager.h"
#include "app/session/video_box_bd.h"
#include "app/session/video_box_new.h"
#include "testing/session_doubles/session_doubles.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/render.h"

namespace {

// Keeps the last bitmap drawn.
class BitmapContext : public ui::RecordingRenderContext {
 public:
  void DrawBitmap(const uint8_t* bgra, int w, int h, int stride, const ui::UiRect& dest, bool halftone) override {
    ui::RecordingRenderContext::DrawBitmap(bgra, w, h, stride, dest, halftone);
    width = w;
    height = h;
    this->stride = stride;
    pixels.assign(bgra, bgra + static_cast<size_t>(stride) * static_cast<size_t>(h));
  }
  // 0xRRGGBB at (x, y) of the bitmap.
  uint32_t At(int x, int y) const {
    const uint8_t* p = &pixels[static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x) * 4];
    return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
  }
  int width = 0, height = 0, stride = 0;
  std::vector<uint8_t> pixels;
};

constexpr uint32_t kRed = 0xFF0000, kBlue = 0x0000FF;

// Each channel within 4 of the expected one.
bool Near(uint32_t got, uint32_t want) {
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<int>((got >> shift) & 0xFF) - static_cast<int>((want >> shift) & 0xFF)) > 4) return false;
  return true;
}

using vxtest::MarkedFrame;

// Waits until the UI thread has run what frame threads handed over so far
// (boxes hand their repaints over together, a few milliseconds after the
// first): a task that falls due well after them.
void SettleUi() {
  std::promise<void> done;
  ASSERT_TRUE(nbase::ThreadManager::PostDelayedTask(0, [&] { done.set_value(); }, 50));
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// A picture of one colour, told apart by its green.
std::shared_ptr<VideoFrame> Plain(uint32_t w, uint32_t h, uint8_t green) {
  auto f = std::make_shared<VideoFrame>(w, h);
  for (size_t i = 0; i < f->getSize(); i += 4) {
    f->getData()[i] = 0;
    f->getData()[i + 1] = green;
    f->getData()[i + 2] = 0;
    f->getData()[i + 3] = 255;
  }
  return f;
}

TEST(VideoBoxNewPaint, LandscapeScreenTurnsAPortraitPictureAndBlitsItOneToOne) {
  auto box = sessiontest::makeOnUiThread<ui::VideoBoxNew>();
  box->SetPos(ui::UiRect(10, 20, 410, 320));  // 400 x 300
  box->setOrientation(0);
  box->onFrame(MarkedFrame(720, 1280));
  BitmapContext ctx;
  box->Paint(&ctx, ui::UiRect(0, 0, 1000, 1000));
  // Scaled to 300 x 400, turned a quarter counter-clockwise to 400 x 300:
  // the red top-left corner of the picture lies at the bottom-left.
  ASSERT_EQ(ctx.ops.size(), 1u);
  EXPECT_EQ(ctx.ops[0], "bitmap 400x300 10,20,410,320");
  // Linear scaling mixes a little at the edges.
  EXPECT_PRED2(Near, ctx.At(5, 295), kRed);
  EXPECT_PRED2(Near, ctx.At(195, 155), kRed);
  EXPECT_PRED2(Near, ctx.At(5, 5), kBlue);
  EXPECT_PRED2(Near, ctx.At(395, 295), kBlue);

  // Resized: the last picture is stretched smoothly until the next one.
  box->SetPos(ui::UiRect(10, 20, 210, 170));
  BitmapContext stretched;
  box->Paint(&stretched, ui::UiRect(0, 0, 1000, 1000));
  ASSERT_EQ(stretched.ops.size(), 1u);
  EXPECT_EQ(stretched.ops[0], "bitmap 400x300 10,20,210,170 halftone");

  // A paint rectangle beside the box paints nothing.
  BitmapContext beside;
  box->Paint(&beside, ui::UiRect(300, 0, 400, 100));
  EXPECT_TRUE(beside.ops.empty());
}

TEST(VideoBoxNewPaint, NothingBeforeThePictureAndNothingFromEmptyOnes) {
  auto box = sessiontest::makeOnUiThread<ui::VideoBoxNew>();
  box->SetPos(ui::UiRect(0, 0, 90, 160));
  box->onFrame(nullptr);
  box->onFrame(std::make_shared<VideoFrame>(0, 16));
  BitmapContext ctx;
  box->Paint(&ctx, ui::UiRect(0, 0, 90, 160));
  EXPECT_TRUE(ctx.ops.empty());
  // Portrait picture on a portrait screen: scaled to the box, not turned.
  box->setOrientation(1);
  box->onFrame(MarkedFrame(720, 1280));
  box->Paint(&ctx, ui::UiRect(0, 0, 90, 160));
  ASSERT_EQ(ctx.ops.size(), 1u);
  EXPECT_EQ(ctx.ops[0], "bitmap 90x160 0,0,90,160");
  EXPECT_PRED2(Near, ctx.At(2, 2), kRed);
  EXPECT_PRED2(Near, ctx.At(87, 157), kBlue);
}

TEST(VideoBoxNewPaint, PlaceholderFadesOutOnceAPictureIsShownAndChildrenPaintOverIt) {
  auto box = sessiontest::makeOnUiThread<ui::VideoBoxNew>();
  auto* placeholder = new ui::Box();
  placeholder->SetName(L"box_default");
  placeholder->SetBkColor(L"#FF202020");
  box->Add(placeholder);
  auto* marker = new ui::Control();
  marker->SetBkColor(L"#FF00FF00");
  box->Add(marker);
  box->SetPos(ui::UiRect(0, 0, 90, 160));
  box->setOrientation(1);

  ui::RecordingRenderContext before;
  box->Paint(&before, ui::UiRect(0, 0, 90, 160));
  EXPECT_TRUE(placeholder->IsVisible());

  box->onFrame(MarkedFrame(72, 128));
  BitmapContext after;
  box->Paint(&after, ui::UiRect(0, 0, 90, 160));
  EXPECT_FALSE(placeholder->IsVisible());
  // The picture comes first; the remaining child is drawn over it.
  ASSERT_FALSE(after.ops.empty());
  EXPECT_EQ(after.ops[0], "bitmap 90x160 0,0,90,160");
  bool markerAfterPicture = false;
  for (size_t i = 1; i < after.ops.size(); ++i)
    if (after.ops[i].find("#FF00FF00") != std::string::npos) markerAfterPicture = true;
  EXPECT_TRUE(markerAfterPicture);
}

TEST(VideoBoxNewPaint, APictureFromTheFrameThreadAsksTheUiThreadToRepaint) {
  auto box = sessiontest::makeOnUiThread<ui::VideoBoxNew>();
  box->SetPos(ui::UiRect(0, 0, 90, 160));
  int before = 0;
  sessiontest::runOn(0, [&] { before = box->GetInvalidateCount(); });
  std::thread decoder([&] { box->onFrame(MarkedFrame(72, 128)); });
  decoder.join();
  // The repaint runs on thread 0 (the kit counts it there).
  SettleUi();
  int count = 0;
  sessiontest::runOn(0, [&] { count = box->GetInvalidateCount(); });
  EXPECT_EQ(count, before + 1);
}

// Frame threads of many boxes hand their repaints over together: each box
// that got a picture is repainted once, none is lost or repeated, and a box
// deleted before the hand-over runs is skipped.
TEST(VideoBoxNewPaint, RepaintsFromManyFrameThreadsReachEachBoxOnce) {
  constexpr int kBoxes = 12;
  std::vector<sessiontest::UiOwned<ui::VideoBoxNew>> boxes;
  std::vector<int> before(kBoxes);
  for (int i = 0; i < kBoxes; ++i) {
    boxes.push_back(sessiontest::makeOnUiThread<ui::VideoBoxNew>());
    boxes.back()->SetPos(ui::UiRect(0, 0, 90, 160));
    sessiontest::runOn(0, [&] { before[size_t(i)] = boxes.back()->GetInvalidateCount(); });
  }
  std::vector<std::thread> decoders;
  for (int i = 0; i < kBoxes; ++i)
    decoders.emplace_back([&, i] { boxes[size_t(i)]->onFrame(MarkedFrame(90, 160)); });
  for (auto& d : decoders) d.join();
  boxes.back().reset();  // gone before its repaint is handed over
  SettleUi();
  for (int i = 0; i + 1 < kBoxes; ++i) {
    int count = 0;
    sessiontest::runOn(0, [&] { count = boxes[size_t(i)]->GetInvalidateCount(); });
    EXPECT_EQ(count, before[size_t(i)] + 1) << "box " << i;
  }
}

TEST(VideoBoxNewPaint, APictureNotPaintedYetIsReplacedByTheNextAndEachPassShowsOne) {
  auto box = sessiontest::makeOnUiThread<ui::VideoBoxNew>();
  box->SetPos(ui::UiRect(0, 0, 8, 16));
  box->setOrientation(1);
  // Pictures of the box's size and shape, told apart by their green.
  auto picture = [](uint8_t green) { return Plain(8, 16, green); };
  auto invalidations = [&] {
    SettleUi();
    int n = 0;
    sessiontest::runOn(0, [&] { n = box->GetInvalidateCount(); });  // after what was posted before
    return n;
  };
  // A pass paints the box (in two pieces when asked); the green it showed.
  auto pass = [&](bool inPieces = false, uint8_t arrivingBetween = 0) {
    BitmapContext ctx;
    box->Paint(&ctx, inPieces ? ui::UiRect(0, 0, 8, 8) : ui::UiRect(0, 0, 8, 16));
    const uint32_t first = ctx.At(0, 0);
    if (arrivingBetween) box->onFrame(picture(arrivingBetween));
    if (inPieces) box->Paint(&ctx, ui::UiRect(0, 8, 8, 16));
    EXPECT_EQ(ctx.At(0, 0), first) << "one pass, one picture";
    return static_cast<int>((first >> 8) & 0xFF);
  };
  const int before = invalidations();
  // Three pictures before a pass: one repaint is asked for, and it shows
  // the newest; the two before it are never shown.
  box->onFrame(picture(10));
  box->onFrame(picture(20));
  box->onFrame(picture(30));
  EXPECT_EQ(box->currentFrame()->getData()[1], 30);
  EXPECT_EQ(invalidations(), before + 1);
  EXPECT_EQ(pass(), 30);
  EXPECT_EQ(pass(), 30);
  EXPECT_EQ(invalidations(), before + 1);  // nothing waits
  // A picture arriving between two pieces of a pass is not shown in that
  // pass but asks for the next.
  box->onFrame(picture(40));
  EXPECT_EQ(pass(true, 50), 40);
  EXPECT_EQ(invalidations(), before + 3);
  EXPECT_EQ(pass(), 50);
  EXPECT_EQ(pass(), 50);
}

TEST(VideoBoxNewPaint, WantsPicturesAtItsOwnSizeInThePicturesShape) {
  struct Case {
    ui::UiRect box;
    int frameWidth, frameHeight;
    int width, height;
  };
  const Case cases[] = {
      {ui::UiRect(0, 0, 90, 160), 720, 1280, 90, 160},   // portrait box, portrait picture
      {ui::UiRect(0, 0, 90, 160), 1280, 720, 160, 90},   // the phone turned
      {ui::UiRect(5, 5, 165, 95), 720, 1280, 90, 160},   // a lying box
      {ui::UiRect(5, 5, 165, 95), 640, 640, 160, 90},    // a square picture counts as lying
      {ui::UiRect(0, 0, 0, 160), 720, 1280, 0, 0},       // not laid out yet: as decoded
  };
  for (const Case& c : cases) {
    auto box = sessiontest::makeOnUiThread<ui::VideoBoxNew>();
    box->SetPos(c.box);
    int w = -1, h = -1;
    box->wantedSize(c.frameWidth, c.frameHeight, &w, &h);
    EXPECT_EQ(w, c.width) << c.box.GetWidth() << "x" << c.box.GetHeight() << " " << c.frameWidth;
    EXPECT_EQ(h, c.height) << c.box.GetWidth() << "x" << c.box.GetHeight() << " " << c.frameWidth;
  }
  // A picture delivered at that size is shown as it came, pixel for pixel,
  // and turned without scaling when the screen lies.
  auto box = sessiontest::makeOnUiThread<ui::VideoBoxNew>();
  box->SetPos(ui::UiRect(0, 0, 90, 160));
  box->setOrientation(1);
  auto sized = MarkedFrame(90, 160);
  sized->getData()[(7 * 90 + 3) * 4 + 1] = 0x77;  // one odd pixel that scaling would blur
  box->onFrame(sized);
  BitmapContext ctx;
  box->Paint(&ctx, ui::UiRect(0, 0, 90, 160));
  ASSERT_EQ(ctx.width, 90);
  EXPECT_EQ(std::vector<uint8_t>(ctx.pixels.begin(), ctx.pixels.begin() + 90 * 160 * 4),
            std::vector<uint8_t>(sized->getData(), sized->getData() + 90 * 160 * 4));
}

// The decoder keeps the stream's aspect, so a 360x640 stream asked for at a
// 178x336 card comes as 178x316. The card still shows the whole picture
// over its whole box: each shown row is one source row taken whole (the
// nearest to its centre: row i shows source row (2i + 1) * 316 / 672), top
// to top, bottom to bottom, no source row left out; turned for a lying
// screen as any other picture.
TEST(VideoBoxNewPaint, APictureAsWideAsTheBoxButShorterFillsItRowByRow) {
  constexpr int kW = 178, kH = 316, kBoxH = 336;
  // Row y, column x: red y / 256, green y % 256, blue x.
  auto frame = std::make_shared<VideoFrame>(kW, kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t* px = frame->getData() + static_cast<size_t>(y) * frame->getStride() + static_cast<size_t>(x) * 4;
      px[0] = static_cast<uint8_t>(x);
      px[1] = static_cast<uint8_t>(y % 256);
      px[2] = static_cast<uint8_t>(y / 256);
      px[3] = 255;
    }
  const std::pair<int, int> shownRows[] = {{0, 0}, {7, 7}, {8, 7}, {9, 8}, {167, 157}, {168, 158}, {300, 282}, {335, 315}};
  for (int orientation : {1, 0}) {
    auto box = sessiontest::makeOnUiThread<ui::VideoBoxNew>();
    box->SetPos(ui::UiRect(0, 0, kW, kBoxH));
    box->setOrientation(orientation);
    box->onFrame(frame);
    BitmapContext ctx;
    box->Paint(&ctx, ui::UiRect(0, 0, 1000, 1000));
    // The shown picture's pixel of upright row i, column x (a lying screen
    // shows it turned a quarter counter-clockwise).
    auto at = [&](int i, int x) { return orientation == 1 ? ctx.At(x, i) : ctx.At(i, kW - 1 - x); };
    ASSERT_EQ(ctx.width, orientation == 1 ? kW : kBoxH) << orientation;
    ASSERT_EQ(ctx.height, orientation == 1 ? kBoxH : kW) << orientation;
    for (auto [row, source] : shownRows)
      for (int x : {0, 1, 100, kW - 1})
        EXPECT_EQ(at(row, x), (uint32_t(source / 256) << 16) | (uint32_t(source % 256) << 8) | uint32_t(x))
            << "orientation " << orientation << " row " << row << " column " << x;
    std::vector<bool> seen(kH, false);
    for (int i = 0; i < kBoxH; ++i) {
      const uint32_t p = at(i, 0);
      const int source = static_cast<int>((p >> 16) * 256 + ((p >> 8) & 0xFF));
      ASSERT_LT(source, kH);
      seen[static_cast<size_t>(source)] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0) << "orientation " << orientation;
  }
}

// ---- the SDK's boxes: pictures written into their frame buffer as the SDK
// does (bottom-up rows, as the boxes ask) ----

void Give(VideoDisplayWinBase& display, const VideoFrame& f) {
  SWPicture pic{};
  pic.format = AV_PIX_FMT_BGRA;
  pic.width = static_cast<int>(f.getWidth());
  pic.height = static_cast<int>(f.getHeight());
  pic.data[0] = f.getData();
  pic.linesize[0] = static_cast<int>(f.getStride());
  ASSERT_EQ(display.render(pic), 0);
  display.onFrameReady();
}

TEST(VideoBoxBD, ThirtyPicturesASecondConvertTheFirstAtOnceThenOnePer950Ms) {
  auto box = sessiontest::makeOnUiThread<ui::VideoBoxBD>();
  box->SetPos(ui::UiRect(0, 0, 90, 160));
  int64_t now = 5'000'000'000;
  box->setClock([&] { return now; });
  std::vector<int> converted;
  for (int k = 0; k < 60; ++k) {
    now = 5'000'000'000 + int64_t{k} * 33'333;
    Give(*box, *Plain(90, 160, static_cast<uint8_t>(k + 1)));
    if (box->bitmapPixel(45, 80) == (int64_t{k + 1} << 8)) converted.push_back(k);
  }
  // 29 x 33333 us = 966657 is the first step at least 950 ms after the
  // first picture, 58 x 33333 the next.
  EXPECT_EQ(converted, (std::vector<int>{0, 29, 58}));
}

TEST(VideoBoxBD, ConversionKeepsThePictureUprightAndTurnsForALandscapeScreen) {
  struct Case {
    const char* name;
    int orientation;
    ui::UiRect pos;
    int bw, bh;
    int redX, redY, blueX, blueY;
  } cases[] = {
      // Portrait: the picture's own rows, top-down.
      {"portrait", 1, ui::UiRect(0, 0, 72, 128), 72, 128, 2, 2, 70, 126},
      // Landscape: converted into 90 x 160, turned a quarter counter-
      // clockwise to the box's 160 x 90, the red corner bottom-left.
      {"landscape", 0, ui::UiRect(10, 10, 170, 100), 160, 90, 3, 86, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto box = sessiontest::makeOnUiThread<ui::VideoBoxBD>();
    box->SetPos(c.pos);
    box->setOrientation(c.orientation);
    Give(*box, *MarkedFrame(72, 128));
    ASSERT_EQ(box->bitmapSize(), (ui::UiSize{c.bw, c.bh}));
    EXPECT_EQ(box->bitmapPixel(c.redX, c.redY), int64_t{kRed});
    EXPECT_EQ(box->bitmapPixel(c.blueX, c.blueY), int64_t{kBlue});
    BitmapContext ctx;
    box->Paint(&ctx, ui::UiRect(0, 0, 1000, 1000));
    ASSERT_EQ(ctx.ops.size(), 1u);
    EXPECT_EQ(ctx.ops[0], "bitmap " + std::to_string(c.bw) + "x" + std::to_string(c.bh) + " " +
                              std::to_string(c.pos.left) + "," + std::to_string(c.pos.top) + "," +
                              std::to_string(c.pos.right) + "," + std::to_string(c.pos.bottom));
    // Resized: stretched until the next conversion.
    box->SetPos(ui::UiRect(0, 0, 50, 50));
    BitmapContext stretched;
    box->Paint(&stretched, ui::UiRect(0, 0, 1000, 1000));
    ASSERT_EQ(stretched.ops.size(), 1u);
    EXPECT_EQ(stretched.ops[0],
              "bitmap " + std::to_string(c.bw) + "x" + std::to_string(c.bh) + " 0,0,50,50 halftone");
  }
}

// A phone window gives its box where the picture lies in it (the editor of
// the key map shows the picture there): pictures are made for that area
// and painted in it, the rest of the box left to its background.
TEST(VideoBoxPictureArea, PicturesAreMadeForTheAreaAndPaintedInIt) {
  // A 660 x 960 box at (0, 40); the picture 540 x 960, 60 from its left.
  const ui::UiRect boxPos(0, 40, 660, 1000), picture(60, 40, 600, 1000);
  auto area = [&](const ui::UiRect& rc) {
    EXPECT_EQ(rc, boxPos);
    return picture;
  };
  {
    auto box = sessiontest::makeOnUiThread<ui::VideoBoxNew>();
    box->setPictureArea(area);
    box->SetPos(boxPos);
    box->setOrientation(1);
    int w = 0, h = 0;
    box->wantedSize(1080, 1920, &w, &h);
    EXPECT_EQ(w, 540);
    EXPECT_EQ(h, 960);
    box->onFrame(MarkedFrame(1080, 1920));
    BitmapContext ctx;
    box->Paint(&ctx, boxPos);
    ASSERT_EQ(ctx.ops.size(), 1u);
    EXPECT_EQ(ctx.ops[0], "bitmap 540x960 60,40,600,1000");
    // The whole picture: its red top-left quarter ends half way across and
    // down (linear scaling mixes a little at the edge).
    EXPECT_PRED2(Near, ctx.At(265, 475), kRed);
    EXPECT_PRED2(Near, ctx.At(275, 485), kBlue);
    EXPECT_PRED2(Near, ctx.At(535, 955), kBlue);
  }
  {
    auto box = sessiontest::makeOnUiThread<ui::VideoBoxBD>();
    box->setPictureArea(area);
    box->SetPos(boxPos);
    box->setOrientation(1);
    Give(*box, *MarkedFrame(72, 128));
    ASSERT_EQ(box->bitmapSize(), (ui::UiSize{540, 960}));
    EXPECT_EQ(box->bitmapPixel(265, 475), int64_t{kRed});
    EXPECT_EQ(box->bitmapPixel(275, 485), int64_t{kBlue});
    BitmapContext ctx;
    box->Paint(&ctx, boxPos);
    ASSERT_EQ(ctx.ops.size(), 1u);
    EXPECT_EQ(ctx.ops[0], "bitmap 540x960 60,40,600,1000");
  }
}

TEST(VideoBoxBD, RotationNoticeSetsTheControllerNamedByTheDataId) {
  auto pad = std::make_shared<vxtest::RecordingPad>();
  {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getPadControlMap()[77] = pad;
  }
  auto box = sessiontest::makeOnUiThread<ui::VideoBoxBD>();
  struct Case {
    const wchar_t* dataId;
    int rotation;
    int mode;  // remote screen mode afterwards (starting from 5)
  } cases[] = {
      {L"77", 1, 0}, {L"77", 0, 1}, {L"77", 2, 1}, {L"77", 3, 1},
      // No whole decimal id, or another phone: nothing changes.
      {L"", 1, 5}, {L"7x", 1, 5}, {L"77 ", 1, 5}, {L"abc", 1, 5}, {L"-", 1, 5}, {L"78", 1, 5},
      {L"99999999999999999999", 1, 5},
  };
  for (const auto& c : cases) {
    pad->setRemoteScreenMode(5);
    box->SetDataID(c.dataId);
    box->onScreenRotation(c.rotation);
    EXPECT_EQ(pad->getRemoteScreenMode(), c.mode) << ui::WideToUtf8(c.dataId) << " " << c.rotation;
  }
  auto lock = UserManager::getInstance().lock();
  UserManager::getInstance().getPadControlMap().erase(77);
}

TEST(VideoBoxBDEx, ConvertsEveryPictureOffTheSdkThreadAndWindowTakesRotations) {
  auto box = sessiontest::makeOnUiThread<ui::VideoBoxBDEx>();
  box->SetPos(ui::UiRect(0, 0, 72, 128));
  box->setDisplayFlag(1);
  BitmapContext before;
  box->Paint(&before, ui::UiRect(0, 0, 72, 128));
  EXPECT_TRUE(before.ops.empty());
  Give(*box, *MarkedFrame(72, 128));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (box->exBitmapPixel(2, 2) != int64_t{kRed} && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(box->exBitmapPixel(2, 2), int64_t{kRed});
  EXPECT_EQ(box->exBitmapPixel(70, 126), int64_t{kBlue});

  // In the supplier-"1" window, the window handles rotations.
  vxtest::RecordingPadForm form;
  form.className = L"PadFormBD";
  box->SetWindow(&form, nullptr, false);
  box->onScreenRotation(1);
  ASSERT_EQ(form.calls("onScreenRotation").size(), 1u);
  EXPECT_EQ(form.calls("onScreenRotation")[0].args, "1");
  box->SetWindow(nullptr, nullptr, false);
}

TEST(VideoBoxBDEx, DeletedWhilePicturesArriveFinishesTheRunningConversionAndGoes) {
  for (int round = 0; round < 3; ++round) {
    auto box = sessiontest::makeOnUiThread<ui::VideoBoxBDEx>();
    box->SetPos(ui::UiRect(0, 0, 720, 1280));
    const auto picture = MarkedFrame(720, 1280);
    // Many tasks queue up behind the first conversion; deletion drops the
    // waiting ones and waits for the running one.
    for (int i = 0; i < 20; ++i) Give(*box, *picture);
    box.reset();
  }
}

}  // namespace
