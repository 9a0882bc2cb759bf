// The slider captcha and the SMS send of the loopback service.
//
// "captcha/get" draws a 310 x 155 background with a gap at a random x and the
// 47 x 47 piece that fills it (PNG, cairo), and hands out a puzzle token and
// a 16-byte key. "captcha/check" deciphers "pointJson" (AES-ECB, PKCS #7,
// Base64, under that key) and accepts an x within 5 pixels of the gap; a
// passed check issues a captcha token that one "sms/smsSend" of type 2 may
// use.
#include <cairo.h>
#include <openssl/evp.h>

#include <cmath>
#include <random>

#include "testing/fake_service/fake_service.h"

namespace vxtest {

namespace {

constexpr int kBgWidth = 310;
constexpr int kBgHeight = 155;
constexpr int kPiece = 47;

cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

std::string SurfacePng(cairo_surface_t* surface) {
  std::string png;
  cairo_surface_write_to_png_stream(surface, AppendPng, &png);
  return png;
}

// The background: a colour ramp with a dark square where the piece belongs;
// the piece: the ramp's square that was cut out.
void DrawRamp(cairo_t* cr, int dx, int dy) {
  cairo_pattern_t* ramp = cairo_pattern_create_linear(-dx, -dy, kBgWidth - dx, kBgHeight - dy);
  cairo_pattern_add_color_stop_rgb(ramp, 0, 0.2, 0.4, 0.9);
  cairo_pattern_add_color_stop_rgb(ramp, 1, 0.9, 0.6, 0.2);
  cairo_set_source(cr, ramp);
  cairo_paint(cr);
  cairo_pattern_destroy(ramp);
}

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

bool Unbase64(const std::string& text, std::string* out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::string bytes(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && pad < 2; --i) ++pad;
  bytes.resize(static_cast<size_t>(n) - pad);
  *out = std::move(bytes);
  return true;
}

bool DecipherEcb(const std::string& cipher, const std::string& key, std::string* plain) {
  if (key.size() != 16) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  std::string out(cipher.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               nullptr) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                              reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) ==
                1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return false;
  out.resize(static_cast<size_t>(n1 + n2));
  *plain = std::move(out);
  return true;
}

Json::Value RepData(const std::string& repCode, const std::string& repMsg, const Json::Value& repData) {
  Json::Value data(Json::objectValue);
  data["repCode"] = repCode;
  data["repMsg"] = repMsg;
  data["repData"] = repData;
  return data;
}

}  // namespace

HttpReply FakeService::CaptchaGetRoute(const Call& call) {
  const Json::Value& body = call.json;
  if (!body.isObject() || body["captchaType"].asString() != "blockPuzzle" || !body["clientUid"].isString())
    return Reply(400, "参数错误");
  Captcha puzzle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uniform_int_distribution<int> gapX(kPiece + 10, kBgWidth - kPiece - 10);
    std::uniform_int_distribution<int> gapY(10, kBgHeight - kPiece - 10);
    std::uniform_int_distribution<int> letter(0, 61);
    puzzle.gapX = gapX(random_);
    puzzle.pointY = gapY(random_);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 16; ++i) puzzle.secretKey.push_back(alphabet[letter(random_)]);
    puzzle.token = "puzzle-" + std::to_string(++token_serial_);
    puzzle.clientUid = body["clientUid"].asString();
    captchas_[puzzle.token] = puzzle;
    last_captcha_ = puzzle;
    ++captcha_loads_;
  }
  cairo_surface_t* bg = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kBgWidth, kBgHeight);
  cairo_t* cr = cairo_create(bg);
  DrawRamp(cr, 0, 0);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_rectangle(cr, puzzle.gapX, puzzle.pointY, kPiece, kPiece);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_t* piece = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kPiece, kPiece);
  cr = cairo_create(piece);
  DrawRamp(cr, puzzle.gapX, puzzle.pointY);
  cairo_destroy(cr);
  Json::Value rep(Json::objectValue);
  rep["originalImageBase64"] = Base64(SurfacePng(bg));
  rep["jigsawImageBase64"] = Base64(SurfacePng(piece));
  rep["secretKey"] = puzzle.secretKey;
  rep["token"] = puzzle.token;
  rep["pointY"] = puzzle.pointY;
  cairo_surface_destroy(bg);
  cairo_surface_destroy(piece);
  return Ok(RepData("0000", "success", rep));
}

HttpReply FakeService::CaptchaCheckRoute(const Call& call) {
  const Json::Value& body = call.json;
  if (!body.isObject() || !body["token"].isString() || !body["pointJson"].isString()) return Reply(400, "参数错误");
  Captcha puzzle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = captchas_.find(body["token"].asString());
    if (it == captchas_.end()) return Ok(RepData("6110", "验证码已失效，请重新获取", Json::Value()));
    puzzle = it->second;
    captchas_.erase(it);  // a puzzle is checked once
  }
  std::string cipher, plain;
  Json::Value point;
  if (!Unbase64(body["pointJson"].asString(), &cipher) || !DecipherEcb(cipher, puzzle.secretKey, &plain) ||
      !Json::Reader().parse(plain, point) || !point.isObject() || !point["x"].isNumeric() ||
      body["clientUid"].asString() != puzzle.clientUid)
    return Ok(RepData("6111", "验证失败", Json::Value()));
  if (std::fabs(point["x"].asDouble() - puzzle.gapX) > 5) return Ok(RepData("6111", "验证失败", Json::Value()));
  Json::Value rep(Json::objectValue);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rep["captchaToken"] = "passed-" + std::to_string(++token_serial_);
    passed_captchas_.insert(rep["captchaToken"].asString());
  }
  return Ok(RepData("0000", "success", rep));
}

HttpReply FakeService::SmsSendRoute(const Call& call) {
  const Json::Value& body = call.json;
  if (!body.isObject() || !body["mobilePhone"].isString() || body["mobilePhone"].asString().size() != 11)
    return Reply(400, "手机号输入不正确");
  if (body["smsType"].isIntegral() && body["smsType"].asInt() == 2) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = passed_captchas_.find(body["captchaToken"].asString());
    if (it == passed_captchas_.end()) return Reply(1005, "请先完成安全验证");
    passed_captchas_.erase(it);  // one send per passed captcha
  }
  return Ok();
}

FakeService::Captcha FakeService::LastCaptcha() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_captcha_;
}

int FakeService::CaptchaLoads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return captcha_loads_;
}

void FakeService::RegisterCaptchaRoutes() {
  AddRoute("/vantorix/api/captcha/get", kPlain, [this](const Call& call) { return CaptchaGetRoute(call); });
  AddRoute("/vantorix/api/captcha/check", kPlain, [this](const Call& call) { return CaptchaCheckRoute(call); });
  // The sign-in's code goes before a session exists; the account forms'
  // codes (types 4, 6 and 12) go with the session headers.
  AddRoute(
      "/vantorix/api/sms/smsSend",
      [](const Json::Value& body) {
        const int type = body.isObject() && body["smsType"].isInt() ? body["smsType"].asInt() : 0;
        return type == 4 || type == 6 || type == 12 ? kSession : kPlain;
      },
      [this](const Call& call) {
        const int type = call.json["smsType"].isInt() ? call.json["smsType"].asInt() : 0;
        if (type == 4 || type == 6 || type == 12) return AccountSmsRoute(call, type);
        return SmsSendRoute(call);
      });
}

}  // namespace vxtest
