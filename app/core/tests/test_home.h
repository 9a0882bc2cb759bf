// A private home for the whole test process: HOME and XDG_DATA_HOME point
// into a fresh temporary folder before any test (or AppConfig) runs.
#pragma once

#include <string>
#include <vector>

// The temporary home folder, ending in "/".
const std::string& TestHome();
// Reads a whole file; empty when missing.
std::string ReadWholeFile(const std::string& path);
// The names in a folder that do not start with '.', in the folder's order.
std::vector<std::string> ListFolder(const std::string& dir);
