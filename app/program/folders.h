// The data folders the start-up prepares. Folders are deleted only while the
// one-copy lock is held and only below an absolute data folder: when no
// per-user data folder could be found the folders are relative to the
// working folder, and nothing there is deleted.
#pragma once

#include <string>

// True when `dataDir` is absolute and not the root itself.
bool CanDeleteBelow(const std::string& dataDir);

// Deletes "<dataDir>cef_temp/" with everything in it (the browser makes it
// again); silently, a missing folder is fine.
void DeleteBrowserCache(const std::string& dataDir);

// Creates "screenshot/" and "cache/" (their content stays) and empties
// "tmp/" (deleted and made again).
void PrepareUiFolders(const std::string& dataDir);
