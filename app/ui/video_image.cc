#include "app/ui/video_image.h"

#include <charconv>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/hash_util.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/global.h"

namespace ui {

namespace {

using PictureWaiter = std::function<void(std::shared_ptr<BgrxPicture>, bool ok)>;

// Downloads running, by target file, with the controls waiting for each:
// controls that ask for the same cached picture share one download. A
// download the client dropped without calling back (cancelled, stopped)
// has let its token go; the next control that asks starts a new one for
// everybody waiting. UI thread only.
struct RunningDownload {
  std::weak_ptr<void> alive;
  std::vector<PictureWaiter> waiters;
};

std::map<std::wstring, RunningDownload>& Running() {
  static auto* running = new std::map<std::wstring, RunningDownload>();
  return *running;
}

void Finish(const std::wstring& path, std::shared_ptr<BgrxPicture> picture, bool ok) {
  auto it = Running().find(path);
  if (it == Running().end()) return;
  std::vector<PictureWaiter> waiters = std::move(it->second.waiters);
  Running().erase(it);
  for (auto& waiter : waiters) waiter(picture, ok);
}

// Whether a download into `path` is under way (not answered, not dropped).
bool DownloadRunning(const std::wstring& path) {
  auto it = Running().find(path);
  return it != Running().end() && !it->second.alive.expired();
}

bool ParseWholeInt(const std::wstring& value, int* out) {
  std::string text = wideToUtf8(value);
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end && !text.empty();
}

}  // namespace

VideoImage::VideoImage() : Box(new Layout()) {}

void VideoImage::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"url") {
    setUrl(value);
  } else if (name == L"rotate") {
    int rotate = 0;
    if (ParseWholeInt(value, &rotate)) {
      setRotate(rotate);
    } else {
      LogWarn("VideoImage: rotate value is no number ({} characters); rotation kept", value.size());
    }
  } else if (name == L"cache") {
    cache_ = value == L"true";
  } else {
    Box::SetAttribute(name, value);
  }
}

bool VideoImage::isDownloading() const { return !pending_path_.empty() && DownloadRunning(pending_path_); }

void VideoImage::setUrl(const std::wstring& url) {
  if (url.empty()) return;
  const bool same = url == url_;
  if (same && cache_) {
    // Shown, or on its way: nothing to do. A picture that never came (its
    // download failed or was dropped unanswered) is asked for again, a
    // bounded number of times.
    const bool lost = failed_ || (!pending_path_.empty() && !DownloadRunning(pending_path_));
    if (!lost || attempts_ >= kMaxAttempts) return;
  }
  if (!same) attempts_ = 0;
  url_ = url;
  ImageTextKind kind = classifyImageText(url);
  // The skin picture loaded last stops being the one shown once anything
  // else is asked for, so asking for it again loads it again.
  if (kind != ImageTextKind::kSkinPath) local_name_.clear();
  switch (kind) {
    case ImageTextKind::kRefused:
      // Shows nothing rather than a file it must not read.
      pending_path_.clear();
      failed_ = false;
      bitmap_.reset();
      applied_rotation_ = 0;
      Invalidate();
      return;
    case ImageTextKind::kWebAddress: {
      std::wstring path = AppConfig::getInstance().getTmpDir() + utf8ToWide(stringMd5Hex(wideToUtf8(url)));
      if (!cache_) {
        // One download at a time, each into a new file.
        if (isDownloading()) return;
        path += makeTimeStampName();
      }
      std::error_code ec;
      if (cache_ && std::filesystem::exists(wideToUtf8(path), ec)) {
        pending_path_.clear();
        failed_ = false;
        bitmap_ = DecodePicture(path);
        applied_rotation_ = 0;
        Invalidate();
        return;
      }
      if (pending_path_ == path && DownloadRunning(path)) return;
      pending_path_ = path;
      failed_ = false;
      ++attempts_;
      startDownload(url, path);
      return;
    }
    case ImageTextKind::kSkinPath:
      pending_path_.clear();
      failed_ = false;
      if (url == local_name_) return;
      local_name_ = url;
      bitmap_ = DecodePicture(GlobalManager::GetResFullPath(L"vexa/" + url));
      applied_rotation_ = 0;
      Invalidate();
      return;
  }
}

void VideoImage::startDownload(const std::wstring& url, const std::wstring& path) {
  RunningDownload& running = Running()[path];
  running.waiters.push_back(ToWeakCallback([this, path](std::shared_ptr<BgrxPicture> picture, bool ok) {
    // An answer for a file this control no longer waits for shows nothing.
    if (path != pending_path_) return;
    pending_path_.clear();
    failed_ = !ok;
    if (ok) onPicture(std::move(picture));
  }));
  if (!running.alive.expired()) return;  // another control fetches this file already
  auto token = std::make_shared<int>(0);
  running.alive = token;
  HttpManager::GetInstance()->http_download_image(
      url, path,
      [path, token](const std::wstring& file) {
        // Decoded here, on the download thread; installed on the UI thread.
        std::shared_ptr<BgrxPicture> picture = DecodePicture(file);
        nbase::ThreadManager::PostTask(0, [path, picture]() { Finish(path, picture, true); });
      },
      [path, token](int code, const std::wstring&) {
        LogInfo("VideoImage: download failed ({})", code);
        nbase::ThreadManager::PostTask(0, [path]() { Finish(path, nullptr, false); });
      });
}

void VideoImage::onPicture(std::shared_ptr<BgrxPicture> picture) {
  bitmap_ = std::move(picture);
  applied_rotation_ = 0;
  Invalidate();
}

void VideoImage::setRotate(int rotate) {
  if (rotate == rotate_) return;
  rotate_ = rotate;
  Invalidate();
}

void VideoImage::PaintBkImage(IRenderContext* ctx) {
  Box::PaintBkImage(ctx);
  if (!bitmap_ || bitmap_->pixels.empty()) return;
  // The turn is made once, on the picture itself, and undone the same way.
  if (rotate_ == 90 && applied_rotation_ == 0) {
    bitmap_ = TurnQuarter(*bitmap_, true);
    applied_rotation_ = 270;
  } else if (rotate_ != 90 && applied_rotation_ == 270) {
    bitmap_ = TurnQuarter(*bitmap_, false);
    applied_rotation_ = 0;
  }
  ctx->DrawBitmap(bitmap_->pixels.data(), bitmap_->width, bitmap_->height, bitmap_->stride, GetPos(), true);
}

}  // namespace ui
