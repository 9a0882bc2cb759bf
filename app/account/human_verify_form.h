// The slider puzzle in front of every SMS-code request. It fetches a puzzle
// (a background with a gap and the matching piece), shows both scaled to
// its picture box, lets the user drag the piece with a slider, sends the
// piece's position (enciphered with the puzzle's key when it has one) and,
// when the service accepts it, hands the service's captcha token to its
// caller and closes. A rejected or failed check loads a fresh puzzle with
// the same client id.
//
// A close other than by success (its close button, the window manager)
// reports to the caller as the close button does. The pictures it saved
// are deleted when it closes. Keys and tokens reach the log as lengths.
//
// UI thread only; request callbacks post their work there, bound weakly.
#pragma once

#include <json/json.h>

#include <functional>
#include <string>

#include "platform/kit/nim_comp/windows_manager.h"

namespace ui {
class Control;
class Label;
class Slider;
}  // namespace ui

class HumanVerifyForm : public nim_comp::ShadowWndBase {
 public:
  static constexpr unsigned kIconResource = 108;
  using SuccessCallback = std::function<void(const std::string& captchaToken)>;
  using CloseCallback = std::function<void()>;

  HumanVerifyForm(std::wstring title, int width, int height, SuccessCallback onSuccess, CloseCallback onClose);
  ~HumanVerifyForm() override;

  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"human_verify_form.xml"; }
  std::wstring GetWindowClassName() const override;
  void InitWindow() override;
  LRESULT OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
  void OnFinalMessage(HWND hWnd) override;

  void LoadCaptcha();
  void OnCaptchaData(const Json::Value& reply);
  void OnCaptchaLoadFailed(const std::wstring& message);
  void CheckCaptcha();
  void OnCheckResult(const Json::Value& reply);
  void OnCheckFailed(const std::wstring& message);
  void PlacePiece(int left);
  void ResetSlider();

  // {"x":x,"y":5.0} without blanks or a line feed.
  static std::string BuildPointJson(double x);
  // The position text enciphered with the key (AES-ECB, PKCS #7, Base64);
  // the plain text when there is no key or the key cannot be used.
  static std::string EncryptPoint(const std::string& point, const std::string& secretKey);
  // Bytes of the service as text: strict UTF-8, else GBK; empty when
  // neither fits.
  static std::wstring decodeServerText(const std::string& bytes);
  // Writes the Base64 text (a data URL's prefix up to the first comma is
  // dropped) to the path; false for an empty or malformed text or a file
  // that cannot be written.
  static bool SaveBase64Image(const std::string& text, const std::string& path);

  const std::string& clientUid() const { return clientUid_; }
  double scale() const { return scale_; }
  int pieceLeft() const { return pieceLeft_; }
  int pieceWidth() const { return pieceWidth_; }
  bool loading() const { return loading_; }

 private:
  void LoadFailed(const std::wstring& status);
  void SetStatus(const std::wstring& text);
  void DeletePictures();

  std::wstring title_;
  int width_;
  int height_;
  SuccessCallback onSuccess_;
  CloseCallback onClose_;
  bool reported_ = false;  // the caller heard of the end (success or close)

  std::string clientUid_;
  std::string secretKey_;
  std::string token_;
  std::string captchaToken_;
  int pointY_ = 0;
  int pieceTop_ = 0;
  int pieceWidth_ = 0;
  int pieceHeight_ = 0;
  int bgWidth_ = 0;
  int bgHeight_ = 0;
  int pieceLeft_ = 0;
  double scale_ = 1.0;
  bool dragging_ = false;
  bool moved_ = false;
  double dragStartValue_ = 0;
  double lastValue_ = 0;
  bool settingValue_ = false;
  bool loading_ = false;
  bool checking_ = false;
  std::string bgPath_;
  std::string piecePath_;

  ui::Label* label_title_ = nullptr;
  ui::Control* box_captcha_ = nullptr;
  ui::Control* img_bg_ = nullptr;
  ui::Control* img_piece_ = nullptr;
  ui::Slider* slider_ = nullptr;
  ui::Label* label_status_ = nullptr;
  ui::Control* label_loading_ = nullptr;
};
