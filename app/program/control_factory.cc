/*
 * Turns skin element names into newly constructed controls through a constant table of name and
 * maker function. CreateCustomControl walks the rows from the top and calls only the matching
 * row's maker, so nothing is constructed for a name that has no row. MainThread::Init passes the
 * function to the window kit at startup, and the kit calls back into it from there.
 */
#include "app/program/control_factory.h"

#include "app/backend/http_image.h"
#include "app/session/video_box_bd.h"
#include "app/session/video_box_new.h"
#include "app/ui/key_markers.h"
#include "app/ui/tile_box_list.h"
#include "app/ui/video_image.h"
#include "platform/kit/ui/box.h"
#include "platform/web/cef_control.h"
#include "platform/web/cef_manager.h"

namespace {

struct FactoryRow {
  const wchar_t* name;
  // A plain function pointer, so a row's lambda can't capture anything. Its return type must be
  // exactly ui::Control*, which is why the makers cast: a lambda returning ui::HttpImage* would
  // not convert to this pointer.
  ui::Control* (*make)();
};

// One row a control, first match wins.
const FactoryRow kRows[] = {
    {L"HttpImage", [] { return static_cast<ui::Control*>(new ui::HttpImage()); }},
    {L"VideoImage", [] { return static_cast<ui::Control*>(new ui::VideoImage()); }},
    {L"ScrollBox", [] { return static_cast<ui::Control*>(new ui::ScrollableBox(new ui::VLayout())); }},
    {L"CefControl",
     [] {
       // The windowed browser control unless the browser manager renders off
       // screen (it does not in this program).
       if (nim_comp::CefManager::GetInstance()->IsEnableOffsetRender())
         return static_cast<ui::Control*>(new nim_comp::CefControl());
       return static_cast<ui::Control*>(new nim_comp::CefNativeControl());
     }},
    {L"TileBoxList", [] { return static_cast<ui::Control*>(new ui::TileBoxList(new ui::MyTileLayout())); }},
    {L"MyTileBox", [] { return static_cast<ui::Control*>(new ui::MyTileBox(new ui::TileLayout())); }},
    {L"MyBox", [] { return static_cast<ui::Control*>(new ui::MyBox(new ui::MyLayout())); }},
    {L"VideoBoxBD", [] { return static_cast<ui::Control*>(new ui::VideoBoxBD()); }},
    {L"VideoBoxBDEx", [] { return static_cast<ui::Control*>(new ui::VideoBoxBDEx()); }},
    {L"VideoBoxNew", [] { return static_cast<ui::Control*>(new ui::VideoBoxNew()); }},
};

}  // namespace

ui::Control* CreateCustomControl(const std::wstring& className) {
  for (const FactoryRow& row : kRows)
    if (className == row.name) return row.make();
  return nullptr;
}
