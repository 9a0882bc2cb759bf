// Conversions between UTF-8 and wide text (UTF-32 on Linux). Invalid UTF-8
// becomes U+FFFD; never fails.
#pragma once

#include <cstdint>
#include <string>

std::wstring utf8ToWide(const std::string& text);
std::string wideToUtf8(const std::wstring& text);
