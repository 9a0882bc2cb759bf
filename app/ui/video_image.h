// A box that shows one picture over its background, stretched over the
// whole control: a picture of the skin folder "vexa", or one downloaded from
// a web address into the temporary folder, optionally turned a quarter.
// Skins set it through attributes:
//   "url"    an http(s) address or a path below the theme's "vexa" folder
//   "rotate" 90 turns the picture a quarter counter-clockwise; any other
//            number shows it as it is; a text that is no number is ignored
//   "cache"  "true" (the default) keeps a downloaded picture under a name
//            made from its address and shows it again without a download;
//            anything else downloads each time into a new file
// UI thread only; the download and its decoding run on a download thread.
#pragma once

#include <memory>
#include <string>

#include "app/ui/picture.h"
#include "platform/kit/ui/box.h"

namespace ui {

class VideoImage : public Box {
 public:
  VideoImage();
  std::wstring GetType() const override { return L"VideoImage"; }
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  using Control::SetAttribute;
  // The background image, then the picture.
  void PaintBkImage(IRenderContext* ctx) override;

  void setUrl(const std::wstring& url);
  void setRotate(int rotate);

  // For tests: the picture as it is now held (after any turn applied by a
  // paint), and whether a download of this control runs.
  const BgrxPicture* picture() const { return bitmap_.get(); }
  int appliedRotation() const { return applied_rotation_; }
  bool isDownloading() const;

  // Downloads of one cached address that fail, or that the client drops
  // without an answer, are started again when the address is set again, up
  // to this many in all.
  static constexpr int kMaxAttempts = 3;

 private:
  void startDownload(const std::wstring& url, const std::wstring& path);
  void onPicture(std::shared_ptr<BgrxPicture> picture);

  std::wstring url_;
  std::wstring local_name_;
  int rotate_ = 0;
  bool cache_ = true;
  std::shared_ptr<BgrxPicture> bitmap_;
  int applied_rotation_ = 0;  // 0 or 270
  // The file this control waits for (empty for none): only its download's
  // answer is shown, so a later address is never replaced by an earlier one.
  std::wstring pending_path_;
  bool failed_ = false;  // the last download of url_ failed
  int attempts_ = 0;     // downloads of url_ started (cached addresses)
};

}  // namespace ui
