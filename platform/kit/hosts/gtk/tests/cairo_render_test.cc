// The Cairo/Pango painting seam on an image surface: colours, outlines,
// clipping and origin, pictures, images from files and text placement.
// Needs fonts, not a display.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>
#include <unistd.h>

#include "platform/kit/hosts/gtk/cairo_render.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/global.h"

namespace ui {
namespace {

class Canvas {
 public:
  Canvas(int w, int h) : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h)), cr_(cairo_create(surface_)) {
    cairo_set_source_rgb(cr_, 1, 1, 1);
    cairo_paint(cr_);
  }
  ~Canvas() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  cairo_t* cr() { return cr_; }
  uint32_t Pixel(int x, int y) {
    cairo_surface_flush(surface_);
    const uint8_t* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
    return *reinterpret_cast<const uint32_t*>(row + x * 4) & 0xFFFFFFu;
  }
  // The box around the pixels that are darker than mid grey (l, t, r, b;
  // empty when none).
  UiRect DarkBox() {
    int w = cairo_image_surface_get_width(surface_);
    int h = cairo_image_surface_get_height(surface_);
    UiRect box(w, h, 0, 0);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint32_t p = Pixel(x, y);
        if (((p >> 16) & 0xFF) < 0x80 && ((p >> 8) & 0xFF) < 0x80 && (p & 0xFF) < 0x80) {
          box.left = std::min(box.left, x);
          box.top = std::min(box.top, y);
          box.right = std::max(box.right, x + 1);
          box.bottom = std::max(box.bottom, y + 1);
        }
      }
    }
    return box;
  }

 private:
  cairo_surface_t* surface_;
  cairo_t* cr_;
};

TEST(CairoRender, FillsOutlinesClipsAndMoves) {
  Canvas c(60, 40);
  {
    CairoRenderContext ctx(c.cr());
    ctx.FillRect(UiRect(0, 0, 10, 10), 0xFFFF0000);
    ctx.DrawRect(UiRect(20, 0, 40, 20), 0xFF0000FF, 2);
    ctx.PushClip(UiRect(0, 20, 10, 30));
    ctx.FillRect(UiRect(0, 20, 60, 40), 0xFF00FF00);  // only the clip's part shows
    ctx.PopClip();
    ctx.Translate(45, 25);
    ctx.FillRect(UiRect(0, 0, 5, 5), 0xFF000000);
    ctx.Translate(-45, -25);
    ctx.FillRect(UiRect(50, 0, 60, 10), 0x00FF0000);  // fully transparent: nothing
  }
  EXPECT_EQ(c.Pixel(5, 5), 0xFF0000u);
  EXPECT_EQ(c.Pixel(20, 10), 0x0000FFu);  // the 2-pixel outline lies inside
  EXPECT_EQ(c.Pixel(21, 10), 0x0000FFu);
  EXPECT_EQ(c.Pixel(22, 10), 0xFFFFFFu);
  EXPECT_EQ(c.Pixel(39, 19), 0x0000FFu);
  EXPECT_EQ(c.Pixel(5, 25), 0x00FF00u);
  EXPECT_EQ(c.Pixel(15, 25), 0xFFFFFFu);
  EXPECT_EQ(c.Pixel(47, 27), 0x000000u);
  EXPECT_EQ(c.Pixel(55, 5), 0xFFFFFFu);
}

TEST(CairoRender, PicturesAndImageFilesAreScaledIntoPlace) {
  // 2 x 2 BGRx: blue, green / red, white; stretched to 20 x 20.
  const uint8_t bgra[16] = {255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 255, 255, 255, 0};
  std::string dir = gtk_test::MakeTempDir();
  ASSERT_TRUE(gtk_test::WriteSolidPng(dir + "/dot.png", 4, 4, 0x336699));
  Canvas c(60, 20);
  {
    CairoRenderContext ctx(c.cr());
    ctx.DrawBitmap(bgra, 2, 2, 8, UiRect(0, 0, 20, 20), false);
    ctx.DrawImage(Utf8ToWide("file='" + dir + "/dot.png' dest='0,0,10,10'"), UiRect(30, 0, 50, 20));
    ctx.DrawImage(Utf8ToWide(dir + "/missing.png"), UiRect(50, 0, 60, 20));
  }
  EXPECT_EQ(c.Pixel(2, 2), 0x0000FFu);
  EXPECT_EQ(c.Pixel(17, 2), 0x00FF00u);
  EXPECT_EQ(c.Pixel(2, 17), 0xFF0000u);
  EXPECT_EQ(c.Pixel(17, 17), 0xFFFFFFu);
  EXPECT_EQ(c.Pixel(40, 10), 0x336699u);  // an absolute path, drawn where the caller said
  EXPECT_EQ(c.Pixel(55, 10), 0xFFFFFFu);  // a missing file draws nothing
  std::filesystem::remove_all(dir);
}

// An image file is read once and kept; each way its file can change shows
// at the next paint: rewritten in place (same size, within the same second
// as the first write, so its times alone do not tell), replaced by a
// rename, removed, and made where none was.
TEST(CairoRender, AnImageIsKeptUntilItsFileChangesInAnyWay) {
  const std::string dir = gtk_test::MakeTempDir();
  ASSERT_FALSE(dir.empty());
  const std::string dot = dir + "/dot.png";
  const std::string late = dir + "/late.png";
  auto drawn = [](const std::string& path) {
    Canvas c(10, 10);
    {
      CairoRenderContext ctx(c.cr());
      ctx.DrawImage(Utf8ToWide(path), UiRect(0, 0, 10, 10));
    }
    return c.Pixel(5, 5);
  };
  ASSERT_TRUE(gtk_test::WriteSolidPng(dot, 4, 4, 0x336699));
  EXPECT_EQ(drawn(dot), 0x336699u);
  EXPECT_EQ(drawn(late), 0xFFFFFFu);  // nothing there yet
  struct Step {
    const char* what;
    std::function<bool()> change;
    const std::string* path;
    uint32_t want;
  };
  const std::string spare = dir + "/spare.png";
  const Step steps[] = {
      {"rewritten in place", [&] { return gtk_test::WriteSolidPng(dot, 4, 4, 0x993311); }, &dot, 0x993311},
      {"replaced by a rename",
       [&] { return gtk_test::WriteSolidPng(spare, 4, 4, 0x11AA22) && rename(spare.c_str(), dot.c_str()) == 0; },
       &dot, 0x11AA22},
      {"removed", [&] { return unlink(dot.c_str()) == 0; }, &dot, 0xFFFFFF},
      {"made", [&] { return gtk_test::WriteSolidPng(late, 4, 4, 0x224466); }, &late, 0x224466},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(step.change()) << step.what;
    EXPECT_EQ(drawn(*step.path), step.want) << step.what;
  }
  std::filesystem::remove_all(dir);
}

long AnonymousKb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "RssAnon: %ld", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

// A card wall scrolled past hundreds of downloaded pictures (each phone its
// own, far larger than the badge it is drawn as) keeps a badge's worth of
// each, not the pictures: 200 pictures of 500 x 500 (750 KB each when
// decoded) drawn 36 x 18 leave the process's own memory at most 40 MB
// larger. Each still shows its colour, at both sizes it is drawn at, and a
// picture rewritten shows its new colour.
TEST(CairoRender, LargePicturesAreKeptOnlyAtTheSizesTheyAreDrawn) {
  const std::string dir = gtk_test::MakeTempDir();
  ASSERT_FALSE(dir.empty());
  constexpr int kPictures = 200, kColours = 10;
  auto colour = [](int i) { return 0x102030u + 0x0A1428u * uint32_t(i % kColours); };
  for (int i = 0; i < kPictures; ++i) {
    const std::string path = dir + "/" + std::to_string(i) + ".png";
    if (i < kColours) {
      ASSERT_TRUE(gtk_test::WriteSolidPng(path, 500, 500, colour(i)));
    } else {
      ASSERT_TRUE(std::filesystem::copy_file(dir + "/" + std::to_string(i % kColours) + ".png", path));
    }
  }
  auto drawn = [](const std::string& path, int w, int h) {
    Canvas c(w, h);
    {
      CairoRenderContext ctx(c.cr());
      ctx.DrawImage(Utf8ToWide(path), UiRect(0, 0, w, h));
    }
    return c.Pixel(w / 2, h / 2);
  };
  const long before = AnonymousKb();
  ASSERT_GT(before, 0);
  for (int i = 0; i < kPictures; ++i) {
    const std::string path = dir + "/" + std::to_string(i) + ".png";
    ASSERT_EQ(drawn(path, 36, 18), colour(i)) << i;
    if (i % 50 == 0) {
      ASSERT_EQ(drawn(path, 28, 14), colour(i)) << i;  // a list row's size too
    }
  }
  EXPECT_LT(AnonymousKb() - before, 40 * 1024);
  const std::string first = dir + "/0.png";
  ASSERT_TRUE(gtk_test::WriteSolidPng(first, 500, 500, 0x804020));
  EXPECT_EQ(drawn(first, 36, 18), 0x804020u);
  EXPECT_EQ(drawn(first, 28, 14), 0x804020u);
  std::filesystem::remove_all(dir);
}

// What a window's paints were told: the places to paint again, in order.
struct Told {
  const void* owner;
  UiRect area;
};
std::vector<Told>& TellLog() {
  static std::vector<Told> told;
  return told;
}
void RecordTold(const void* owner, const UiRect& area) { TellLog().push_back(Told{owner, area}); }

// A window's paint does not wait for a large picture to be decoded: it
// draws what it has (nothing, or the picture at a size kept before) and the
// place is painted again once the picture is there. Skin images (small)
// are drawn at once. A rewritten file is read again; a file that cannot be
// decoded is told once and not tried at every paint.
TEST(CairoRender, AWindowsLargePictureIsDecodedAwayFromItsPaintAndItsPlacePaintedAgain) {
  const std::string dir = gtk_test::MakeTempDir();
  ASSERT_FALSE(dir.empty());
  const std::string big = dir + "/big.png", small = dir + "/small.png", broken = dir + "/broken.png";
  ASSERT_TRUE(gtk_test::WriteSolidPng(big, 500, 500, 0x336699));
  ASSERT_TRUE(gtk_test::WriteSolidPng(small, 4, 4, 0x993311));
  {
    // A PNG whose header says 1000 x 1000 and whose data is cut off.
    ASSERT_TRUE(gtk_test::WriteSolidPng(broken, 1000, 1000, 0x000000));
    ASSERT_EQ(truncate(broken.c_str(), 100), 0);
  }
  const int owner = 0;
  TellLog().clear();
  // The window's frame: the pictures drawn 10, 5 from the target's origin.
  Canvas c(80, 40);
  auto paint = [&](const std::string& path, const UiRect& dest) {
    CairoRenderContext ctx(c.cr(), &owner, RecordTold);
    ctx.Translate(10, 5);
    ctx.DrawImage(Utf8ToWide(path), dest);
  };
  auto toldWithin = [](size_t count, int ms) { return gtk_test::PumpUntil([&] { return TellLog().size() >= count; }, ms); };
  const UiRect badge(0, 0, 36, 18);
  const UiRect where(10, 5, 46, 23);  // the badge on the target

  paint(small, UiRect(40, 0, 50, 10));
  EXPECT_EQ(c.Pixel(55, 10), 0x993311u);  // a skin's image, drawn at once
  paint(big, badge);
  EXPECT_EQ(c.Pixel(28, 14), 0xFFFFFFu);  // not decoded yet: nothing drawn
  ASSERT_TRUE(toldWithin(1, 10000));
  EXPECT_EQ(TellLog()[0].owner, &owner);
  EXPECT_EQ(TellLog()[0].area, where) << gtk_test::Text(TellLog()[0].area);
  paint(big, badge);
  EXPECT_EQ(c.Pixel(28, 14), 0x336699u);
  EXPECT_EQ(TellLog().size(), 1u);  // there: nothing more to read

  // Drawn at another size: the kept size stands in until the new one is read.
  paint(big, UiRect(0, 0, 28, 14));
  EXPECT_EQ(c.Pixel(20, 10), 0x336699u);
  ASSERT_TRUE(toldWithin(2, 10000));
  EXPECT_EQ(TellLog()[1].area, UiRect(10, 5, 38, 19));

  // Rewritten: the old picture is not drawn for the new file.
  ASSERT_TRUE(gtk_test::WriteSolidPng(big, 500, 500, 0x804020));
  cairo_set_source_rgb(c.cr(), 1, 1, 1);
  cairo_paint(c.cr());
  paint(big, badge);
  EXPECT_NE(c.Pixel(28, 14), 0x336699u);
  ASSERT_TRUE(toldWithin(3, 10000));
  paint(big, badge);
  EXPECT_EQ(c.Pixel(28, 14), 0x804020u);

  // Cut off: told once (the place is painted again and shows nothing), and
  // later paints do not try it again.
  paint(broken, badge);
  ASSERT_TRUE(toldWithin(4, 10000));
  paint(broken, badge);
  paint(broken, badge);
  EXPECT_FALSE(toldWithin(5, 300));
  std::filesystem::remove_all(dir);
}

// A paint that misses more pictures than the reader keeps waiting (a wall
// scrolled fast past hundreds) forgets none of them: each place is told,
// whether its picture is there or to be asked for again.
TEST(CairoRender, EveryPlaceAPaintLeftWithoutItsPictureIsToldAgain) {
  const std::string dir = gtk_test::MakeTempDir();
  ASSERT_FALSE(dir.empty());
  constexpr int kPictures = 150;
  const std::string first = dir + "/0.png";
  ASSERT_TRUE(gtk_test::WriteSolidPng(first, 300, 300, 0x2060A0));
  for (int i = 1; i < kPictures; ++i)
    ASSERT_TRUE(std::filesystem::copy_file(first, dir + "/" + std::to_string(i) + ".png"));
  const int owner = 0;
  TellLog().clear();
  Canvas c(15 * 20, 10 * 10);
  auto place = [](int i) { return UiRect(i % 15 * 20, i / 15 * 10, i % 15 * 20 + 20, i / 15 * 10 + 10); };
  {
    CairoRenderContext ctx(c.cr(), &owner, RecordTold);
    for (int i = 0; i < kPictures; ++i) ctx.DrawImage(Utf8ToWide(dir + "/" + std::to_string(i) + ".png"), place(i));
  }
  std::set<int> told;
  auto all = [&] {
    for (const Told& t : TellLog())
      for (int i = 0; i < kPictures; ++i)
        if (t.area == place(i)) told.insert(i);
    TellLog().clear();
    return int(told.size()) == kPictures;
  };
  EXPECT_TRUE(gtk_test::PumpUntil(all, 30000)) << told.size() << " of " << kPictures << " places told";
  std::filesystem::remove_all(dir);
}

// A picture of distinct opaque colours with rows `stride` bytes apart: pixel
// (x, y) is red 10 x, green 10 y, blue 200; the fourth byte is left 0, as
// the video boxes leave it.
std::vector<uint8_t> Picture(int width, int height, int stride) {
  std::vector<uint8_t> p(static_cast<size_t>(stride) * height, 0x55);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = &p[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4];
      px[0] = 200;
      px[1] = static_cast<uint8_t>(10 * y);
      px[2] = static_cast<uint8_t>(10 * x);
      px[3] = 0;
    }
  }
  return p;
}
uint32_t PictureAt(int x, int y) { return 0xFF000000u | (10u * x) << 16 | (10u * y) << 8 | 200u; }

// Every pixel of a 24 x 14 target after one unscaled picture is drawn on
// white: the picture's own colour (opaque) where the destination, the clip
// and the target overlap, white elsewhere. The cases cover the direct copy
// into an image and the ones Cairo draws itself.
TEST(CairoRender, AnUnscaledPictureLandsPixelForPixelWhereverItIsDrawn) {
  constexpr int kW = 24, kH = 14;
  struct Case {
    const char* name;
    cairo_format_t format;
    int tx, ty;      // the origin moved by Translate
    UiRect clip;     // empty: none
    bool group;      // drawn into a group pushed after the clip
    UiRect dest;     // before the origin is moved
    int stride;      // of the picture's rows
  } cases[] = {
      {"plain", CAIRO_FORMAT_RGB24, 0, 0, UiRect(), false, UiRect(3, 2, 9, 7), 24},
      {"target with alpha", CAIRO_FORMAT_ARGB32, 0, 0, UiRect(), false, UiRect(3, 2, 9, 7), 24},
      {"padded rows, moved origin", CAIRO_FORMAT_RGB24, 5, 4, UiRect(), false, UiRect(1, 1, 7, 6), 40},
      {"clipped", CAIRO_FORMAT_RGB24, 0, 0, UiRect(5, 3, 8, 20), false, UiRect(3, 2, 9, 7), 24},
      {"partly outside the target", CAIRO_FORMAT_RGB24, 0, 0, UiRect(), false, UiRect(-2, -1, 4, 4), 24},
      {"over the far edges", CAIRO_FORMAT_ARGB32, 0, 0, UiRect(), false, UiRect(20, 11, 26, 16), 24},
      {"inside a group", CAIRO_FORMAT_RGB24, 0, 0, UiRect(4, 2, 16, 10), true, UiRect(3, 2, 9, 7), 24},
  };
  for (const auto& k : cases) {
    cairo_surface_t* surface = cairo_image_surface_create(k.format, kW, kH);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    const int pw = k.dest.GetWidth(), ph = k.dest.GetHeight();
    const std::vector<uint8_t> picture = Picture(pw, ph, k.stride);
    {
      CairoRenderContext ctx(cr);
      if (!k.clip.IsRectEmpty()) ctx.PushClip(k.clip);
      if (k.group) cairo_push_group(cr);
      ctx.Translate(k.tx, k.ty);
      ctx.DrawBitmap(picture.data(), pw, ph, k.stride, k.dest, false);
      ctx.Translate(-k.tx, -k.ty);
      if (k.group) {
        cairo_pop_group_to_source(cr);
        cairo_paint(cr);
      }
      if (!k.clip.IsRectEmpty()) ctx.PopClip();
    }
    cairo_surface_flush(surface);
    const uint8_t* data = cairo_image_surface_get_data(surface);
    const int pitch = cairo_image_surface_get_stride(surface);
    int wrong = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const int px = x - k.tx - k.dest.left, py = y - k.ty - k.dest.top;
        const bool inClip = k.clip.IsRectEmpty() || (x >= k.clip.left && x < k.clip.right && y >= k.clip.top &&
                                                     y < k.clip.bottom);
        const bool inPicture = px >= 0 && px < pw && py >= 0 && py < ph;
        uint32_t want = inPicture && inClip ? PictureAt(px, py) : 0xFFFFFFFFu;
        uint32_t got = *reinterpret_cast<const uint32_t*>(data + y * pitch + x * 4);
        if (k.format == CAIRO_FORMAT_RGB24) {
          got &= 0xFFFFFFu;  // the fourth byte of such a target means nothing
          want &= 0xFFFFFFu;
        }
        if (got != want && ++wrong <= 3)
          ADD_FAILURE() << k.name << " at " << x << "," << y << ": " << std::hex << got << " want " << want;
      }
    }
    EXPECT_EQ(wrong, 0) << k.name;
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
}

// A target that is no plain image (recorded here, replayed onto an image to
// be read): unscaled pictures go through images kept for reuse. More
// pictures of one size than are kept in one painting pass, and a second
// pass after it, each picture drawn in its own place: all show their own
// colours afterwards, so a reused image never changes what was drawn from it
// before.
TEST(CairoRender, PicturesDrawnThroughReusedImagesKeepTheirOwnColours) {
  constexpr int kPictures = 60, kSide = 4, kPasses = 2;
  cairo_surface_t* recording = cairo_recording_surface_create(CAIRO_CONTENT_COLOR, nullptr);
  cairo_t* cr = cairo_create(recording);
  for (int pass = 0; pass < kPasses; ++pass) {
    CairoRenderContext ctx(cr);
    for (int i = 0; i < kPictures; ++i) {
      std::vector<uint8_t> plain(kSide * kSide * 4);
      for (int p = 0; p < kSide * kSide; ++p) {
        plain[p * 4 + 0] = static_cast<uint8_t>(4 * i);  // blue names the picture
        plain[p * 4 + 1] = static_cast<uint8_t>(100 + pass);  // green the pass
        plain[p * 4 + 2] = 0;
      }
      ctx.DrawBitmap(plain.data(), kSide, kSide, kSide * 4,
                     UiRect(i * kSide, pass * kSide, (i + 1) * kSide, (pass + 1) * kSide), false);
    }
  }
  cairo_destroy(cr);
  Canvas c(kPictures * kSide, kPasses * kSide);
  cairo_set_source_surface(c.cr(), recording, 0, 0);
  cairo_paint(c.cr());
  for (int pass = 0; pass < kPasses; ++pass) {
    for (int i = 0; i < kPictures; ++i) {
      const uint32_t expected = (100u + pass) << 8 | 4u * i;
      EXPECT_EQ(c.Pixel(i * kSide, pass * kSide), expected) << "picture " << i << " of pass " << pass;
      EXPECT_EQ(c.Pixel(i * kSide + kSide - 1, pass * kSide + kSide - 1), expected)
          << "picture " << i << " of pass " << pass;
    }
  }
  cairo_surface_destroy(recording);
}

TEST(CairoRender, TextIsPlacedByTheAlignmentFlags) {
  const UiRect rc(10, 0, 290, 40);
  struct Case {
    unsigned style;
    const char* name;
  } cases[] = {{DT_LEFT | DT_VCENTER | DT_SINGLELINE, "left"},
               {DT_CENTER | DT_VCENTER | DT_SINGLELINE, "center"},
               {DT_RIGHT | DT_BOTTOM | DT_SINGLELINE, "right"}};
  for (const auto& k : cases) {
    Canvas c(300, 40);
    {
      CairoRenderContext ctx(c.cr());
      ctx.DrawText(L"MMMM", rc, 0xFF000000, 16, k.style);
    }
    UiRect ink = c.DarkBox();
    ASSERT_FALSE(ink.IsRectEmpty()) << k.name;
    if (k.style & DT_CENTER) {
      EXPECT_NEAR((ink.left + ink.right) / 2, (rc.left + rc.right) / 2, 3) << k.name;
      EXPECT_NEAR((ink.top + ink.bottom) / 2, 20, 4) << k.name;
    } else if (k.style & DT_RIGHT) {
      EXPECT_NEAR(ink.right, rc.right, 4) << k.name;
      EXPECT_GT(ink.top, 20) << k.name;
    } else {
      EXPECT_NEAR(ink.left, rc.left, 4) << k.name;
    }
  }
  // A single line never wraps: a text wider than its box stays on one line.
  Canvas c(120, 60);
  {
    CairoRenderContext ctx(c.cr());
    ctx.DrawText(L"one two three four five six", UiRect(0, 0, 60, 60), 0xFF000000, 14, DT_LEFT | DT_SINGLELINE);
  }
  UiRect ink = c.DarkBox();
  EXPECT_LE(ink.GetHeight(), 20);
  EXPECT_LE(ink.right, 60);  // cut at the box
}

// Text is shaped once and kept, so drawing the same text again, in another
// place, colour, width or font, must look as drawing it afresh would.
TEST(CairoRender, TextDrawnAgainLooksAsWhenDrawnFirst) {
  auto ink = [](const std::wstring& text, const UiRect& rc, unsigned style, bool bold) {
    Canvas c(300, 40);
    {
      CairoRenderContext ctx(c.cr());
      FontInfo font;
      font.name = L"system";
      font.bold = bold;
      ctx.SetFont(&font);
      ctx.DrawText(text, rc, 0xFF000000, 16, style);
    }
    return c.DarkBox();
  };
  const unsigned line = DT_LEFT | DT_VCENTER | DT_SINGLELINE;
  const UiRect first = ink(L"Wide words here", UiRect(0, 0, 300, 40), line, false);
  ASSERT_FALSE(first.IsRectEmpty());
  // Moved: the same ink, shifted.
  const UiRect moved = ink(L"Wide words here", UiRect(40, 0, 300, 40), line, false);
  EXPECT_EQ(moved.left - first.left, 40);
  EXPECT_EQ(moved.GetWidth(), first.GetWidth());
  // Narrower than the text: cut short with an ellipsis, inside the box.
  const UiRect narrow = ink(L"Wide words here", UiRect(0, 0, 60, 40), line, false);
  EXPECT_LE(narrow.right, 60);
  // Bold: wider than the regular face.
  EXPECT_GT(ink(L"Wide words here", UiRect(0, 0, 300, 40), line, true).GetWidth(), first.GetWidth());
  // Centred after all that: centred, as wide as at first.
  const UiRect centred = ink(L"Wide words here", UiRect(0, 0, 300, 40), DT_CENTER | DT_VCENTER | DT_SINGLELINE, false);
  EXPECT_NEAR((centred.left + centred.right) / 2, 150, 3);
  EXPECT_EQ(centred.GetWidth(), first.GetWidth());
  EXPECT_EQ(ink(L"Wide words here", UiRect(0, 0, 300, 40), line, false), first);
}

TEST(CairoRender, SkinFontsGiveWeightAndFamily) {
  auto ink = [](const FontInfo* font) {
    Canvas c(200, 40);
    {
      CairoRenderContext ctx(c.cr());
      ctx.SetFont(font);
      ctx.DrawText(L"Bold 粗体", UiRect(0, 0, 200, 40), 0xFF000000, 20, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    }
    int n = 0;
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 200; ++x) n += (c.Pixel(x, y) & 0xFF) < 0x80;
    }
    return n;
  };
  FontInfo bold;
  bold.name = L"system";
  bold.size = 20;
  bold.bold = true;
  EXPECT_GT(ink(&bold), ink(nullptr) * 11 / 10);
  EXPECT_EQ(FontFamilyFor(L"system"), "");
  EXPECT_EQ(FontFamilyFor(L"微软雅黑"), "");
  EXPECT_EQ(FontFamilyFor(L"DejaVu Serif"), "DejaVu Serif, " + GetHostFontFamily());
}

TEST(CairoRender, MeasuredTextMatchesTheFont) {
  UiSize one = PangoMeasureText(L"中", 20, false, 0);
  UiSize two = PangoMeasureText(L"中中", 20, false, 0);
  EXPECT_NEAR(two.cx, one.cx * 2, 2);
  EXPECT_EQ(PangoMeasureText(L"", 20, false, 0).cx, 0);
  EXPECT_GT(PangoMeasureText(L"", 20, false, 0).cy, 0);
  // Wrapping at a width makes more lines.
  UiSize wide = PangoMeasureText(L"中文中文中文中文", 20, true, 0);
  UiSize narrow = PangoMeasureText(L"中文中文中文中文", 20, true, 50);
  EXPECT_LE(narrow.cx, 50);
  EXPECT_GE(narrow.cy, wide.cy * 3);
  EXPECT_EQ(CountMissingGlyphs(L"显示主面板", 16), 0);
  // Measured again among others, each keeps its own answer; with the host's
  // font changed, the text is measured in the new one.
  EXPECT_EQ(PangoMeasureText(L"中文中文中文中文", 20, true, 50), narrow);
  EXPECT_EQ(PangoMeasureText(L"中文中文中文中文", 20, true, 0), wide);
  EXPECT_EQ(PangoMeasureText(L"中", 20, false, 0), one);
  const std::string host = GetHostFontFamily();
  const int proportional = PangoMeasureText(L"iiiiiiii", 20, false, 0).cx;
  SetHostFontFamily("Monospace");
  const int mono = PangoMeasureText(L"iiiiiiii", 20, false, 0).cx;
  SetHostFontFamily(host);
  EXPECT_GT(mono, proportional * 3 / 2);  // a fixed-width i is as wide as an m
  EXPECT_EQ(PangoMeasureText(L"iiiiiiii", 20, false, 0).cx, proportional);
}

}  // namespace
}  // namespace ui
