// The "/files/" routes: pictures the image controls download, made here
// (PNG) or kept as bytes (JPEG), an HTML error page, a slow reply and each
// phone's own pictures.
#include <algorithm>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "testing/fake_service/fake_service.h"

namespace vxtest {

namespace {

void PutU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void Chunk(std::string& out, const char* type, const std::string& data) {
  PutU32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  PutU32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// 8x8 #2060C0 as a baseline JPEG with a JFIF (APP0) segment.
const char kJpegE0[] =
    "\xff\xd8\xff\xe0\x00\x10\x4a\x46\x49\x46\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xdb\x00\x43\x00\x02\x01\x01"
    "\x01\x01\x01\x02\x01\x01\x01\x02\x02\x02\x02\x02\x04\x03\x02\x02\x02\x02\x05\x04\x04\x03\x04\x06\x05\x06\x06\x06"
    "\x05\x06\x06\x06\x07\x09\x08\x06\x07\x09\x07\x06\x06\x08\x0b\x08\x09\x0a\x0a\x0a\x0a\x0a\x06\x08\x0b\x0c\x0b\x0a"
    "\x0c\x09\x0a\x0a\x0a\xff\xdb\x00\x43\x01\x02\x02\x02\x02\x02\x02\x05\x03\x03\x05\x0a\x07\x06\x07\x0a\x0a\x0a\x0a"
    "\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a"
    "\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\xff\xc0\x00\x11\x08\x00\x08\x00\x08\x03"
    "\x01\x11\x00\x02\x11\x01\x03\x11\x01\xff\xc4\x00\x14\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x08\xff\xc4\x00\x14\x10\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xc4\x00"
    "\x14\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x08\xff\xc4\x00\x14\x11\x01\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00\x2f"
    "\x9d\x82\xfb\xff\xd9"
    ;

std::string JpegBytes(bool app1) {
  std::string bytes(kJpegE0, sizeof(kJpegE0) - 1);
  // The same picture whose first segment is an APP1 (FF E1): decoders skip
  // an application segment they do not know.
  if (app1) bytes[3] = static_cast<char>(0xE1);
  return bytes;
}

HttpReply Picture(std::string bytes, const char* type) { return HttpReply(200, std::move(bytes), type); }

// The pictures of kPhonePicturesPath, made at their first request (most
// runs ask for none): kShades colours of each kind, phone n's the (n mod
// kShades)th, its lower half darker. All of them dark (mean of the three
// below 128): where a card's type picture lies over a live preview, the
// preview's number plate still reads as the benchmarks read it.
constexpr int kShades = 16;

uint32_t Shade(int shade, bool lower) {
  const uint32_t r = 0x18 + 6 * uint32_t(shade), g = 0x98 - 5 * uint32_t(shade), b = 0x28 + 3 * uint32_t(shade);
  const uint32_t k = lower ? 2 : 1;
  return ((r / k) << 16) | ((g / k) << 8) | (b / k);
}

const std::string& PhonePicture(bool shot, int shade) {
  static std::mutex made;
  static std::map<std::pair<bool, int>, std::string> pictures;
  std::lock_guard<std::mutex> lock(made);
  std::string& png = pictures[{shot, shade}];
  if (png.empty()) {
    const int w = shot ? FakeService::kPhoneShotWidth : FakeService::kPhonePictureWidth;
    const int h = shot ? FakeService::kPhoneShotHeight : FakeService::kPhonePictureHeight;
    png = FakeService::PngBytes(w, h, [h, shade](int, int y) { return Shade(shade, y >= h / 2); });
  }
  return png;
}

}  // namespace

std::string FakeService::PngBytes(int width, int height, const std::function<uint32_t(int x, int y)>& rgbAt) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < width; ++x) {
      uint32_t rgb = rgbAt(x, y);
      raw += static_cast<char>(rgb >> 16);
      raw += static_cast<char>(rgb >> 8);
      raw += static_cast<char>(rgb);
    }
  }
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  PutU32(header, static_cast<uint32_t>(width));
  PutU32(header, static_cast<uint32_t>(height));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", packed);
  Chunk(png, "IEND", "");
  return png;
}

void FakeService::RegisterFileRoutes() {
  const std::string red = PngBytes(16, 16, [](int, int) { return kFileRed; });
  AddRoute("/files/red.png", kOpen, [red](const Call&) { return Picture(red, "image/png"); });
  const std::string green = PngBytes(16, 16, [](int, int) { return kFileGreen; });
  AddRoute("/files/green.png", kOpen, [green](const Call&) { return Picture(green, "image/png"); });
  const std::string redBlue = PngBytes(8, 4, [](int x, int) { return x < 4 ? kFileRed : kFileBlue; });
  AddRoute("/files/red_blue.png", kOpen, [redBlue](const Call&) { return Picture(redBlue, "image/png"); });
  // The demo offer's picture (fake_cloud --popup offer): blue fading to white.
  const std::string offer = PngBytes(488, 320, [](int x, int) {
    const uint32_t c = static_cast<uint32_t>(0x2F + (0xFF - 0x2F) * x / 487);
    return (c << 16) | (std::min<uint32_t>(0xFF, c + 0x3C) << 8) | 0xFF;
  });
  AddRoute("/files/offer.png", kOpen, [offer](const Call&) { return Picture(offer, "image/png"); });
  AddRoute("/files/photo_e0.jpg", kOpen, [](const Call&) { return Picture(JpegBytes(false), "image/jpeg"); });
  AddRoute("/files/photo_e1.jpg", kOpen, [](const Call&) { return Picture(JpegBytes(true), "image/jpeg"); });
  AddRoute("/files/missing.png", kOpen, [](const Call&) {
    return HttpReply(404, "<!DOCTYPE html><html><head><title>404 Not Found</title></head>"
                          "<body><h1>Not Found</h1></body></html>", "text/html; charset=utf-8");
  });
  AddRoute("/files/slow.png", kOpen, [red](const Call&) { return Picture(red, "image/png").Delay(kFileSlowMs); });
  AddRoute(kPhonePicturesPath, kOpen, [](const Call& call) {
    // "<n>/<name>" below the path.
    const std::string rest = call.request.path.substr(std::string(kPhonePicturesPath).size());
    const size_t slash = rest.find('/');
    const std::string number = rest.substr(0, slash);
    const std::string name = slash == std::string::npos ? "" : rest.substr(slash + 1);
    const bool numbered = !number.empty() && number.size() < 10 &&
                          number.find_first_not_of("0123456789") == std::string::npos;
    const bool type = name == "type.png" || name == "type2.png" || name == "type3.png";
    if (!numbered || (!type && name != "screenshot.png")) return HttpReply(404, "", "text/plain");
    return Picture(PhonePicture(!type, std::stoi(number) % kShades), "image/png");
  });
}

}  // namespace vxtest
