#include "platform/kit/hosts/gtk/cairo_render.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <pango/pangocairo.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/kit/ui/control.h"
#include "platform/kit/ui/global.h"

namespace ui {
namespace {

std::mutex& FontMutex() {
  static std::mutex m;
  return m;
}
std::string& FontFamily() {
  static std::string family = "Noto Sans CJK SC, Noto Sans, DejaVu Sans, Sans";
  return family;
}

void SetSource(cairo_t* cr, uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        ((argb >> 24) & 0xFF) / 255.0);
}

PangoFontDescription* MakeFont(int size, const std::string& family = std::string(), bool bold = false,
                               bool italic = false) {
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, family.empty() ? GetHostFontFamily().c_str() : family.c_str());
  pango_font_description_set_absolute_size(desc, (size > 0 ? size : 12) * PANGO_SCALE);
  if (bold) pango_font_description_set_weight(desc, PANGO_WEIGHT_BOLD);
  if (italic) pango_font_description_set_style(desc, PANGO_STYLE_ITALIC);
  return desc;
}

// A layout for measuring outside a paint (its own small context).
PangoLayout* MeasureLayout() {
  static PangoContext* context = [] {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* c = pango_font_map_create_context(map);
    pango_cairo_context_set_resolution(c, 96.0);
    return c;
  }();
  return pango_layout_new(context);
}

void SetupLayout(PangoLayout* layout, const std::wstring& text, int font, bool multiLine, int width) {
  std::string utf8 = WideToUtf8(text);
  PangoFontDescription* desc = MakeFont(font);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  pango_layout_set_single_paragraph_mode(layout, !multiLine);
  if (multiLine && width > 0) {
    pango_layout_set_width(layout, width * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  } else {
    pango_layout_set_width(layout, -1);
  }
  pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
}

// An image file as painting uses it. A small picture (a skin's) is kept at
// its own size and scaled where it is drawn. A large one (a downloaded
// picture: a phone's type picture, an offer) is kept only at the sizes it
// is drawn at, each scaled once: a card wall that scrolls past thousands
// of such pictures, drawn a few dozen pixels wide, keeps a few KB of each
// rather than megabytes.
//
// Kept as Cairo images, converted once: painting a picture from its pixbuf
// converts all of its pixels again at each draw, and a frame of a card wall
// draws hundreds of skin images.
struct CachedImage {
  cairo_surface_t* picture = nullptr;  // null: the file is missing, no image, or large
  bool large = false;
  // A large picture at the (device) sizes drawn, the last drawn first.
  std::list<std::pair<std::pair<int, int>, cairo_surface_t*>> sized;
  int64_t mtime = 0;
  int64_t size = 0;
  size_t bytes = 0;  // the pixels kept
  // Which reading of the file this entry is: a picture read for an entry
  // forgotten since (its file changed) is not kept in a later one.
  uint64_t generation = 0;
  // A large picture that could not be decoded: not tried again until the
  // file changes (each paint would try it anew).
  bool unreadable = false;
  // Its folder is watched: the entry holds until the watch reports a change
  // of the file, with no look at the file meanwhile.
  bool watched = false;
  std::list<std::string>::iterator used;  // its place in UsedOrder()
};

// A picture above this many pixels is large.
constexpr int64_t kLargeImagePixels = 256 * 256;
// The sizes a large picture is kept at.
constexpr size_t kMostSizes = 4;
// The pixels all kept images may take together, and their count (missing
// files count too); past either the least recently drawn go first.
constexpr size_t kImageCacheBytes = size_t(32) << 20;
constexpr size_t kMostImages = 2048;

std::mutex& ImageMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, CachedImage>& Images() {
  static auto* images = new std::map<std::string, CachedImage>();
  return *images;
}
// The paths of Images(), the most recently drawn first; and the bytes they
// keep. Under ImageMutex.
std::list<std::string>& UsedOrder() {
  static auto* order = new std::list<std::string>();
  return *order;
}
size_t& ImageBytes() {
  static size_t bytes = 0;
  return bytes;
}

size_t PictureBytes(cairo_surface_t* picture) {
  return picture ? size_t(cairo_image_surface_get_stride(picture)) * size_t(cairo_image_surface_get_height(picture))
                 : 0;
}

// The Cairo image of a decoded picture (the pixbuf is given up); null for
// none. The colours as GDK would hand them to Cairo (alpha premultiplied,
// rounded alike); made here, as GDK's own conversion asks for a screen and
// the picture reader runs off the UI thread.
cairo_surface_t* PictureOf(GdkPixbuf* pixbuf) {
  if (!pixbuf) return nullptr;
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  cairo_surface_t* picture = nullptr;
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB &&
      channels == (alpha ? 4 : 3) && w > 0 && h > 0) {
    picture = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, w, h);
    if (cairo_surface_status(picture) == CAIRO_STATUS_SUCCESS) {
      cairo_surface_flush(picture);
      const guchar* from = gdk_pixbuf_read_pixels(pixbuf);
      const int fromStride = gdk_pixbuf_get_rowstride(pixbuf);
      unsigned char* to = cairo_image_surface_get_data(picture);
      const int toStride = cairo_image_surface_get_stride(picture);
      // c * a / 255, rounded to nearest.
      auto times = [](unsigned c, unsigned a) {
        const unsigned t = c * a + 0x80;
        return ((t >> 8) + t) >> 8;
      };
      for (int y = 0; y < h; ++y) {
        const guchar* p = from + size_t(y) * size_t(fromStride);
        auto* q = reinterpret_cast<uint32_t*>(to + size_t(y) * size_t(toStride));
        for (int x = 0; x < w; ++x, p += channels) {
          if (alpha) {
            const unsigned a = p[3];
            q[x] = a << 24 | times(p[0], a) << 16 | times(p[1], a) << 8 | times(p[2], a);
          } else {
            q[x] = 0xFF000000u | unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2];
          }
        }
      }
      cairo_surface_mark_dirty(picture);
    } else {
      cairo_surface_destroy(picture);
      picture = nullptr;
    }
  }
  g_object_unref(pixbuf);
  return picture;
}

uint64_t& Generations() {
  static uint64_t made = 0;
  return made;
}

// Keeps a large picture at one more size (the caller's reference is
// taken), the oldest of too many sizes dropped. Under ImageMutex.
void KeepSized(CachedImage& image, std::pair<int, int> size, cairo_surface_t* scaled) {
  if (image.sized.size() >= kMostSizes) {
    const size_t dropped = PictureBytes(image.sized.back().second);
    cairo_surface_destroy(image.sized.back().second);
    image.sized.pop_back();
    image.bytes -= dropped;
    ImageBytes() -= dropped;
  }
  image.sized.emplace_front(size, scaled);
  image.bytes += PictureBytes(scaled);
  ImageBytes() += PictureBytes(scaled);
}

// The size a PNG file says it has, from its header alone; false for
// anything else. Telling a large picture from a small one must not decode
// it: a wall scrolled past thousands of downloaded pictures asks this of
// each.
bool PngSize(const std::string& path, int* width, int* height) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  unsigned char head[24];
  const bool read = std::fread(head, 1, sizeof head, f) == sizeof head;
  std::fclose(f);
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (!read || std::memcmp(head, kSignature, 8) != 0 || std::memcmp(head + 12, "IHDR", 4) != 0) return false;
  auto be32 = [](const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; };
  const uint32_t w = be32(head + 16), h = be32(head + 20);
  if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return false;
  *width = int(w);
  *height = int(h);
  return true;
}

// The folders images were loaded from, watched for changes of their files,
// so that painting reads no file and asks nothing of the file system: a
// repaint of a wall of cards draws the same skin images thousands of times
// a second. The watch is read without waiting when a paint begins. Without
// it (no inotify, too many watches) an image is checked by its file's times
// at each lookup. Under ImageMutex.
struct ImageWatch {
  int fd = -2;  // -2: not opened yet; -1: none to be had
  std::map<int, std::set<std::string>> folders;  // watch -> folders (with "/")
  std::map<std::string, int> watches;             // folder -> watch
};

ImageWatch& Watch() {
  static auto* watch = new ImageWatch();
  return *watch;
}

void ForgetImage(std::map<std::string, CachedImage>::iterator it) {
  CachedImage& image = it->second;
  if (image.picture) cairo_surface_destroy(image.picture);
  for (auto& [size, picture] : image.sized) cairo_surface_destroy(picture);
  ImageBytes() -= image.bytes;
  UsedOrder().erase(image.used);
  Images().erase(it);
}

// Drops the least recently drawn images until the rest fit the cache's
// bounds, all but `keep`.
void TrimImages(const std::string& keep) {
  auto& order = UsedOrder();
  while ((ImageBytes() > kImageCacheBytes || Images().size() > kMostImages) && !order.empty() &&
         order.back() != keep)
    ForgetImage(Images().find(order.back()));
}

// Forgets every image of a folder.
void ForgetFolder(const std::string& folder) {
  auto& images = Images();
  for (auto it = images.lower_bound(folder); it != images.end() && it->first.compare(0, folder.size(), folder) == 0;) {
    auto next = std::next(it);
    if (it->first.find('/', folder.size()) == std::string::npos) ForgetImage(it);
    it = next;
  }
}

// Takes in what the watch saw since the last lookup: the images whose file
// changed, went or came are forgotten (and read again at their next use).
void ReadWatch() {
  ImageWatch& watch = Watch();
  if (watch.fd < 0) return;
  alignas(struct inotify_event) char buf[8192];
  for (;;) {
    const ssize_t n = read(watch.fd, buf, sizeof buf);
    if (n <= 0) return;  // EAGAIN: nothing new
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        // Changes were lost: nothing cached can be trusted.
        for (auto& [path, image] : Images()) image.watched = false;
        continue;
      }
      auto found = watch.folders.find(ev->wd);
      if (found == watch.folders.end()) continue;
      for (const std::string& folder : found->second) {
        if (ev->len > 0 && ev->name[0] != '\0') {
          auto it = Images().find(folder + ev->name);
          if (it != Images().end()) ForgetImage(it);
        } else {
          ForgetFolder(folder);  // the folder itself went or moved
        }
      }
      if (ev->mask & IN_IGNORED) {
        for (const std::string& folder : found->second) watch.watches.erase(folder);
        watch.folders.erase(found);
      }
    }
  }
}

// Watches the folder of path; false when it cannot be watched.
bool WatchFolderOf(const std::string& path) {
  ImageWatch& watch = Watch();
  if (watch.fd == -2) watch.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch.fd < 0) return false;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string folder = path.substr(0, slash + 1);
  if (watch.watches.count(folder)) return true;
  const int wd = inotify_add_watch(watch.fd, folder.c_str(),
                                   IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                       IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (wd < 0) return false;
  watch.watches[folder] = wd;
  watch.folders[wd].insert(folder);
  return true;
}

// The entry of an image file, read again when the file changed (as the
// watch last read said, or, with no watch, as its times say); null when the
// file cannot be had.
CachedImage* ImageEntry(const std::string& path) {
  auto& images = Images();
  auto it = images.find(path);
  if (it != images.end() && it->second.watched) return &it->second;
  // Watched before it is read: a change while it is read is not missed.
  const bool watched = WatchFolderOf(path);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (it != images.end()) ForgetImage(it);
    // A missing file is remembered too while its folder is watched: a
    // skin that names an image it lacks would look for it at every paint.
    if (!watched) return nullptr;
    it = images.emplace(path, CachedImage{}).first;
    it->second.watched = true;
    it->second.used = UsedOrder().insert(UsedOrder().begin(), path);
    return &it->second;
  }
  if (it != images.end() && it->second.mtime == st.st_mtime && it->second.size == st.st_size) {
    it->second.watched = watched;
    return &it->second;
  }
  if (it != images.end()) ForgetImage(it);
  it = images.emplace(path, CachedImage{}).first;
  CachedImage& image = it->second;
  image.mtime = static_cast<int64_t>(st.st_mtime);
  image.size = static_cast<int64_t>(st.st_size);
  image.watched = watched;
  image.used = UsedOrder().insert(UsedOrder().begin(), path);
  image.generation = ++Generations();
  int width = 0, height = 0;
  if ((PngSize(path, &width, &height) || gdk_pixbuf_get_file_info(path.c_str(), &width, &height)) &&
      int64_t(width) * height > kLargeImagePixels) {
    image.large = true;
  } else {
    image.picture = PictureOf(gdk_pixbuf_new_from_file(path.c_str(), nullptr));
    image.bytes = PictureBytes(image.picture);
    ImageBytes() += image.bytes;
  }
  return &image;
}

// Large pictures asked for by a window's paint are decoded here, on a
// thread of their own, not on the painting thread: a downloaded picture
// takes tens of milliseconds to decode, and a wall scrolled past hundreds
// of them would leave the window unanswered for seconds. The paint draws
// what it has meanwhile; the places that lacked a picture are painted again
// once it is there (on the painting thread, through the owner's
// PictureReady).
struct PicturePlace {
  const void* owner;
  PictureReady ready;
  UiRect area;
};

struct PictureJob {
  std::string path;
  std::pair<int, int> size;
  uint64_t generation = 0;
  std::vector<PicturePlace> places;  // where it was missed, the latest last
};

// Jobs waiting, at most this many (the oldest go first; their places are
// painted again, so a picture still in view is asked for anew), and the
// places a job keeps.
constexpr size_t kMostPictureJobs = 96;
constexpr size_t kMostPlaces = 8;

struct PictureReader {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<PictureJob> jobs;  // the latest asked for first
  PictureJob* running = nullptr;
  bool started = false;
  std::vector<PicturePlace> told;  // to be painted again
  bool telling = false;            // an idle call on the painting thread is due
};

PictureReader& Reader() {
  // Never destroyed: its thread may still be decoding when the program ends.
  static auto* reader = new PictureReader();
  return *reader;
}

// Adds a place once; past `most`, the oldest goes.
void AddPlace(std::vector<PicturePlace>& places, const PicturePlace& place, size_t most = kMostPlaces) {
  for (const PicturePlace& p : places)
    if (p.owner == place.owner && p.ready == place.ready && p.area == place.area) return;
  if (places.size() >= most) places.erase(places.begin());
  places.push_back(place);
}

gboolean TellPlaces(gpointer) {
  std::vector<PicturePlace> places;
  {
    PictureReader& r = Reader();
    std::lock_guard<std::mutex> lock(r.mutex);
    places.swap(r.told);
    r.telling = false;
  }
  for (const PicturePlace& p : places) p.ready(p.owner, p.area);
  return G_SOURCE_REMOVE;
}

// Hands places to the painting thread (the default main context's), one
// idle call for all that come before it runs. Under the reader's mutex.
void TellLocked(PictureReader& r, const std::vector<PicturePlace>& places) {
  for (const PicturePlace& p : places) AddPlace(r.told, p, SIZE_MAX);
  if (r.telling || r.told.empty()) return;
  r.telling = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, TellPlaces, nullptr, nullptr);
}

void ReadPictures() {
  pthread_setname_np(pthread_self(), "PictureRead");
  PictureReader& r = Reader();
  std::unique_lock<std::mutex> lock(r.mutex);
  for (;;) {
    r.wake.wait(lock, [&] { return !r.jobs.empty(); });
    PictureJob job = std::move(r.jobs.front());
    r.jobs.pop_front();
    r.running = &job;
    lock.unlock();
    cairo_surface_t* scaled = PictureOf(
        gdk_pixbuf_new_from_file_at_scale(job.path.c_str(), job.size.first, job.size.second, FALSE, nullptr));
    {
      std::lock_guard<std::mutex> images(ImageMutex());
      auto it = Images().find(job.path);
      if (it != Images().end() && it->second.generation == job.generation && it->second.large) {
        CachedImage& image = it->second;
        const bool kept = std::any_of(image.sized.begin(), image.sized.end(),
                                      [&](const auto& s) { return s.first == job.size; });
        if (!scaled) {
          image.unreadable = true;
        } else if (!kept) {
          KeepSized(image, job.size, scaled);
          scaled = nullptr;
          TrimImages(job.path);
        }
      }
    }
    if (scaled) cairo_surface_destroy(scaled);
    lock.lock();
    r.running = nullptr;
    TellLocked(r, job.places);
  }
}

// Asks for a large picture at a size, for a place a paint left without it.
void AskForPicture(const std::string& path, std::pair<int, int> size, uint64_t generation,
                   const PicturePlace& place) {
  PictureReader& r = Reader();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto same = [&](const PictureJob& j) { return j.path == path && j.size == size && j.generation == generation; };
  if (r.running && same(*r.running)) {
    AddPlace(r.running->places, place);
    return;
  }
  auto found = std::find_if(r.jobs.begin(), r.jobs.end(), same);
  if (found != r.jobs.end()) {
    PictureJob job = std::move(*found);
    r.jobs.erase(found);
    AddPlace(job.places, place);
    r.jobs.push_front(std::move(job));
  } else {
    r.jobs.push_front(PictureJob{path, size, generation, {place}});
    if (r.jobs.size() > kMostPictureJobs) {
      TellLocked(r, r.jobs.back().places);
      r.jobs.pop_back();
    }
  }
  if (!r.started) {
    r.started = true;
    std::thread(ReadPictures).detach();
  }
  r.wake.notify_one();
}

// The picture of an image file to be drawn `width` x `height` device
// pixels large, loaded once and again when the file changes (a large one
// at that size); null when it cannot be read, or, with a place, while a
// large picture is being read for it (another size of it may be returned
// meanwhile, to be scaled). The caller owns the reference.
cairo_surface_t* LoadImage(const std::string& path, int width, int height, const PicturePlace* place) {
  std::lock_guard<std::mutex> lock(ImageMutex());
  CachedImage* image = ImageEntry(path);
  if (!image) return nullptr;
  UsedOrder().splice(UsedOrder().begin(), UsedOrder(), image->used);
  cairo_surface_t* out = image->picture;
  if (image->large && width > 0 && height > 0) {
    const std::pair<int, int> size{width, height};
    auto found = std::find_if(image->sized.begin(), image->sized.end(), [&](const auto& s) { return s.first == size; });
    if (found != image->sized.end()) {
      image->sized.splice(image->sized.begin(), image->sized, found);
      out = found->second;
    } else if (image->unreadable) {
      out = nullptr;
    } else if (place) {
      AskForPicture(path, size, image->generation, *place);
      out = image->sized.empty() ? nullptr : image->sized.front().second;
    } else if (cairo_surface_t* scaled =
                   PictureOf(gdk_pixbuf_new_from_file_at_scale(path.c_str(), width, height, FALSE, nullptr))) {
      KeepSized(*image, size, scaled);
      out = scaled;
    } else {
      image->unreadable = true;
      out = nullptr;
    }
  }
  if (out) cairo_surface_reference(out);
  TrimImages(path);
  return out;
}

}  // namespace

std::string FontFamilyFor(const std::wstring& skinName) {
  // Names of the original platform's fonts, which are not installed here.
  static const wchar_t* const kGeneric[] = {L"system", L"宋体", L"微软雅黑", L"新宋体", L"黑体",
                                            L"Microsoft YaHei", L"SimSun", L"SimHei", L"Segoe UI", L"Tahoma"};
  if (skinName.empty()) return std::string();
  for (const wchar_t* g : kGeneric) {
    if (skinName == g) return std::string();
  }
  return WideToUtf8(skinName) + ", " + GetHostFontFamily();
}

void SetHostFontFamily(const std::string& family) {
  std::lock_guard<std::mutex> lock(FontMutex());
  FontFamily() = family;
}

std::string GetHostFontFamily() {
  std::lock_guard<std::mutex> lock(FontMutex());
  return FontFamily();
}

UiSize PangoMeasureText(const std::wstring& text, int font, bool multiLine, int width) {
  // Measured in the face it is painted in (DrawText sets the same).
  const FontInfo* skinFont = MeasuringFont();
  std::string family;
  bool bold = false, italic = false;
  if (skinFont) {
    family = FontFamilyFor(skinFont->name);
    bold = skinFont->bold;
    italic = skinFont->italic;
  }
  // Sizes measured before, by everything that shapes them: a card made as
  // a wall scrolls measures the same labels as every card before it.
  static std::mutex mutex;
  static std::map<std::string, UiSize> measured;
  constexpr size_t kMostMeasured = 4096;
  std::string key = WideToUtf8(text);
  key.push_back('\0');
  key += std::to_string(font) + "," + (multiLine ? "m" : "s") + std::to_string(width) + (bold ? "b" : "") +
         (italic ? "i" : "") + "," + (family.empty() ? GetHostFontFamily() : family);
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = measured.find(key);
    if (it != measured.end()) return it->second;
  }
  PangoLayout* layout = MeasureLayout();
  // An empty text is one line high and nothing wide.
  SetupLayout(layout, text.empty() ? std::wstring(L" ") : text, font, multiLine, width);
  if (!family.empty() || bold || italic) {
    PangoFontDescription* desc = MakeFont(font, family, bold, italic);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
  }
  int w = 0;
  int h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  if (text.empty()) w = 0;
  std::lock_guard<std::mutex> lock(mutex);
  if (measured.size() >= kMostMeasured) measured.clear();
  measured.emplace(std::move(key), UiSize{w, h});
  return UiSize{w, h};
}

int CountMissingGlyphs(const std::wstring& text, int font) {
  PangoLayout* layout = MeasureLayout();
  SetupLayout(layout, text, font, true, 0);
  int n = pango_layout_get_unknown_glyphs_count(layout);
  g_object_unref(layout);
  return n;
}

void ClearImageCache() {
  std::lock_guard<std::mutex> lock(ImageMutex());
  while (!Images().empty()) ForgetImage(Images().begin());
}

CairoRenderContext::CairoRenderContext(cairo_t* cr, const void* owner, PictureReady ready)
    : cr_(cr), owner_(owner), ready_(ready) {
  cairo_save(cr_);
  // What the folder watch saw is taken in once a paint, not at each image
  // drawn: a frame draws hundreds, and the look costs a system call.
  std::lock_guard<std::mutex> lock(ImageMutex());
  ReadWatch();
}

CairoRenderContext::~CairoRenderContext() {
  while (depth_ > 0) PopClip();
  cairo_restore(cr_);
}

namespace {

// A rectangle path whose corners are quarters of an ellipse rx by ry.
void RoundRectPath(cairo_t* cr, double x, double y, double w, double h, double rx, double ry) {
  rx = std::min(rx, w / 2);
  ry = std::min(ry, h / 2);
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  auto corner = [cr, rx, ry](double cx, double cy, double from, double to) {
    cairo_save(cr);  // the path is not part of the saved state
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, from, to);
    cairo_restore(cr);
  };
  cairo_new_sub_path(cr);
  corner(x + w - rx, y + ry, -M_PI / 2, 0);
  corner(x + w - rx, y + h - ry, 0, M_PI / 2);
  corner(x + rx, y + h - ry, M_PI / 2, M_PI);
  corner(x + rx, y + ry, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace

void CairoRenderContext::FillRect(const UiRect& rc, uint32_t argb) {
  if (rc.IsRectEmpty()) return;
  SetSource(cr_, argb);
  cairo_rectangle(cr_, rc.left, rc.top, rc.GetWidth(), rc.GetHeight());
  cairo_fill(cr_);
}

void CairoRenderContext::DrawRect(const UiRect& rc, uint32_t argb, int width) {
  if (rc.IsRectEmpty() || width <= 0) return;
  SetSource(cr_, argb);
  cairo_set_line_width(cr_, width);
  double half = width / 2.0;
  cairo_rectangle(cr_, rc.left + half, rc.top + half, rc.GetWidth() - width, rc.GetHeight() - width);
  cairo_stroke(cr_);
}

void CairoRenderContext::DrawImage(const std::wstring& image, const UiRect& dest) {
  if (dest.IsRectEmpty()) return;
  ImageAttribute attr = ImageAttribute::Parse(image);
  if (attr.file.empty()) return;
  std::string path = WideToUtf8(GlobalManager::GetResFullPath(attr.file));
  // The size it covers on the target (a large picture is kept at it).
  double dw = dest.GetWidth(), dh = dest.GetHeight();
  cairo_user_to_device_distance(cr_, &dw, &dh);
  PicturePlace place{owner_, ready_, UiRect()};
  if (ready_) {
    // Where it lands on the target, for painting it again.
    double x1 = dest.left, y1 = dest.top, x2 = dest.right, y2 = dest.bottom;
    cairo_user_to_device(cr_, &x1, &y1);
    cairo_user_to_device(cr_, &x2, &y2);
    place.area = UiRect(int(std::floor(std::min(x1, x2))), int(std::floor(std::min(y1, y2))),
                        int(std::ceil(std::max(x1, x2))), int(std::ceil(std::max(y1, y2))));
  }
  cairo_surface_t* picture = LoadImage(path, int(std::lround(std::fabs(dw))), int(std::lround(std::fabs(dh))),
                                ready_ ? &place : nullptr);
  if (!picture) return;
  const int pw = cairo_image_surface_get_width(picture);
  const int ph = cairo_image_surface_get_height(picture);
  if (pw > 0 && ph > 0) {
    cairo_save(cr_);
    cairo_rectangle(cr_, dest.left, dest.top, dest.GetWidth(), dest.GetHeight());
    cairo_clip(cr_);
    cairo_translate(cr_, dest.left, dest.top);
    cairo_scale(cr_, static_cast<double>(dest.GetWidth()) / pw, static_cast<double>(dest.GetHeight()) / ph);
    cairo_set_source_surface(cr_, picture, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
    cairo_paint(cr_);
    cairo_restore(cr_);
  }
  cairo_surface_destroy(picture);
}

namespace {

// Text shaped once and kept for the paints that follow: shaping (Pango and
// HarfBuzz) is the costly part of drawing text, and a wall of cards redraws
// the same names, states and times many times a second. A layout is kept
// per text and everything that shapes it (font, width, flags, the target's
// kind and scale); the least recently drawn go first. Painting thread only.
class ShapedTexts {
 public:
  ~ShapedTexts() {
    for (auto& [key, entry] : entries_) g_object_unref(entry.layout);
  }
  // The layout kept for key, or null.
  PangoLayout* Find(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.at);
    return it->second.layout;
  }
  // Keeps a layout (the cache takes the reference).
  void Keep(const std::string& key, PangoLayout* layout) {
    if (entries_.size() >= kMax) {
      auto last = entries_.find(order_.back());
      g_object_unref(last->second.layout);
      entries_.erase(last);
      order_.pop_back();
    }
    order_.push_front(key);
    entries_[key] = Entry{layout, order_.begin()};
  }

 private:
  static constexpr size_t kMax = 1024;
  struct Entry {
    PangoLayout* layout;
    std::list<std::string>::iterator at;
  };
  std::map<std::string, Entry> entries_;
  std::list<std::string> order_;  // the most recently drawn first
};

}  // namespace

void CairoRenderContext::DrawText(const std::wstring& text, const UiRect& rc, uint32_t argb, int fontSize,
                                  unsigned style) {
  if (text.empty() || rc.IsRectEmpty()) return;
  bool single = (style & DT_SINGLELINE) != 0;
  bool ellipsis = (style & DT_END_ELLIPSIS) != 0;
  cairo_matrix_t m;
  cairo_get_matrix(cr_, &m);
  const std::string family = family_.empty() ? GetHostFontFamily() : family_;
  std::string key;
  {
    char head[160];
    std::snprintf(head, sizeof head, "%d|%d|%u|%d%d%d|%d|%g,%g,%g,%g|", fontSize, rc.GetWidth(), style, bold_, italic_,
                  underline_, static_cast<int>(cairo_surface_get_type(cairo_get_target(cr_))), m.xx, m.yx, m.xy, m.yy);
    key = head + family + '|' + WideToUtf8(text);
  }
  thread_local ShapedTexts shaped;
  PangoLayout* layout = shaped.Find(key);
  if (!layout) {
    layout = pango_cairo_create_layout(cr_);
    SetupLayout(layout, text, fontSize, !single, rc.GetWidth());
    if (!family_.empty() || bold_ || italic_) {
      PangoFontDescription* desc = MakeFont(fontSize, family_, bold_, italic_);
      pango_layout_set_font_description(layout, desc);
      pango_font_description_free(desc);
    }
    if (underline_) {
      PangoAttrList* attrs = pango_attr_list_new();
      pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
      pango_layout_set_attributes(layout, attrs);
      pango_attr_list_unref(attrs);
    }
    if (single && !ellipsis) {
      // One line that does not fit ends in an ellipsis instead of being cut
      // in the middle of a character: the reader sees that text is missing.
      int fullWidth = 0;
      pango_layout_get_pixel_size(layout, &fullWidth, nullptr);
      if (fullWidth > rc.GetWidth()) ellipsis = true;
    }
    if (!single || ellipsis) {
      // Multi-line text wraps at the width; an ellipsis needs it too.
      pango_layout_set_width(layout, rc.GetWidth() * PANGO_SCALE);
      if (ellipsis) pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
      pango_layout_set_alignment(layout, (style & DT_CENTER)  ? PANGO_ALIGN_CENTER
                                         : (style & DT_RIGHT) ? PANGO_ALIGN_RIGHT
                                                              : PANGO_ALIGN_LEFT);
    }
    shaped.Keep(key, layout);
  }
  ellipsis = pango_layout_get_ellipsize(layout) != PANGO_ELLIPSIZE_NONE;
  int w = 0;
  int h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  int x = rc.left;
  if (single && !ellipsis) {
    // One line that never wraps: placed by hand, cut by the clip.
    if (style & DT_CENTER) x = rc.left + (rc.GetWidth() - w) / 2;
    else if (style & DT_RIGHT) x = rc.right - w;
  }
  int y = rc.top;
  if (style & DT_VCENTER) {
    y = rc.top + (rc.GetHeight() - h) / 2;
  } else if (style & DT_BOTTOM) {
    y = rc.bottom - h;
  }
  cairo_save(cr_);
  cairo_rectangle(cr_, rc.left, rc.top, rc.GetWidth(), rc.GetHeight());
  cairo_clip(cr_);
  SetSource(cr_, argb);
  cairo_move_to(cr_, x, y);
  pango_cairo_show_layout(cr_, layout);
  cairo_restore(cr_);
}

namespace {

// Whole pixels only: the clip rectangles and shifts the direct copy accepts.
bool Whole(double v) { return v == std::floor(v); }

// Copies an unscaled picture straight into the rows of an image target when
// nothing but a shift by whole pixels lies between the two: a 32-bit image,
// a translation by whole pixels, an operator under which an opaque picture
// replaces what lies below, and a clip of whole-pixel rectangles. The
// picture is opaque (its fourth byte is not read), so on a target with
// alpha each copied pixel is made opaque, as Cairo would. False when any of
// this does not hold; the caller then draws through Cairo.
bool CopyIntoImage(cairo_t* cr, const uint8_t* bgra, int stride, const UiRect& dest) {
  cairo_surface_t* target = cairo_get_group_target(cr);
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS || cairo_surface_status(target) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE)
    return false;
  const cairo_format_t format = cairo_image_surface_get_format(target);
  if (format != CAIRO_FORMAT_RGB24 && format != CAIRO_FORMAT_ARGB32) return false;
  const cairo_operator_t op = cairo_get_operator(cr);
  if (op != CAIRO_OPERATOR_OVER && op != CAIRO_OPERATOR_SOURCE) return false;
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  if (m.xx != 1 || m.yy != 1 || m.xy != 0 || m.yx != 0 || !Whole(m.x0) || !Whole(m.y0)) return false;
  double sx = 1, sy = 1, ox = 0, oy = 0;
  cairo_surface_get_device_scale(target, &sx, &sy);
  cairo_surface_get_device_offset(target, &ox, &oy);
  if (sx != 1 || sy != 1 || !Whole(ox) || !Whole(oy)) return false;
  cairo_save(cr);
  cairo_rectangle(cr, dest.left, dest.top, dest.GetWidth(), dest.GetHeight());
  cairo_clip(cr);
  cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr);
  cairo_restore(cr);
  bool whole = clip->status == CAIRO_STATUS_SUCCESS;
  for (int i = 0; whole && i < clip->num_rectangles; ++i) {
    const cairo_rectangle_t& r = clip->rectangles[i];
    whole = Whole(r.x) && Whole(r.y) && Whole(r.width) && Whole(r.height);
  }
  if (!whole) {
    cairo_rectangle_list_destroy(clip);
    return false;
  }
  cairo_surface_flush(target);
  uint8_t* pixels = cairo_image_surface_get_data(target);
  const int pitch = cairo_image_surface_get_stride(target);
  const int targetWidth = cairo_image_surface_get_width(target);
  const int targetHeight = cairo_image_surface_get_height(target);
  // User space to the target's pixels.
  const int dx = static_cast<int>(m.x0 + ox), dy = static_cast<int>(m.y0 + oy);
  for (int i = 0; pixels && i < clip->num_rectangles; ++i) {
    const cairo_rectangle_t& r = clip->rectangles[i];
    // The part of the picture under this rectangle, kept inside the target.
    int left = std::max(static_cast<int>(r.x), dest.left), top = std::max(static_cast<int>(r.y), dest.top);
    int right = std::min(static_cast<int>(r.x + r.width), dest.right);
    int bottom = std::min(static_cast<int>(r.y + r.height), dest.bottom);
    left = std::max(left, -dx);
    top = std::max(top, -dy);
    right = std::min(right, targetWidth - dx);
    bottom = std::min(bottom, targetHeight - dy);
    if (left >= right || top >= bottom) continue;
    const size_t rowBytes = static_cast<size_t>(right - left) * 4;
    for (int y = top; y < bottom; ++y) {
      const uint8_t* from = bgra + static_cast<size_t>(y - dest.top) * stride + static_cast<size_t>(left - dest.left) * 4;
      uint8_t* to = pixels + static_cast<size_t>(y + dy) * pitch + static_cast<size_t>(left + dx) * 4;
      if (format == CAIRO_FORMAT_RGB24) {
        std::memcpy(to, from, rowBytes);
      } else {
        for (int x = 0; x < right - left; ++x) {
          uint32_t p;
          std::memcpy(&p, from + static_cast<size_t>(x) * 4, 4);
          p |= 0xFF000000u;
          std::memcpy(to + static_cast<size_t>(x) * 4, &p, 4);
        }
      }
    }
    cairo_surface_mark_dirty_rectangle(target, left + static_cast<int>(m.x0), top + static_cast<int>(m.y0), right - left,
                                       bottom - top);
  }
  cairo_rectangle_list_destroy(clip);
  return pixels != nullptr;
}

// Images made for a target that is no plain image (a window's back buffer on
// the display server), kept per size and reused: an unscaled picture is
// copied into one and drawn from there, so each picture costs one copy into
// memory already in use (shared with the server where it offers that)
// instead of a fresh upload buffer each time. Before an image is written
// again its last picture must have reached the server; an image drawn from
// earlier in the same painting pass has not even been sent, so reusing it
// means a round trip to the server in the middle of the pass (a wall of
// cards paints dozens of pictures of one size per pass). So pictures of one
// size take turns over at least kPerSize images, and more are made while
// the longest unused one was drawn in this pass, up to kMaxPerSize. Used on
// the painting thread only; at most kStages are kept, the longest unused
// given up first. Kept until exit, where no display is left to give them
// back to.
class Stages {
 public:
  cairo_surface_t* For(cairo_surface_t* target, int width, int height, uint64_t pass) {
    cairo_device_t* device = cairo_surface_get_device(target);
    size_t sameSize = 0;
    auto oldest = stages_.end();
    for (auto it = stages_.begin(); it != stages_.end(); ++it) {
      if (it->device == device && it->width == width && it->height == height) {
        ++sameSize;
        oldest = it;
      }
    }
    if (sameSize >= kMaxPerSize || (sameSize >= kPerSize && oldest->pass != pass)) {
      oldest->pass = pass;
      stages_.splice(stages_.begin(), stages_, oldest);
      return oldest->surface;
    }
    cairo_surface_t* surface = cairo_surface_create_similar_image(target, CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      return nullptr;
    }
    if (stages_.size() >= kStages) {
      cairo_surface_destroy(stages_.back().surface);
      stages_.pop_back();
    }
    stages_.push_front({device, width, height, pass, surface});
    return surface;
  }

 private:
  static constexpr size_t kPerSize = 8, kMaxPerSize = 48, kStages = 96;
  struct Stage {
    cairo_device_t* device;
    int width, height;
    uint64_t pass;  // of the last picture drawn from it
    cairo_surface_t* surface;
  };
  std::list<Stage> stages_;  // the most recently used first
};

}  // namespace

void CairoRenderContext::DrawBitmap(const uint8_t* bgra, int width, int height, int stride, const UiRect& dest,
                                    bool halftone) {
  if (!bgra || width <= 0 || height <= 0 || stride < width * 4 || dest.IsRectEmpty()) return;
  const bool unscaled = dest.GetWidth() == width && dest.GetHeight() == height;
  if (unscaled && CopyIntoImage(cr_, bgra, stride, dest)) return;
  cairo_surface_t* surface = nullptr;
  cairo_surface_t* target = cairo_get_group_target(cr_);
  if (unscaled && cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE) {
    thread_local Stages* stages = new Stages();
    if (cairo_surface_t* stage = stages->For(target, width, height, GetPassId())) {
      cairo_surface_flush(stage);  // waits until the server has read the last picture
      uint8_t* data = cairo_image_surface_get_data(stage);
      const int pitch = cairo_image_surface_get_stride(stage);
      if (data && cairo_image_surface_get_width(stage) == width && cairo_image_surface_get_height(stage) == height) {
        // Only the part the clip lets through is copied (a pass paints its
        // dirty rectangles one by one); the rest of the image is never shown.
        double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        cairo_clip_extents(cr_, &x1, &y1, &x2, &y2);
        int left = std::clamp(static_cast<int>(std::floor(x1)) - dest.left, 0, width);
        int right = std::clamp(static_cast<int>(std::ceil(x2)) - dest.left, left, width);
        int top = std::clamp(static_cast<int>(std::floor(y1)) - dest.top, 0, height);
        int bottom = std::clamp(static_cast<int>(std::ceil(y2)) - dest.top, top, height);
        if (left == right || top == bottom) {
          // No bounded clip to go by (an unbounded target says nothing).
          left = top = 0;
          right = width;
          bottom = height;
        }
        for (int y = top; y < bottom; ++y)
          std::memcpy(data + static_cast<size_t>(y) * pitch + static_cast<size_t>(left) * 4,
                      bgra + static_cast<size_t>(y) * stride + static_cast<size_t>(left) * 4,
                      static_cast<size_t>(right - left) * 4);
        cairo_surface_mark_dirty(stage);
        surface = cairo_surface_reference(stage);
      }
    }
  }
  std::vector<uint8_t> copy;
  if (!surface) {
    int cstride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width);
    const uint8_t* data = bgra;
    if (cstride != stride) {
      copy.resize(static_cast<size_t>(cstride) * height);
      for (int y = 0; y < height; ++y) {
        std::memcpy(&copy[static_cast<size_t>(y) * cstride], bgra + static_cast<size_t>(y) * stride,
                    static_cast<size_t>(width) * 4);
      }
      data = copy.data();
    }
    surface = cairo_image_surface_create_for_data(const_cast<uint8_t*>(data), CAIRO_FORMAT_RGB24, width, height,
                                                  cstride);
  }
  cairo_save(cr_);
  cairo_rectangle(cr_, dest.left, dest.top, dest.GetWidth(), dest.GetHeight());
  cairo_clip(cr_);
  cairo_translate(cr_, dest.left, dest.top);
  cairo_scale(cr_, static_cast<double>(dest.GetWidth()) / width, static_cast<double>(dest.GetHeight()) / height);
  cairo_set_source_surface(cr_, surface, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr_), halftone ? CAIRO_FILTER_GOOD : CAIRO_FILTER_FAST);
  cairo_paint(cr_);
  cairo_restore(cr_);
  cairo_surface_destroy(surface);
}

void CairoRenderContext::PushClip(const UiRect& rc) {
  cairo_save(cr_);
  ++depth_;
  cairo_rectangle(cr_, rc.left, rc.top, rc.GetWidth() > 0 ? rc.GetWidth() : 0, rc.GetHeight() > 0 ? rc.GetHeight() : 0);
  cairo_clip(cr_);
}

void CairoRenderContext::PushRoundClip(const UiRect& rc, int cx, int cy) {
  cairo_save(cr_);
  ++depth_;
  RoundRectPath(cr_, rc.left, rc.top, std::max(rc.GetWidth(), 0), std::max(rc.GetHeight(), 0), cx / 2.0, cy / 2.0);
  cairo_clip(cr_);
}

void CairoRenderContext::DrawRoundRect(const UiRect& rc, int cx, int cy, uint32_t argb, int width) {
  if (rc.IsRectEmpty() || width <= 0) return;
  SetSource(cr_, argb);
  cairo_set_line_width(cr_, width);
  // The stroke's middle runs half a width inside, so that the outline stays
  // inside the rectangle like the square one.
  double half = width / 2.0;
  RoundRectPath(cr_, rc.left + half, rc.top + half, rc.GetWidth() - width, rc.GetHeight() - width,
                std::max(cx / 2.0 - half, 0.0), std::max(cy / 2.0 - half, 0.0));
  cairo_stroke(cr_);
}

void CairoRenderContext::PopClip() {
  if (depth_ == 0) return;
  --depth_;
  cairo_restore(cr_);
}

void CairoRenderContext::Translate(int dx, int dy) { cairo_translate(cr_, dx, dy); }

void CairoRenderContext::SetFont(const FontInfo* font) {
  family_ = font ? FontFamilyFor(font->name) : std::string();
  bold_ = font && font->bold;
  italic_ = font && font->italic;
  underline_ = font && font->underline;
}

}  // namespace ui
