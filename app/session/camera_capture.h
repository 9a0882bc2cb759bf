// Camera capture for camera and microphone redirection: frames from a local
// camera at a fixed rate, converted to I420 and encoded to H.264 (baseline,
// low latency, Annex B), each parameter set and slice handed to a callback.
//
// Callback kinds: 0 sequence parameter set, 1 picture parameter set (both
// once per start, from the first encoded output), 2 IDR slice, 3 other slice.
//
// Threads: init, start, stop and destruction run on the owner's thread, one
// at a time. The callback runs on the capture thread. After stop returns the
// callback is never called again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/session/audio_capture.h"
#include "app/session/camera_source.h"

class CameraCapture {
 public:
  CameraCapture();
  ~CameraCapture();

  CameraCapture(const CameraCapture&) = delete;
  CameraCapture& operator=(const CameraCapture&) = delete;

  // Makes the next init open this video file (or other source the camera
  // reader understands) in place of the camera index; empty restores the
  // index.
  void setSourcePath(std::string path);

  // Opens the camera and the encoder; width, height and fps become what the
  // camera reports (sizes made even). bitrate is in bit/s; fps must be > 0.
  // A repeated init stops a running capture and closes what the earlier
  // init opened first. The first init loads the camera reader's module;
  // without it no camera opens.
  bool init(int cameraIndex, int width, int height, int fps, int bitrate);
  bool start(MediaDataCallback callback);
  // Ends the capture thread; does nothing when not running.
  void stop();
  std::string getLastError() const;

  bool isRunning() const { return running_.load(); }
  int getWidth() const { return width_; }
  int getHeight() const { return height_; }
  int getFps() const { return fps_; }

  // The capture thread's work for one frame: fit it to the encoder's size,
  // convert to I420, encode and deliver the units to `callback`. A frame
  // that is empty or neither BGR nor BGRA leaves the picture as it was.
  // Returns false when encoding failed. For benchmarks; the capture must be
  // initialised and not running.
  bool processFrame(const CameraFrame& frame, const MediaDataCallback& callback);

 private:
  struct State;

  void captureLoop(MediaDataCallback callback);
  void release();
  void setError(std::string text);

  std::unique_ptr<State> state_;
  std::string sourcePath_;
  int cameraIndex_ = 0;
  int width_ = 0;
  int height_ = 0;
  int fps_ = 0;
  int bitrate_ = 0;
  std::atomic<bool> running_{false};
  std::thread thread_;
  mutable std::mutex errorMutex_;
  std::string lastError_;
  // Guards start and stop; the capture thread never takes it.
  std::mutex mutex_;
};
