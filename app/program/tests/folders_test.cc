/*
 * Runs DeleteBrowserCache and PrepareUiFolders on real folder trees under the test's temporary
 * folder and looks at what is left. With an absolute data folder, tmp is emptied and the browser
 * cache removed; with a relative one nothing is deleted, though missing folders are still made.
 * CanDeleteBelow is checked directly for the paths that decide this.
 */
#include "app/program/folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

void Touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

TEST(Folders, TmpIsEmptiedScreenshotAndCacheKeptBrowserCacheDeleted) {
  const fs::path data = fs::path(::testing::TempDir()) / "folders_abs" / "vantorix";
  // Leftovers of an earlier run would blur the result.
  fs::remove_all(data);
  for (const char* f : {"tmp/a.txt", "tmp/sub/b.txt", "screenshot/s.png", "cache/c.png", "cef_temp/x/y"})
    Touch(data / f);
  // The functions are given the folder as a string ending in a slash.
  const std::string dir = data.string() + "/";
  DeleteBrowserCache(dir);
  PrepareUiFolders(dir);
  EXPECT_FALSE(fs::exists(data / "cef_temp"));
  EXPECT_TRUE(fs::is_directory(data / "tmp"));
  EXPECT_TRUE(fs::is_empty(data / "tmp"));
  EXPECT_TRUE(fs::exists(data / "screenshot/s.png"));
  EXPECT_TRUE(fs::exists(data / "cache/c.png"));
  // A first start makes what is missing.
  fs::remove_all(data);
  PrepareUiFolders(dir);
  for (const char* f : {"tmp", "screenshot", "cache"}) EXPECT_TRUE(fs::is_directory(data / f)) << f;
}

TEST(Folders, NothingIsDeletedBelowARelativeDataFolder) {
  const fs::path work = fs::path(::testing::TempDir()) / "folders_rel";
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path before = fs::current_path();
  // Relative paths resolve against the working directory, which is process-wide and so is put back
  // below for later tests.
  fs::current_path(work);
  Touch("vantorix/tmp/keep.txt");
  Touch("vantorix/cef_temp/keep.txt");
  DeleteBrowserCache("vantorix/");
  PrepareUiFolders("vantorix/");
  EXPECT_TRUE(fs::exists("vantorix/tmp/keep.txt"));
  EXPECT_TRUE(fs::exists("vantorix/cef_temp/keep.txt"));
  EXPECT_TRUE(fs::is_directory("vantorix/screenshot"));
  fs::current_path(before);
  struct Case {
    const char* dir;
    bool deletable;
  } cases[] = {{"/home/u/.local/share/vantorix/", true}, {"vantorix/", false}, {"", false}, {"/", false}};
  // "/" is absolute and still refused, so being absolute is not enough.
  for (const Case& c : cases) EXPECT_EQ(CanDeleteBelow(c.dir), c.deletable) << c.dir;
}

}  // namespace
