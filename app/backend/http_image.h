// A control that shows a picture given by a web address: downloaded once
// into the cache folder under the MD5 of the address and shown from there
// on later uses, drawn as the control's background image. A text that is
// no web address is a picture of the skin (a path below the theme folder);
// anything else (another scheme, an absolute path, "..") shows nothing.
//
// UI thread only. The download runs on a download thread; its completion
// is bound weakly to the control and applied on the UI thread, so a control
// destroyed meanwhile is not touched. While a download runs, and after one
// fails, the control keeps what it showed. An address whose download failed
// is tried again when it is set again (the next time the picture is to be
// shown), at most kMaxAttempts times in all for the control.
#pragma once

#include <string>

#include "platform/kit/ui/control.h"

namespace ui {

class HttpImage : public Control {
 public:
  std::wstring GetType() const override { return L"HttpImage"; }
  // "url" sets the address; every other attribute is the control's.
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  using Control::SetAttribute;

  void SetUrl(const std::wstring& url);
  std::wstring GetUrl() const { return url_; }

  // The cache file of an address.
  static std::wstring CachePath(const std::wstring& url);

  static constexpr int kMaxAttempts = 3;

 private:
  void Download();

  std::wstring url_;
  bool downloading_ = false;
  bool failed_ = false;  // the last download of url_ failed
  int attempts_ = 0;     // downloads of url_ started
};

}  // namespace ui
