/*
 * Writes a minimal Android project (manifest, one string, one icon) from an ApkSpec into a work
 * folder, then runs aapt2 and zipalign over it. Each tool reads what the step before left in that
 * folder, and only the last one writes the caller's APK path.
 */
#include "testing/apk_builder/apk_builder.h"

#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "platform/win/process.h"

namespace vxtest {

namespace {

// True only for a process that exited by itself with code 0; any other status fails, whatever
// exit_code holds.
bool RunTool(const std::vector<std::string>& argv) {
  auto r = win::RunProcess(argv, 60000);
  return r.status == win::ProcessResult::kExited && r.exit_code == 0;
}

}  // namespace

const std::string& TestIconPng() {
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
      0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9,
      0xfe, 0x92, 0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The length is given because the array holds zero bytes, at which a C string would end.
  static const std::string png(reinterpret_cast<const char*>(kPng), sizeof(kPng));
  return png;
}

bool BuildTestApk(const std::string& work_dir, const std::string& apk_path, const ApkSpec& spec) {
  const std::string dir = work_dir.empty() || work_dir.back() == '/' ? work_dir : work_dir + "/";
  // Parents come before children, since mkdir makes one level only. Its result is not checked, so
  // folders already there are fine.
  for (const char* sub : {"", "res", "res/values", "res/drawable"}) mkdir((dir + sub).c_str(), 0755);
  // Each stream is a temporary, closed at the end of its statement, so the tools find complete
  // files. The spec's values go in unescaped and must be valid XML text.
  std::ofstream(dir + "AndroidManifest.xml")
      << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<manifest xmlns:android=\"http://schemas.android.com/apk/res/android\" package=\""
      << spec.package << "\" android:versionCode=\"" << spec.versionCode << "\" android:versionName=\""
      << spec.versionName
      << "\">\n"
         "  <application android:label=\"@string/app_name\" android:icon=\"@drawable/icon\"/>\n"
         "</manifest>\n";
  std::ofstream(dir + "res/values/strings.xml") << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                                   "<resources><string name=\"app_name\">"
                                                << spec.label << "</string></resources>\n";
  // Both forms define the same resource, drawable/icon, so the manifest's reference fits either.
  if (spec.xmlIcon) {
    std::ofstream(dir + "res/drawable/icon.xml")
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<shape xmlns:android=\"http://schemas.android.com/apk/res/android\" android:shape=\"oval\">\n"
           "  <solid android:color=\"#ff0000\"/>\n"
           "</shape>\n";
  } else {
    std::ofstream(dir + "res/drawable/icon.png", std::ios::binary) << TestIconPng();
  }
  // The chain stops at the first failure. --no-crunch keeps the PNG's bytes unchanged, and -f lets
  // zipalign replace an APK already at apk_path.
  return RunTool({"/usr/bin/aapt2", "compile", "--no-crunch", "--dir", dir + "res", "-o", dir + "compiled.zip"}) &&
         RunTool({"/usr/bin/aapt2", "link", "-o", dir + "unaligned.apk", "-I",
                  "/usr/share/android-framework-res/framework-res.apk", "--manifest", dir + "AndroidManifest.xml",
                  dir + "compiled.zip"}) &&
         RunTool({"/usr/bin/zipalign", "-f", "4", dir + "unaligned.apk", apk_path});
}

}  // namespace vxtest
