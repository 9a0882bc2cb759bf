// What the phone-window tests share: a private home, the kit driver as
// thread 0 at a chosen DPI scale with the numbered workers, and the
// recording window opened for real with a picture view.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/core/user_manager.h"
#include "app/phone_window/pad_view.h"
#include "platform/kit/ui/test_driver.h"
#include "testing/session_doubles/session_doubles.h"

class PadFormBase;

namespace pwtest {

std::wstring ResourceRoot();
// The side-bar layout file the program ships.
std::wstring ShippedAppPos();

// The program's controls the phone windows' skins use (HttpImage,
// VideoBoxBDEx, MyBox), for TestDriver::Startup.
ui::Control* PhoneWindowControls(const std::wstring& name);

// A supplier-"1" phone as the window tests open it: equipmentId id, pad
// code "AC3201023" + (1000 + id), name "云机" + id.
std::shared_ptr<PadInfo> SupplierOnePad(int id);

// Runs body as thread 0 with the eighteen workers running.
void RunWithWorkers(ui::TestDriver& driver, const std::function<void()>& body);

// Opens the recording window (UI thread) and makes its picture view a child
// at `rc` (client coordinates of the window, pixels); the view is stored in
// the window's padView.
PadView* OpenWithView(vxtest::RecordingPadForm& window, const ui::UiRect& rc);

// Clicks "upload" in a phone window and checks the file dialog it opens:
// exactly one, for any file, several at once, over the window. The dialog
// is left open for the caller to answer or cancel.
void ExpectUploadDialog(PadFormBase& window);
// The delay indicator of a phone window just opened, as a stalled stream
// shows on it: nothing measured yet ("未测得"); a delay notice each second
// keeps the delay shown; 3 s without one (six rounds of 500 ms, of which
// 2.4 s hold five at most) show no delay again until the next notice.
// `notice` hands the window a delay notice from a session's thread.
void ExpectStallShown(ui::TestDriver& driver, ui::Window* window, const std::function<void(int)>& notice);

}  // namespace pwtest
