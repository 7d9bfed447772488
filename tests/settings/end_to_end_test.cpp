// The real executable under a real window manager (openbox), driven by
// real pointer clicks.
#include <gtest/gtest.h>
#include <signal.h>

#include <X11/Xatom.h>

#include <filesystem>
#include <thread>

#include "support/support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;

namespace {
const char* const settings_name = "Orvane Zuvuv Settings";

// A running window manager that follows the EWMH convention keeps a window id in this property of
// the root window. A missing property is still reported as Success, so the count of one item is
// what tells that it is there.
bool window_manager_running(Display* dpy) {
  Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type,
                                  &format, &count, &after, &data) == Success &&
               count == 1;
  // Xlib allocates the data, and the caller has to free it whatever the outcome.
  if (data != nullptr) XFree(data);
  return found;
}

// Asks the window manager to close a window, as its close button does.
void ask_window_manager_to_close(Display* dpy, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy, "_NET_CLOSE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = 2;  // from a pager or the user
  // Sent to the root window with the substructure masks, which is how a window manager listening
  // there receives requests about windows that belong to other clients.
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &e);
  // No reply is awaited, so without the flush the request could stay in the client's output
  // buffer.
  XFlush(dpy);
}

TEST(EndToEnd, GearCheckboxWindowManagerCloseAndTerminate) {
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  temp_dir home;
  fs::path autostart = home.path() / ".config" / "autostart";
  fs::create_directories(autostart);
  write_file(autostart / "orvane-notch.desktop", "[Desktop Entry]\n");
  child openbox({"/usr/bin/openbox", "--sm-disable"}, home.path(),
                {{"DISPLAY", x.name()}, {"HOME", home.path().string()}});
  // The window manager must be up before the notch starts, so that it manages the settings window
  // from the moment it is mapped.
  ASSERT_TRUE(wait_until([&] { return window_manager_running(dpy); }, 10s)) << openbox.output();

  move_pointer(dpy, 640, 500);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}, {"HOME", home.path().string()}});
  Window w = 0;
  ASSERT_TRUE(wait_until([&] { return (w = find_window(dpy, "orvane Zuvuv")) != 0; }));

  auto open_settings = [&] {
    EXPECT_TRUE(expand_notch(dpy, w));
    return open_settings_by_gear(dpy);
  };

  Window settings = open_settings();
  ASSERT_NE(settings, 0u);
  auto g = window_geometry(dpy, settings);
  ASSERT_TRUE(g);
  // The box covers 18 to 32 across and 38 to 52 down inside the window, so this hits its centre.
  click(dpy, g->x + 25, g->y + 45);  // the checkbox
  // The rename happens in another process, so it is polled for. Once the parked name exists the
  // old one must already be gone, since a rename moves the file in one step.
  EXPECT_TRUE(wait_until([&] { return fs::exists(autostart / ".orvane-notch.desktop.1"); }));
  EXPECT_FALSE(fs::exists(autostart / "orvane-notch.desktop"));
  // No autostart runner would start it now.
  EXPECT_EQ(systemd_autostart_units(home.path() / ".config", home.path()),
            std::vector<std::string>{});
  EXPECT_EQ(dex_autostart_commands(home.path() / ".config", home.path()),
            std::vector<std::string>{});

  ask_window_manager_to_close(dpy, settings);
  EXPECT_TRUE(wait_until([&] { return find_window(dpy, settings_name) == 0; }));
  // Closing the settings window must not end the program.
  EXPECT_TRUE(notch.alive());

  settings = open_settings();
  ASSERT_NE(settings, 0u);
  // The new window may have been placed elsewhere, so its position is read again before anything
  // in it is clicked.
  g = window_geometry(dpy, settings);
  ASSERT_TRUE(g);
  // The button starts 136 left of and 40 above the bottom right corner. In a window of 280 by 110
  // that is (144, 70), and the click lands at (174, 82), well inside.
  click(dpy, g->x + g->width - 136 + 30, g->y + g->height - 40 + 12);  // Terminate
  EXPECT_EQ(notch.wait(5s), 0);
  EXPECT_EQ(notch.output(), "");
  EXPECT_EQ(find_window(dpy, settings_name), 0u);
  // Terminating must leave the choice made with the checkbox on disk.
  EXPECT_TRUE(fs::exists(autostart / ".orvane-notch.desktop.1"));
  EXPECT_FALSE(fs::exists(autostart / "orvane-notch.desktop"));
}

// Another client (here xdotool) destroys the settings window behind the
// notch's back: the next gear click opens a new one and the end is clean.
TEST(EndToEnd, SettingsWindowDestroyedFromOutside) {
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  temp_dir home;
  move_pointer(dpy, 640, 500);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}, {"HOME", home.path().string()}});
  Window w = wait_for_notch(dpy);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(expand_notch(dpy, w));
  Window first = open_settings_by_gear(dpy);
  ASSERT_NE(first, 0u);
  child xdotool({"/usr/bin/xdotool", "windowclose", std::to_string(first)}, {},
                {{"DISPLAY", x.name()}});
  ASSERT_EQ(xdotool.wait(10s), 0) << xdotool.output();
  ASSERT_TRUE(wait_until([&] { return find_window(dpy, settings_name) == 0; }));
  std::this_thread::sleep_for(200ms);  // the notch takes the DestroyNotify

  // One gear click opens the window and the next closes it. Had the notch kept the id of the
  // destroyed window, this click would count as closing and no window would appear.
  Window second = open_settings_by_gear(dpy);
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_TRUE(notch.alive());
  notch.signal(SIGTERM);
  // SIGTERM has to lead to an orderly exit: status 0 within a second and nothing printed.
  EXPECT_EQ(notch.wait(1000ms), 0);
  EXPECT_EQ(notch.output(), "");
  EXPECT_EQ(find_window(dpy, settings_name), 0u);
}
}  // namespace
