// Reading JSON texts the program stored in the user's files (the clipboard
// history and the like). Such a file may be damaged or made by hand, so the
// reader's errors are caught and the nesting is bounded: no file can stop
// the program. A caller treats a text that fails as an absent file and keeps
// the file aside (keepFileAside) rather than overwriting it.
#pragma once

#include <string_view>

#include <json/value.h>

// Deeper nesting than any file of ours holds; the JSON reader recurses once
// per level.
inline constexpr int kStoredJsonMaxDepth = 64;

// Parses one JSON document (comments allowed). False, and `root` null, for a
// text that is no JSON or nests arrays and objects deeper than
// kStoredJsonMaxDepth.
bool parseStoredJson(std::string_view text, Json::Value* root);
