// Files dropped on a window, standing in for the shell's drop handle of
// WM_DROPFILES. The window host makes a handle for each drop, sends
// WM_DROPFILES with it as wParam and frees it when the message returns, so
// DragFinish has nothing left to do and a window that ignores the message
// leaks nothing.
#pragma once

#include <string>
#include <vector>

#include "platform/win/messages.h"

struct HDROP__;
using HDROP = HDROP__*;

// With iFile 0xFFFFFFFF: the number of files. With a null buffer: the
// length of file iFile in characters (without the terminator). Otherwise
// copies at most cch - 1 characters and a terminator and returns the
// number copied; 0 for an index out of range.
UINT DragQueryFileW(HDROP hDrop, UINT iFile, wchar_t* lpszFile, UINT cch);
// The drop point in the window's client coordinates; false without one.
bool DragQueryPoint(HDROP hDrop, int* x, int* y);
// Nothing to do: the host frees the handle.
void DragFinish(HDROP hDrop);

namespace win {

// A handle for local paths (UTF-8) dropped at (x, y); free it with
// FreeDropFiles.
HDROP CreateDropFiles(const std::vector<std::string>& paths, int x, int y);
void FreeDropFiles(HDROP hDrop);

// The local paths of a text/uri-list (file URIs only; comments, other
// schemes and remote hosts are skipped; %-escapes decoded).
std::vector<std::string> PathsFromUriList(const std::string& uriList);

}  // namespace win
