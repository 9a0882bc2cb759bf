// The web window: one page of the service in an embedded browser, under a
// title band with the page's title and a close button. Pages in it reach
// the program through the page bridge's getToken and openUrl (terminal type
// "win"), registered on its browser at every load end.
//
// Made with new; frees itself when its native window is destroyed. Open()
// shows it the way the main window does: owned by the main window, centred
// and modal to it (the owner is disabled until the web window closes).
//
// UI thread only.
#pragma once

#include <string>

#include "platform/kit/nim_comp/windows_manager.h"

namespace nim_comp {
class CefControlBase;
}

class WebViewForm : public nim_comp::ShadowWndBase {
 public:
  static constexpr unsigned kIconResource = 108;

  // The page address (UTF-8), the title, and the size in pixels at 100 %.
  WebViewForm(std::string url, std::wstring title, int width, int height);

  // Creates the native window owned by `owner` with the title "WebViewForm"
  // and the style of an overlapped window without the maximise box, centres
  // it and shows it modal to the owner. Null when the window cannot be made.
  static WebViewForm* Open(HWND owner, const std::string& url, const std::wstring& title, int width, int height);

  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"webview_form.xml"; }
  std::wstring GetWindowClassName() const override;
  void InitWindow() override;

  nim_comp::CefControlBase* browser() const { return browser_; }
  const std::string& url() const { return url_; }

 private:
  void registerBridge();

  std::string url_;
  std::wstring title_;
  int width_;
  int height_;
  nim_comp::CefControlBase* browser_ = nullptr;  // the skin's "cef_control"
};
