#include "app/core/text_util.h"

#include "platform/kit/ui/base_types.h"

// The window kit already holds the one UTF-8/wide conversion pair the program
// uses; the core's names forward to it so both agree on every input.
std::wstring utf8ToWide(const std::string& s) { return ui::Utf8ToWide(s); }

std::string wideToUtf8(const std::wstring& w) { return ui::WideToUtf8(w); }
