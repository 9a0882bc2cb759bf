// Builds small real APKs for tests with Debian's Android asset tool (aapt2)
// against the platform's framework resources, so that the APK tool's
// output, the icon entry and the archive are the real thing.
#pragma once

#include <string>

namespace vxtest {

struct ApkSpec {
  std::string package = "com.example.probe";
  std::string label = "Probe App";  // written as a string resource
  int versionCode = 42;
  std::string versionName = "1.2.3";
  // The launcher icon: TestIconPng() at "res/drawable/icon.png", or, with
  // xmlIcon, a shape drawable at "res/drawable/icon.xml".
  bool xmlIcon = false;
};

// A one-pixel PNG, the launcher icon's bytes (kept as they are in the APK).
const std::string& TestIconPng();

// Builds the APK as `apk_path`, with its sources in the folder `work_dir`
// (created; must not hold another build's sources). Returns false when a
// tool is missing or fails.
bool BuildTestApk(const std::string& work_dir, const std::string& apk_path, const ApkSpec& spec);

}  // namespace vxtest
