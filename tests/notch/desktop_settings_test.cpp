// The desktop's own settings, published by a real XSETTINGS manager
// (xsettingsd): the scale and text size GTK programs take, and the switch
// that turns animations off.
#include <gtest/gtest.h>
#include <signal.h>
// After GoogleTest: Xlib's macros would clash with it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cairo-xlib.h>

#include <sstream>
#include <thread>
#include <vector>

#include "core/desktop_animations.h"
#include "core/handles.h"
#include "notch/main_state.h"
#include "notch/screen.h"
#include "support/support.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {
// xsettingsd on the private server, its settings changed by rewriting its
// file and a SIGHUP, as its users do.
class settings_daemon {
 public:
  settings_daemon(const private_xvfb& x, const std::string& settings) : x_(x) {
    write_file(dir_.path() / "xsettingsd.conf", settings);
    process_.emplace(std::vector<std::string>{"/usr/bin/xsettingsd", "-c",
                                              (dir_.path() / "xsettingsd.conf").string()},
                     std::filesystem::path{}, env_changes{{"DISPLAY", x.name()}});
    Display* dpy = x.connection();
    const Atom selection = XInternAtom(dpy, "_XSETTINGS_S0", False);
    EXPECT_TRUE(wait_until([&] { return XGetSelectionOwner(dpy, selection) != None; }))
        << process_->output();
  }
  void change(const std::string& settings) {
    write_file(dir_.path() / "xsettingsd.conf", settings);
    process_->signal(SIGHUP);
  }
  void stop() {
    process_->signal(SIGTERM);
    process_->wait(5s);
  }

 private:
  const private_xvfb& x_;
  temp_dir dir_;
  std::optional<child> process_;
};

struct notch_run {
  explicit notch_run(const private_xvfb& x, const env_changes& more = {})
      : process({ORVANE_EXE}, DATA_DIR,
                with_env(more, {{"DISPLAY", x.name()}, {"GDK_SCALE", std::nullopt}})),
        window(wait_for_notch(x.connection())) {}
  child process;
  Window window;
};

// GNOME's switch as its users flip it, with gsettings; here on GLib's
// keyfile backend in a folder of the test's, so no dconf of the machine's.
class gnome_switch {
 public:
  env_changes env() const {
    return {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", dir_.path().string()}};
  }
  void set(bool on) const {
    child tool({"/usr/bin/gsettings", "set", "org.gnome.desktop.interface", "enable-animations",
                on ? "true" : "false"},
               {}, env());
    EXPECT_EQ(tool.wait(5s), 0) << tool.output();
  }

 private:
  temp_dir dir_;
};

// Whether the bars move (paints a second) or stand (none in 1.5 s), a
// little after the switch was flipped.
bool bars_move(paint_counter& paints) {
  std::this_thread::sleep_for(500ms);
  return paints.during(1000ms) > 1;
}
bool bars_stand(paint_counter& paints) {
  std::this_thread::sleep_for(500ms);
  return paints.during(1500ms) == 0;
}
// Whether the collapsed notch shows its bars: bright pixels right of the
// middle, where nothing else is drawn without a player. The sound server
// may take a while to let the notch hear a stream that played before it.
bool bars_shown(Display* dpy, Window w) {
  // Not yet mapped, or mapped again: no image to take, and no error for it.
  const std::optional<geometry> g = window_geometry(dpy, w);
  if (!g || !g->viewable) return false;
  auto ignore = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XImage* image = XGetImage(dpy, w, 120, 2, 46, 26, AllPlanes, ZPixmap);
  XSync(dpy, False);
  XSetErrorHandler(ignore);
  if (image == nullptr) return false;
  bool bright = false;
  for (int y = 0; y < 26 && !bright; ++y)
    for (int x = 0; x < 46 && !bright; ++x) bright = ((XGetPixel(image, x, y) >> 16) & 0xff) > 100;
  XDestroyImage(image);
  return bright;
}

TEST(DesktopScale, FollowsTheSettingsManagerLive) {
  private_xvfb x(2560, 1600);
  Display* dpy = x.connection();
  move_pointer(dpy, 1280, 800);
  settings_daemon daemon(x, "Gdk/WindowScalingFactor 2\nGdk/UnscaledDPI 98304\nXft/DPI 196608\n");
  notch_run notch(x);
  ASSERT_NE(notch.window, 0u);
  // 2 x: 340 x 60 at the top centre.
  EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, notch.window, 1110, 0, 340, 60); }));
  // Windows at 1 x, text at 120 DPI: 1.25 x, 212.5 x 37.5 rounded.
  daemon.change("Gdk/WindowScalingFactor 1\nGdk/UnscaledDPI 122880\nXft/DPI 122880\n");
  EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, notch.window, 1173, 0, 213, 38); }));
  // And it grows to 637.5 x 112.5 there.
  move_pointer(dpy, 1280, 10);
  EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, notch.window, 961, 0, 638, 113); }));
  move_pointer(dpy, 1280, 800);
  EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, notch.window, 1173, 0, 213, 38); }));
  // The manager gone, the desktop's settings with it.
  daemon.stop();
  EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, notch.window, 1195, 0, 170, 30); }));
  // A new manager is followed too.
  settings_daemon again(x, "Gdk/WindowScalingFactor 2\n");
  EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, notch.window, 1110, 0, 340, 60); }));
  EXPECT_TRUE(stops_quietly(notch.process)) << notch.process.output();
}

TEST(DesktopAnimations, OffTheNotchSnapsAndItsBarsStandStill) {
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  move_pointer(dpy, 640, 500);
  settings_daemon daemon(x, "Gtk/EnableAnimations 1\n");
  sound_stream sound;
  notch_run notch(x);
  ASSERT_NE(notch.window, 0u);
  paint_counter paints(x, notch.window);
  ASSERT_TRUE(wait_until([&] { return bars_shown(dpy, notch.window); }));
  EXPECT_GT(paints.during(1000ms), 1);  // they move

  daemon.change("Gtk/EnableAnimations 0\n");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(paints.during(1500ms), 0);  // standing: nothing to paint

  // It snaps to its sizes: no size between the two is ever seen.
  Display* watcher = XOpenDisplay(x.name().c_str());
  XSelectInput(watcher, notch.window, StructureNotifyMask);
  XSync(watcher, False);
  move_pointer(dpy, 640, 10);
  EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, notch.window, 385, 0, 510, 90); }));
  move_pointer(dpy, 640, 500);
  EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, notch.window, 555, 0, 170, 30); }));
  XSync(watcher, False);
  std::vector<std::pair<int, int>> sizes;
  while (XPending(watcher) > 0) {
    XEvent e;
    XNextEvent(watcher, &e);
    if (e.type == ConfigureNotify) sizes.emplace_back(e.xconfigure.width, e.xconfigure.height);
  }
  XCloseDisplay(watcher);
  ASSERT_FALSE(sizes.empty());
  for (const auto& [w, h] : sizes) {
    EXPECT_TRUE((w == 510 && h == 90) || (w == 170 && h == 30)) << w << "x" << h;
  }

  // On again: the bars move again.
  daemon.change("Gtk/EnableAnimations 1\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(paints.during(1000ms), 1);
  EXPECT_TRUE(stops_quietly(notch.process)) << notch.process.output();
}
// GNOME's settings daemon publishes no Gtk/EnableAnimations: its switch is
// read from GSettings and followed live.
TEST(DesktopAnimations, GnomesSwitchFollowedThroughGSettings) {
  private_xvfb x(1280, 800);
  move_pointer(x.connection(), 640, 500);
  gnome_switch gnome;
  gnome.set(false);
  sound_stream sound;
  notch_run notch(x, gnome.env());
  ASSERT_NE(notch.window, 0u);
  paint_counter paints(x, notch.window);
  ASSERT_TRUE(wait_until([&] { return bars_shown(x.connection(), notch.window); }));
  EXPECT_TRUE(bars_stand(paints));
  gnome.set(true);
  EXPECT_TRUE(bars_move(paints));
  gnome.set(false);
  EXPECT_TRUE(bars_stand(paints));
  EXPECT_TRUE(stops_quietly(notch.process)) << notch.process.output();
}

// Without the schema, the settings portal's value: read when the portal
// comes, and followed by its signal. A real xdg-desktop-portal with its GTK
// backend, on a bus of the test's own, so that what it starts goes with it.
TEST(DesktopAnimations, GnomesSwitchFollowedThroughThePortal) {
  private_xvfb x(1280, 800);
  move_pointer(x.connection(), 640, 500);
  gnome_switch gnome;
  gnome.set(false);
  settings_portal portal(with_env(gnome.env(), {{"DISPLAY", x.name()}}));
  ASSERT_FALSE(portal.bus_address().empty());
  temp_dir no_schemas;
  sound_stream sound;
  notch_run notch(x, {{"DBUS_SESSION_BUS_ADDRESS", portal.bus_address()},
                      {"XDG_DATA_DIRS", no_schemas.path().string()},
                      {"XDG_DATA_HOME", no_schemas.path().string()}});
  ASSERT_NE(notch.window, 0u);
  paint_counter paints(x, notch.window);
  ASSERT_TRUE(wait_until([&] { return bars_shown(x.connection(), notch.window); }));
  EXPECT_TRUE(bars_move(paints));  // no portal yet: on
  portal.start();
  EXPECT_TRUE(bars_stand(paints)) << portal.log();
  gnome.set(true);
  EXPECT_TRUE(bars_move(paints));
  gnome.set(false);
  EXPECT_TRUE(bars_stand(paints));
  EXPECT_TRUE(stops_quietly(notch.process)) << notch.process.output();
}

// The desktop's text rendering is followed live: with the daemon's
// antialiasing off the title loses its grey edges, and gets them back.
// The text scale as the portal and GSettings give it: a double, in as
// many variants as it comes, within GNOME's 0.5 to 3.
TEST(DesktopTextScale, ValueFromThePortal) {
  const struct {
    const char* text;
    double expected;
  } cases[] = {{"1.5", 1.5},   {"<1.25>", 1.25}, {"<<2.0>>", 2.0}, {"0.5", 0.5}, {"3.0", 3.0},
               {"0.25", 0},    {"3.5", 0},       {"<true>", 0},    {"'1.5'", 0}, {"1", 0}};
  for (const auto& c : cases) {
    variant_ptr value(g_variant_parse(nullptr, c.text, nullptr, nullptr, nullptr));
    ASSERT_NE(value, nullptr) << c.text;
    EXPECT_EQ(text_scale_value(value.get()), c.expected) << c.text;
  }
  EXPECT_EQ(text_scale_value(nullptr), 0);
}

TEST(DesktopText, AntialiasingFollowedLive) {
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  move_pointer(dpy, 640, 500);
  settings_daemon daemon(x, "Xft/Antialias 1\n");
  fake_player player("org.mpris.MediaPlayer2.textlive");
  player.answer("Metadata", "{'xesam:title': <'Northern Lights Over the Harbour'>}");
  player.answer("PlaybackStatus", "'Paused'");
  notch_run notch(x);
  ASSERT_NE(notch.window, 0u);
  ASSERT_TRUE(player.gets_read("PlaybackStatus"));
  ASSERT_TRUE(expand_notch(dpy, notch.window));
  // Grey pixels in the title's rows: antialiased edges.
  auto greys = [&] {
    XSync(dpy, False);
    XImage* image = XGetImage(dpy, notch.window, 150, 8, 210, 14, AllPlanes, ZPixmap);
    if (image == nullptr) return -1;
    int n = 0;
    for (int yy = 0; yy < 14; ++yy)
      for (int xx = 0; xx < 210; ++xx) {
        const int r = static_cast<int>(XGetPixel(image, xx, yy) >> 16 & 0xff);
        n += r > 10 && r < 230;
      }
    XDestroyImage(image);
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return greys() > 20; }));
  daemon.change("Xft/Antialias 0\n");
  EXPECT_TRUE(wait_until([&] { return greys() == 0; })) << greys();
  daemon.change("Xft/Antialias 1\n");
  EXPECT_TRUE(wait_until([&] { return greys() > 20; }));
  EXPECT_TRUE(stops_quietly(notch.process)) << notch.process.output();
}
}  // namespace

// The title and artist lines are as wide as a GTK 3 label of the same font
// and features, at the scales GTK reaches by window scale and text DPI and
// under the desktop's hint styles: measured on a pixmap of the same server,
// as the notch draws, with the text rendering the daemon's settings give.
// (A whole window scale lays text out in its own pixels: 2 x 11 pixels is
// not 22.)
TEST(DesktopText, LinesAsWideAsAGtkLabel) {
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  const Window root = DefaultRootWindow(dpy);
  Visual* visual = DefaultVisual(dpy, DefaultScreen(dpy));
  const Pixmap pixmap = XCreatePixmap(dpy, root, 64, 64, DefaultDepth(dpy, DefaultScreen(dpy)));
  surface_ptr target(cairo_xlib_surface_create(dpy, pixmap, visual, 64, 64));
  const std::vector<std::string> titles = {"Typewriter", "Te st",
                                           "Northern Lights Over the Harbour",
                                           "Wolfgang Amadeus Mozart"};
  struct line {
    const char* font;     // the notch's
    double pixels;
    const char* gtk_font; // the same size in points at 96 DPI
  } lines[] = {{title_font, title_pixels, "Sans Bold 8.25"}, {artist_font, artist_pixels, "Sans 6.75"}};
  struct {
    int window_scale;
    double dpi;
  } scales[] = {{1, 96}, {1, 120}, {1, 144}, {2, 96}, {2, 120}};
  for (const char* hint_style : {"default", "hintnone", "hintslight", "hintfull"}) {
    xsettings_table settings;
    if (std::string(hint_style) != "default") {
      settings.integers["Xft/Hinting"] = std::string(hint_style) == "hintnone" ? 0 : 1;
      settings.strings["Xft/HintStyle"] = hint_style;
    }
    text_rendering rendering = text_rendering_for(settings, {});
    for (const auto& l : lines) {
      for (const auto& s : scales) {
        rendering.window_scale = s.window_scale;
        std::vector<std::string> argv = {TEST_DATA_DIR "/gtk-label-width.py",
                                         std::to_string(s.dpi), hint_style, l.gtk_font};
        argv.insert(argv.end(), titles.begin(), titles.end());
        child gtk(argv, {},
                  {{"DISPLAY", x.name()}, {"GDK_SCALE", std::to_string(s.window_scale)}});
        ASSERT_EQ(gtk.wait(20s), 0) << gtk.output();
        std::istringstream widths(gtk.output());
        const double scale = s.window_scale * s.dpi / 96;
        for (const std::string& title : titles) {
          double gtk_width = -1;
          widths >> gtk_width;
          cairo_ptr cr(cairo_create(target.get()));
          const double unit = text_unit(scale, rendering.window_scale);
          gobject_ptr<PangoLayout> layout(
              make_device_line_layout(cr.get(), l.font, l.pixels * scale / unit, rendering));
          const double width = logical_width(layout.get(), title) * unit;
          EXPECT_NEAR(width, gtk_width, 1.0)
              << title << " in " << l.font << " at " << scale << ", " << hint_style;
        }
      }
    }
  }
  target.reset();
  XFreePixmap(dpy, pixmap);
}
