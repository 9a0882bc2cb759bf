#include "platform/kit/hosts/gtk/gtk_host.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/kit/hosts/gtk/cairo_render.h"
#include "platform/kit/hosts/gtk/glib_loop.h"
#include "platform/kit/hosts/gtk/key_map.h"
#include "platform/kit/hosts/gtk/keymap_watch.h"
#include "platform/kit/hosts/gtk/size_requests.h"
#include "platform/kit/hosts/gtk/work_area_fit.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nbase/message_loop.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/control.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/widgets.h"
#include "platform/kit/ui/win_api.h"
#include "platform/win/drop_files.h"
#include "sdk/base/base.h"
// Xlib's macros clash with names above: last.
#include <gdk/gdkx.h>

namespace ui {

namespace {
GtkHost* g_host = nullptr;
// Symbols of keys that lost theirs before the UI thread read them (X11).
gtk_keys::KeymapWatch* g_keymap_watch = nullptr;
// How long a key press waits for the watch to have read it: the watch
// reads at once, the wait only covers a loaded machine.
constexpr std::chrono::milliseconds kKeymapWatchWait{250};
// Geometry the host asked for stays "pending" this long: configure events
// that arrive meanwhile are answers to it, not moves by the user.
constexpr gint64 kPendingUs = 500 * 1000;
// A desktop that has sent nothing at all since the host asked is busy, not
// refusing: the pending time goes on, up to this long after the request.
constexpr gint64 kSilentDesktopUs = 5 * 1000 * 1000;
// How often a size the desktop did not give is asked for again before the
// window takes what it got.
constexpr int kMaxReasks = 2;
}  // namespace

struct GtkHost::NativeWindow : std::enable_shared_from_this<GtkHost::NativeWindow> {
  Window* window = nullptr;  // null once the native window is gone
  uint64_t serial = 0;
  GtkWidget* toplevel = nullptr;
  GtkWidget* overlay = nullptr;
  GtkWidget* area = nullptr;
  GtkIMContext* im = nullptr;
  GdkFrameClock* clock = nullptr;  // a toplevel's, once realised (a reference held)
  // A child window: its drawing area lies in the parent's overlay (no
  // toplevel, no input method, never focused).
  bool child = false;
  std::weak_ptr<NativeWindow> parent;
  bool child_shown = false;
  // A toplevel's child windows by their drawing area.
  std::map<GtkWidget*, std::weak_ptr<NativeWindow>> kids;
  bool rgba = false;
  bool shown = false;
  bool iconified = false;
  bool wm_maximized = false;  // the desktop's frame maximised the window
  bool ime_enabled = true;
  bool active_mirror = false;
  bool keep_above = false;
  bool no_activate = false;  // WS_EX_NOACTIVATE: never takes the keyboard
  bool accept_drop = false;
  bool grabbed = false;
  bool updating = false;  // the kit is being told about a change GTK made
  bool decorated_set = false;
  bool recheck_scheduled = false;
  std::string title;
  UINT icon = 0;  // the icon resource last applied
  UiRect applied;
  UiSize min_applied{-1, -1};
  UiSize max_applied{-1, -1};
  bool resizable_applied = false;
  gint64 pending_until = 0;
  gint64 asked_at = 0;  // when the host last asked the desktop for geometry
  bool heard = true;    // a configure event came since then
  // The desktop reported the geometry last asked for: what differs from it
  // afterwards is someone else's doing (the user's drag, a tiling tool).
  bool answered = true;
  // The request still awaiting its answer asked for a place, not only a
  // size.
  bool place_asked = false;
  int reasks = 0;  // the newest size asked for again this many times
  // The desktop did not give the kit's rectangle `refused` even when asked
  // again, and holds the window at `given` (a tiling desktop): the window
  // keeps what it got, and the host asks again only once the kit's
  // rectangle changes.
  bool settled = false;
  UiRect refused;
  UiRect given;
  UiRect reasked_at;  // the desktop's geometry when the host last asked again
  gtk_geometry::SizeRequests size_requests;  // sizes asked for lately
  std::map<guint16, int> keys_down;  // hardware key -> virtual key
  std::set<guint16> ime_keys;        // keys down as the input method's (VK_PROCESSKEY)
  int cursor = 0;
  // A left press on the caption, not yet a move: the desktop is asked to
  // move the window only once the pointer moves with the button still held.
  bool caption_press = false;
  double caption_x = 0;  // where it went down, in the drawing area
  double caption_y = 0;
  // The last press on the caption that may begin a double click (screen
  // coordinates, X server time).
  bool caption_click = false;
  guint32 caption_click_time = 0;
  double caption_click_x = 0;
  double caption_click_y = 0;
  std::wstring* collect = nullptr;  // IM commits during a key press
  double scroll_accum = 0;
  // The left button went down on this toplevel (or a child window of it)
  // as the second press of the double click whose first click opened it:
  // that press, and whatever the button does until it is let go, reach no
  // window.
  bool swallowing = false;
};

struct GtkHost::Impl {
  std::map<const Window*, std::shared_ptr<NativeWindow>> windows;
  std::thread::id ui_thread;
  uint64_t next_serial = 1;
};

namespace {

using NW = GtkHost::NativeWindow;

WPARAM MouseKeys(guint state) {
  WPARAM mk = 0;
  if (state & GDK_BUTTON1_MASK) mk |= MK_LBUTTON;
  if (state & GDK_BUTTON3_MASK) mk |= MK_RBUTTON;
  if (state & GDK_BUTTON2_MASK) mk |= MK_MBUTTON;
  if (state & GDK_SHIFT_MASK) mk |= MK_SHIFT;
  if (state & GDK_CONTROL_MASK) mk |= MK_CONTROL;
  return mk;
}

LPARAM PointParam(int x, int y) {
  return MAKELPARAM(static_cast<uint16_t>(static_cast<int16_t>(x)), static_cast<uint16_t>(static_cast<int16_t>(y)));
}

bool InputAllowed(NW* nw) { return nw->window && nw->window->IsWindowEnabled(); }

// The desktop's mouse for the low-level hooks: while hooks are installed an
// invisible pop-up off the screen holds the pointer grab, so that moves and
// releases outside the program's windows reach it; those over the
// program's windows still go to them (owner events). A window holding the
// capture takes the grab over and hands it back when it lets go.
struct HookGrab {
  bool active = false;
  bool grabbed = false;
  int window_grabs = 0;  // windows whose capture holds the grab now
  GtkWidget* catcher = nullptr;
};
HookGrab g_hooks;

// The hooks see a mouse event before any window; true when one kept it.
bool HooksKeep(UINT msg, double xRoot, double yRoot) {
  if (!msg || !HasMouseHooks()) return false;
  return RunMouseHooks(msg, POINT{static_cast<int32_t>(std::floor(xRoot)), static_cast<int32_t>(std::floor(yRoot))});
}

// A press or release as the hooks see it (a double click's second press
// has already arrived as a press of its own).
UINT HookButtonMessage(const GdkEventButton* ev) {
  bool down = ev->type == GDK_BUTTON_PRESS;
  if (!down && ev->type != GDK_BUTTON_RELEASE) return 0;
  switch (ev->button) {
    case 1: return down ? WM_LBUTTONDOWN : WM_LBUTTONUP;
    case 3: return down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
    case 2: return down ? WM_MBUTTONDOWN : WM_MBUTTONUP;
    default: return 0;
  }
}

gboolean OnCatcherButton(GtkWidget*, GdkEventButton* ev, gpointer) {
  HooksKeep(HookButtonMessage(ev), ev->x_root, ev->y_root);
  return TRUE;
}

gboolean OnCatcherMotion(GtkWidget*, GdkEventMotion* ev, gpointer) {
  HooksKeep(WM_MOUSEMOVE, ev->x_root, ev->y_root);
  return TRUE;
}

void SyncHookGrab() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  if (!g_hooks.active) {
    if (g_hooks.grabbed) gdk_seat_ungrab(seat);
    g_hooks.grabbed = false;
    if (g_hooks.catcher) gtk_widget_hide(g_hooks.catcher);
    return;
  }
  if (g_hooks.grabbed || g_hooks.window_grabs > 0) return;
  if (!g_hooks.catcher) {
    g_hooks.catcher = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_default_size(GTK_WINDOW(g_hooks.catcher), 1, 1);
    gtk_window_move(GTK_WINDOW(g_hooks.catcher), -100, -100);
    gtk_widget_add_events(g_hooks.catcher, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(g_hooks.catcher, "button-press-event", G_CALLBACK(OnCatcherButton), nullptr);
    g_signal_connect(g_hooks.catcher, "button-release-event", G_CALLBACK(OnCatcherButton), nullptr);
    g_signal_connect(g_hooks.catcher, "motion-notify-event", G_CALLBACK(OnCatcherMotion), nullptr);
  }
  gtk_widget_show(g_hooks.catcher);
  GdkWindow* gw = gtk_widget_get_window(g_hooks.catcher);
  GdkGrabStatus status = gw ? gdk_seat_grab(seat, gw, GDK_SEAT_CAPABILITY_ALL_POINTING, TRUE, nullptr, nullptr,
                                            nullptr, nullptr)
                            : GDK_GRAB_NOT_VIEWABLE;
  g_hooks.grabbed = status == GDK_GRAB_SUCCESS;
  if (!g_hooks.grabbed) {
    base::LogWrite(base::LOG_LEVEL_WARN,
                   "[kit] mouse hooks: the pointer cannot be grabbed (%d); only moves over the program's windows "
                   "reach them",
                   static_cast<int>(status));
  }
}

void SyncCapture(NW* nw) {
  bool want = nw->window && nw->window->IsCaptured();
  if (want == nw->grabbed) return;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  if (want) {
    // The window that holds the capture gets every mouse event, also those
    // over our other windows and those outside all of them, in its own
    // client coordinates: a popup learns of a press outside it that way.
    // A window not on the screen yet cannot be grabbed; its mapping tries
    // again.
    GdkWindow* gw = nw->area ? gtk_widget_get_window(nw->area) : nullptr;
    if (gw && gdk_window_is_viewable(gw) &&
        gdk_seat_grab(seat, gw, GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, nullptr, nullptr, nullptr, nullptr) ==
            GDK_GRAB_SUCCESS) {
      nw->grabbed = true;
      ++g_hooks.window_grabs;
      g_hooks.grabbed = false;  // the window's grab replaced the hooks' one
    }
  } else {
    gdk_seat_ungrab(seat);
    nw->grabbed = false;
    if (g_hooks.window_grabs > 0) --g_hooks.window_grabs;
    SyncHookGrab();
  }
}

// Is the client point on the skin's caption, away from any control that
// takes the mouse? Then the press moves the window.
bool OnCaption(Window* w, int x, int y) {
  UiRect cap = w->GetCaptionRect();
  if (cap.bottom <= cap.top) return false;
  UiRect sc = w->GetShadowCorner();
  UiRect client = w->GetClientRect();
  if (x < sc.left + cap.left || x >= client.right - sc.right - cap.right) return false;
  if (y < sc.top + cap.top || y >= sc.top + cap.bottom) return false;
  Control* c = w->FindControl(UiPoint{x, y});
  for (; c; c = c->GetParent()) {
    if (c->IsInteractive() || c->IsFocusable() || c->HasEventHandlers(kEventMouseButtonDown) ||
        c->HasEventHandlers(kEventClick)) {
      return false;
    }
  }
  return true;
}

// A capture taken before the window was on the screen becomes a grab now.
gboolean OnMapped(GtkWidget*, GdkEvent*, gpointer data) {
  auto keep = static_cast<NW*>(data)->shared_from_this();
  SyncCapture(keep.get());
  return FALSE;
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* nw = static_cast<NW*>(data);
  if (nw->window && nw->window->IsWindowEnabled()) nw->window->Close();
  return TRUE;  // the kit destroys the window itself
}

// Paints what GTK asks to be repainted (the clip it hands over), as a
// platform window paints its update region: each rectangle with only the
// controls that meet it, so a live preview repaints its own card and not the
// whole window, however many cards changed since the last pass (a wall of
// cards in a grid makes a clip of one rectangle a card). Only a clip that
// is no list of rectangles, or an absurd number of them, is painted as its
// bounding box. All rectangles are one pass over one layout: a layout run
// between two of them (asked for by what the first painted) would leave
// the frame half in the old places and half in the new.
void PaintDamage(Window* window, CairoRenderContext* ctx, cairo_t* cr) {
  constexpr int kMaxPasses = 4096;
  std::vector<UiRect> rects;
  cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
  if (list->status == CAIRO_STATUS_SUCCESS && list->num_rectangles <= kMaxPasses) {
    for (int i = 0; i < list->num_rectangles; ++i) {
      const cairo_rectangle_t& r = list->rectangles[i];
      rects.emplace_back(static_cast<int>(std::floor(r.x)), static_cast<int>(std::floor(r.y)),
                         static_cast<int>(std::ceil(r.x + r.width)), static_cast<int>(std::ceil(r.y + r.height)));
    }
  } else {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    rects.emplace_back(static_cast<int>(std::floor(x1)), static_cast<int>(std::floor(y1)),
                       static_cast<int>(std::ceil(x2)), static_cast<int>(std::ceil(y2)));
  }
  cairo_rectangle_list_destroy(list);
  window->PaintRects(ctx, rects);
}

// A picture a window's paint went without is ready: the place it lands is
// painted again, if the window is still there.
void PaintPictureAgain(const void* owner, const UiRect& area) {
  if (g_host) g_host->InvalidateRect(static_cast<Window*>(const_cast<void*>(owner)), area);
}

gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* nw = static_cast<NW*>(data);
  if (!nw->window) return FALSE;
  if (nw->child) {
    // A child paints itself through its window procedure, as on the
    // platform: erase, then paint, with the context in wParam.
    auto keep = nw->shared_from_this();
    CairoRenderContext ctx(cr, nw->window, PaintPictureAgain);
    auto alive = nw->window->GetWeakFlag();
    nw->window->SendMessage(WM_ERASEBKGND, reinterpret_cast<WPARAM>(static_cast<IRenderContext*>(&ctx)), 0);
    if (alive.expired() || !nw->window) return TRUE;
    nw->window->SendMessage(WM_PAINT, reinterpret_cast<WPARAM>(static_cast<IRenderContext*>(&ctx)), 0);
    return TRUE;
  }
  if (nw->rgba) {
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  } else {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
  }
  CairoRenderContext ctx(cr, nw->window, PaintPictureAgain);
  PaintDamage(nw->window, &ctx, cr);
  return TRUE;
}

// Is `ev` the second press of a double click whose first press came at
// `time` (X server time) at (x, y) on the screen: within the desktop's
// double-click time and distance of it?
bool SecondPressOf(guint32 time, double x, double y, const GdkEventButton* ev) {
  gint most = 400;
  gint distance = 5;
  g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &most, "gtk-double-click-distance", &distance,
               nullptr);
  return ev->time - time <= static_cast<guint32>(most) && std::fabs(ev->x_root - x) <= distance &&
         std::fabs(ev->y_root - y) <= distance;
}

// The X server time of the user's latest press or key on any of the
// program's windows, as GDK keeps it for the display (GDK_CURRENT_TIME off
// X11 or before any).
guint32 LatestInputTime() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_user_time(display) : GDK_CURRENT_TIME;
}

// Brings a shown toplevel up with the keyboard, stamped with the time of
// the user's input it answers. Desktops that keep a new window from taking
// the keyboard from the one the user works in (focus-stealing prevention)
// weigh that time against the user's latest action there; a window first
// shown without the keyboard is stamped 0 ("no user action"), which they
// would hold against it.
void Present(NW* nw, guint32 time) {
  GdkWindow* gdk = gtk_widget_get_window(nw->toplevel);
  if (time != GDK_CURRENT_TIME && gdk && GDK_IS_X11_WINDOW(gdk)) gdk_x11_window_set_user_time(gdk, time);
  gtk_window_present_with_time(GTK_WINDOW(nw->toplevel), time);
}

// The user's latest left press on one of the program's windows, and the
// window the program brought up with the keyboard after it. A card opens
// its phone on the first click of a double click, a button its dialog: the
// second press lands on the window clicked wherever the new one leaves the
// point uncovered, and the desktop, which focuses and raises the window
// pressed, hands that window the keyboard back and puts it over the new
// one. That press still belongs to the click that opened the window, so the
// new window is brought up again with its time. A later press, or one
// elsewhere, is the user's own move and is left to the desktop. Where the
// second press lands on the new window itself, it is not the user's click
// on whatever lies under it there (a key of the phone, a menu button): the
// new window does not hear that press nor its release.
struct LeftPress {
  bool seen = false;
  guint32 time = 0;
  double x = 0, y = 0;  // on the screen
  // The top-level window pressed, and whether it had the keyboard then.
  std::weak_ptr<NW> on;
  bool had_keyboard = false;
};
LeftPress g_last_press;
struct Opened {
  std::weak_ptr<NW> window;
  LeftPress after;
};
Opened g_opened;

// A left release away from where its press went down ends a drag, not a
// click: that press begins no double click.
void NoteLeftRelease(const GdkEventButton* ev) {
  if (ev->type != GDK_BUTTON_RELEASE || ev->button != 1 || !g_last_press.seen) return;
  gint distance = 5;
  g_object_get(gtk_settings_get_default(), "gtk-double-click-distance", &distance, nullptr);
  if (std::fabs(ev->x_root - g_last_press.x) <= distance && std::fabs(ev->y_root - g_last_press.y) <= distance)
    return;
  if (g_opened.after.seen && g_opened.after.time == g_last_press.time) g_opened.after.seen = false;
  g_last_press.seen = false;
}

// Notes a left press; true when it is the second press of the double click
// whose first click, on another window still open, opened the window
// pressed (that window then swallows the press and the button's events
// until its release).
bool NoteLeftPress(NW* nw, const GdkEventButton* ev) {
  NoteLeftRelease(ev);
  if (ev->type != GDK_BUTTON_PRESS || ev->button != 1) return false;
  std::shared_ptr<NW> opened = g_opened.window.lock();
  const LeftPress first = g_opened.after;
  g_opened = Opened{};
  std::shared_ptr<NW> top = nw->child ? nw->parent.lock() : nw->shared_from_this();
  g_last_press = LeftPress{true, ev->time, ev->x_root, ev->y_root, top,
                           top && top->toplevel && gtk_window_is_active(GTK_WINDOW(top->toplevel))};
  if (top) top->swallowing = false;  // a new press: whatever was swallowed has ended
  if (!opened || !opened->toplevel || !opened->shown || !opened->window || !first.seen) return false;
  if (!SecondPressOf(first.time, first.x, first.y, ev)) return false;
  if (opened == top) {
    // Pressed on the new window itself.
    std::shared_ptr<NW> clicked = first.on.lock();
    if (!clicked || clicked == top || !clicked->window) return false;
    top->swallowing = true;
    return true;
  }
  if (!opened->window->IsWindowVisible() || opened->window->IsMinimized()) return false;
  Present(opened.get(), ev->time);
  return false;
}

// Is this event one the window swallows: the second press of the double
// click that opened it, a double-click notice of it, or its release (which
// ends the swallowing)?
bool Swallowed(NW* nw, const GdkEventButton* ev) {
  if (NoteLeftPress(nw, ev)) return true;
  std::shared_ptr<NW> top = nw->child ? nw->parent.lock() : nw->shared_from_this();
  if (!top || !top->swallowing || ev->button != 1) return false;
  if (ev->type == GDK_BUTTON_RELEASE) top->swallowing = false;
  return true;
}

// Without a window manager nobody moves the keyboard to the window clicked:
// a press that put the focus in a text box takes it for its window, as a
// desktop that focuses on click would. With one, the keyboard is the
// desktop's business.
void TakeKeyboardForTextBox(NW* nw, guint32 time) {
  if (!nw->window || !nw->toplevel || nw->no_activate) return;
  auto* edit = dynamic_cast<RichEdit*>(nw->window->GetFocus());
  if (!edit || edit->IsReadOnly() || !edit->IsEnabled()) return;
  if (gtk_window_is_active(GTK_WINDOW(nw->toplevel))) return;
  GdkWindow* gdk = gtk_widget_get_window(nw->toplevel);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  if (gdk_x11_screen_supports_net_wm_hint(gdk_window_get_screen(gdk),
                                          gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW")))
    return;
  gdk_window_focus(gdk, time);
}

// Is this press on the caption the second click of a double click? As the
// platform counts them: a press within the desktop's double-click time and
// distance of the one before, that one not itself the end of a double
// click; so two double clicks in a row are two (GDK would make the third
// click a triple click and the fourth a single one).
bool CaptionDoubleClick(NW* nw, const GdkEventButton* ev) {
  const bool second = nw->caption_click &&
                      SecondPressOf(nw->caption_click_time, nw->caption_click_x, nw->caption_click_y, ev);
  nw->caption_click = !second;
  nw->caption_click_time = ev->time;
  nw->caption_click_x = ev->x_root;
  nw->caption_click_y = ev->y_root;
  return second;
}

gboolean OnButton(GtkWidget* widget, GdkEventButton* ev, gpointer data) {
  auto keep = static_cast<NW*>(data)->shared_from_this();
  NW* nw = keep.get();
  // The desktop acts on a press whatever the program does with it. The
  // second click of the double click that opened this window is no click
  // on it: neither its controls nor the hooks hear of it.
  if (Swallowed(nw, ev)) return TRUE;
  // The desktop's hooks see it first, over a disabled window too.
  if (HooksKeep(HookButtonMessage(ev), ev->x_root, ev->y_root)) return TRUE;
  if (!InputAllowed(nw)) return TRUE;
  Window* w = nw->window;
  int x = static_cast<int>(std::floor(ev->x));
  int y = static_cast<int>(std::floor(ev->y));
  WPARAM mk = MouseKeys(ev->state);
  UINT msg = 0;
  if (ev->type == GDK_BUTTON_PRESS) {
    const bool caption = ev->button == 1 && nw->toplevel && OnCaption(w, x, y);
    if (caption && CaptionDoubleClick(nw, ev)) {
      nw->caption_press = false;
      w->SendMessage(WM_NCLBUTTONDBLCLK, static_cast<WPARAM>(HTCAPTION),
                     PointParam(static_cast<int>(ev->x_root), static_cast<int>(ev->y_root)));
      return TRUE;
    }
    if (caption && !w->IsMaximized()) {
      // Not a move yet: a press and its release can arrive together (a tap
      // on a touch pad), and a move begun for a button already up would
      // leave the desktop moving the window, and holding the keyboard,
      // until the next click. The second click of a double click must
      // reach the window too.
      nw->caption_press = true;
      nw->caption_x = ev->x;
      nw->caption_y = ev->y;
      return TRUE;
    }
    nw->caption_press = false;
    if (!caption) nw->caption_click = false;
    if (ev->button == 1) {
      msg = WM_LBUTTONDOWN;
      mk |= MK_LBUTTON;
    } else if (ev->button == 3) {
      msg = WM_RBUTTONDOWN;
      mk |= MK_RBUTTON;
    } else if (ev->button == 2) {
      msg = WM_MBUTTONDOWN;
      mk |= MK_MBUTTON;
    }
  } else if (ev->type == GDK_2BUTTON_PRESS) {
    // The caption's double clicks are told by its presses themselves.
    if (ev->button == 1 && OnCaption(w, x, y)) return TRUE;
    if (!(w->GetClassStyleValue() & CS_DBLCLKS)) return TRUE;
    if (ev->button == 1) msg = WM_LBUTTONDBLCLK;
    else if (ev->button == 3) msg = WM_RBUTTONDBLCLK;
    else if (ev->button == 2) msg = WM_MBUTTONDBLCLK;
  } else if (ev->type == GDK_BUTTON_RELEASE) {
    // The release of a caption click: its press never reached the window.
    if (ev->button == 1 && nw->caption_press) {
      nw->caption_press = false;
      return TRUE;
    }
    if (ev->button == 1) {
      msg = WM_LBUTTONUP;
      mk &= ~MK_LBUTTON;
    } else if (ev->button == 3) {
      msg = WM_RBUTTONUP;
      mk &= ~MK_RBUTTON;
    } else if (ev->button == 2) {
      msg = WM_MBUTTONUP;
      mk &= ~MK_MBUTTON;
    }
  }
  if (!msg) return TRUE;
  int button_vk = ev->button == 1 ? VK_LBUTTON : ev->button == 3 ? VK_RBUTTON : ev->button == 2 ? VK_MBUTTON : 0;
  if (button_vk) SetKeyDown(button_vk, ev->type != GDK_BUTTON_RELEASE);
  if (ev->type == GDK_BUTTON_PRESS) {
    if (!nw->child) {
      gtk_widget_grab_focus(widget);
    } else if (auto parent = nw->parent.lock(); parent && parent->area) {
      // The keyboard stays with the top-level window.
      gtk_widget_grab_focus(parent->area);
    }
  }
  w->SendMessage(msg, mk, PointParam(x, y));
  if (ev->type == GDK_BUTTON_PRESS && !nw->child) TakeKeyboardForTextBox(nw, ev->time);
  SyncCapture(nw);
  return TRUE;
}

const char* CursorName(int cursor) {
  switch (cursor) {
    case IDC_IBEAM: return "text";
    case IDC_WAIT: return "wait";
    case IDC_CROSS: return "crosshair";
    case IDC_SIZENWSE: return "nwse-resize";
    case IDC_SIZENESW: return "nesw-resize";
    case IDC_SIZEWE: return "ew-resize";
    case IDC_SIZENS: return "ns-resize";
    case IDC_SIZEALL: return "move";
    case IDC_NO: return "not-allowed";
    case IDC_HAND: return "pointer";
    default: return "default";
  }
}

void ApplyCursor(NW* nw, int cursor) {
  if (!nw->area || nw->cursor == cursor) return;
  GdkWindow* gw = gtk_widget_get_window(nw->area);
  if (!gw) return;
  nw->cursor = cursor;
  GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(gw), CursorName(cursor));
  gdk_window_set_cursor(gw, c);
  if (c) g_object_unref(c);
}

// A move after a press on the caption: once the pointer has left the spot
// with the left button still down, the desktop moves the window from here
// on. The button is asked of the X server itself, not only of the event: on
// a loaded machine the release may already have happened behind a queued
// move. True while the move belongs to the caption (it reaches no control).
bool CaptionMoveStarts(GtkWidget* widget, NW* nw, GdkEventMotion* ev) {
  if (!(ev->state & GDK_BUTTON1_MASK)) {
    nw->caption_press = false;
    return false;
  }
  if (!gtk_drag_check_threshold(widget, static_cast<int>(nw->caption_x), static_cast<int>(nw->caption_y),
                                static_cast<int>(ev->x), static_cast<int>(ev->y)))
    return true;
  nw->caption_press = false;
  GdkWindow* gw = gtk_widget_get_window(widget);
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = display ? gdk_seat_get_pointer(gdk_display_get_default_seat(display)) : nullptr;
  GdkModifierType held = static_cast<GdkModifierType>(0);
  if (gw && pointer) gdk_window_get_device_position(gw, pointer, nullptr, nullptr, &held);
  if (!(held & GDK_BUTTON1_MASK)) return true;
  // From where the button went down, so the window keeps its place under
  // the pointer.
  gtk_window_begin_move_drag(GTK_WINDOW(nw->toplevel), 1, static_cast<int>(ev->x_root - ev->x + nw->caption_x),
                             static_cast<int>(ev->y_root - ev->y + nw->caption_y), ev->time);
  return true;
}

gboolean OnMotion(GtkWidget* widget, GdkEventMotion* ev, gpointer data) {
  auto keep = static_cast<NW*>(data)->shared_from_this();
  NW* nw = keep.get();
  if (HooksKeep(WM_MOUSEMOVE, ev->x_root, ev->y_root)) return TRUE;
  if (!InputAllowed(nw)) return TRUE;
  if (nw->caption_press && CaptionMoveStarts(widget, nw, ev)) return TRUE;
  // The shape of the control under the mouse first (a text cursor over an
  // edit); the window's own handling may set another.
  if (!nw->window->IsCaptured() && !nw->window->GetCapturedControl()) {
    Control* c = nw->window->FindControl(UiPoint{static_cast<int>(ev->x), static_cast<int>(ev->y)});
    auto* edit = dynamic_cast<RichEdit*>(c);
    ApplyCursor(nw, edit && !edit->IsReadOnly() && edit->IsEnabled() ? IDC_IBEAM : IDC_ARROW);
  }
  nw->window->SendMessage(WM_MOUSEMOVE, MouseKeys(ev->state),
                          PointParam(static_cast<int>(std::floor(ev->x)), static_cast<int>(std::floor(ev->y))));
  SyncCapture(nw);
  return TRUE;
}

gboolean OnLeave(GtkWidget*, GdkEventCrossing* ev, gpointer data) {
  auto keep = static_cast<NW*>(data)->shared_from_this();
  NW* nw = keep.get();
  if (!nw->window || ev->mode != GDK_CROSSING_NORMAL) return FALSE;
  nw->window->SendMessage(WM_MOUSELEAVE, 0, 0);
  return FALSE;
}

gboolean OnScroll(GtkWidget*, GdkEventScroll* ev, gpointer data) {
  auto keep = static_cast<NW*>(data)->shared_from_this();
  NW* nw = keep.get();
  if (!InputAllowed(nw)) return TRUE;
  int delta = 0;
  switch (ev->direction) {
    case GDK_SCROLL_UP: delta = WHEEL_DELTA; break;
    case GDK_SCROLL_DOWN: delta = -WHEEL_DELTA; break;
    case GDK_SCROLL_SMOOTH: {
      nw->scroll_accum -= ev->delta_y * WHEEL_DELTA;
      delta = static_cast<int>(nw->scroll_accum);
      nw->scroll_accum -= delta;
      break;
    }
    default: return TRUE;
  }
  if (delta == 0) return TRUE;
  WPARAM wp = MAKEWPARAM(static_cast<uint16_t>(MouseKeys(ev->state)), static_cast<uint16_t>(static_cast<int16_t>(delta)));
  nw->window->SendMessage(WM_MOUSEWHEEL, wp, PointParam(static_cast<int>(ev->x_root), static_cast<int>(ev->y_root)));
  return TRUE;
}

// Text goes through the input method while an editable rich edit has the
// keyboard, or always for a window that takes text of its own.
bool WantsInputMethod(Window* w) {
  if (w->TakesTextInput()) return true;
  auto* edit = dynamic_cast<RichEdit*>(w->GetFocus());
  return edit && !edit->IsReadOnly() && edit->IsEnabled() && edit->IsImeEnabled();
}

void UpdateImCursor(NW* nw) {
  if (!nw->im || !nw->window) return;
  Control* focus = nw->window->GetFocus();
  if (!focus) return;
  UiRect rc = focus->GetPos();
  GdkRectangle r{rc.left, rc.top, 1, rc.GetHeight()};
  gtk_im_context_set_cursor_location(nw->im, &r);
}

// Keys that come while the clipboard is read (the read runs the loop until
// the clipboard's owner answers) wait, and so do the keys behind them, until
// the read and the message that asked for it are over: text typed after a
// paste stays after it.
struct HeldKey {
  std::weak_ptr<NW> nw;
  GdkEvent* event;
};
int g_clipboard_reads = 0;
std::deque<HeldKey> g_held_keys;
bool g_replay_scheduled = false;

gboolean HandleKey(NW* nw, GdkEventKey* ev);

gboolean ReplayHeldKeys(gpointer) {
  g_replay_scheduled = false;
  while (!g_held_keys.empty() && g_clipboard_reads == 0) {
    HeldKey key = g_held_keys.front();
    g_held_keys.pop_front();
    if (auto nw = key.nw.lock()) HandleKey(nw.get(), &key.event->key);
    gdk_event_free(key.event);
  }
  return G_SOURCE_REMOVE;
}

void ScheduleReplay() {
  if (g_replay_scheduled || g_held_keys.empty()) return;
  g_replay_scheduled = true;
  g_idle_add_full(G_PRIORITY_HIGH, ReplayHeldKeys, nullptr, nullptr);
}

void DropHeldKeys() {
  for (HeldKey& key : g_held_keys) gdk_event_free(key.event);
  g_held_keys.clear();
}

gboolean OnKey(GtkWidget*, GdkEventKey* ev, gpointer data) {
  auto keep = static_cast<NW*>(data)->shared_from_this();
  if (g_clipboard_reads > 0 || !g_held_keys.empty()) {
    g_held_keys.push_back({keep, gdk_event_copy(reinterpret_cast<GdkEvent*>(ev))});
    if (g_clipboard_reads == 0) ScheduleReplay();
    return TRUE;
  }
  return HandleKey(keep.get(), ev);
}

// The UTF-16 units of a text, one WM_CHAR each, as the platform sends
// characters beyond the Basic Multilingual Plane (the kit joins the pairs
// again for its controls).
std::vector<WPARAM> Utf16Units(const std::wstring& text) {
  std::vector<WPARAM> units;
  for (wchar_t c : text) {
    const auto cp = static_cast<uint32_t>(c);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      units.push_back(0xD800 + ((cp - 0x10000) >> 10));
      units.push_back(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      units.push_back(cp);
    }
  }
  return units;
}

// Sends each unit as a character message; false once the window is gone.
bool SendChars(NW* nw, UINT msg, const std::vector<WPARAM>& units, LPARAM lp) {
  auto alive = nw->window->GetWeakFlag();
  for (WPARAM unit : units) {
    nw->window->SendMessage(msg, unit, lp);
    if (alive.expired() || !nw->window) return false;
  }
  return true;
}

gboolean HandleKey(NW* nw, GdkEventKey* ev) {
  if (!InputAllowed(nw)) return TRUE;
  Window* w = nw->window;
  auto alive = w->GetWeakFlag();
  bool down = ev->type == GDK_KEY_PRESS;
  // A press whose symbol was taken off its key before the press was read
  // here (a tool typing a character the keyboard lacks) has none: it gets
  // the one its key carried when it went down.
  GdkEventKey recovered;
  if (down && (ev->keyval == 0 || ev->keyval == GDK_KEY_VoidSymbol) && g_keymap_watch) {
    const unsigned long sym = g_keymap_watch->SymbolAt(ev->hardware_keycode, ev->time,
                                                       (ev->state & GDK_SHIFT_MASK) != 0, kKeymapWatchWait);
    if (sym != 0) {
      recovered = *ev;
      recovered.keyval = static_cast<guint>(sym);
      ev = &recovered;
    }
  }
  // The key's unshifted value names the virtual key (Shift+1 is still '1').
  guint base = ev->keyval;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
  guint translated = 0;
  if (gdk_keymap_translate_keyboard_state(keymap, ev->hardware_keycode, static_cast<GdkModifierType>(0), ev->group,
                                          &translated, nullptr, nullptr, nullptr) &&
      gtk_keys::KeyvalToVirtualKey(translated) != 0) {
    base = translated;
  }
  int vk = gtk_keys::KeyvalToVirtualKey(base);
  if (vk == 0) vk = gtk_keys::KeyvalToVirtualKey(ev->keyval);
  unsigned scan = ev->hardware_keycode >= 8 ? ev->hardware_keycode - 8u : 0u;
  bool alt = (ev->state & GDK_MOD1_MASK) != 0;
  bool ctrl = (ev->state & GDK_CONTROL_MASK) != 0;
  bool extended = gtk_keys::IsExtendedKey(ev->keyval);
  bool use_im = nw->im && nw->ime_enabled && WantsInputMethod(w);
  bool sys = (alt && vk != VK_MENU && !ctrl) || vk == VK_F10;
  if (down) {
    bool repeat = nw->keys_down.count(ev->hardware_keycode) > 0;
    if (vk) SetKeyDown(vk, true);
    LPARAM lp = gtk_keys::MakeKeyLParam(scan, extended, alt, repeat, false);
    std::wstring committed;
    bool consumed = false;
    if (use_im) {
      UpdateImCursor(nw);
      nw->collect = &committed;
      consumed = gtk_im_context_filter_keypress(nw->im, ev);
      nw->collect = nullptr;
    }
    const uint32_t own = gtk_keys::KeyToChar(ev->keyval, ctrl);
    // The input method's own keys: those it kept, and those whose press
    // gave text other than the key's character (Enter ending a
    // composition). Their text comes as characters alone, with no key
    // data, as composed text does on the platform.
    const bool imText = consumed && !(committed.size() == 1 && static_cast<uint32_t>(committed[0]) == own);
    nw->keys_down[ev->hardware_keycode] = vk;
    if (consumed && committed.empty()) {
      nw->ime_keys.insert(ev->hardware_keycode);
      w->SendMessage(WM_KEYDOWN, VK_PROCESSKEY, lp);
      return TRUE;
    }
    if (!consumed && own) committed.assign(1, static_cast<wchar_t>(own));
    // A key with no virtual key of its own that types text (a character
    // the layout or a typing tool put on a spare key) is the input
    // method's key too, so that windows sending keys as key events leave
    // it to its text.
    const int sent = imText || (vk == 0 && !committed.empty()) ? VK_PROCESSKEY : vk;
    if (sent == VK_PROCESSKEY)
      nw->ime_keys.insert(ev->hardware_keycode);
    else
      nw->ime_keys.erase(ev->hardware_keycode);
    w->SendMessage(sent == VK_PROCESSKEY ? WM_KEYDOWN : sys ? WM_SYSKEYDOWN : WM_KEYDOWN, static_cast<WPARAM>(sent),
                   lp);
    if (alive.expired() || !nw->window) return TRUE;
    if (committed.empty()) return TRUE;
    const UINT msg = !consumed && sys ? WM_SYSCHAR : WM_CHAR;
    SendChars(nw, msg, Utf16Units(committed), imText ? 1 : lp);
  } else {
    // The key goes up as it went down (its symbol may be gone by now).
    if (auto it = nw->keys_down.find(ev->hardware_keycode); it != nw->keys_down.end()) {
      if (it->second) vk = it->second;
      nw->keys_down.erase(it);
    }
    if (vk) SetKeyDown(vk, false);
    const bool imKey = nw->ime_keys.erase(ev->hardware_keycode) > 0;
    if (use_im) gtk_im_context_filter_keypress(nw->im, ev);
    LPARAM lp = gtk_keys::MakeKeyLParam(scan, extended, alt, true, true);
    if (imKey)
      w->SendMessage(WM_KEYUP, VK_PROCESSKEY, lp);
    else
      w->SendMessage(sys ? WM_SYSKEYUP : WM_KEYUP, static_cast<WPARAM>(vk), lp);
  }
  return TRUE;
}

void OnCommit(GtkIMContext*, const gchar* str, gpointer data) {
  auto keep = static_cast<NW*>(data)->shared_from_this();
  NW* nw = keep.get();
  std::wstring text = Utf8ToWide(str ? str : "");
  if (nw->collect) {
    nw->collect->append(text);
    return;
  }
  // Committed by the input method's own window, outside a key press.
  if (!InputAllowed(nw)) return;
  SendChars(nw, WM_CHAR, Utf16Units(text), 1);
}

// A desktop that focuses the window clicked may do so only after it has
// passed the click on (a tiling one does): the program has then already
// answered the click by bringing up a window with the keyboard (the menu of
// the button clicked), and the desktop's notice that the window clicked
// has the keyboard arrives after it. Taken as the user's move, it would
// take the activation from the new window, and a menu closes on that: the
// click would only have moved the keyboard. The click's answer keeps the
// activation and is brought up again with the click's time, once. A window
// that had the keyboard when pressed heard of it before the press, and one
// that hears of it before the program answered the click heard in order.
bool ClickAnsweredElsewhere(NW* nw) {
  if (g_last_press.on.lock().get() == nw) g_last_press.had_keyboard = true;
  const LeftPress press = g_opened.after;
  std::shared_ptr<NW> opened = g_opened.window.lock();
  if (!opened || opened.get() == nw || !press.seen || press.had_keyboard || press.on.lock().get() != nw) return false;
  g_opened.after.had_keyboard = true;  // once
  if (!opened->toplevel || !opened->shown || !opened->window || !opened->window->IsActive() ||
      !opened->window->IsWindowVisible() || opened->window->IsMinimized())
    return false;
  Present(opened.get(), press.time);
  return true;
}

// Where the X server sends the keyboard now, on a desktop without a window
// manager. There the keyboard can follow the pointer, and GDK tells of that
// starting and ending from the server's notices, which the program reads
// late when it is busy: a window the program has since given the keyboard
// for good can hear it lost it, and the window the pointer crossed before
// that can hear it got it, after the fact. The server's answer is what
// holds. With a window manager its notices are taken as they come.
enum class Keyboard { kUnknown, kHere, kElsewhere, kFollowsPointer };
Keyboard KeyboardNow(NW* nw) {
  GdkWindow* gdk = nw->toplevel ? gtk_widget_get_window(nw->toplevel) : nullptr;
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return Keyboard::kUnknown;
  if (gdk_x11_screen_supports_net_wm_hint(gdk_window_get_screen(gdk),
                                          gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW")))
    return Keyboard::kUnknown;
  GdkDisplay* gdisplay = gdk_window_get_display(gdk);
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  const ::Window own = GDK_WINDOW_XID(gdk);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // On the root window, as on PointerRoot, the keys go where the pointer is.
  if (focus == PointerRoot || focus == gdk_x11_get_default_root_xwindow()) return Keyboard::kFollowsPointer;
  // The focus window is ours or lies inside ours (GDK's own focus window);
  // a few levels at most.
  for (int depth = 0; depth < 8 && focus != None; ++depth) {
    if (focus == own) return Keyboard::kHere;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    gdk_x11_display_error_trap_push(gdisplay);
    const Status ok = XQueryTree(display, focus, &root, &parent, &children, &count);
    gdk_x11_display_error_trap_pop_ignored(gdisplay);
    if (children) XFree(children);
    if (!ok || focus == root) break;
    focus = parent;
  }
  return Keyboard::kElsewhere;
}

gboolean OnFocusIn(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto keep = static_cast<NW*>(data)->shared_from_this();
  NW* nw = keep.get();
  if (!nw->window) return FALSE;
  // The desktop's notice can come after the program hid or minimised the
  // window again (a window hidden as soon as it appeared, a dialog's answer
  // that minimises its owner while the dialog's end hands the owner the
  // focus): activating it would show or restore it. A window brought back
  // from the task bar hears of it as a state change first.
  if (!nw->window->IsWindowVisible() || nw->window->IsMinimized()) return FALSE;
  if (KeyboardNow(nw) == Keyboard::kElsewhere) return FALSE;
  if (ClickAnsweredElsewhere(nw)) return FALSE;
  if (nw->im) gtk_im_context_focus_in(nw->im);
  if (!nw->window->IsActive()) {
    nw->active_mirror = true;
    nw->window->ActiveWindow();
  }
  if (nw->window) nw->window->SendMessage(WM_SETFOCUS, 0, 0);
  return FALSE;
}

gboolean OnFocusOut(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto keep = static_cast<NW*>(data)->shared_from_this();
  NW* nw = keep.get();
  if (!nw->window) return FALSE;
  if (nw->im) gtk_im_context_focus_out(nw->im);
  // Keys released while another program has the keyboard are never seen.
  for (auto& [hw, vk] : nw->keys_down) {
    if (vk) SetKeyDown(vk, false);
  }
  nw->keys_down.clear();
  nw->ime_keys.clear();
  auto alive = nw->window->GetWeakFlag();
  nw->window->SendMessage(WM_KILLFOCUS, 0, 0);
  if (alive.expired() || !nw->window) return FALSE;
  // The keyboard went to another program: tell the window it is no longer
  // the active one (menus and pop-ups close on this).
  if (nw->window->IsActive() && KeyboardNow(nw) != Keyboard::kHere) {
    nw->active_mirror = false;
    nw->window->SendMessage(WM_ACTIVATE, WA_INACTIVE, 0);
  }
  return FALSE;
}

// A window rectangle (with its shadow) sized as the kit's SetPos sizes it:
// within the window's least and largest sizes, its left and top kept.
UiRect WithinSizeLimits(const Window* window, const UiRect& rc) {
  const UiSize least = window->GetMinInfo(false);
  const UiSize most = window->GetMaxInfo(false);
  const UiRect shadow = window->GetShadowCorner();
  const int sw = shadow.left + shadow.right;
  const int sh = shadow.top + shadow.bottom;
  int w = rc.GetWidth();
  int h = rc.GetHeight();
  if (least.cx > 0) w = std::max(w, least.cx + sw);
  if (least.cy > 0) h = std::max(h, least.cy + sh);
  if (most.cx > 0) w = std::min(w, most.cx + sw);
  if (most.cy > 0) h = std::min(h, most.cy + sh);
  return UiRect(rc.left, rc.top, rc.left + w, rc.top + h);
}

// Tells the kit where the desktop put the window, when that differs from
// what the kit holds (the user moved or sized it).
// A size the user dragged goes to the window as WM_SIZING first (the edge
// from the side that changed: the width as the right edge, the height
// alone as the bottom), so that a window that keeps a shape rewrites the
// rectangle; the rewritten rectangle, kept on the screen (a window grown
// past the bottom or right of the work area is moved back, or made smaller
// in its shape: work_area_fit.h), is what the window and the desktop then
// take.
// After the desktop's refusal (`refused`), what the window's limits make
// of the geometry it was given is not asked for: the desktop would refuse
// that too, and the window would ask without end. The window keeps it, cut
// to the geometry it was given.
void TakeGtkGeometry(NW* nw, const UiRect& now, bool refused = false) {
  if (!nw->window || nw->updating || nw->window->IsMinimized()) return;
  const UiRect held = nw->window->GetWindowRect(true);
  if (now == held || now.IsRectEmpty()) return;
  // The desktop still holds the window where it put it after refusing.
  if (nw->settled && now == nw->given && held == nw->refused) return;
  // The desktop's answer to an older size request, taken up only now: the
  // answer to the newest request follows.
  if (nw->size_requests.IsLateAnswer(UiSize{now.GetWidth(), now.GetHeight()}, g_get_monotonic_time(),
                                     nw->min_applied, nw->max_applied))
    return;
  UiRect target = now;
  const bool wider = now.GetWidth() != held.GetWidth();
  const bool taller = now.GetHeight() != held.GetHeight();
  if ((wider || taller) && !nw->window->IsMaximized() && (nw->window->GetStyle() & WS_THICKFRAME)) {
    auto alive = nw->window->GetWeakFlag();
    const gtk_geometry::ShapeOf shapeOf = [nw, &alive](const UiRect& proposed, WPARAM edge) {
      if (alive.expired() || !nw->window) return proposed;
      RECT rc{proposed.left, proposed.top, proposed.right, proposed.bottom};
      nw->window->SendMessage(WM_SIZING, edge, reinterpret_cast<LPARAM>(&rc));
      if (alive.expired() || !nw->window) return proposed;
      UiRect r = proposed;
      if (rc.right > rc.left && rc.bottom > rc.top) r = UiRect(rc.left, rc.top, rc.right, rc.bottom);
      return WithinSizeLimits(nw->window, r);
    };
    const UiRect shaped = shapeOf(now, wider ? WMSZ_RIGHT : WMSZ_BOTTOM);
    if (alive.expired() || !nw->window) return;
    target = gtk_geometry::KeepOnWorkArea(now, shaped, g_host ? g_host->GetWorkArea(now) : UiRect(), shapeOf);
    if (alive.expired() || !nw->window) return;
  }
  nw->updating = true;
  nw->window->SetPos(target, false, SWP_NOZORDER | SWP_NOACTIVATE, nullptr, true);
  nw->updating = false;
  nw->applied = now;
  const UiRect kept = nw->window->GetWindowRect(true);
  if (kept == now) return;
  if (refused) {
    // What the window's limits made of `now` was asked for and refused: the
    // desktop keeps the window at `now` (a tile). The window lays itself out
    // to all of it, below its least size where the desktop gave less and
    // beyond its largest where it gave more: laid out to its limits it would
    // show only a part of itself in a smaller tile, and leave the rest of a
    // larger one blank. (A window that keeps a shape keeps it inside its
    // layout, as it does maximised.)
    if (!(now == kept)) {
      nw->updating = true;
      nw->window->TakeGivenRect(now);
      nw->updating = false;
    }
    nw->settled = true;
    nw->given = now;
    nw->refused = nw->window->GetWindowRect(true);
    nw->applied = nw->refused;
    return;
  }
  // The desktop takes the rewritten rectangle (or what the window's limits
  // made of it).
  if (g_host) g_host->UpdateNativeWindow(nw->window);
}

UiRect CurrentGtkGeometry(NW* nw) {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  gtk_window_get_position(GTK_WINDOW(nw->toplevel), &x, &y);
  gtk_window_get_size(GTK_WINDOW(nw->toplevel), &w, &h);
  return UiRect(x, y, x + w, y + h);
}

gboolean RecheckGeometry(gpointer data);

// Looks at the window's geometry again once the pending time is over.
void ScheduleRecheck(const std::shared_ptr<NW>& nw) {
  if (nw->recheck_scheduled) return;
  nw->recheck_scheduled = true;
  const gint64 wait = std::max<gint64>(0, nw->pending_until - g_get_monotonic_time());
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(wait / 1000 + 10), RecheckGeometry,
                     new std::weak_ptr<NW>(nw), [](gpointer p) { delete static_cast<std::weak_ptr<NW>*>(p); });
}

bool SameSize(const UiRect& a, const UiRect& b) {
  return a.GetWidth() == b.GetWidth() && a.GetHeight() == b.GetHeight();
}

// Whether `now` has a size the host asked for lately but not last (or such a
// size fitted into the window's limits): GTK's or the desktop's late answer
// to an older request, not anyone's choice.
bool IsOlderAskedSize(const NW* nw, const UiRect& now, gint64 t) {
  return !SameSize(now, nw->applied) &&
         nw->size_requests.IsLateAnswer(UiSize{now.GetWidth(), now.GetHeight()}, t, nw->min_applied, nw->max_applied);
}

// The host has just asked the desktop for geometry: what the desktop sends
// is taken as its answer until the pending time is over.
void AwaitAnswer(const std::shared_ptr<NW>& nw) {
  nw->asked_at = g_get_monotonic_time();
  nw->heard = false;
  nw->answered = false;
  nw->pending_until = nw->asked_at + kPendingUs;
  ScheduleRecheck(nw);
}

// The pending time is over: the window has the size the host asked for
// last, or it does not. GTK can drop a size request made while it still
// takes up the desktop's answer to the one before (a window turned twice
// in quick succession), a desktop answers new size limits by fitting the
// window's old size into them, and a busy desktop answers a window the kit
// maximised late, with its old normal size first: none is a size the user
// chose, so the size is asked for again, directly of the desktop. So is the
// place: a desktop that takes a window's new place before its new size
// keeps the old size on the screen by moving the window (a window restored
// from the whole screen lands at the top, its left edge kept). What the
// desktop gives after that is what the window takes.
// Nothing is asked again once the desktop has reported the geometry asked
// for, nor a place when only a size was asked for: a window moved by the
// user or a tool while the UI thread was busy stays where it was put. The
// one exception is a size the host itself asked for before (or that size
// fitted into the old limits): GTK can send its own older request again
// after the desktop has answered the newest one, and the desktop may move
// the window to keep that size on the screen. That is nobody's choice: the
// request is asked for again, as if it had not been answered.
void CheckGeometryAnswer(const std::shared_ptr<NW>& nw) {
  // A hidden window has no geometry of the desktop's; its next showing
  // brings the desktop's answer anew.
  if (!nw->shown || !gtk_widget_get_mapped(nw->toplevel)) return;
  const UiRect now = CurrentGtkGeometry(nw.get());
  if (nw->answered && IsOlderAskedSize(nw.get(), now, g_get_monotonic_time())) {
    // The place it was answered at is asked for again with the size.
    nw->answered = false;
    nw->place_asked = true;
  }
  if (!nw->answered && !nw->place_asked && nw->applied.GetWidth() > 0 && nw->applied.GetHeight() > 0)
    nw->applied = UiRect(now.left, now.top, now.left + nw->applied.GetWidth(), now.top + nw->applied.GetHeight());
  const bool sized = SameSize(now, nw->applied);
  bool placed = now.left == nw->applied.left && now.top == nw->applied.top;
  GdkWindow* gdk = gtk_widget_get_window(nw->toplevel);
  if (!(sized && placed) && !nw->answered && nw->window && !nw->iconified && !nw->wm_maximized && gdk &&
      !nw->updating &&
      !nw->window->IsMinimized() && nw->applied.GetWidth() > 0 &&
      nw->applied.GetHeight() > 0 && nw->reasks < kMaxReasks) {
    ++nw->reasks;
    nw->reasked_at = now;
    // The size asked again where the desktop holds the window may not fit
    // there (a tiling desktop let the window float meanwhile, and now sizes
    // it as asked): it is asked at a place that keeps it on the work area.
    if (g_host) {
      const UiRect onScreen = gtk_geometry::MoveOntoWorkArea(nw->applied, now, g_host->GetWorkArea(now));
      if (!(onScreen == nw->applied)) {
        nw->applied = onScreen;
        nw->place_asked = true;
        placed = false;
      }
    }
    if (placed)
      gdk_window_resize(gdk, nw->applied.GetWidth(), nw->applied.GetHeight());
    else
      gdk_window_move_resize(gdk, nw->applied.left, nw->applied.top, nw->applied.GetWidth(),
                             nw->applied.GetHeight());
    AwaitAnswer(nw);
    return;
  }
  // Asked again and given the same as before: the desktop places the
  // window itself. (A user's drag meanwhile gives something else each time.)
  const bool refused =
      !(sized && placed) && !nw->answered && nw->reasks >= kMaxReasks && now == nw->reasked_at;
  nw->answered = true;
  TakeGtkGeometry(nw.get(), now, refused);
}

gboolean RecheckGeometry(gpointer data) {
  auto nw = static_cast<std::weak_ptr<NW>*>(data)->lock();
  if (nw) {
    nw->recheck_scheduled = false;
    const gint64 now = g_get_monotonic_time();
    // A desktop that has not answered at all yet is only late (a loaded
    // machine): what it sends first may still be on its way to the size
    // asked for, or an older size fitted into new limits, and is no size
    // the user dragged.
    if (nw->toplevel && !nw->heard && now >= nw->pending_until && now - nw->asked_at < kSilentDesktopUs &&
        nw->shown && gtk_widget_get_mapped(nw->toplevel))
      nw->pending_until = now + kPendingUs;
    // A newer request made the pending time longer: look again at its end.
    if (nw->toplevel && now < nw->pending_until) ScheduleRecheck(nw);
    else if (nw->toplevel) CheckGeometryAnswer(nw);
  }
  return G_SOURCE_REMOVE;
}

gboolean OnConfigure(GtkWidget* widget, GdkEventConfigure* ev, gpointer data) {
  auto keep = static_cast<NW*>(data)->shared_from_this();
  NW* nw = keep.get();
  if (!nw->window || nw->updating) return FALSE;
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  UiRect now(x, y, x + ev->width, y + ev->height);
  gint64 t = g_get_monotonic_time();
  nw->heard = true;
  if (t < nw->pending_until) {
    // Maybe an answer to an older request, maybe the user: the recheck
    // looks again once the request has had its time. The desktop's own
    // notice says where it put the window when it sent it, which the
    // window may have left since (a move that reached the UI thread
    // together with the answer).
    const UiRect reported(ev->x, ev->y, ev->x + ev->width, ev->y + ev->height);
    if (now == nw->applied || (ev->send_event && reported == nw->applied)) {
      nw->pending_until = 0;
      nw->answered = true;
    }
    return FALSE;
  }
  // An older request of the host's, sent again after the newest was
  // answered: the window does not take it, and the host looks again.
  if (IsOlderAskedSize(nw, now, t)) {
    ScheduleRecheck(keep);
    return FALSE;
  }
  TakeGtkGeometry(nw, now);
  return FALSE;
}

gboolean OnWindowState(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto keep = static_cast<NW*>(data)->shared_from_this();
  NW* nw = keep.get();
  if (!nw->window) return FALSE;
  auto alive = nw->window->GetWeakFlag();
  if (ev->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
    bool iconified = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    nw->iconified = iconified;
    nw->updating = true;
    if (iconified && !nw->window->IsMinimized()) nw->window->Minimize();
    else if (!iconified && nw->window->IsMinimized()) nw->window->Restore();
    nw->updating = false;
  }
  if (alive.expired() || !nw->window) return FALSE;
  // Maximised or restored from the desktop's frame: the kit does the same,
  // so that its rectangle and its restore rectangle stay right.
  if (ev->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
    bool maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    nw->wm_maximized = maximized;
    if (maximized && !nw->window->IsMaximized()) nw->window->Maximize();
    else if (!maximized && nw->window->IsMaximized()) nw->window->Restore();
  }
  return FALSE;
}

// The layout phase of a frame, before it paints: a layout the tree still
// waits for runs here, so that what it moves is repainted in this frame
// together with the rest of its damage. Run at the start of the paint
// instead, it would repaint only the damage GTK had already collected, and
// the frame would show the new places inside it and the old ones around.
// The wheel turned since the last frame is routed first, summed, so that
// what its move sets off is laid out and painted in this frame too.
void OnFrameLayout(GdkFrameClock*, gpointer data) {
  auto keep = static_cast<NW*>(data)->shared_from_this();  // a resize handler may close the window
  if (keep->window && keep->window->WheelWaiting()) keep->window->RouteWaitingWheel();
  if (keep->window && keep->window->NeedsLayout()) keep->window->ProcessLayout();
}

// Asks GTK to repaint a rectangle of the window (all of it when empty).
// A window that still waits for a layout has it run in the coming frame's
// layout phase (OnFrameLayout), whose repaint then joins this one.
void QueueRepaint(NW* nw, const UiRect& rc) {
  if (!nw->area) return;
  if (rc.IsRectEmpty()) gtk_widget_queue_draw(nw->area);
  else gtk_widget_queue_draw_area(nw->area, rc.left, rc.top, rc.GetWidth(), rc.GetHeight());
  if (nw->clock && nw->window && nw->window->NeedsLayout())
    gdk_frame_clock_request_phase(nw->clock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
}

void OnRealize(GtkWidget* widget, gpointer data) {
  auto* nw = static_cast<NW*>(data);
  if (nw->im) gtk_im_context_set_client_window(nw->im, gtk_widget_get_window(widget));
  if (!nw->child && !nw->clock) {
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(widget)) {
      nw->clock = GDK_FRAME_CLOCK(g_object_ref(clock));
      g_signal_connect(clock, "layout", G_CALLBACK(OnFrameLayout), nw);
    }
  }
}

void OnDragData(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* sel, guint, guint, gpointer data) {
  auto keep = static_cast<NW*>(data)->shared_from_this();
  NW* nw = keep.get();
  if (!nw->window || !g_host) return;
  gchar** uris = gtk_selection_data_get_uris(sel);
  std::string list;
  for (gchar** u = uris; u && *u; ++u) {
    list += *u;
    list += "\r\n";
  }
  g_strfreev(uris);
  g_host->DeliverDroppedUris(nw->window, list, x, y);
}

// The overlay asks where a child goes: at its rectangle, which may begin
// left of or above the client area (margins could not say that). Other
// overlay children (browser views) keep the overlay's own rule.
gboolean OnChildPosition(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  auto* owner = static_cast<NW*>(data);
  auto it = owner->kids.find(widget);
  if (it == owner->kids.end()) return FALSE;
  auto kid = it->second.lock();
  if (!kid || !kid->window) return FALSE;
  UiRect rc = kid->window->GetPosInParent();
  allocation->x = rc.left;
  allocation->y = rc.top;
  allocation->width = std::max(0, rc.GetWidth());
  allocation->height = std::max(0, rc.GetHeight());
  return TRUE;
}

// Painting and the mouse of a window's drawing area.
void ConnectAreaSignals(GtkWidget* area, NW* nw) {
  g_signal_connect(area, "draw", G_CALLBACK(OnDraw), nw);
  g_signal_connect(area, "button-press-event", G_CALLBACK(OnButton), nw);
  g_signal_connect(area, "button-release-event", G_CALLBACK(OnButton), nw);
  g_signal_connect(area, "motion-notify-event", G_CALLBACK(OnMotion), nw);
  g_signal_connect(area, "leave-notify-event", G_CALLBACK(OnLeave), nw);
  g_signal_connect(area, "scroll-event", G_CALLBACK(OnScroll), nw);
}

struct InvalidateRequest {
  const Window* window;
  UiRect rc;
};

// Repaints asked for from other threads (decoders, workers) wait here for
// one idle call on the UI thread that hands them all to GTK: a wall of live
// pictures asks hundreds of times a second, and one source per request
// would crowd the loop. A rectangle asked for again before the idle call
// runs is kept once.
struct PendingRepaints {
  std::mutex mutex;
  std::vector<InvalidateRequest> requests;
  bool scheduled = false;
};
PendingRepaints g_repaints;


// The chooser's answer: the chosen paths (none when cancelled or closed).
void OnFileDialogResponse(GtkDialog* d, gint response, gpointer data) {
  using Callback = nim_comp::CFileDialogEx::FileDialogCallback2;
  Callback cb = *static_cast<Callback*>(data);
  std::vector<std::wstring> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
    for (GSList* n = names; n; n = n->next) {
      paths.push_back(Utf8ToWide(static_cast<const char*>(n->data)));
      g_free(n->data);
    }
    g_slist_free(names);
  }
  gtk_widget_destroy(GTK_WIDGET(d));  // frees `data`
  BOOL ok = paths.empty() ? FALSE : TRUE;
  auto answer = [cb, ok, paths] {
    if (cb) cb(ok, paths);
  };
  if (!nbase::ThreadManager::PostTask(0, answer)) answer();
}

void DeleteFileDialogCallback(gpointer data, GClosure*) {
  delete static_cast<nim_comp::CFileDialogEx::FileDialogCallback2*>(data);
}

// An open-file dialog as a GTK file chooser, modal over its owner. The
// answer reaches the caller on the UI thread, as a headless answer does.
void PresentFileDialog(nim_comp::CFileDialogEx::Pending dialog) {
  using Callback = nim_comp::CFileDialogEx::FileDialogCallback2;
  GtkWindow* parent = nullptr;
  if (g_host && dialog.parent) {
    if (Window* owner = Window::FromHWND(dialog.parent)) {
      if (GtkWidget* top = g_host->GetToplevel(owner)) parent = GTK_WINDOW(top);
    }
  }
  // Title and buttons in the user's language, from GTK's own translations
  // (a chooser without a title would carry the program's file name).
  GtkWidget* chooser = gtk_file_chooser_dialog_new(
      g_dgettext("gtk30", "Select a File"), parent, GTK_FILE_CHOOSER_ACTION_OPEN, g_dgettext("gtk30", "_Cancel"),
      GTK_RESPONSE_CANCEL, g_dgettext("gtk30", "_Open"), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), dialog.multi ? TRUE : FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  // Filters come as a display name and Windows-style patterns ("*.apk;*.xapk").
  for (const auto& [name, patterns] : dialog.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, WideToUtf8(name).c_str());
    std::string list = WideToUtf8(patterns);
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(';', start);
      if (end == std::string::npos) end = list.size();
      std::string one = list.substr(start, end - start);
      while (!one.empty() && one.front() == ' ') one.erase(one.begin());
      while (!one.empty() && one.back() == ' ') one.pop_back();
      if (!one.empty()) gtk_file_filter_add_pattern(filter, one.c_str());
      start = end + 1;
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  }
  auto* callback = new Callback(std::move(dialog.callback));
  g_signal_connect_data(chooser, "response", G_CALLBACK(OnFileDialogResponse), callback, DeleteFileDialogCallback,
                        GConnectFlags(0));
  gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
  gtk_widget_show(chooser);
}

}  // namespace

GtkHost::GtkHost() : impl_(std::make_unique<Impl>()) { impl_->ui_thread = std::this_thread::get_id(); }

GtkHost::~GtkHost() = default;

bool GtkHost::Install(bool adaptDpi) {
  if (g_host) return true;
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // Making the font map starts its font configuration's loading on a thread
  // of Pango's own; started now, it runs beside the rest of the program's
  // start instead of holding up the first text measured.
  pango_cairo_font_map_get_default();
  g_host = new GtkHost();
  nbase::SetUIMessageLoopFactory([] { return CreateGLibMessageLoop(); });
  SetTextMeasurer(PangoMeasureText);
  SetWindowHost(g_host);
  nim_comp::CFileDialogEx::SetPresenter(PresentFileDialog);
  if (GdkDisplay* display = gdk_display_get_default();
      display && g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") == 0) {
    g_keymap_watch = new gtk_keys::KeymapWatch();
    if (!g_keymap_watch->Start(gdk_display_get_name(display))) {
      base::LogWrite(base::LOG_LEVEL_INFO, "[kit] key map watch unavailable");
      delete g_keymap_watch;
      g_keymap_watch = nullptr;
    }
  }
  if (adaptDpi) {
    GdkScreen* screen = gdk_screen_get_default();
    double dpi = screen ? gdk_screen_get_resolution(screen) : -1.0;
    if (dpi <= 0) dpi = 96.0;
    int factor = 1;
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) factor = gdk_monitor_get_scale_factor(monitor);
    // Whole quarter steps, as the platform offers them.
    int percent = static_cast<int>(std::lround(dpi / 96.0 * factor * 4.0)) * 25;
    DpiManager::GetInstance()->SetScale(percent);
  }
  base::LogWrite(base::LOG_LEVEL_INFO, "[kit] GTK host installed, scale %d%%", DpiManager::GetInstance()->GetScale());
  return true;
}

void GtkHost::Uninstall() {
  if (!g_host) return;
  SetWindowHost(nullptr);
  nim_comp::CFileDialogEx::SetPresenter(nullptr);
  SetTextMeasurer(nullptr);
  nbase::SetUIMessageLoopFactory(nullptr);
  GtkHost* host = g_host;
  g_host = nullptr;
  if (g_hooks.catcher) {
    gtk_widget_destroy(g_hooks.catcher);
    g_hooks = HookGrab{};
  }
  DropHeldKeys();
  delete g_keymap_watch;
  g_keymap_watch = nullptr;
  for (auto& [w, nw] : host->impl_->windows) {
    if (nw->toplevel) gtk_widget_destroy(nw->toplevel);
    nw->window = nullptr;
  }
  delete host;
}

GtkHost* GtkHost::Get() { return g_host; }

std::shared_ptr<GtkHost::NativeWindow> GtkHost::Find(const Window* window) const {
  auto it = impl_->windows.find(window);
  return it == impl_->windows.end() ? nullptr : it->second;
}

GtkWidget* GtkHost::GetToplevel(const Window* window) const {
  auto nw = Find(window);
  return nw ? nw->toplevel : nullptr;
}

bool GtkHost::PlaceChild(const Window* window, GtkWidget* child, const UiRect& rc) {
  auto nw = Find(window);
  if (!nw || !child) return false;
  if (gtk_widget_get_parent(child) != nw->overlay) {
    gtk_widget_set_halign(child, GTK_ALIGN_START);
    gtk_widget_set_valign(child, GTK_ALIGN_START);
    gtk_overlay_add_overlay(GTK_OVERLAY(nw->overlay), child);
  }
  if (rc.IsRectEmpty()) {
    gtk_widget_hide(child);
    return true;
  }
  gtk_widget_set_margin_start(child, rc.left);
  gtk_widget_set_margin_top(child, rc.top);
  gtk_widget_set_size_request(child, rc.GetWidth(), rc.GetHeight());
  gtk_widget_show(child);
  return true;
}

void GtkHost::RemoveChild(const Window* window, GtkWidget* child) {
  auto nw = Find(window);
  if (!nw || !child || gtk_widget_get_parent(child) != nw->overlay) return;
  gtk_container_remove(GTK_CONTAINER(nw->overlay), child);
}

bool GtkHost::DeliverDroppedUris(Window* window, const std::string& uriList, int x, int y) {
  if (!window || !window->IsAcceptFiles() || !window->IsWindowEnabled()) return false;
  std::vector<std::string> paths = win::PathsFromUriList(uriList);
  if (paths.empty()) return false;
  HDROP drop = win::CreateDropFiles(paths, x, y);
  base::LogWrite(base::LOG_LEVEL_INFO, "[kit] %zu file(s) dropped", paths.size());
  window->SendMessage(WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0);
  win::FreeDropFiles(drop);
  return true;
}

bool GtkHost::CreateNativeWindow(Window* window, Window* parent, const std::wstring& title, DWORD style,
                                 DWORD exStyle) {
  if ((style & WS_CHILD) && parent) return CreateChildWindow(window, parent);
  auto nw = std::make_shared<NativeWindow>();
  nw->window = window;
  nw->serial = impl_->next_serial++;
  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  nw->toplevel = top;
  GtkWindow* gw = GTK_WINDOW(top);
  nw->title = WideToUtf8(title);
  gtk_window_set_title(gw, nw->title.c_str());
  // The X11 role carries the window base's class name, so tests and tools
  // find a form by its class ("LoginForm") whatever its title.
  if (auto* base = dynamic_cast<WindowImplBase*>(window)) {
    std::string role = WideToUtf8(base->GetWindowClassName());
    if (!role.empty()) gtk_window_set_role(gw, role.c_str());
  }
  bool popup = (style & WS_POPUP) != 0;
  bool caption = (style & WS_CAPTION) == WS_CAPTION;
  // A sub-menu and its kind: a click on it leaves the keyboard where it was
  // (a desktop that focuses on click would otherwise take it from the menu
  // it belongs to, which closes on that).
  nw->no_activate = (exStyle & WS_EX_NOACTIVATE) != 0;
  if (nw->no_activate) gtk_window_set_accept_focus(gw, FALSE);
  gtk_window_set_decorated(gw, caption && !popup);
  if (exStyle & WS_EX_TOOLWINDOW) {
    gtk_window_set_skip_taskbar_hint(gw, TRUE);
    gtk_window_set_skip_pager_hint(gw, TRUE);
    gtk_window_set_type_hint(gw, popup ? GDK_WINDOW_TYPE_HINT_POPUP_MENU : GDK_WINDOW_TYPE_HINT_UTILITY);
  } else if (popup && !caption) {
    gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_DIALOG);
  }
  if (parent) {
    auto owner = Find(parent);
    if (owner) gtk_window_set_transient_for(gw, GTK_WINDOW(owner->toplevel));
  }
  bool layered = window->IsLayeredWindow() || (exStyle & WS_EX_LAYERED);
  GdkScreen* screen = gtk_widget_get_screen(top);
  if (layered && screen && gdk_screen_is_composited(screen)) {
    GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
    if (visual) {
      gtk_widget_set_visual(top, visual);
      gtk_widget_set_app_paintable(top, TRUE);
      nw->rgba = true;
    }
  }
  nw->overlay = gtk_overlay_new();
  nw->area = gtk_drawing_area_new();
  gtk_widget_set_can_focus(nw->area, TRUE);
  gtk_widget_add_events(nw->area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                      GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_LEAVE_NOTIFY_MASK |
                                      GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
  gtk_container_add(GTK_CONTAINER(nw->overlay), nw->area);
  gtk_container_add(GTK_CONTAINER(top), nw->overlay);
  nw->im = gtk_im_multicontext_new();
  gtk_im_context_set_use_preedit(nw->im, FALSE);

  NW* raw = nw.get();
  g_signal_connect(top, "delete-event", G_CALLBACK(OnDelete), raw);
  g_signal_connect(top, "map-event", G_CALLBACK(OnMapped), raw);
  g_signal_connect(top, "configure-event", G_CALLBACK(OnConfigure), raw);
  g_signal_connect(top, "window-state-event", G_CALLBACK(OnWindowState), raw);
  g_signal_connect(top, "focus-in-event", G_CALLBACK(OnFocusIn), raw);
  g_signal_connect(top, "focus-out-event", G_CALLBACK(OnFocusOut), raw);
  g_signal_connect(top, "key-press-event", G_CALLBACK(OnKey), raw);
  g_signal_connect(top, "key-release-event", G_CALLBACK(OnKey), raw);
  ConnectAreaSignals(nw->area, raw);
  g_signal_connect(nw->overlay, "get-child-position", G_CALLBACK(OnChildPosition), raw);
  g_signal_connect(nw->area, "realize", G_CALLBACK(OnRealize), raw);
  g_signal_connect(nw->area, "drag-data-received", G_CALLBACK(OnDragData), raw);
  g_signal_connect(nw->im, "commit", G_CALLBACK(OnCommit), raw);
  gtk_widget_show(nw->area);
  gtk_widget_show(nw->overlay);
  impl_->windows[window] = nw;
  return true;
}

bool GtkHost::CreateChildWindow(Window* window, Window* parent) {
  auto owner = Find(parent);
  if (!owner || !owner->overlay) return false;
  auto nw = std::make_shared<NativeWindow>();
  nw->window = window;
  nw->serial = impl_->next_serial++;
  nw->child = true;
  nw->parent = owner;
  nw->area = gtk_drawing_area_new();
  gtk_widget_set_can_focus(nw->area, FALSE);
  gtk_widget_add_events(nw->area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                      GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_LEAVE_NOTIFY_MASK);
  NW* raw = nw.get();
  ConnectAreaSignals(nw->area, raw);
  owner->kids[nw->area] = nw;
  gtk_overlay_add_overlay(GTK_OVERLAY(owner->overlay), nw->area);
  // Hidden until the kit shows it; placed by OnChildPosition.
  gtk_widget_set_no_show_all(nw->area, TRUE);
  impl_->windows[window] = nw;
  return true;
}

void GtkHost::UpdateChildWindow(NativeWindow* nw, Window* window) {
  UiRect rc = window->GetPosInParent();
  if (!(rc == nw->applied)) {
    nw->applied = rc;
    gtk_widget_set_size_request(nw->area, std::max(0, rc.GetWidth()), std::max(0, rc.GetHeight()));
    gtk_widget_queue_resize(nw->area);
  }
  // Its own flag: the toplevel hides and shows it with itself.
  bool want = window->IsShownItself();
  if (want != nw->child_shown) {
    nw->child_shown = want;
    if (want) gtk_widget_show(nw->area);
    else gtk_widget_hide(nw->area);
  }
  SyncCapture(nw);
}

void GtkHost::DestroyNativeWindow(Window* window) {
  auto it = impl_->windows.find(window);
  if (it == impl_->windows.end()) return;
  std::shared_ptr<NativeWindow> nw = it->second;
  impl_->windows.erase(it);
  if (nw->grabbed) {
    GdkDisplay* display = gdk_display_get_default();
    if (display) gdk_seat_ungrab(gdk_display_get_default_seat(display));
    nw->grabbed = false;
    if (g_hooks.window_grabs > 0) --g_hooks.window_grabs;
    SyncHookGrab();
  }
  nw->window = nullptr;
  if (nw->child) {
    if (auto parent = nw->parent.lock()) parent->kids.erase(nw->area);
    if (nw->area) {
      g_signal_handlers_disconnect_by_data(nw->area, nw.get());
      gtk_widget_destroy(nw->area);
      nw->area = nullptr;
    }
    return;
  }
  if (nw->clock) {
    g_signal_handlers_disconnect_by_data(nw->clock, nw.get());
    g_object_unref(nw->clock);
    nw->clock = nullptr;
  }
  if (nw->im) {
    g_signal_handlers_disconnect_by_data(nw->im, nw.get());
    gtk_im_context_set_client_window(nw->im, nullptr);
    g_object_unref(nw->im);
    nw->im = nullptr;
  }
  if (nw->toplevel) {
    g_signal_handlers_disconnect_by_data(nw->toplevel, nw.get());
    g_signal_handlers_disconnect_by_data(nw->area, nw.get());
    g_signal_handlers_disconnect_by_data(nw->overlay, nw.get());
    gtk_widget_destroy(nw->toplevel);
    nw->toplevel = nullptr;
    nw->area = nullptr;
    nw->overlay = nullptr;
  }
}

void GtkHost::UpdateNativeWindow(Window* window) {
  auto nw = Find(window);
  if (nw && nw->child) {
    if (nw->area) UpdateChildWindow(nw.get(), window);
    return;
  }
  if (!nw || !nw->toplevel) return;
  GtkWindow* gw = GTK_WINDOW(nw->toplevel);
  std::string title = WideToUtf8(window->GetText());
  if (title != nw->title) {
    nw->title = title;
    gtk_window_set_title(gw, title.c_str());
  }
  // Icon resources are files: "<resource root>/icons/<number>.png".
  if (window->GetIcon() != nw->icon) {
    nw->icon = window->GetIcon();
    std::string file = WideToUtf8(GlobalManager::GetResourcePath()) + "icons/" + std::to_string(nw->icon) + ".png";
    if (nw->icon == 0 || !gtk_window_set_icon_from_file(gw, file.c_str(), nullptr)) gtk_window_set_icon(gw, nullptr);
  }
  if (window->IsTopmost() != nw->keep_above) {
    nw->keep_above = window->IsTopmost();
    gtk_window_set_keep_above(gw, nw->keep_above);
  }
  if (window->IsAcceptFiles() != nw->accept_drop) {
    nw->accept_drop = window->IsAcceptFiles();
    if (nw->accept_drop) {
      gtk_drag_dest_set(nw->area, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
      gtk_drag_dest_add_uri_targets(nw->area);
    } else {
      gtk_drag_dest_unset(nw->area);
    }
  }
  // A skin that draws its own caption wants no frame from the desktop.
  if (!nw->decorated_set && !nw->shown) {
    if (window->GetCaptionRect().bottom > 0) gtk_window_set_decorated(gw, FALSE);
  }
  // Sizes: a window without a sizing frame keeps its size, and so does one
  // that names neither a least nor a largest size (the sign-in window, the
  // boxes and dialogs: laid out for the size the program gives them). Equal
  // least and largest sizes tell the desktop so: a tiling one floats the
  // window at its size instead of stretching it over a tile.
  UiSize mn = window->GetMinInfo(true);
  UiSize mx = window->GetMaxInfo(true);
  const bool limited = mn.cx > 0 || mn.cy > 0 || mx.cx > 0 || mx.cy > 0;
  bool resizable = (window->GetStyle() & WS_THICKFRAME) != 0 && limited;
  UiRect rc = window->GetWindowRect(true);
  if (!resizable) {
    mn = UiSize{rc.GetWidth(), rc.GetHeight()};
    mx = mn;
  }
  if (!(mn == nw->min_applied) || !(mx == nw->max_applied) || resizable != nw->resizable_applied) {
    nw->min_applied = mn;
    nw->max_applied = mx;
    nw->resizable_applied = resizable;
    GdkGeometry hints{};
    int mask = 0;
    if (mn.cx > 0 || mn.cy > 0) {
      hints.min_width = std::max(1, mn.cx);
      hints.min_height = std::max(1, mn.cy);
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (mx.cx > 0 || mx.cy > 0) {
      hints.max_width = mx.cx > 0 ? mx.cx : G_MAXSHORT;
      hints.max_height = mx.cy > 0 ? mx.cy : G_MAXSHORT;
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(gw, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  }
  if (!nw->updating && !(rc == nw->applied) && rc.GetWidth() > 0 && rc.GetHeight() > 0) {
    if (rc.GetWidth() != nw->applied.GetWidth() || rc.GetHeight() != nw->applied.GetHeight()) {
      gtk_window_set_default_size(gw, rc.GetWidth(), rc.GetHeight());
      gtk_window_resize(gw, rc.GetWidth(), rc.GetHeight());
      nw->size_requests.Add(UiSize{rc.GetWidth(), rc.GetHeight()}, g_get_monotonic_time());
    }
    const bool move = rc.left != nw->applied.left || rc.top != nw->applied.top || !nw->shown;
    if (move) gtk_window_move(gw, rc.left, rc.top);
    // A place asked for earlier and not yet given is still asked for.
    nw->place_asked = move || (nw->place_asked && !nw->answered);
    nw->applied = rc;
    nw->reasks = 0;
    nw->settled = false;
    AwaitAnswer(nw);
  }
  bool want_shown = window->IsWindowVisible();
  if (want_shown && !nw->shown) {
    const bool focus = window->IsActive() && !nw->no_activate;
    gtk_window_set_focus_on_map(gw, focus);
    // A window the program shows without the keyboard (brought back when its
    // tray went away, a pop-up nobody asked for just now) carries "no user
    // action" (user time 0), so that the desktop leaves the keyboard with the
    // program the user is in. GTK stamps it so only when its setting
    // changes; a window shown again would carry the time of the user's last
    // input in this program, or nothing, and the desktop would focus it.
    if (GdkWindow* gdk = gtk_widget_get_window(nw->toplevel); !focus && gdk && GDK_IS_X11_WINDOW(gdk))
      gdk_x11_window_set_user_time(gdk, 0);
    gtk_window_set_accept_focus(gw, !nw->no_activate);
    gtk_widget_show(nw->toplevel);
    nw->shown = true;
    gtk_window_move(gw, rc.left, rc.top);
  } else if (!want_shown && nw->shown) {
    gtk_widget_hide(nw->toplevel);
    nw->shown = false;
  }
  if (nw->shown && !nw->updating) {
    if (window->IsMinimized() && !nw->iconified) {
      gtk_window_iconify(gw);
      nw->iconified = true;
    } else if (!window->IsMinimized() && nw->iconified) {
      gtk_window_deiconify(gw);
      nw->iconified = false;
    }
  }
  if (nw->shown && nw->wm_maximized && !window->IsMaximized()) {
    nw->wm_maximized = false;
    gtk_window_unmaximize(gw);
  }
  if (nw->shown && window->IsActive() && !nw->active_mirror && !nw->no_activate) {
    // Shown from a task posted after the input, there is no event at hand:
    // the latest input is what the window answers.
    Present(nw.get(), LatestInputTime());
    gtk_widget_grab_focus(nw->area);
    g_opened = Opened{nw, g_last_press};
  }
  nw->active_mirror = window->IsActive();
  SyncCapture(nw.get());
}

void GtkHost::InvalidateRect(Window* window, const UiRect& rc) {
  if (std::this_thread::get_id() != impl_->ui_thread) {
    // From a decoder or worker thread: the UI thread repaints, if the
    // window is still there by then.
    std::lock_guard<std::mutex> lock(g_repaints.mutex);
    for (const InvalidateRequest& r : g_repaints.requests)
      if (r.window == window && r.rc == rc) return;
    g_repaints.requests.push_back(InvalidateRequest{window, rc});
    if (!g_repaints.scheduled) {
      g_repaints.scheduled = true;
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer) -> gboolean {
            std::vector<InvalidateRequest> requests;
            {
              std::lock_guard<std::mutex> pending(g_repaints.mutex);
              requests.swap(g_repaints.requests);
              g_repaints.scheduled = false;
            }
            // The serial is read on the UI thread; a window made again at
            // the same address meanwhile only gets one extra repaint.
            for (const InvalidateRequest& r : requests) {
              if (!g_host) break;
              auto nw = g_host->Find(r.window);
              if (nw) QueueRepaint(nw.get(), r.rc);
            }
            return G_SOURCE_REMOVE;
          },
          nullptr, nullptr);
    }
    return;
  }
  auto nw = Find(window);
  if (nw) QueueRepaint(nw.get(), rc);
}

bool GtkHost::RequestFrame(Window* window) {
  auto nw = Find(window);
  if (!nw || nw->child || !nw->clock || !nw->shown || !nw->area || !gtk_widget_get_mapped(nw->area)) return false;
  gdk_frame_clock_request_phase(nw->clock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
  return true;
}

UiRect GtkHost::GetWorkArea(const UiRect& near) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return UiRect(0, 0, 1920, 1040);
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_point(display, (near.left + near.right) / 2, (near.top + near.bottom) / 2);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return UiRect(0, 0, 1920, 1040);
  GdkRectangle r;
  gdk_monitor_get_workarea(monitor, &r);
  return UiRect(r.x, r.y, r.x + r.width, r.y + r.height);
}

UiRect GtkHost::GetMonitorRect(const UiRect& near) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return UiRect(0, 0, 1920, 1080);
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_point(display, (near.left + near.right) / 2, (near.top + near.bottom) / 2);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return UiRect(0, 0, 1920, 1080);
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  return UiRect(r.x, r.y, r.x + r.width, r.y + r.height);
}

bool GtkHost::SetMouseHooksActive(bool active) {
  g_hooks.active = active;
  SyncHookGrab();
  return true;
}

void GtkHost::EnableInputMethod(Window* window, bool enable) {
  auto nw = Find(window);
  if (!nw || nw->ime_enabled == enable) return;
  nw->ime_enabled = enable;
  if (!enable && nw->im) {
    gtk_im_context_reset(nw->im);
    gtk_im_context_focus_out(nw->im);
  }
}

bool GtkHost::IsInputMethodEnabled(const Window* window) const {
  auto nw = Find(window);
  return nw && nw->ime_enabled;
}

std::wstring GtkHost::GetClipboardText() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::wstring();
  ++g_clipboard_reads;
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD));
  if (--g_clipboard_reads == 0) ScheduleReplay();
  std::wstring out = Utf8ToWide(text ? text : "");
  g_free(text);
  return out;
}

void GtkHost::SetClipboardText(const std::wstring& text) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  std::string utf8 = WideToUtf8(text);
  gtk_clipboard_set_text(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD), utf8.data(),
                         static_cast<gint>(utf8.size()));
}

int GtkHost::GetCursorShape(const Window* window) const {
  auto nw = Find(window);
  return nw ? nw->cursor : 0;
}

void GtkHost::SetCursor(Window* window, int cursor) {
  auto nw = Find(window);
  if (nw) ApplyCursor(nw.get(), cursor);
}

UiPoint GtkHost::GetCursorPos() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return UiPoint{};
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0;
  int y = 0;
  if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  return UiPoint{x, y};
}

}  // namespace ui
