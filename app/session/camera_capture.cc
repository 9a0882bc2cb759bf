/*
 * Records a camera as H.264. The camera reader comes from a module loaded at run time, init fits
 * the encoder to the size and rate the camera really gives, and start runs captureLoop on its own
 * thread, which reads frames at that rate and lets processFrame convert, encode and pass them on.
 * The callback receives kind 0 for SPS, 1 for PPS, 2 for IDR slices and 3 for other slices. State
 * is used without a lock while the thread runs, so init and the destructor call stop before they
 * touch it.
 */
#include "app/session/camera_capture.h"

#include <dlfcn.h>

#include <chrono>
#include <exception>
#include <iostream>
#include <utility>

#include <libyuv/convert.h>

extern "C" {
#include <x264.h>
}

#include "app/core/debug_log.h"
#include "sdk/base/module_beside.h"

namespace {

constexpr char kCameraModule[] = "libcamera_source.so";

VxCameraSourceCreateFn LoadCameraModule() {
  // Never closed: sources made by it may live until the process ends.
  void* module = base::OpenModuleBeside(kCameraModule, reinterpret_cast<const void*>(&LoadCameraModule));
  if (module == nullptr) {
    const char* why = dlerror();
    LogError("CameraCapture: loading {} failed: {}", kCameraModule, why != nullptr ? why : "");
    return nullptr;
  }
  auto create = reinterpret_cast<VxCameraSourceCreateFn>(dlsym(module, VX_CAMERA_SOURCE_ENTRY));
  if (create == nullptr) LogError("CameraCapture: {} has no {}", kCameraModule, VX_CAMERA_SOURCE_ENTRY);
  return create;
}

// Loaded once, by whichever capture initialises first.
VxCameraSourceCreateFn CameraModule() {
  // A null result is kept too, so a failed load is not tried again in this process.
  static const VxCameraSourceCreateFn create = LoadCameraModule();
  return create;
}

}  // namespace

struct CameraCapture::State {
  // Made at the first init, kept for later ones.
  std::unique_ptr<CameraSource> camera;
  x264_t* encoder = nullptr;
  x264_param_t param{};
  x264_picture_t picIn{};
  x264_picture_t picOut{};
  // Tells release whether picIn owns planes from x264_picture_alloc, the only ones
  // x264_picture_clean may free.
  bool pictureAllocated = false;
  // Only the capture thread touches it while running.
  bool headersSent = false;

  State() {
    x264_picture_init(&picIn);
    x264_picture_init(&picOut);
  }
};

CameraCapture::CameraCapture() : state_(std::make_unique<State>()) {}

// stop joins the capture thread first; release then frees the encoder and picture that thread was
// using.
CameraCapture::~CameraCapture() {
  stop();
  release();
}

void CameraCapture::setSourcePath(std::string path) { sourcePath_ = std::move(path); }

// Has a lock of its own because start calls it with mutex_ held, and the capture thread calls it
// too.
void CameraCapture::setError(std::string text) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  lastError_ = std::move(text);
}

std::string CameraCapture::getLastError() const {
  std::lock_guard<std::mutex> lock(errorMutex_);
  return lastError_;
}

// Must not run while the capture thread does. The camera object itself is kept for the next init,
// and resetting picIn also sets its timestamp back to 0.
void CameraCapture::release() {
  State& s = *state_;
  if (s.encoder) {
    x264_encoder_close(s.encoder);
    s.encoder = nullptr;
  }
  if (s.pictureAllocated) {
    x264_picture_clean(&s.picIn);
    s.pictureAllocated = false;
    x264_picture_init(&s.picIn);
  }
  if (s.camera) s.camera->release();
}

bool CameraCapture::init(int cameraIndex, int width, int height, int fps, int bitrate) {
  stop();
  release();
  State& s = *state_;
  try {
    cameraIndex_ = cameraIndex;
    width_ = width;
    height_ = height;
    fps_ = fps;
    bitrate_ = bitrate;
    if (!s.camera) {
      // Without the reader's module (its failure is logged once) no camera
      // can open.
      const VxCameraSourceCreateFn create = CameraModule();
      if (create != nullptr) s.camera.reset(create());
      if (!s.camera) {
        setError("无法打开摄像头设备");
        return false;
      }
    }
    std::string thrown;
    auto failThrown = [this, &s, &thrown]() {
      setError("初始化视频采集器失败: " + thrown);
      s.camera->release();
      return false;
    };
    // A failure with text in `thrown` is reported with that text; without it, the device simply
    // could not be opened.
    if (!s.camera->open(cameraIndex, sourcePath_, &thrown)) {
      if (!thrown.empty()) return failThrown();
      setError("无法打开摄像头设备");
      return false;
    }

    CameraSource::Settings got;
    if (!s.camera->apply({width_, height_, fps_}, &got, &thrown)) return failThrown();
    const int gotWidth = got.width;
    const int gotHeight = got.height;
    const int gotFps = got.fps;
    // I420 halves both sizes, so the encoder takes even ones.
    if (gotWidth != width_ || gotHeight != height_) {
      // Clearing the lowest bit rounds down to even: 641x479 becomes 640x478. processFrame then
      // has frames of the camera's own size fitted to this one.
      width_ = gotWidth & ~1;
      height_ = gotHeight & ~1;
      std::cout << "调整视频分辨率为: " << width_ << "x" << height_ << std::endl;
    } else {
      width_ &= ~1;
      height_ &= ~1;
    }
    // A rate of 0 or less tells nothing about the camera, so the requested one stays.
    if (gotFps != fps_ && gotFps > 0) {
      fps_ = gotFps;
      std::cout << "调整帧率为: " << fps_ << std::endl;
    }

    auto fail = [this, &s](const char* text) {
      setError(text);
      s.camera->release();
      return false;
    };
    x264_param_t& p = s.param;
    // Fills in the whole parameter struct, so every setting of our own has to come after it. The
    // profile is applied last, to hold all of them to baseline.
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return fail("设置x264预设失败");
    p.i_csp = X264_CSP_I420;
    p.i_width = width_;
    p.i_height = height_;
    p.i_fps_num = static_cast<uint32_t>(fps_);
    p.i_fps_den = 1;
    // One tick is one frame, which is why processFrame advances the timestamp by 1.
    p.i_timebase_num = 1;
    p.i_timebase_den = static_cast<uint32_t>(fps_);
    // x264 counts in kilobits: 2000000 gives a target of 2000, a peak of 2400 and a buffer of
    // 2000, about one second at the target rate.
    const int kbps = bitrate_ / 1000;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps;
    p.rc.i_vbv_max_bitrate = static_cast<int>(kbps * 1.2);
    p.rc.i_vbv_buffer_size = kbps;
    // At most two seconds between key frames, for example 60 frames at 30 fps.
    p.i_keyint_max = 2 * fps_;
    // Puts SPS and PPS into the encoder's output with each key frame; processFrame picks them out
    // there and never asks for them separately.
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    if (x264_param_apply_profile(&p, "baseline") < 0) return fail("应用x264配置文件失败");

    s.encoder = x264_encoder_open(&p);
    if (!s.encoder) return fail("打开x264编码器失败");
    if (x264_picture_alloc(&s.picIn, X264_CSP_I420, width_, height_) < 0) {
      x264_encoder_close(s.encoder);
      s.encoder = nullptr;
      // Forgets whatever the failed allocation left in the picture. pictureAllocated is still
      // false, so release will not clean it.
      x264_picture_init(&s.picIn);
      return fail("分配x264图像缓冲区失败");
    }
    s.pictureAllocated = true;
    s.picIn.i_type = X264_TYPE_AUTO;
    s.picIn.i_qpplus1 = X264_QP_AUTO;
    return true;
  } catch (const std::exception& e) {
    setError(std::string("初始化视频采集器失败: ") + e.what());
    return false;
  }
}

bool CameraCapture::start(MediaDataCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) {
    setError("视频采集器已经在运行");
    return false;
  }
  if (!state_->camera || !state_->camera->isOpened() || !state_->encoder) {
    setError("视频采集器未初始化");
    return false;
  }
  // Both flags are set before the thread exists: captureLoop tests running_ at once, and
  // headersSent belongs to the thread from then on.
  running_ = true;
  state_->headersSent = false;
  thread_ = std::thread(&CameraCapture::captureLoop, this, std::move(callback));
  return true;
}

// Once this returns, the thread has ended and the callback is no longer called. It must run on
// another thread than the capture thread, which cannot join itself.
void CameraCapture::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    running_ = false;
    thread = std::move(thread_);
  }
  // The thread may be inside the callback, waiting for a lock of the
  // receiver's: joining outside our lock lets it finish.
  if (thread.joinable()) thread.join();
}

void CameraCapture::captureLoop(MediaDataCallback callback) {
  using Clock = std::chrono::steady_clock;
  // Whole milliseconds: 30 fps gives 33.
  const auto interval = std::chrono::milliseconds(1000 / fps_);
  auto last = Clock::now();
  CameraSource& camera = *state_->camera;
  CameraFrame frame;
  while (running_) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last);
    // Sleeps for what is left and goes back to the loop condition, so a stop during the sleep is
    // noticed before another frame is read.
    if (elapsed < interval) {
      std::this_thread::sleep_for(interval - elapsed);
      continue;
    }
    // Taken before reading, so the time spent on reading and encoding counts towards the interval:
    // 20 ms of work out of 33 leaves 13 to sleep.
    last = Clock::now();
    if (!camera.read(&frame)) {
      // A failed read does not end the capture; the pause keeps a camera that fails repeatedly
      // from spinning the loop.
      setError("读取摄像头帧失败");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (!processFrame(frame, callback)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Returns false only when the encoder fails. Without a usable new frame the previous picture is
// encoded again, so the stream keeps its pace.
bool CameraCapture::processFrame(const CameraFrame& frame, const MediaDataCallback& callback) {
  State& s = *state_;
  // Cameras give BGR (or BGRA); a frame of another layout leaves the
  // picture as it was, like an empty one.
  const bool bgr = frame.layout == CameraFrame::Layout::kBgr;
  if (!frame.empty() && (bgr || frame.layout == CameraFrame::Layout::kBgra)) {
    // Stays a plain copy when the size already matches; otherwise fit has to supply the scaled
    // frame, and if it fails the picture is left alone.
    CameraFrame fitted = frame;
    const bool fits = (frame.width == width_ && frame.height == height_) ||
                      (s.camera && s.camera->fit(frame, width_, height_, &fitted));
    if (fits) {
      // Converted straight into the encoder's planes, which bound every write.
      const x264_image_t& img = s.picIn.img;
      if (bgr) {
        // libyuv names formats by word order, not by bytes in memory: its RGB24 is stored as B, G,
        // R and its ARGB as B, G, R, A, which match the two layouts accepted here.
        libyuv::RGB24ToI420(fitted.data, fitted.stride, img.plane[0], img.i_stride[0], img.plane[1],
                            img.i_stride[1], img.plane[2], img.i_stride[2], width_, height_);
      } else {
        libyuv::ARGBToI420(fitted.data, fitted.stride, img.plane[0], img.i_stride[0], img.plane[1],
                           img.i_stride[1], img.plane[2], img.i_stride[2], width_, height_);
      }
    }
  }

  // The first picture after a start is a key frame, so the parameter sets
  // that go with it reach the receiver and what follows can be decoded.
  s.picIn.i_type = s.headersSent ? X264_TYPE_AUTO : X264_TYPE_IDR;
  // Timestamps must keep rising for the life of the encoder, so a new start carries on from the
  // last value.
  s.picIn.i_pts += 1;
  x264_nal_t* nals = nullptr;
  int count = 0;
  // The NAL units belong to the encoder and last only until its next call, so the callback has to
  // copy what it wants to keep.
  const int bytes = x264_encoder_encode(s.encoder, &nals, &count, &s.picIn, &s.picOut);
  if (bytes < 0) {
    setError("H264编码失败");
    return false;
  }
  // No output is not an error. headersSent stays false then, so the next picture is requested as
  // IDR again.
  if (bytes == 0 || count <= 0) return true;

  // Only the first output after a start passes on its parameter sets; the copies repeated with
  // later key frames are left out.
  if (!s.headersSent) {
    for (int i = 0; i < count; ++i) {
      if (!callback) break;
      if (nals[i].i_type == NAL_SPS)
        callback(0, nals[i].p_payload, nals[i].i_payload);
      else if (nals[i].i_type == NAL_PPS)
        callback(1, nals[i].p_payload, nals[i].i_payload);
    }
    s.headersSent = true;
  }
  // A picture may be split into several slices, and each goes out in a call of its own. NAL units
  // of other types are skipped.
  for (int i = 0; i < count && callback; ++i) {
    if (nals[i].i_type == NAL_SLICE_IDR)
      callback(2, nals[i].p_payload, nals[i].i_payload);
    else if (nals[i].i_type == NAL_SLICE)
      callback(3, nals[i].p_payload, nals[i].i_payload);
  }
  return true;
}
