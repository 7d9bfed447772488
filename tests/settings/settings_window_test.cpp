// The settings window on a private X server, driven through the program's
// own event dispatch.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <filesystem>

#include "core/handles.h"
#include "notch/main_state.h"
#include "core/shared_state.h"
#include "app/startup.h"
#include "notch/commands.h"
#include "notch/frame.h"
#include "settings/settings.h"
#include "support/support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;

namespace {
// The numbers pin two boxes whose edges count as inside. The checkbox is x 18 to 32, y 38 to 52,
// wherever the window ends. The button hangs on the window's size: x from w - 136 to w - 16, y
// from h - 40 to h - 16. In a 280x110 window that is 144 to 264 by 70 to 94.
TEST(SettingsHitBoxes, InclusiveBounds) {
  for (auto [x, y] : {std::pair{18, 38}, {32, 52}, {25, 45}}) EXPECT_TRUE(in_checkbox(x, y));
  // Each point lies one pixel past one side and level with the middle on the other axis, so a
  // single wrong comparison shows up by itself.
  for (auto [x, y] : {std::pair{17, 45}, {33, 45}, {25, 37}, {25, 53}})
    EXPECT_FALSE(in_checkbox(x, y)) << x << "," << y;
  struct terminate_case {
    int x, y, w, h;
    bool in;
  };
  // The same point can change sides with the window: (200, 80) lies in the button at 280x110 but
  // outside at 400x200, where the box is 264 to 384 by 160 to 184.
  for (const terminate_case& c : {terminate_case{264, 94, 280, 110, true},
                                  {144, 70, 280, 110, true},
                                  {265, 94, 280, 110, false},
                                  {264, 95, 280, 110, false},
                                  {143, 80, 280, 110, false},
                                  {200, 69, 280, 110, false},
                                  {264, 160, 400, 200, true},
                                  {384, 184, 400, 200, true},
                                  {263, 170, 400, 200, false},
                                  {200, 80, 400, 200, false}}) {
    EXPECT_EQ(in_terminate_button(c.x, c.y, c.w, c.h), c.in)
        << c.x << "," << c.y << " in " << c.w << "x" << c.h;
  }
}

// One pixel as read back from the server, each channel 0 to 255.
struct rgb {
  int r, g, b;
};

// Two connections reach the same server: the program's global display, which the code under test
// draws on, and x_.connection(), which looks on as another client. Most of the state is global to
// the process, so SetUp and TearDown put it back and one test cannot colour the next.
class SettingsWindow : public testing::Test {
 protected:
  void SetUp() override {
    display = XOpenDisplay(x_.name().c_str());
    ASSERT_NE(display, nullptr);
    // The handler is process-wide and feeds x_error_count, which TearDown reads, so it has to be
    // in place before the program sends its first window request.
    install_x_error_handler();
    x_error_count = 0;
    fs::create_directories(home_.path() / ".config" / "autostart");
    // The entry exists before each test starts, so the window opens with autostart enabled; the
    // check mark and the toggle tests count on that.
    write_file(entry(), "entry");
    setenv("HOME", home_.path().c_str(), 1);
    // A path kept from an earlier test would point into a home folder that has been removed.
    autostart_path.clear();
    running = true;
  }
  void TearDown() override {
    close_settings_window(display);
    // X errors arrive later than the requests that cause them. The round trip brings in those of
    // the close before the count is read; a test that provokes errors on purpose must set the
    // count back to 0 itself.
    XSync(display, False);
    EXPECT_EQ(x_error_count, 0u);
    XCloseDisplay(display);
    display = nullptr;
    autostart_path.clear();
    autostart_disabled_path.clear();
    autostart_enabled = false;
    running = true;
  }
  fs::path entry() const { return home_.path() / ".config" / "autostart" / "orvane-notch.desktop"; }

  // Opens the window and waits until it is mapped and painted.
  void open() {
    open_settings_window(display, ui_scale, notch_area);
    ASSERT_NE(settings_window, 0u);
    // Mapping is asynchronous, and XGetImage on a window that is not viewable fails with BadMatch,
    // so no pixel may be read before this holds.
    ASSERT_TRUE(wait_until([&] {
      auto g = window_geometry(x_.connection(), settings_window);
      return g && g->viewable;
    }));
    // Painted directly, without waiting for an Expose, so that the content is there when open()
    // returns.
    repaint();
  }
  void repaint() {
    paint_settings_window(display, ui_scale);
    XSync(display, False);
  }
  // The masks expect red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7: 0x00ff00 comes
  // back as {0, 255, 0}. Each call is a round trip to the server, so scans should stay small.
  rgb pixel(int px, int py) {
    XImage* image = XGetImage(display, settings_window, px, py, 1, 1, AllPlanes, ZPixmap);
    unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return {int(p >> 16 & 0xff), int(p >> 8 & 0xff), int(p & 0xff)};
  }
  // Counts the pixels in the rectangle, both corners included, whose green is above 150. The
  // background is about 26 and adds nothing, so a count above 20 shows that text is there without
  // tying the test to a font.
  int bright(int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) n += pixel(x, y).g > 150;
    return n;
  }
  // Each event gets a fresh frame_state, so nothing passes from one event to the next through it.
  // Inside this method the name fs is that local and hides the filesystem alias.
  void dispatch(XEvent& e) {
    frame_state fs;
    dispatch_event(fs, e);
  }
  // The members of the XEvent union share their leading fields, so what is set through xany also
  // holds for xbutton, xexpose and xclient. It takes the value of settings_window at the time of
  // the call, hence after open().
  XEvent event_of_type(int type) {
    XEvent e{};
    e.type = type;
    e.xany.window = settings_window;
    e.xany.display = display;
    return e;
  }

  // Members go after TearDown has run, so the program's connection is closed before the server
  // behind it stops.
  private_xvfb x_{1280, 800};
  temp_dir home_;
};

TEST_F(SettingsWindow, NamedAndSizedWithTheDeleteProtocol) {
  open();
  Window w = find_window(x_.connection(), "Orvane Zuvuv Settings");
  EXPECT_EQ(w, settings_window);
  auto g = window_geometry(x_.connection(), w);
  EXPECT_EQ(g->width, 280);
  EXPECT_EQ(g->height, 110);
  EXPECT_EQ(g->x, (1280 - 280) / 2);
  EXPECT_EQ(g->y, (800 - 110) / 2);
  // An override-redirect window would be passed over by window managers, which could then neither
  // frame nor close it.
  EXPECT_FALSE(g->override_redirect);
  EXPECT_TRUE(settings_open);
  Atom* protocols = nullptr;
  int count = 0;
  ASSERT_TRUE(XGetWMProtocols(x_.connection(), w, &protocols, &count));
  ASSERT_EQ(count, 1);
  // With True the atom is looked up but not created: had no client interned it, the result would
  // be None and the comparison would fail.
  EXPECT_EQ(protocols[0], XInternAtom(x_.connection(), "WM_DELETE_WINDOW", True));
  XFree(protocols);
}

// A property of the settings window as bytes, empty when it has none.
std::string property_bytes(Display* dpy, Window w, const char* name, Atom& type) {
  unsigned char* data = nullptr;
  int format = 0;
  unsigned long items = 0, after = 0;
  type = None;
  std::string out;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1024, False, AnyPropertyType,
                         &type, &format, &items, &after, &data) == Success &&
      data != nullptr) {
    // Xlib hands over format 32 items as longs, whatever their size on the wire. On a 64-bit
    // system one atom therefore makes 8 bytes, not 4.
    out.assign(reinterpret_cast<char*>(data), items * (format == 32 ? sizeof(long) : format / 8));
  }
  if (data != nullptr) XFree(data);
  return out;
}

TEST_F(SettingsWindow, TellsTheWindowManagerItIsAFixedDialog) {
  // At scale 2 the window is 560x220, and centred on 1280x800 it sits at (360, 290).
  for (int scale : {1, 2}) {
    ui_scale = scale;
    open();
    Display* dpy = x_.connection();
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(dpy, settings_window, &hints, &supplied));
    // Equal minimum and maximum sizes are how a client tells the window manager that it cannot be
    // resized. The mask leaves out other flags that may be set as well.
    EXPECT_EQ(hints.flags & (PMinSize | PMaxSize | PPosition | USPosition),
              PMinSize | PMaxSize | PPosition | USPosition);
    EXPECT_EQ(hints.min_width, 280 * scale);
    EXPECT_EQ(hints.max_width, 280 * scale);
    EXPECT_EQ(hints.min_height, 110 * scale);
    EXPECT_EQ(hints.max_height, 110 * scale);
    EXPECT_EQ(hints.x, (1280 - 280 * scale) / 2);
    EXPECT_EQ(hints.y, (800 - 110 * scale) / 2);
    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(dpy, settings_window, &hint));
    EXPECT_STREQ(hint.res_name, "orvane-notch");
    EXPECT_STREQ(hint.res_class, "orvane Zuvuv");
    XFree(hint.res_name);
    XFree(hint.res_class);
    Atom type = None;
    EXPECT_EQ(property_bytes(dpy, settings_window, "_NET_WM_NAME", type), "Orvane Zuvuv Settings");
    EXPECT_EQ(type, XInternAtom(dpy, "UTF8_STRING", False));
    const std::string kinds = property_bytes(dpy, settings_window, "_NET_WM_WINDOW_TYPE", type);
    ASSERT_EQ(kinds.size(), sizeof(long));
    EXPECT_EQ(type, XA_ATOM);
    EXPECT_EQ(*reinterpret_cast<const long*>(kinds.data()),
              static_cast<long>(XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DIALOG", False)));
    // Closed in each round, so that the next open() makes a new window at the new scale.
    close_settings_window(display);
  }
  // The scale is global and neither SetUp nor TearDown resets it.
  ui_scale = 1;
}

// The window managers that misplaced it: i3 tiled it over the screen,
// Mutter opened it in a corner.
TEST_F(SettingsWindow, FloatsAtItsSizeUnderI3AndCentredUnderMutter) {
  struct wm_case {
    const char* name;
    std::vector<std::string> argv;
  };
  for (const wm_case& c : {wm_case{"i3", {"/usr/bin/i3", "-c", TEST_DATA_DIR "/i3.config"}},
                           wm_case{"mutter", {"/usr/bin/mutter", "--x11", "--replace"}}}) {
    // An empty home keeps the user's own window manager settings out of the test.
    temp_dir wm_home;
    child wm(c.argv, {}, {{"DISPLAY", x_.name()}, {"HOME", wm_home.path().string()}});
    ASSERT_TRUE(window_manager_manages(x_)) << c.name;
    Display* dpy = x_.connection();
    // A window in the middle already: a manager that places by itself puts
    // a new one in the first free corner.
    const Window middle =
        XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 320, 200, 640, 400, 0, 0, 0);
    XMapWindow(dpy, middle);
    XSync(dpy, False);
    ASSERT_TRUE(wait_until([&] {
      auto m = window_geometry(dpy, middle);
      return m && m->viewable;
    }));
    open();
    // Placed once the manager has framed it; the client keeps its size.
    std::optional<geometry> g;
    // A managing window manager puts the client inside a frame of its own, so its parent is then
    // no longer the root.
    auto framed = [&] {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(dpy, settings_window, &root, &parent, &children, &count)) return false;
      if (children != nullptr) XFree(children);
      return parent != root;
    };
    // The window's centre may be up to 40 pixels off the screen's on each axis, which leaves room
    // for a title bar and borders: x from 460 to 540, y from 305 to 385.
    EXPECT_TRUE(wait_until([&] {
      g = window_geometry(dpy, settings_window);
      return framed() && g && g->viewable && g->width == 280 && g->height == 110 &&
             std::abs(g->x + 140 - 640) <= 40 && std::abs(g->y + 55 - 400) <= 40;
    })) << c.name
        << ": " << (g ? g->x : -1) << "," << (g ? g->y : -1) << " " << (g ? g->width : -1) << "x"
        << (g ? g->height : -1);
    close_settings_window(display);
    XSync(display, False);
    // Removed so that the next manager starts on an empty screen.
    XDestroyWindow(dpy, middle);
    wm.signal(SIGKILL);  // a window manager stopped outright never holds the server
    // Only one client at a time can manage a screen, so the first must be gone before the second
    // starts.
    ASSERT_TRUE(wm.wait(5s).has_value()) << c.name;
  }
}

TEST_F(SettingsWindow, DrawsTitleCheckboxLabelAndButton) {
  open();
  EXPECT_NEAR(pixel(5, 100).r, 26, 1);     // background 0.1
  EXPECT_GT(bright(14, 10, 180, 22), 20);  // title
  EXPECT_GT(bright(40, 40, 180, 50), 20);  // label
  // The square's 1-pixel outline on x = 18 falls half on each of two
  // pixels: half way between the background and 0.8.
  EXPECT_NEAR(pixel(18, 45).g, 115, 8);
  EXPECT_NEAR(pixel(25, 52).g, 115, 8);
  EXPECT_NEAR(pixel(20, 40).g, 26, 1);  // inside the square
  rgb mark = pixel(23, 47);
  EXPECT_GT(mark.g, 150);  // green check mark while enabled
  EXPECT_LT(mark.r, 120);
  rgb fill = pixel(147, 73);
  EXPECT_NEAR(fill.r, 89, 2);  // Terminate button (0.35, 0.1, 0.1)
  EXPECT_NEAR(fill.g, 26, 2);
  EXPECT_GT(pixel(200, 70).r, 150);         // its outline (0.85, 0.35, 0.35)
  EXPECT_GT(bright(150, 74, 258, 90), 20);  // "Terminate Zuvuv"
  EXPECT_NEAR(pixel(140, 73).r, 26, 1);     // left of the button

  // Disabled: no check mark.
  XEvent press = event_of_type(ButtonPress);
  press.xbutton.button = 1;
  press.xbutton.x = 25;
  press.xbutton.y = 45;
  // No repaint() follows: the click itself has to bring the new picture.
  dispatch(press);
  XSync(display, False);
  EXPECT_FALSE(autostart_enabled);
  EXPECT_LT(pixel(23, 47).g, 60);
}

TEST_F(SettingsWindow, ButtonFollowsTheBottomRightCornerAfterAResize) {
  open();
  XResizeWindow(display, settings_window, 400, 200);
  XSync(display, False);
  repaint();
  // At 400x200 the button starts at (400 - 136, 200 - 40), so this point is 3 pixels inside it on
  // both axes.
  EXPECT_NEAR(pixel(267, 163).r, 89, 2);   // button at (264, 160)
  EXPECT_NEAR(pixel(147, 73).r, 26, 1);    // no longer at its old place
  EXPECT_GT(bright(14, 10, 180, 22), 20);  // the rest stays put
  EXPECT_GT(pixel(23, 47).g, 150);

  XEvent press = event_of_type(ButtonPress);
  press.xbutton.button = 1;
  press.xbutton.x = 200;  // inside the old place
  press.xbutton.y = 80;
  dispatch(press);
  EXPECT_TRUE(running.load());
  press.xbutton.x = 384;
  press.xbutton.y = 184;
  dispatch(press);
  EXPECT_FALSE(running.load());
  // Terminate clears running and leaves the window alone.
  EXPECT_NE(settings_window, 0u);  // stays until shutdown
}

TEST_F(SettingsWindow, ClicksToggleAndTerminateWithButtonOneOnly) {
  open();
  const fs::path disabled = entry().parent_path() / ".orvane-notch.desktop.1";  // parked
  XEvent press = event_of_type(ButtonPress);
  // 4 and 5 are the wheel. Each button is tried on the checkbox and on Terminate.
  for (unsigned button : {2u, 3u, 4u, 5u}) {
    press.xbutton.button = button;
    press.xbutton.x = 25;
    press.xbutton.y = 45;
    dispatch(press);
    press.xbutton.x = 200;
    press.xbutton.y = 80;
    dispatch(press);
  }
  EXPECT_TRUE(fs::exists(entry()));
  EXPECT_TRUE(running.load());
  press.xbutton.button = 1;
  // The two toggling clicks hit opposite corners of the checkbox and the last one the button's
  // bottom right corner, so the inclusive edges are tested through the dispatcher too.
  press.xbutton.x = 18;
  press.xbutton.y = 38;
  dispatch(press);
  // Switching off parks the entry under another name, which lets the second click bring it back.
  EXPECT_TRUE(fs::exists(disabled));
  EXPECT_FALSE(fs::exists(entry()));
  press.xbutton.x = 32;
  press.xbutton.y = 52;
  dispatch(press);
  EXPECT_TRUE(fs::exists(entry()));
  EXPECT_TRUE(running.load());
  press.xbutton.x = 264;
  press.xbutton.y = 94;
  dispatch(press);
  EXPECT_FALSE(running.load());
}

TEST_F(SettingsWindow, OverlappingBoxesInATinyWindowBothAct) {
  open();
  // At 160x80 the button spans 24 to 144 by 40 to 64 and covers part of the checkbox. The click at
  // (25, 45) lies in both boxes, and neither action may shut out the other.
  XResizeWindow(display, settings_window, 160, 80);
  XSync(display, False);
  handle_settings_click(display, ui_scale, 1, 25, 45);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(running.load());
}

TEST_F(SettingsWindow, ExposeSeriesRepaintsOnceAtCountZero) {
  open();
  // Paint the window over from outside, then deliver the exposures.
  Display* other = x_.connection();
  GC gc = XCreateGC(other, settings_window, 0, nullptr);
  XSetForeground(other, gc, 0x00ff00);
  XFillRectangle(other, settings_window, gc, 0, 0, 280, 110);
  XFreeGC(other, gc);
  XSync(other, False);
  XEvent expose = event_of_type(Expose);
  // The count tells how many more Expose events follow in the series, so the green must survive
  // until the one with 0.
  for (int count : {2, 1}) {
    expose.xexpose.count = count;
    dispatch(expose);
    XSync(display, False);
    EXPECT_EQ(pixel(5, 100).g, 255) << "repainted at count " << count;
  }
  expose.xexpose.count = 0;
  dispatch(expose);
  XSync(display, False);
  EXPECT_NEAR(pixel(5, 100).g, 26, 1);
}

TEST_F(SettingsWindow, DeleteMessageClosesAndTheGearOpensANewOne) {
  open();
  const Atom atom = wm_delete_atom;
  ASSERT_NE(atom, 0u);
  Window first = settings_window;

  XEvent message = event_of_type(ClientMessage);
  message.xclient.format = 32;
  // Any other value than the delete atom must leave the window open.
  message.xclient.data.l[0] = static_cast<long>(atom) + 1;  // another message
  dispatch(message);
  EXPECT_EQ(settings_window, first);
  message.xclient.data.l[0] = static_cast<long>(atom);
  dispatch(message);
  EXPECT_EQ(settings_window, 0u);
  EXPECT_FALSE(settings_open);
  // The destruction goes out on the program's connection; without the round trip the other one
  // might still find the window.
  XSync(display, False);
  EXPECT_EQ(find_window(x_.connection(), "Orvane Zuvuv Settings"), 0u);

  // Two gear clicks on the expanded notch: open, then close.
  error_slot error;
  notch_view shown;
  shown.icons.settings = rsvg_handle_new_from_file(DATA_DIR "/settings.svg", error.out());
  ASSERT_NE(shown.icons.settings, nullptr);
  set_view_size(shown, 510, 90, 1);
  shown.expanded = true;
  handle_notch_click(1, 495, 10, shown);
  EXPECT_NE(settings_window, 0u);
  EXPECT_TRUE(settings_open);
  EXPECT_EQ(wm_delete_atom, atom);  // interned once
  handle_notch_click(1, 495, 10, shown);
  EXPECT_EQ(settings_window, 0u);
  EXPECT_FALSE(settings_open);
  // The same point is still inside the 510x30 view, so it is the collapsed state that makes the
  // click do nothing.
  set_view_size(shown, 510, 30, 1);
  shown.expanded = false;
  handle_notch_click(1, 495, 10, shown);  // collapsed: nothing
  EXPECT_EQ(settings_window, 0u);
  g_object_unref(shown.icons.settings);
}

TEST_F(SettingsWindow, DestroyedByAnotherClientCountsAsClosed) {
  open();
  const Window first = settings_window;
  XDestroyWindow(x_.connection(), first);  // the other client
  XSync(x_.connection(), False);
  // Takes real events from the connection, since the DestroyNotify comes from the server and is
  // not built by the test.
  ASSERT_TRUE(wait_until([&] {
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
      dispatch(e);
    }
    return settings_window == 0;
  }));
  EXPECT_FALSE(settings_open);
  // Events queued before the DestroyNotify (an Expose) may have met the
  // gone window; from here on nothing may.
  x_error_count = 0;
  close_settings_window(display);  // nothing left to destroy
  paint_settings_window(display, ui_scale);
  XSync(display, False);
  EXPECT_EQ(x_error_count, 0u);
  open();
  EXPECT_NE(settings_window, first);
}

TEST_F(SettingsWindow, ProtocolErrorsAreCountedNotFatal) {
  open();
  const Window gone = settings_window;
  XDestroyWindow(x_.connection(), gone);
  XSync(x_.connection(), False);
  // The program's side still holds the old id, as no event has been dispatched since the window
  // went.
  XDestroyWindow(display, gone);  // before the DestroyNotify is seen: BadWindow
  XSync(display, False);
  EXPECT_EQ(x_error_count, 1u);
  // Without the DestroyNotify the program still believes the window is open. Cleared by hand, or
  // TearDown would destroy it once more and count a second error.
  settings_window = 0;
  settings_open = false;
  x_error_count = 0;
}
}  // namespace
