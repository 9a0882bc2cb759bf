/*
 * Runs a slider puzzle as a loop: LoadCaptcha asks for a puzzle, OnCaptchaData scales and shows
 * it, the slider handlers move the piece, and CheckCaptcha sends the position on release. A failed
 * check leads back to LoadCaptcha; a passed one ends in the success callback and Close. Replies
 * reach the form as UI-thread tasks bound to its weak flag. loading_ and checking_ keep a second
 * request of the same kind from starting, while scale_ ties display pixels to the picture's own
 * pixels.
 */
#include "app/account/human_verify_form.h"

#include <iconv.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <utility>

#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/hash_util.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/core/utils.h"
#include "app/ui/msgbox.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/control.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/render.h"
#include "platform/kit/ui/widgets.h"

namespace {

constexpr wchar_t kLoadFailed[] = L"验证码加载失败，请重试";
constexpr wchar_t kCheckFailed[] = L"验证失败，请重试";

// Strict standard Base64 (padding optional at the very end); false on any
// other character.
bool DecodeBase64(const std::string& in, std::string* out) {
  // Maps one character to its six-bit value, or to -1: 'A' gives 0, 'a' 26, '0' 52.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out->clear();
  size_t end = in.size();
  while (end > 0 && (in[end - 1] == '\r' || in[end - 1] == '\n')) --end;
  // At most two '=' are taken off. A third stays in the range and fails in value(), so "TQ===" is
  // refused.
  size_t pad = 0;
  while (end > 0 && in[end - 1] == '=' && pad < 2) --end, ++pad;
  unsigned buffer = 0;
  int bits = 0;
  size_t digits = 0;
  for (size_t i = 0; i < end; ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    int v = value(c);
    if (v < 0) return false;
    ++digits;
    // Old bits drop off the top of the unsigned buffer, which does not matter because only the low
    // bits are read. For "TWE=" the digits are 19, 22 and 4: bits goes to 6, then 12 and back to
    // 4, then 10 and back to 2, giving the bytes 'M' and 'a'.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // A single digit beyond a group of four holds six bits, too few for a byte.
  if (digits % 4 == 1) return false;
  // Padding, once present, has to complete the group: "TWE=" counts 3 + 1, while "TWE" passes with
  // no padding at all.
  if (pad && (digits + pad) % 4 != 0) return false;
  return !out->empty();
}

bool DecodeWith(const char* charset, const std::string& bytes, std::wstring* out) {
  iconv_t cd = iconv_open("WCHAR_T", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Neither charset used here yields more wide characters than the text has bytes, so this size is
  // enough.
  std::wstring result(bytes.size() + 1, L'\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* outp = reinterpret_cast<char*>(result.data());
  size_t outLeft = result.size() * sizeof(wchar_t);
  size_t r = iconv(cd, &in, &inLeft, &outp, &outLeft);
  iconv_close(cd);
  // An invalid or cut-off sequence makes iconv return -1. out then keeps its old value, and the
  // caller can try another charset.
  if (r == static_cast<size_t>(-1) || inLeft != 0) return false;
  // Cuts the unused tail. One three-byte UTF-8 character gets a buffer of four and uses one, so
  // the size becomes 4 - 3 = 1.
  result.resize(result.size() - outLeft / sizeof(wchar_t));
  *out = std::move(result);
  return true;
}

std::string Text(const Json::Value& object, const char* key) {
  // jsoncpp accepts a key lookup on an object or null only, so other kinds are turned away first.
  if (!object.isObject()) return std::string();
  const Json::Value& v = object[key];
  return v.isString() ? v.asString() : std::string();
}

std::wstring ImageAttribute(const std::string& path, int w, int h) {
  char text[1024];
  std::snprintf(text, sizeof(text), "file='%s' destscale='false' dest='0,0,%d,%d'", path.c_str(), w, h);
  return utf8ToWide(text);
}

}  // namespace

// Only stores its arguments; the controls and the first request come with InitWindow, once the
// window exists.
HumanVerifyForm::HumanVerifyForm(std::wstring title, int width, int height, SuccessCallback onSuccess,
                                 CloseCallback onClose)
    : title_(std::move(title)),
      width_(width),
      height_(height),
      onSuccess_(std::move(onSuccess)),
      onClose_(std::move(onClose)) {}

HumanVerifyForm::~HumanVerifyForm() = default;

std::wstring HumanVerifyForm::GetWindowClassName() const { return window_class::kHumanVerifyForm; }

void HumanVerifyForm::InitWindow() {
  SetIcon(kIconResource);
  SetText(title_);
  // A control that is missing from the skin or of another kind leaves a null pointer, so later
  // uses test it first.
  label_title_ = dynamic_cast<ui::Label*>(FindControl(L"label_window_title"));
  if (label_title_) label_title_->SetText(title_);
  box_captcha_ = FindControl(L"box_captcha");
  img_bg_ = FindControl(L"img_bg");
  img_piece_ = FindControl(L"img_piece");
  slider_ = dynamic_cast<ui::Slider*>(FindControl(L"slider_verify"));
  label_status_ = dynamic_cast<ui::Label*>(FindControl(L"label_status"));
  label_loading_ = FindControl(L"label_loading");
  if (ui::Control* close = FindControl(L"closebtn")) {
    close->AttachClick([this](ui::EventArgs*) {
      Close(1);  // OnClose tells the caller
      return true;
    });
  }
  if (slider_) {
    // Notes the starting value; until a change moves away from it, a release sends no check.
    slider_->AttachButtonDown([this](ui::EventArgs*) {
      dragging_ = true;
      moved_ = false;
      dragStartValue_ = lastValue_ = slider_->GetValue();
      return true;
    });
    slider_->AttachValueChange([this](ui::EventArgs*) {
      // SetValue may raise this same event; the flag keeps the handler from answering its own
      // correction.
      if (settingValue_) return true;
      if (dragging_) {
        double value = slider_->GetValue();
        if (value != dragStartValue_ || std::isnan(value) || std::isnan(dragStartValue_)) moved_ = true;
        lastValue_ = value;
        PlacePiece(static_cast<int>(value));
      } else {
        // Outside a drag the value is put back to the last accepted one, so the thumb cannot part
        // from the piece.
        settingValue_ = true;
        slider_->SetValue(lastValue_);
        settingValue_ = false;
      }
      return true;
    });
    slider_->AttachButtonUp([this](ui::EventArgs*) {
      if (dragging_ && moved_) CheckCaptcha();
      dragging_ = false;
      moved_ = false;
      return true;
    });
  }
  if (ui::Control* refresh = FindControl(L"btn_refresh")) {
    refresh->AttachClick([this](ui::EventArgs*) {
      LoadCaptcha();
      return true;
    });
  }
  LoadCaptcha();
  Resize(width_, height_, false, true);
}

// reported_ is set before the callback runs, so the callback is called at most once, even if it
// leads to another close. After a success the flag is already set and onClose_ is not called.
LRESULT HumanVerifyForm::OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
  if (!reported_) {
    reported_ = true;
    if (onClose_) onClose_();
  }
  return nim_comp::ShadowWndBase::OnClose(uMsg, wParam, lParam, bHandled);
}

void HumanVerifyForm::OnFinalMessage(HWND hWnd) {
  DeletePictures();
  nim_comp::ShadowWndBase::OnFinalMessage(hWnd);
}

// Clearing the paths makes a repeated call do nothing; a file that cannot be removed is passed
// over.
void HumanVerifyForm::DeletePictures() {
  for (std::string* path : {&bgPath_, &piecePath_}) {
    if (!path->empty()) std::remove(path->c_str());
    path->clear();
  }
}

void HumanVerifyForm::SetStatus(const std::wstring& text) {
  if (label_status_) label_status_->SetText(text);
}

// Drops everything tied to the old puzzle before asking for a new one, so no old token goes out
// with a new position. A call during a running load is ignored, as when refresh is clicked twice.
void HumanVerifyForm::LoadCaptcha() {
  // 1.
  if (loading_) return;
  loading_ = true;
  checking_ = false;
  // 2.
  token_.clear();
  secretKey_.clear();
  captchaToken_.clear();
  ResetSlider();
  // 3.
  if (slider_) slider_->SetEnabled(false);
  if (label_loading_) label_loading_->SetVisible(true);
  SetStatus(L"加载中...");
  // The pictures are emptied before DeletePictures, so that no control still names a file that is
  // gone.
  if (img_bg_) img_bg_->SetBkImage(L"");
  if (img_piece_) img_piece_->SetBkImage(L"");
  DeletePictures();
  // 4.
  if (clientUid_.empty()) clientUid_ = "slider-" + makeGuidString();
  // 5.
  Json::Value body(Json::objectValue);
  body["captchaType"] = "blockPuzzle";
  body["clientUid"] = clientUid_;
  body["ts"] = static_cast<Json::Int64>(currentTimeStamp());
  std::wstring url = AppConfig::getInstance().getApiBaseUrl() + L"/vantorix/api/captcha/get?versionCode=" +
                     std::to_wstring(AppConfig::getInstance().getVersionCode());
  // The handlers copy the flag and post their work. The reply and the message are copied into the
  // task too, since the references may end with the handler call.
  auto weak = GetWeakFlag();
  HttpManager::GetInstance()->http_post(
      url, compactJson(body, false),
      [this, weak](const Json::Value& reply) {
        nbase::ThreadManager::PostTask(kThreadUI, nbase::WeakCallback<std::function<void()>>(
                                                      weak, [this, reply] { OnCaptchaData(reply); }));
      },
      [this, weak](int, const std::wstring& message) {
        nbase::ThreadManager::PostTask(kThreadUI, nbase::WeakCallback<std::function<void()>>(
                                                      weak, [this, message] { OnCaptchaLoadFailed(message); }));
      });
}

// Serves replies that arrived but cannot be used. The slider stays locked, so the way on is the
// refresh button.
void HumanVerifyForm::LoadFailed(const std::wstring& status) {
  if (label_loading_) label_loading_->SetVisible(false);
  if (slider_) slider_->SetEnabled(false);
  SetStatus(status);
}

// loading_ has to be cleared here as well, or LoadCaptcha would return at once and refresh would
// have no effect. The slider is still disabled from LoadCaptcha.
void HumanVerifyForm::OnCaptchaLoadFailed(const std::wstring& message) {
  loading_ = false;
  if (label_loading_) label_loading_->SetVisible(false);
  SetStatus(message.empty() ? std::wstring(kLoadFailed) : message);
}

// Works in a fixed order: check the reply, read the fields, save both pictures, measure and scale
// them, then set up the controls. Each failure leaves through LoadFailed before the slider is
// enabled.
void HumanVerifyForm::OnCaptchaData(const Json::Value& reply) {
  // 1.
  loading_ = false;
  // 2.
  const Json::Value* data = reply.isObject() && reply.isMember("data") ? &reply["data"] : nullptr;
  // repData is required even beside an error code; a reply without it gets the general text.
  if (!data || !data->isObject() || !data->isMember("repData")) {
    LoadFailed(kLoadFailed);
    return;
  }
  // 3.
  if (data->isMember("repCode") && Text(*data, "repCode") != "0000") {
    // Reached when repCode is present and not "0000"; an absent one is let through. The code
    // itself is shown when repMsg is empty or cannot be decoded.
    std::wstring text = decodeServerText(Text(*data, "repMsg"));
    if (text.empty()) text = L"验证码服务返回 repCode=" + utf8ToWide(Text(*data, "repCode"));
    LoadFailed(text);
    nim_comp::ShowMsgBox(GetHWND(), nullptr, text, false, L"系统提示", false, L"STRING_OK", true);
    return;
  }
  const Json::Value& rep = (*data)["repData"];
  // 4. Keys, tokens and pictures are logged by their length only.
  if (rep.isObject()) {
    for (const std::string& key : rep.getMemberNames()) {
      const Json::Value& v = rep[key];
      if (v.isString()) {
        if (key.find("base64") != std::string::npos || key.find("Base64") != std::string::npos)
          LogInfo("repData.{}=base64(len={})", key, v.asString().size());
        else if (key == "secretKey" || key == "token" || key == "captchaToken")
          LogInfo("repData.{}=<len={}>", key, v.asString().size());
        else
          LogInfo("repData.{}={}", key, v.asString());
      } else if (v.isNumeric() || v.isBool()) {
        LogInfo("repData.{}={}", key, compactJson(v, false));
      } else {
        LogInfo("repData.{}=<type>", key);
      }
    }
  }
  // 5.
  std::string bg = Text(rep, "originalImageBase64");
  // Pictures and token each have a second key, tried when the first is absent, empty or not a
  // text.
  if (bg.empty()) bg = Text(rep, "captchaOriginalPath");
  std::string piece = Text(rep, "jigsawImageBase64");
  if (piece.empty()) piece = Text(rep, "captchaJigsawPath");
  secretKey_ = Text(rep, "secretKey");
  token_ = Text(rep, "token");
  if (token_.empty()) token_ = Text(rep, "captchaToken");
  pointY_ = 0;
  if (rep.isObject()) {
    const Json::Value& y = rep.isMember("pointY") ? rep["pointY"] : rep["y"];
    // A missing or non-integer value leaves the piece at the top edge, 0.
    if (y.isInt()) pointY_ = y.asInt();
  }
  if (bg.empty() || piece.empty()) {
    LoadFailed(kLoadFailed);
    return;
  }
  // 6.
  std::string cache = wideToUtf8(AppConfig::getInstance().getCacheDir());
  makeDirs(cache);
  // The paths are set before writing, so DeletePictures also finds a half-finished pair. No
  // separator is added, so the text of getCacheDir has to end with one.
  bgPath_ = cache + "captcha_bg_" + makeGuidString() + ".png";
  piecePath_ = cache + "captcha_piece_" + makeGuidString() + ".png";
  if (!SaveBase64Image(bg, bgPath_) || !SaveBase64Image(piece, piecePath_)) {
    LoadFailed(L"验证码图片解析失败，请重试");
    return;
  }
  // 7.
  ui::UiSize bgSize, pieceSize;
  ui::GetImageSize(utf8ToWide(bgPath_), &bgSize);
  ui::GetImageSize(utf8ToWide(piecePath_), &pieceSize);
  // 8.
  int display = box_captcha_ ? box_captcha_->GetFixedWidth() : 0;
  if (display <= 0) display = bgSize.cx;
  // Display pixels per picture pixel: a picture 300 wide in a box of 450 gives 1.5. Without a
  // usable width the factor is 1.0.
  scale_ = display > 0 && bgSize.cx > 0 ? static_cast<double>(display) / bgSize.cx : 1.0;
  // Rounds to the nearest pixel: at 1.5 a piece 47 wide becomes 70.5 + 0.5 = 71.
  auto scaled = [this](int v) { return static_cast<int>(v * scale_ + 0.5); };
  bgWidth_ = scaled(bgSize.cx);
  bgHeight_ = scaled(bgSize.cy);
  pieceWidth_ = scaled(pieceSize.cx);
  pieceHeight_ = scaled(pieceSize.cy);
  pieceTop_ = scaled(pointY_);
  // 9.
  if (img_bg_) img_bg_->SetBkImage(ImageAttribute(bgPath_, bgWidth_, bgHeight_));
  if (img_piece_) img_piece_->SetBkImage(ImageAttribute(piecePath_, pieceWidth_, pieceHeight_));
  // 10.
  if (bgWidth_ > 0 && bgHeight_ > 0) {
    for (ui::Control* c : {box_captcha_, img_bg_}) {
      if (!c) continue;
      c->SetFixedWidth(bgWidth_, false);
      c->SetFixedHeight(bgHeight_, false);
    }
  }
  if (pieceWidth_ > 0 && pieceHeight_ > 0 && img_piece_) {
    img_piece_->SetFixedWidth(pieceWidth_, false);
    img_piece_->SetFixedHeight(pieceHeight_, false);
  }
  // 11.
  if (slider_) {
    // Makes the change handler ignore the calls below; otherwise it would take them for changes
    // outside a drag and restore the old value.
    settingValue_ = true;
    slider_->SetMinValue(0);
    // With this range the slider value is the piece's left edge in display pixels: 450 - 71 gives
    // 0 to 379, so the piece stays inside the picture. A piece as wide as the background leaves
    // only 0.
    slider_->SetMaxValue(bgWidth_ - pieceWidth_ > 0 ? bgWidth_ - pieceWidth_ : 0);
    slider_->SetValue(0);
    slider_->SetEnabled(true);
    settingValue_ = false;
  }
  lastValue_ = 0;
  // 12.
  if (label_loading_) label_loading_->SetVisible(false);
  SetStatus(L"拖动滑块完成拼图");
  // Comes after pieceTop_ and the piece sizes are set, because PlacePiece reads them.
  PlacePiece(0);
  if (pieceWidth_ > 0) LogInfo("hint_drag_px={}", pieceWidth_);
}

// left counts display pixels from the box's left edge. It is kept in pieceLeft_, from which
// CheckCaptcha works out the answer.
void HumanVerifyForm::PlacePiece(int left) {
  if (!img_piece_ || !box_captcha_) return;
  pieceLeft_ = left;
  // The piece floats inside the picture box: its margin is its place there.
  img_piece_->SetMargin(ui::UiRect(left, pieceTop_, 0, 0), false);
  img_piece_->SetFixedWidth(pieceWidth_, false);
  img_piece_->SetFixedHeight(pieceHeight_, false);
  img_piece_->Invalidate();
}

// The change handler is muted here, so lastValue_ and the piece have to be set back separately.
void HumanVerifyForm::ResetSlider() {
  if (slider_) {
    settingValue_ = true;
    slider_->SetValue(0);
    settingValue_ = false;
  }
  lastValue_ = 0;
  pieceLeft_ = 0;
  PlacePiece(0);
}

std::string HumanVerifyForm::BuildPointJson(double x) {
  Json::Value point(Json::objectValue);
  point["x"] = x;
  // This value is fixed; only x carries the user's answer.
  point["y"] = 5.0;
  return compactJson(point, false);
}

std::string HumanVerifyForm::EncryptPoint(const std::string& point, const std::string& secretKey) {
  if (secretKey.empty()) return point;
  // AES takes keys of 16, 24 or 32 bytes and no other length.
  if (secretKey.size() != 16 && secretKey.size() != 24 && secretKey.size() != 32) return point;
  std::string enciphered = EncryptEcbBase64(point, secretKey);
  return enciphered.empty() ? point : enciphered;
}

// Does nothing without a token, which is the state from the start of LoadCaptcha until a reply
// brings one.
void HumanVerifyForm::CheckCaptcha() {
  // 1.
  if (checking_ || token_.empty()) return;
  checking_ = true;
  // 2.
  SetStatus(L"验证中...");
  // The slider stays locked until OnCaptchaData enables it for the next puzzle, so the piece
  // cannot be dragged during the check.
  if (slider_) slider_->SetEnabled(false);
  // 3.
  double x = scale_ > 0 ? pieceLeft_ / scale_ : pieceLeft_;
  if (x < 0) x = 0;
  x = static_cast<double>(static_cast<int64_t>(x + 0.5));
  // 4.
  std::string point = BuildPointJson(x);
  LogInfo("captcha_point display(x={}, y=5.0) scale={}", x, scale_);
  LogInfo("captcha_point_json={}", point);
  // 5.
  std::string pointJson = EncryptPoint(point, secretKey_);
  // 6.
  Json::Value body(Json::objectValue);
  body["captchaType"] = "blockPuzzle";
  body["pointJson"] = pointJson;
  body["token"] = token_;
  body["clientUid"] = clientUid_;
  body["ts"] = static_cast<Json::Int64>(currentTimeStamp());
  auto weak = GetWeakFlag();
  HttpManager::GetInstance()->http_post(
      AppConfig::getInstance().getApiBaseUrl() + L"/vantorix/api/captcha/check", compactJson(body, false),
      [this, weak](const Json::Value& reply) {
        nbase::ThreadManager::PostTask(kThreadUI, nbase::WeakCallback<std::function<void()>>(
                                                      weak, [this, reply] { OnCheckResult(reply); }));
      },
      [this, weak](int, const std::wstring& message) {
        nbase::ThreadManager::PostTask(kThreadUI, nbase::WeakCallback<std::function<void()>>(
                                                      weak, [this, message] { OnCheckFailed(message); }));
      });
}

void HumanVerifyForm::OnCheckFailed(const std::wstring& message) {
  checking_ = false;
  SetStatus(message.empty() ? std::wstring(kCheckFailed) : message);
  LoadCaptcha();
}

void HumanVerifyForm::OnCheckResult(const Json::Value& reply) {
  // 1.
  checking_ = false;
  // 2.
  if (!reply.isObject() || !reply.isMember("data")) {
    SetStatus(kCheckFailed);
    LoadCaptcha();
    return;
  }
  const Json::Value& data = reply["data"];
  // 3.
  if (Text(data, "repCode") != "0000") {
    std::wstring text = decodeServerText(Text(data, "repMsg"));
    if (text.empty()) text = kCheckFailed;
    SetStatus(text);
    // LoadCaptcha puts its loading text in the status line, so the toast keeps the reason in view
    // for a second.
    nim_comp::Toast::ShowToast(text, 1000, GetHWND());
    LoadCaptcha();
    return;
  }
  // 4.
  const Json::Value& rep = data.isObject() ? data["repData"] : Json::Value::nullSingleton();
  captchaToken_ = Text(rep, "captchaToken");
  if (captchaToken_.empty()) captchaToken_ = Text(rep, "token");
  if (captchaToken_.empty()) captchaToken_ = token_;
  LogInfo("HumanVerifyForm passed captchaToken=<len={}>", captchaToken_.size());
  // Set before Close, or OnClose would report a close to the caller after the success.
  reported_ = true;
  if (onSuccess_) onSuccess_(captchaToken_);
  Close(1);
}

std::wstring HumanVerifyForm::decodeServerText(const std::string& bytes) {
  if (bytes.empty()) return std::wstring();
  std::wstring out;
  // UTF-8 goes first because it is the stricter test: many UTF-8 byte sequences are valid GBK too,
  // so the other order could return wrong characters.
  if (DecodeWith("UTF-8", bytes, &out)) return out;
  if (DecodeWith("GBK", bytes, &out)) return out;
  return std::wstring();
}

bool HumanVerifyForm::SaveBase64Image(const std::string& text, const std::string& path) {
  if (text.empty()) return false;
  size_t comma = text.find(',');
  // A comma is no Base64 digit, so it can only end a prefix: "data:image/png;base64,TWE=" leaves
  // "TWE=".
  std::string payload = comma == std::string::npos ? text : text.substr(comma + 1);
  std::string bytes;
  if (!DecodeBase64(payload, &bytes)) return false;
  // Binary mode keeps a 0x0A byte of the picture from becoming 0x0D 0x0A on Windows.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}
