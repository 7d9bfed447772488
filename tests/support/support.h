// Helpers for tests that drive real processes and real X servers.
#pragma once

#include "paint/paint.h"

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/handles.h"

namespace testing_support {

// A folder under the system temporary folder, removed with its contents.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

// Environment changes for a child: a value sets the variable, nullopt
// removes it.
using env_changes = std::map<std::string, std::optional<std::string>>;
// env with more's changes over it.
env_changes with_env(env_changes env, const env_changes& more);

// A child process whose standard output and error go to files.
class child {
 public:
  child(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
        const env_changes& env = {});
  ~child();  // kills the child if it still runs
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Exit status (0-255), or -signal when killed; nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool alive();
  std::string output() const;  // stdout and stderr together

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  temp_dir logs_;
};

// A private Xvfb with a display of its own.
class private_xvfb {
 public:
  explicit private_xvfb(int width = 1280, int height = 800, int depth = 24);
  ~private_xvfb();
  const std::string& name() const { return name_; }  // ":N"
  Display* connection() const { return display_; }
  // Kills the server, as a crash or a logout would; the test's own
  // connection is closed first.
  void kill_server();

 private:
  pid_t pid_ = -1;
  std::string name_;
  Display* display_ = nullptr;
};

bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Depth-first search of the window tree for a WM_NAME.
Window find_window(Display* dpy, const std::string& name, Window from = 0);

struct geometry {
  int x = 0, y = 0, width = 0, height = 0, depth = 0;
  bool override_redirect = false;
  bool viewable = false;
};
std::optional<geometry> window_geometry(Display* dpy, Window w);  // root coordinates
bool has_geometry(Display* dpy, Window w, int x, int y, int width, int height);

// Runs work on a detached thread of its own and tells whether it finished in
// time; work that blocks is left behind, and the caller fails.
bool finishes_within(std::function<void()> work, std::chrono::milliseconds timeout);

// Voluntary context switches of pid's main thread so far: about one a
// frame for the notch, whose frames end in a sleep; -1 when unreadable.
long main_thread_switches(pid_t pid);

// Waits until a window manager manages new windows: a probe window mapped
// on its own connection gets WM_STATE.
bool window_manager_manages(const private_xvfb& x,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Counts a window's paints, as a compositor is told of them (XDamage).
class paint_counter {
 public:
  paint_counter(const private_xvfb& x, Window w);
  ~paint_counter();
  paint_counter(const paint_counter&) = delete;
  paint_counter& operator=(const paint_counter&) = delete;
  // Paints seen within the time, from now.
  int during(std::chrono::milliseconds time);

 private:
  int take();
  Display* dpy_;
  int event_base_ = 0;
  unsigned long damage_ = 0;
};

// The notch's shape and icons as data/ holds them; release_icons unrefs them.
notch_icons data_icons();
void release_icons(notch_icons& icons);

// xrdb, as a desktop's session runs it, with the resources in a file.
void xrdb_merge(const private_xvfb& x, const std::string& resources);

// A headless weston with its Xwayland, in a runtime folder of its own: the
// X server GNOME, KDE and sway give X clients on Wayland. Stopped with
// its children.
class headless_weston {
 public:
  headless_weston();
  ~headless_weston();  // asks it to stop, then stops its group
  headless_weston(const headless_weston&) = delete;
  headless_weston& operator=(const headless_weston&) = delete;
  const std::string& x_display() const { return x_display_; }  // ":N", empty if it failed
  std::string wayland_display() const { return (runtime_.path() / "orvane-wl").string(); }
  std::string log() const { return process_ ? process_->output() : ""; }

 private:
  temp_dir runtime_;
  std::optional<child> process_;
  std::string x_display_;
};

// A compositor's output as a screenshot shows it, 8-bit RGB, in device
// pixels.
struct wayland_shot {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  unsigned red(int x, int y) const { return rgb[(static_cast<size_t>(y) * width + x) * 3]; }
  unsigned green(int x, int y) const { return rgb[(static_cast<size_t>(y) * width + x) * 3 + 1]; }
  unsigned blue(int x, int y) const { return rgb[(static_cast<size_t>(y) * width + x) * 3 + 2]; }
};

// The test client's virtual pointer (wayland_client pointer), made at the
// first use and kept: the seat has a pointer while it lives. x and y in
// the compositor's pixels of a 1280 x 800 output; true once the
// compositor has seen it.
class test_pointer {
 public:
  bool act(const env_changes& env, const std::string& action, int x, int y,
           const std::string& extra);
  void stop() { client_.reset(); }  // before its compositor

 private:
  std::optional<child> client_;
  temp_dir dir_;
  int seq_ = 0;
};

// A headless Mutter on Wayland (GNOME's compositor, with one 1280 x 800
// virtual monitor) and its Xwayland, in a runtime folder of its own, on a
// session bus of its own: what GNOME on Wayland gives its clients.
class headless_mutter {
 public:
  headless_mutter();
  ~headless_mutter();
  headless_mutter(const headless_mutter&) = delete;
  headless_mutter& operator=(const headless_mutter&) = delete;
  bool running() const { return !x_display_.empty(); }
  // DISPLAY, XAUTHORITY and WAYLAND_DISPLAY, as Mutter gives its clients.
  env_changes client_env() const;
  std::string log() const { return process_ ? process_->output() : ""; }

 private:
  temp_dir runtime_;
  std::optional<child> process_;
  std::string x_display_, xauthority_, wayland_display_;
};

// A headless sway (wlroots with software rendering, 1280 x 800 outputs
// "HEADLESS-1", "HEADLESS-2", ... side by side), run as the unprivileged
// "nobody" since it refuses root, in a runtime folder of its own; extra is
// added to its config (a bar, say). Stopped with its group.
class headless_sway {
 public:
  explicit headless_sway(const std::string& extra = "", int outputs = 1);
  ~headless_sway();
  headless_sway(const headless_sway&) = delete;
  headless_sway& operator=(const headless_sway&) = delete;
  bool running() const { return !socket_.empty(); }
  // What a client of it needs: WAYLAND_DISPLAY (a path), and no DISPLAY.
  env_changes client_env() const;
  // swaymsg with its IPC socket; true on success.
  bool message(const std::vector<std::string>& command) const;
  // An output (all of them when none is named) as grim takes it; empty on
  // failure.
  using shot = wayland_shot;
  shot screenshot(const std::string& output = "") const;
  // The test client's virtual pointer (see test_pointer).
  bool pointer(const std::string& action, int x, int y, const std::string& extra = "") const {
    return pointer_.act(client_env(), action, x, y, extra);
  }
  std::string log() const { return process_ ? process_->output() : ""; }
  const std::string& ipc_socket() const { return ipc_; }

 private:
  std::filesystem::path runtime_;
  std::optional<child> process_;
  mutable test_pointer pointer_;
  std::string socket_;  // the Wayland socket's path
  std::string ipc_;     // sway's IPC socket
};

// A headless KWin (its virtual backend: outputs "Virtual-0", ... of
// 1280 x 800 logical pixels at the scale side by side, rendered by
// llvmpipe), with the grey backdrop sway paints and, when bar > 0, a bar of
// that height at the top that reserves it. It runs from a copy without the file capability Debian gives it,
// which this bed cannot grant, on a session bus of its own (for its
// screenshots), with its permission checks off for the tests' clients.
class headless_kwin {
 public:
  explicit headless_kwin(double scale = 1, int bar = 0, int outputs = 1);
  ~headless_kwin();
  headless_kwin(const headless_kwin&) = delete;
  headless_kwin& operator=(const headless_kwin&) = delete;
  bool running() const { return running_; }
  env_changes client_env() const;
  // The top 200 logical rows of an output (the one at x, in logical
  // pixels), at its device pixels, as KWin's ScreenShot2 gives them; empty
  // on failure.
  wayland_shot screenshot(int x = 0) const;
  // An output enabled or disabled, as KWin's display settings do; true
  // once applied.
  bool set_output(const std::string& name, bool on) const;
  bool pointer(const std::string& action, int x, int y, const std::string& extra = "") const {
    return pointer_.act(client_env(), action, x, y, extra);
  }
  std::string log() const { return process_ ? process_->output() : ""; }

 private:
  temp_dir runtime_;
  std::optional<child> bus_;
  std::optional<child> process_;
  std::optional<child> backdrop_, bar_;
  mutable test_pointer pointer_;
  bool running_ = false;
};

// A real xdg-desktop-portal with its GTK backend, which answers from the
// GSettings of env (a keyfile backend, say) and needs the X display env
// names, on a bus of its own so that what it starts goes with it. The bus
// comes at once; the portal when start() is called.
class settings_portal {
 public:
  explicit settings_portal(const env_changes& env);
  settings_portal(const settings_portal&) = delete;
  settings_portal& operator=(const settings_portal&) = delete;
  const std::string& bus_address() const { return address_; }  // empty if it failed
  void start();
  std::string log() const { return portal_ ? portal_->output() : ""; }

 private:
  env_changes env_;
  std::optional<child> bus_, portal_;
  std::string address_;
};

// Real input through the XTEST extension.
void move_pointer(Display* dpy, int x, int y);
void click(Display* dpy, int x, int y, unsigned button = 1);

// SIGTERM to a started program: true when it ended within a second with
// status 0, having printed nothing.
bool stops_quietly(child& program);

// A started program's notch window, once it exists; 0 after 5 s.
Window wait_for_notch(Display* dpy);
// Rests the pointer on the notch at (pointer_x, 10) and waits until it has
// grown to 510 x 90 with its left edge at x.
bool expand_notch(Display* dpy, Window notch, int pointer_x = 640, int x = 385);
// Clicks the gear of the notch expanded at (x, y) and waits until the
// settings window is viewable; 0 if it does not appear.
Window open_settings_by_gear(Display* dpy, int x = 385, int y = 0);

}  // namespace testing_support

namespace testing_support {

// The fake_player helper on the session bus, answering from files that a
// test may change at any time.
class fake_player {
 public:
  explicit fake_player(const std::string& bus_name);
  const std::string& name() const { return name_; }
  // Metadata, Position or PlaybackStatus: GVariant text, "fail" or "silent".
  void answer(const std::string& property, const std::string& text) const;
  void refuse(bool on) const;
  void delay_ms(int ms) const;
  // PropertiesChanged of the player interface: count every 10 ms, or one.
  void emit_per_10ms(int count) const;
  void emit_once() const;
  // One PropertiesChanged that carries changed properties, as most players
  // send it: the a{sv} in GVariant text ("{'PlaybackStatus': <'Playing'>}").
  void emit_changed_once(const std::string& changed) const;
  // A Seeked signal with a position.
  void emit_seeked(int64_t position_us) const;
  std::string calls() const;  // one method name per line
  // Waits until a client has read the property (a Get of it is recorded).
  bool gets_read(const std::string& property,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void stop();          // SIGKILL, as a player that vanishes
  void freeze() const;  // SIGSTOP: owns its name, never answers
  void thaw() const;

 private:
  std::string name_;
  temp_dir dir_;
  std::optional<child> process_;
};

}  // namespace testing_support

namespace testing_support {

// A tagged tone made with sox.
void make_tone(const std::filesystem::path& path, const std::string& title,
               const std::string& artist, int seconds);
// Chromium, on the test bed's display, bus and sound server, playing a
// page's looping tone with its media session's title and artist; it
// publishes itself over MPRIS as org.mpris.MediaPlayer2.chromium.instanceN.
class chromium_player {
 public:
  chromium_player(const std::string& title, const std::string& artist);
  // Ends its process group, and waits until its name has left the bus.
  ~chromium_player();
  chromium_player(const chromium_player&) = delete;
  chromium_player& operator=(const chromium_player&) = delete;
  // Its MPRIS name once it has one; empty until then.
  std::string bus_name();
  bool call(const std::string& method);  // a Player method without arguments
  std::string status();                  // its PlaybackStatus; empty when not known

 private:
  temp_dir dir_;
  std::optional<child> process_;
  std::string name_;
};

// A one-colour JPEG made with gdk-pixbuf.
void make_jpeg(const std::filesystem::path& path, int size, uint32_t rgb);

// A playback stream on the test bed's sound server (the test_stream
// helper): a quiet tone, or silence, corked and uncorked by the test.
class sound_stream {
 public:
  explicit sound_stream(bool corked = false, bool silent = false);
  void cork(bool on) const;
  void silence(bool on) const;  // zeros, the stream kept open
  void close();  // SIGKILL, as a player that dies
  pid_t pid() const { return process_->pid(); }

 private:
  temp_dir dir_;
  std::optional<child> process_;
};

// mpv with its MPRIS plugin, playing files through the sound server, with a
// home and a log of its own. It is spoken to by its own connection's name,
// so that no other player on the bus can answer in its place.
class mpv_player {
 public:
  mpv_player(const std::vector<std::filesystem::path>& files, const std::filesystem::path& home);
  child& process() { return process_; }
  // The unique bus name of the connection that owns this mpv's MPRIS name;
  // empty until it owns one.
  std::string bus_name();
  // A Player property as text: strings as they are, others printed.
  std::string property(const std::string& name);
  std::string title();                   // xesam:title of its metadata
  bool call(const std::string& method);  // a Player method without arguments
  // For failure messages: whether it runs, the MPRIS names on the bus and
  // the end of its log.
  std::string report();

 private:
  variant_ptr player_property(const std::string& name);  // null when it cannot be read

  std::filesystem::path log_;
  child process_;
  std::string bus_name_;
};

}  // namespace testing_support

namespace testing_support {

// The XDG autostart runners, run for real on a config folder (holding
// autostart/) with nothing from the system's own folders. PATH gets bin
// first, so that an entry's Exec can be found there.
// Units that systemd's generator makes for the session.
std::vector<std::string> systemd_autostart_units(const std::filesystem::path& config_home,
                                                 const std::filesystem::path& bin);
// Commands that dex would run at login.
std::vector<std::string> dex_autostart_commands(const std::filesystem::path& config_home,
                                                const std::filesystem::path& bin);

}  // namespace testing_support
