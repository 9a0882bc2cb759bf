// The camera reader: OpenCV's video capture and its area-averaging resize.
// Built as a module (libcamera_source.so); only vx_camera_source_create is
// visible outside it.
#include <exception>
#include <new>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "app/session/camera_source.h"

namespace {

// The returned frame borrows the Mat's pixels and owns nothing, so it holds only until that Mat is
// overwritten, reallocated or released. An empty Mat gives the default frame, whose null data
// makes empty() true.
CameraFrame View(const cv::Mat& mat) {
  CameraFrame frame;
  if (mat.empty()) return frame;
  frame.data = mat.data;
  frame.width = mat.cols;
  frame.height = mat.rows;
  // step[0] is the length of a row in bytes, padding included, so it can exceed width times bytes
  // per pixel.
  frame.stride = static_cast<int>(mat.step[0]);
  const int type = mat.type();
  frame.layout = type == CV_8UC3   ? CameraFrame::Layout::kBgr
                 : type == CV_8UC4 ? CameraFrame::Layout::kBgra
                                   : CameraFrame::Layout::kOther;
  return frame;
}

// Both overloads run in handlers of noexcept methods, where an escaping exception would end the
// process. Copying the text can itself throw, so that is caught and leaves the text empty.
void Describe(std::string* error, const std::exception& e) {
  if (error == nullptr) return;
  try {
    *error = e.what();
  } catch (...) {
    error->clear();
  }
}

void Describe(std::string* error) {
  if (error == nullptr) return;
  try {
    *error = "unknown exception";
  } catch (...) {
    error->clear();
  }
}

class OpenCvCameraSource final : public CameraSource {
 public:
  bool open(int index, const std::string& path, std::string* error) noexcept override {
    try {
      if (path.empty()) return camera_.open(index, cv::CAP_ANY) && camera_.isOpened();
      return camera_.open(path, cv::CAP_ANY) && camera_.isOpened();
    } catch (const std::exception& e) {
      Describe(error, e);
    } catch (...) {
      Describe(error);
    }
    return false;
  }

  bool isOpened() const noexcept override {
    try {
      return camera_.isOpened();
    } catch (...) {
      return false;
    }
  }

  bool apply(const Settings& wanted, Settings* got, std::string* error) noexcept override {
    try {
      // The results of set are ignored, since a source may refuse or adjust a request; the values
      // read back count. A reported 29.97 frames/s becomes 29.
      camera_.set(cv::CAP_PROP_FRAME_WIDTH, wanted.width);
      camera_.set(cv::CAP_PROP_FRAME_HEIGHT, wanted.height);
      camera_.set(cv::CAP_PROP_FPS, wanted.fps);
      got->width = static_cast<int>(camera_.get(cv::CAP_PROP_FRAME_WIDTH));
      got->height = static_cast<int>(camera_.get(cv::CAP_PROP_FRAME_HEIGHT));
      got->fps = static_cast<int>(camera_.get(cv::CAP_PROP_FPS));
      return true;
    } catch (const std::exception& e) {
      Describe(error, e);
    } catch (...) {
      Describe(error);
    }
    return false;
  }

  bool read(CameraFrame* frame) noexcept override {
    try {
      // frame_ is reused by each read, so the next one may overwrite the pixels handed out here.
      // On failure *frame stays untouched.
      if (!camera_.read(frame_)) return false;
      *frame = View(frame_);
      return true;
    } catch (...) {
      // A reader that throws is a frame not read; the capture tries again.
      return false;
    }
  }

  bool fit(const CameraFrame& frame, int width, int height, CameraFrame* out) noexcept override {
    if (frame.empty() || width <= 0 || height <= 0) return false;
    const int type = frame.layout == CameraFrame::Layout::kBgr    ? CV_8UC3
                     : frame.layout == CameraFrame::Layout::kBgra ? CV_8UC4
                                                                  : -1;
    if (type < 0) return false;
    try {
      // Wraps the caller's pixels without a copy; the constructor takes a mutable pointer, hence
      // the const_cast, but resize only reads its source.
      const cv::Mat source(frame.height, frame.width, type, const_cast<uint8_t*>(frame.data),
                           static_cast<size_t>(frame.stride));
      // The zero scale factors make resize use the given size. fitted_ is separate from frame_, so
      // fitting leaves the frame last read intact.
      cv::resize(source, fitted_, cv::Size(width, height), 0, 0, cv::INTER_AREA);
      *out = View(fitted_);
      return true;
    } catch (...) {
      return false;
    }
  }

  void release() noexcept override {
    try {
      camera_.release();
      frame_.release();
      fitted_.release();
    } catch (...) {
    }
  }

 private:
  cv::VideoCapture camera_;
  cv::Mat frame_;
  cv::Mat fitted_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) CameraSource* vx_camera_source_create() {
  try {
    return new OpenCvCameraSource();
  } catch (...) {
    return nullptr;
  }
}
