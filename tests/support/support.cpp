// GoogleTest first: Xlib's macros (None, Bool) would clash with it.
#include <gtest/gtest.h>

#include "support/support.h"

#include "notch/kept_frame.h"
#include "paint/paint.h"

#include <X11/Xatom.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this; child_environment reads the inherited variables
// from it.
extern char** environ;

namespace {
// An X error from a test's own request (a window gone, or not mapped yet)
// fails that test's check; Xlib's default handler would end the whole
// process instead, and leave the servers and programs it started running
// into the tests after it.
const bool x_errors_ignored = [] {
  // Runs during static initialisation, before any test. A handler set later replaces it for the
  // whole process.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  return true;
}();
}  // namespace

namespace testing_support {

// mkdtemp writes the final name over the X's in place, so it needs the string's own writable
// buffer, and the path is taken from there afterwards.
temp_dir::temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-test.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Errors go into a variable that is not looked at, because a destructor must not throw.
temp_dir::~temp_dir() {
  std::error_code ignored;
  // Tests may take write permission away; give it back before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // The right is given back in the loop body, before the increment steps down into that same
    // folder.
    if (it->is_directory(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

// Replaces the whole content, but not in one step: a reader that polls may see part of it. Where
// that matters, callers write under another name and rename.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that does not exist reads as an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {
// Builds the environment for a child: a change with a value sets the variable, one with nullopt
// removes it. Keys named in the changes are left out of the inherited part first, so none appears
// twice. {"DISPLAY", nullopt} gives a child without DISPLAY.
std::vector<std::string> child_environment(const env_changes& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (changes.count(key) == 0) env.push_back(entry);
  }
  for (const auto& [key, value] : changes) {
    if (value) env.push_back(key + "=" + *value);
  }
  return env;
}

// The pointers lead into the given strings, so those must outlive the result and stay unchanged.
// The closing null is what execve uses to find the end.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}
}  // namespace

// Starts the program with its output and errors both going to one file in logs_, which output()
// reads. The first argument has to be a path, since execve does not search PATH. A program that
// cannot be started raises nothing here: it shows as exit status 127 from wait().
child::child(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
             const env_changes& env) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = child_environment(env);
  std::string out_path = (logs_.path() / "output").string();
  std::string dir = cwd.string();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setpgid(0, 0);  // a group of its own, so that its children go with it
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    // A child that reads its input meets the end at once and does not wait on the test's terminal.
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
    auto a = c_strings(args);
    auto e = c_strings(envs);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  setpgid(pid_, pid_);  // whichever of the two runs first
}

// The guard matters: kill with 0 would reach the test's own process group.
child::~child() {
  if (pid_ <= 0) return;
  // The whole group: a server's own children (Xwayland under a compositor,
  // a sound server's helpers) leave with it.
  kill(-pid_, SIGKILL);
  // The group is signalled even when the leader has been reaped, as its helpers may live on; the
  // leader itself may be waited for just once.
  if (!reaped_) waitpid(pid_, &status_, 0);
}

// Reaches the program itself and not its group; the destructor takes the rest.
void child::signal(int sig) const { kill(pid_, sig); }

// Gives the exit status, the negated signal number if a signal ended the program (-9 after
// SIGKILL), or nullopt if it still runs at the deadline. Once reaped, the status is kept and later
// calls return it at once. The state is checked at least once, so a timeout of 0 serves as a plain
// query.
std::optional<int> child::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return -WTERMSIG(status_);
}

// Not const, because finding the program ended also reaps it and stores its status.
bool child::alive() { return !wait(std::chrono::milliseconds(0)).has_value(); }

std::string child::output() const { return read_file(logs_.path() / "output"); }

// Lets the server choose a free display number and report it through a pipe, so several tests can
// run side by side. The constructor returns once a connection is open, or throws.
private_xvfb::private_xvfb(int width, int height, int depth) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::string screen =
      std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    // The write end stays open across exec under the same number, which is passed to the server as
    // text.
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
           "tcp", "-noreset", "-s", "0", static_cast<char*>(nullptr));  // no saver of its own
    _exit(127);
  }
  // With the parent's copy closed, a server that dies ends the pipe, and the read below returns 0
  // instead of waiting out the time limit.
  close(fds[1]);
  // The display's number, within 20 s: a server that never tells is a
  // failure of this test, not a wait for ever.
  std::string number;
  char c;
  // The number comes as digits and a newline: the bytes of "5\n" make the display name ":5". Each
  // byte may take up to 20 seconds.
  pollfd ready{fds[0], POLLIN, 0};
  while (poll(&ready, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  // The server is killed and reaped here, since the destructor does not run for an object whose
  // constructor throws.
  if (number.empty()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start");
  }
  name_ = ":" + number;
  display_ = XOpenDisplay(name_.c_str());
  if (display_ == nullptr) throw std::runtime_error("cannot open " + name_);
}

private_xvfb::~private_xvfb() {
  // The painter keeps pixmaps on the display it last drew on.
  if (display_ != nullptr) release_notch_frame();
  // Closed while the server still runs: Xlib ends the whole process when it finds its connection
  // lost.
  if (display_ != nullptr) XCloseDisplay(display_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
}

// Plays a server crash for the programs connected to it. The test's own connection goes first, so
// Xlib does not take the test down as well. Afterwards display_ is null and pid_ is -1, which
// leaves the destructor nothing to do.
void private_xvfb::kill_server() {
  if (display_ != nullptr) release_notch_frame();
  if (display_ != nullptr) XCloseDisplay(display_);
  display_ = nullptr;
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

// Asks at least once, even with a timeout of 0, and then about every 10 ms. Callers often let the
// predicate store what it found in a captured variable, so that variable holds the result of the
// last try.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Windows of other clients may vanish while a test looks at them; the
// errors that brings are no fault of the test. Swaps Xlib's process-wide
// handler for the span of one look.
class tolerate_x_errors {
 public:
  explicit tolerate_x_errors(Display* dpy) : dpy_(dpy), old_(XSetErrorHandler(ignore_x_error)) {}
  // Errors of requests still under way must arrive while the tolerant handler is set; without the
  // round trip they would reach the old one.
  ~tolerate_x_errors() {
    XSync(dpy_, False);
    XSetErrorHandler(old_);
  }
  tolerate_x_errors(const tolerate_x_errors&) = delete;
  tolerate_x_errors& operator=(const tolerate_x_errors&) = delete;

 private:
  Display* dpy_;
  XErrorHandler old_;
};

// Searches depth first and looks at a window before its children, so the first match from the top
// wins. The names compared are those of WM_NAME, and they must be equal in full.
Window find_window_below(Display* dpy, const std::string& name, Window from) {
  char* window_name = nullptr;
  if (XFetchName(dpy, from, &window_name) && window_name != nullptr) {
    bool match = name == window_name;
    XFree(window_name);
    if (match) return from;
  }
  Window root, parent;
  Window* children = nullptr;
  unsigned count = 0;
  // A window that vanished in the meantime counts as having no match, and the search goes on with
  // its siblings.
  if (!XQueryTree(dpy, from, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i)
    found = find_window_below(dpy, name, children[i]);
  if (children != nullptr) XFree(children);
  return found;
}
}  // namespace

// A starting window of 0 stands for the root. The tolerant handler spans the whole walk.
Window find_window(Display* dpy, const std::string& name, Window from) {
  tolerate_x_errors tolerate(dpy);
  return find_window_below(dpy, name, from == 0 ? DefaultRootWindow(dpy) : from);
}

// Returns nullopt if the window is gone. The size is the client's own, without the frame of a
// window manager.
std::optional<geometry> window_geometry(Display* dpy, Window w) {
  tolerate_x_errors tolerate(dpy);
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a)) return std::nullopt;
  geometry g;
  Window ignored;
  // The attributes give a position relative to the parent, which is near 0,0 inside a window
  // manager's frame. Translating the window's origin to the root gives the place on the screen.
  XTranslateCoordinates(dpy, w, a.root, 0, 0, &g.x, &g.y, &ignored);
  g.width = a.width;
  g.height = a.height;
  g.depth = a.depth;
  g.override_redirect = a.override_redirect;
  // Stricter than mapped: a mapped window below an unmapped parent is not viewable.
  g.viewable = a.map_state == IsViewable;
  return g;
}

// A window that no longer exists gives false, so this can be polled.
bool has_geometry(Display* dpy, Window w, int x, int y, int width, int height) {
  auto g = window_geometry(dpy, w);
  return g && g->x == x && g->y == y && g->width == width && g->height == height;
}

// Runs the work on a detached thread, which goes on if the time runs out. The flag is shared so
// that it outlives this call; whatever the work holds by reference must likewise last until the
// work ends.
bool finishes_within(std::function<void()> work, std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([work = std::move(work), done] {
    work();
    *done = true;
  }).detach();
  return wait_until([&] { return done->load(); }, timeout);
}

// The control files are written before the process starts, so the stream finds its state from the
// beginning. The constructor returns once the stream has created its "ready" file.
sound_stream::sound_stream(bool corked, bool silent) {
  cork(corked);
  silence(silent);
  process_.emplace(std::vector<std::string>{TEST_STREAM_EXE, dir_.path().string()});
  if (!wait_until([&] { return std::filesystem::exists(dir_.path() / "ready"); },
                  std::chrono::seconds(10))) {
    // A status of 999 in the message means that the stream was still running.
    throw std::runtime_error(
        "test stream did not start: " + process_->output() + " status " +
        std::to_string(process_->wait(std::chrono::milliseconds(0)).value_or(999)));
  }
}

void sound_stream::cork(bool on) const { write_file(dir_.path() / "cork", on ? "1" : "0"); }
void sound_stream::silence(bool on) const {
  write_file(dir_.path() / "silence", on ? "1" : "0");
}

// Ends the stream without giving it a chance to clean up. process_ is empty afterwards, so this is
// for a single call.
void sound_stream::close() {
  process_->signal(SIGKILL);
  process_->wait(std::chrono::seconds(5));
  process_.reset();
}

// Counts drawing on a window through the Damage extension, on a connection of its own, so the
// events do not mix with those a test reads. Raw rectangles bring an event for every drawing
// operation, with no need to clear the damage in between.
paint_counter::paint_counter(const private_xvfb& x, Window w)
    : dpy_(XOpenDisplay(x.name().c_str())) {
  int error_base = 0;
  EXPECT_TRUE(XDamageQueryExtension(dpy_, &event_base_, &error_base));
  damage_ = XDamageCreate(dpy_, w, XDamageReportRawRectangles);
  XSync(dpy_, False);
}

paint_counter::~paint_counter() { XCloseDisplay(dpy_); }

// The first take() throws away what was drawn before the span; the second counts what was drawn
// during it.
int paint_counter::during(std::chrono::milliseconds time) {
  take();
  std::this_thread::sleep_for(time);
  return take();
}

// The round trip brings in the events for everything the server has drawn so far, so the loop can
// stop as soon as the queue is empty.
int paint_counter::take() {
  XSync(dpy_, False);
  int n = 0;
  while (XPending(dpy_) > 0) {
    XEvent e;
    XNextEvent(dpy_, &e);
    // Extension events have no fixed numbers; the server assigns a base at run time.
    n += e.type == event_base_ + XDamageNotify;
  }
  return n;
}

// A window manager sets WM_STATE on the windows it manages, so a small probe window tells when one
// is really at work, which a started process alone does not.
bool window_manager_manages(const private_xvfb& x, std::chrono::milliseconds timeout) {
  Display* probe = XOpenDisplay(x.name().c_str());
  if (probe == nullptr) return false;
  const Window w = XCreateSimpleWindow(probe, DefaultRootWindow(probe), 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(probe, w);
  XSync(probe, False);
  const Atom wm_state = XInternAtom(probe, "WM_STATE", False);
  const bool managed = wait_until(
      [&] {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(probe, w, wm_state, 0, 2, False, AnyPropertyType, &type, &format, &items,
                           &after, &data);
        if (data != nullptr) XFree(data);
        // A missing property is not an error: the call succeeds and reports the type as None.
        return type != None;
      },
      timeout);
  // Closing the connection also destroys the probe window.
  XCloseDisplay(probe);
  return managed;
}

// The caller owns the handles and gives them back through release_icons.
notch_icons data_icons() {
  auto load = [](const char* name) { return load_svg((std::string(DATA_DIR "/") + name).c_str()); };
  notch_icons i;
  i.shape = load("notch.svg");
  i.prev = load("prev.svg");
  i.next = load("next.svg");
  i.pause = load("pause.svg");
  i.play = load("play.svg");
  i.settings = load("settings.svg");
  return i;
}

// Walks over pointers to the fields, so each can be cleared after its release. Icons that are null
// are skipped, and a second call does nothing.
void release_icons(notch_icons& i) {
  for (RsvgHandle** h : {&i.shape, &i.prev, &i.next, &i.pause, &i.play, &i.settings}) {
    if (*h != nullptr) g_object_unref(*h);
    *h = nullptr;
  }
}

// On a timeout x_display_ stays empty and nothing is thrown, so tests can tell from it whether the
// compositor came up.
headless_weston::headless_weston() {
  // The runtime folder must be open to its owner alone, as the XDG base directory rules demand.
  chmod(runtime_.path().c_str(), 0700);
  process_.emplace(std::vector<std::string>{"/usr/bin/weston", "--backend=headless-backend.so",
                                            "--xwayland", "--socket=orvane-wl", "--idle-time=0",
                                            "--no-config"},
                   runtime_.path(),
                   env_changes{{"XDG_RUNTIME_DIR", runtime_.path().string()},
                               {"WAYLAND_DISPLAY", std::nullopt},
                               {"DISPLAY", std::nullopt}});
  // "xserver listening on display :N": Xwayland starts at the first client.
  wait_until([&] {
    const std::string out = process_->output();
    const std::string marker = "xserver listening on display ";
    const size_t at = out.find(marker);
    if (at == std::string::npos) return false;
    // The log may be read while a line is half written, so the name counts only once its newline
    // is there. "xserver listening on display :1" and a newline give ":1".
    const size_t end = out.find('\n', at);
    if (end == std::string::npos) return false;
    x_display_ = out.substr(at + marker.size(), end - at - marker.size());
    return true;
  }, std::chrono::seconds(10));
}

headless_weston::~headless_weston() {
  if (!process_) return;
  process_->signal(SIGTERM);  // it ends its clients and Xwayland itself
  process_->wait(std::chrono::seconds(2));
  // Destroying the child kills what is left of its group if the polite signal was not enough.
  process_.reset();
}

// Gets the display names from inside the session: Mutter starts a shell that writes them to a
// file, and the test reads that file. The shell renames it into place when complete, so its
// existence means that all three lines are there. If it does not appear, the members stay empty.
headless_mutter::headless_mutter() {
  const std::filesystem::path run = runtime_.path();
  chmod(run.c_str(), 0700);
  // Mutter runs the command with what it gives clients; the command writes
  // it down and waits.
  process_.emplace(
      std::vector<std::string>{"/usr/bin/dbus-run-session", "--", "/usr/bin/mutter", "--headless",
                               "--wayland", "--virtual-monitor", "1280x800", "--", "/bin/sh",
                               "-c",
                               "printf '%s\\n%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" "
                               "\"$WAYLAND_DISPLAY\" > env.part && mv env.part env && exec sleep 3600"},
      run,
      env_changes{{"XDG_RUNTIME_DIR", run.string()},
                  {"DISPLAY", std::nullopt},
                  {"WAYLAND_DISPLAY", std::nullopt},
                  {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  if (!wait_until([&] { return std::filesystem::exists(run / "env"); }, std::chrono::seconds(20))) {
    return;
  }
  std::ifstream env(run / "env");
  std::string x, auth, wayland;
  // All three lines are read before any member is set, so the members are filled together or not
  // at all.
  if (!std::getline(env, x) || !std::getline(env, auth) || !std::getline(env, wayland)) return;
  xauthority_ = auth;
  // An absolute socket path spares clients from needing the same XDG_RUNTIME_DIR.
  wayland_display_ = (run / wayland).string();
  x_display_ = x;
}

headless_mutter::~headless_mutter() {
  if (!process_) return;
  process_->signal(SIGTERM);
  process_->wait(std::chrono::seconds(3));
  process_.reset();
}

// Clients need all three: Xwayland checks the authority file, so DISPLAY by itself would not let
// them in.
env_changes headless_mutter::client_env() const {
  return {{"DISPLAY", x_display_}, {"XAUTHORITY", xauthority_}, {"WAYLAND_DISPLAY", wayland_display_}};
}

// Runs sway as the user nobody in a folder handed over to that user, which takes root rights.
// Where that is refused, the constructor returns with no process and an empty socket_.
headless_sway::headless_sway(const std::string& extra, int outputs) {
  char name[] = "/tmp/orvane-sway.XXXXXX";
  if (mkdtemp(name) == nullptr) return;
  runtime_ = name;
  constexpr uid_t nobody = 65534;
  if (chown(name, nobody, nobody) != 0) return;
  chmod(name, 0700);
  std::string config = "xwayland disable\n";
  // The outputs stand side by side, each 1280 wide: HEADLESS-1 at x 0, HEADLESS-2 at x 1280.
  for (int i = 0; i < outputs; ++i) {
    config += "output HEADLESS-" + std::to_string(i + 1) + " resolution 1280x800 position " +
              std::to_string(1280 * i) + " 0\n";
  }
  // The caller's lines come last, after the outputs they may refer to.
  write_file(runtime_ / "config", config + extra);
  chown((runtime_ / "config").c_str(), nobody, nobody);
  process_.emplace(std::vector<std::string>{"/usr/sbin/runuser", "-u", "nobody", "--",
                                            "/usr/bin/env", "-u", "FONTCONFIG_FILE", "-u",
                                            "DBUS_SESSION_BUS_ADDRESS", "-u", "DISPLAY", "-u",
                                            "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR=" + runtime_.string(),
                                            "WLR_BACKENDS=headless", "WLR_RENDERER=pixman",
                                            "WLR_LIBINPUT_NO_DEVICES=1",
                                            "WLR_HEADLESS_OUTPUTS=" + std::to_string(outputs),
                                            "/usr/bin/sway", "-c", (runtime_ / "config").string()});
  // Both socket names are chosen at run time, so the folder is searched until each has turned up.
  // The lock file beside the Wayland socket shares its prefix and must be passed over.
  wait_until(
      [&] {
        for (const auto& entry : std::filesystem::directory_iterator(runtime_)) {
          const std::string file = entry.path().filename().string();
          if (file.rfind("wayland-", 0) == 0 && file.find(".lock") == std::string::npos) {
            socket_ = entry.path().string();
          }
          if (file.rfind("sway-ipc.", 0) == 0) ipc_ = entry.path().string();
        }
        return !socket_.empty() && !ipc_.empty();
      },
      std::chrono::seconds(10));
  // A socket_ that is not empty therefore means that both sockets were found.
  if (ipc_.empty()) socket_.clear();
}

// The pointer client goes before the compositor it is connected to. The folder is removed last,
// once nothing runs in it any more.
headless_sway::~headless_sway() {
  pointer_.stop();
  if (process_) {
    process_->signal(SIGTERM);
    process_->wait(std::chrono::seconds(2));
    process_.reset();  // and the rest of its group: the bar, its status command
  }
  if (!runtime_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(runtime_, ignored);
  }
}

env_changes headless_sway::client_env() const {
  return {{"WAYLAND_DISPLAY", socket_}, {"DISPLAY", std::nullopt}};
}

// True only for an exit status of 0: on a timeout wait() gives nullopt, which does not compare
// equal to 0.
bool headless_sway::message(const std::vector<std::string>& command) const {
  std::vector<std::string> argv = {"/usr/bin/swaymsg", "-s", ipc_};
  argv.insert(argv.end(), command.begin(), command.end());
  child c(argv);
  return c.wait(std::chrono::seconds(10)) == 0;
}

namespace {
// Turns the picture into tightly packed RGB, three bytes a pixel, and drops any alpha. A file that
// cannot be read gives a shot of width 0.
wayland_shot shot_from_png(const std::string& file) {
  wayland_shot s;
  gobject_ptr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_file(file.c_str(), nullptr));
  if (!pixbuf) return s;
  s.width = gdk_pixbuf_get_width(pixbuf.get());
  s.height = gdk_pixbuf_get_height(pixbuf.get());
  const int channels = gdk_pixbuf_get_n_channels(pixbuf.get());
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  s.rgb.resize(static_cast<size_t>(s.width) * s.height * 3);
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x)
      for (int c = 0; c < 3; ++c) {
        // Rows in the pixbuf may be padded, so the source steps by its stride while the target has
        // no gaps. In an image 100 wide, pixel (2, 1) starts at byte (1 * 100 + 2) * 3 = 306.
        s.rgb[(static_cast<size_t>(y) * s.width + x) * 3 + c] = pixels[y * stride + x * channels + c];
      }
  return s;
}
}  // namespace

// An empty output name takes the whole layout. If grim fails or takes too long, the shot comes
// back empty.
headless_sway::shot headless_sway::screenshot(const std::string& output) const {
  temp_dir dir;
  const std::string file = (dir.path() / "shot.png").string();
  env_changes env = client_env();
  std::vector<std::string> argv = {"/usr/bin/grim"};
  if (!output.empty()) argv.insert(argv.end(), {"-o", output});
  argv.push_back(file);
  child grim(argv, {}, env);
  if (grim.wait(std::chrono::seconds(10)) != 0) return {};
  return shot_from_png(file);
}

// Sends one request to a helper client through files and waits until it reports that request done.
// The helper starts at the first call and stays, so env has an effect on that call alone.
bool test_pointer::act(const env_changes& env, const std::string& action, int x, int y,
                       const std::string& extra) {
  const std::filesystem::path dir = dir_.path();
  if (!client_) {
    client_.emplace(std::vector<std::string>{WAYLAND_CLIENT_EXE, "pointer", dir.string()},
                    std::filesystem::path{}, env);
    if (!wait_until([&] { return std::filesystem::exists(dir / "ready"); },
                    std::chrono::seconds(10))) {
      return false;
    }
  }
  // Every request has a new number, which the helper repeats in its answer; an answer left from an
  // earlier request is thus not taken for this one.
  const std::string seq = std::to_string(++seq_);
  write_file(dir / "command.part",
             seq + " " + action + " " + std::to_string(x) + " " + std::to_string(y) +
                 " 1280 800 " + extra + "\n");
  // Renamed into place, so the helper cannot read half a command.
  std::filesystem::rename(dir / "command.part", dir / "command");
  return wait_until(
      [&] {
        std::ifstream done(dir / "done");
        std::string got;
        return done >> got && got == seq;
      },
      std::chrono::seconds(10));
}

// Brings up a private bus, the compositor and a backdrop client, each step waiting for the one
// before it. If a step fails the constructor just returns, and running_ is not set here.
headless_kwin::headless_kwin(double scale, int bar, int outputs) {
  const std::filesystem::path run = runtime_.path();
  chmod(run.c_str(), 0700);
  std::error_code failed;
  std::filesystem::copy_file("/usr/bin/kwin_wayland", run / "kwin_wayland", failed);
  if (failed) return;
  const std::string bus = "unix:path=" + (run / "bus").string();
  bus_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                        "--address=" + bus});
  if (!wait_until([&] { return std::filesystem::exists(run / "bus"); }, std::chrono::seconds(10))) {
    return;
  }
  // A stream writes 1.5 as "1.5" and 2 as "2", where std::to_string would pad with zeros.
  std::ostringstream scale_text;
  scale_text << scale;
  process_.emplace(
      std::vector<std::string>{(run / "kwin_wayland").string(), "--virtual", "--width", "1280",
                               "--height", "800", "--scale", scale_text.str(), "--socket",
                               "orvane-kwin", "--no-lockscreen", "--output-count",
                               std::to_string(outputs)},
      run,
      env_changes{{"XDG_RUNTIME_DIR", run.string()},
                  {"XDG_CONFIG_HOME", (run / "config").string()},
                  {"XDG_DATA_HOME", (run / "data").string()},
                  {"XDG_CACHE_HOME", (run / "cache").string()},
                  {"DBUS_SESSION_BUS_ADDRESS", bus},
                  {"KWIN_WAYLAND_NO_PERMISSION_CHECKS", "1"},
                  {"KWIN_SCREENSHOT_NO_PERMISSION_CHECKS", "1"},
                  {"WAYLAND_DISPLAY", std::nullopt},
                  {"DISPLAY", std::nullopt}});
  if (!wait_until([&] { return std::filesystem::exists(run / "orvane-kwin"); },
                  std::chrono::seconds(20))) {
    return;
  }
  backdrop_.emplace(std::vector<std::string>{WAYLAND_CLIENT_EXE, "backdrop"},
                    std::filesystem::path{}, client_env());
  if (bar > 0) {
    bar_.emplace(std::vector<std::string>{WAYLAND_CLIENT_EXE, "bar", std::to_string(bar)},
                 std::filesystem::path{}, client_env());
  }
  // Up once the backdrop shows.
  running_ = wait_until(
      [&] {
        const wayland_shot s = screenshot();
        return s.width > 0 && s.red(s.width / 2, s.height - 1) == 0x3f;
      },
      std::chrono::seconds(20));
}

// Clients go first, then the compositor, and the bus last, as the compositor was started with its
// address.
headless_kwin::~headless_kwin() {
  pointer_.stop();
  backdrop_.reset();
  bar_.reset();
  if (process_) {
    process_->signal(SIGTERM);
    process_->wait(std::chrono::seconds(3));
    process_.reset();
  }
  bus_.reset();
}

env_changes headless_kwin::client_env() const {
  return {{"WAYLAND_DISPLAY", (runtime_.path() / "orvane-kwin").string()}, {"DISPLAY", std::nullopt}};
}

// Succeeds only if the helper ends with status 0 within 10 seconds.
bool headless_kwin::set_output(const std::string& name, bool on) const {
  child c({WAYLAND_CLIENT_EXE, "output", name, on ? "on" : "off"}, {}, client_env());
  return c.wait(std::chrono::seconds(10)) == 0;
}

// The script asks over the private bus, so it needs that address and not the Wayland socket. A
// failure gives an empty shot.
wayland_shot headless_kwin::screenshot(int x) const {
  temp_dir dir;
  const std::string file = (dir.path() / "shot.png").string();
  child shot({"/usr/bin/python3", TEST_DATA_DIR "/kwin-screenshot.py", file, std::to_string(x)},
             {}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_.path() / "bus").string()}});
  if (shot.wait(std::chrono::seconds(10)) != 0) return {};
  return shot_from_png(file);
}

// Works on its own copy of env; where both name a variable, the one in more wins.
env_changes with_env(env_changes env, const env_changes& more) {
  for (const auto& [key, value] : more) env[key] = value;
  return env;
}

// Starts a bus of its own and learns its address from the first line the daemon prints. Services
// that the bus starts inherit env_, the desktop name included.
settings_portal::settings_portal(const env_changes& env)
    : env_(with_env(env, {{"XDG_CURRENT_DESKTOP", "GNOME"}})) {
  bus_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                        "--nopidfile", "--print-address=1"},
               std::filesystem::path{}, env_);
  wait_until([&] {
    const std::string out = bus_->output();
    const size_t end = out.find('\n');
    if (end == std::string::npos) return false;
    address_ = out.substr(0, end);
    return true;
  });
}

// Separate from the constructor, so a test can have the bus without the portal at first. address_
// must have been read by then.
void settings_portal::start() {
  portal_.emplace(std::vector<std::string>{"/usr/libexec/xdg-desktop-portal"},
                  std::filesystem::path{},
                  with_env(env_, {{"DBUS_SESSION_BUS_ADDRESS", address_}}));
}

// Plays a looping tone from a local page whose script sets the media title and artist. Both go
// into the script between single quotes as they stand, so they must be plain text without quotes
// or backslashes.
chromium_player::chromium_player(const std::string& title, const std::string& artist) {
  make_tone(dir_.path() / "tone.ogg", title, artist, 30);
  write_file(dir_.path() / "page.html",
             "<html><body><audio src=\"tone.ogg\" autoplay loop></audio><script>"
             "navigator.mediaSession.metadata = new MediaMetadata({title: '" + title +
                 "', artist: '" + artist + "'});</script></body></html>");
  process_.emplace(std::vector<std::string>{
      "/usr/bin/chromium", "--no-sandbox", "--user-data-dir=" + (dir_.path() / "profile").string(),
      "--autoplay-policy=no-user-gesture-required", "--no-first-run", "--disable-gpu",
      "--allow-file-access-from-files", "file://" + (dir_.path() / "page.html").string()});
}

chromium_player::~chromium_player() {
  const std::string name = bus_name();
  process_.reset();  // its group: the browser and every helper it started
  // Gone from the bus before the next test looks at it.
  if (name.empty()) return;
  name_.clear();
  wait_until([&] { return bus_name().empty(); }, std::chrono::seconds(10));
}

// Chromium puts its process id into its name on the bus: process 4321 is found as
// "org.mpris.MediaPlayer2.chromium.instance4321". The result is empty until the browser has
// registered, so callers poll; once found, it is kept.
std::string chromium_player::bus_name() {
  if (!name_.empty()) return name_;
  gobject_ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return "";
  variant_ptr reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
  if (!reply) return "";
  const std::string wanted =
      "org.mpris.MediaPlayer2.chromium.instance" + std::to_string(process_->pid());
  GVariantIter* names = nullptr;
  g_variant_get(reply.get(), "(as)", &names);
  const gchar* name = nullptr;
  // "&s" lends a pointer into the reply without copying, so the match is copied into name_ while
  // the reply lives.
  while (g_variant_iter_next(names, "&s", &name)) {
    if (wanted == name) name_ = name;
  }
  g_variant_iter_free(names);
  return name_;
}

// True means that a reply came within 5 seconds; a missing player, an error and a timeout all give
// false.
bool chromium_player::call(const std::string& method) {
  const std::string name = bus_name();
  if (name.empty()) return false;
  gobject_ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  variant_ptr reply(g_dbus_connection_call_sync(bus.get(), name.c_str(), "/org/mpris/MediaPlayer2",
                                                "org.mpris.MediaPlayer2.Player", method.c_str(),
                                                nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                nullptr, nullptr));
  return static_cast<bool>(reply);
}

std::string chromium_player::status() {
  const std::string name = bus_name();
  if (name.empty()) return "";
  gobject_ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  variant_ptr reply(g_dbus_connection_call_sync(
      bus.get(), name.c_str(), "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.mpris.MediaPlayer2.Player", "PlaybackStatus"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
  if (!reply) return "";
  // Get wraps its value in a variant. Unpacking yields a new reference, released below after the
  // text has been copied out.
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                        ? g_variant_get_string(value, nullptr)
                        : "";
  g_variant_unref(value);
  return out;
}

// With -nocpp the text is taken as it is and no C preprocessor has to be installed. The file lives
// until xrdb has ended.
void xrdb_merge(const private_xvfb& x, const std::string& resources) {
  temp_dir dir;
  write_file(dir.path() / "resources", resources);
  child c({"/usr/bin/xrdb", "-nocpp", "-merge", (dir.path() / "resources").string()}, {},
          {{"DISPLAY", x.name()}});
  EXPECT_EQ(c.wait(std::chrono::seconds(5)), 0) << c.output();
}

// The flush sends the event but does not wait for its effect, so callers poll for what should
// follow.
void move_pointer(Display* dpy, int x, int y) {
  XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
  XFlush(dpy);
}

// XTest button events carry no position and land wherever the pointer is, so the move has to come
// first.
void click(Display* dpy, int x, int y, unsigned button) {
  move_pointer(dpy, x, y);
  XTestFakeButtonEvent(dpy, button, True, CurrentTime);
  XTestFakeButtonEvent(dpy, button, False, CurrentTime);
  XFlush(dpy);
}

// Quiet means status 0 within a second and not one byte on either output stream since the start.
bool stops_quietly(child& program) {
  program.signal(SIGTERM);
  return program.wait(std::chrono::milliseconds(1000)) == 0 && program.output().empty();
}

// Returns 0 if no such window turns up in time.
Window wait_for_notch(Display* dpy) {
  Window w = 0;
  wait_until([&] { return (w = find_window(dpy, "orvane Zuvuv")) != 0; });
  return w;
}

// pointer_x is where the pointer goes, at the top of the screen; x is the left edge expected of
// the expanded window, which measures 510x90.
bool expand_notch(Display* dpy, Window notch, int pointer_x, int x) {
  move_pointer(dpy, pointer_x, 10);
  return wait_until([&] { return has_geometry(dpy, notch, x, 0, 510, 90); });
}

// x and y are the expanded notch's top left corner, and the gear is hit 497 right and 13 down from
// it: a notch at (385, 0) is clicked at (882, 13). Returns 0 unless the window becomes viewable in
// time.
Window open_settings_by_gear(Display* dpy, int x, int y) {
  click(dpy, x + 497, y + 13);
  Window s = 0;
  bool shown = wait_until([&] {
    s = find_window(dpy, "Orvane Zuvuv Settings");
    auto g = s != 0 ? window_geometry(dpy, s) : std::nullopt;
    return g && g->viewable;
  });
  return shown ? s : 0;
}

}  // namespace testing_support

namespace testing_support {

// Gives how often the main thread has gone to sleep by itself; the difference of two readings
// shows how busy an idle program is. The main thread's id equals the process id, hence the doubled
// number in the path. Returns -1 if the process is gone.
long main_thread_switches(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The test is for the line's beginning, so "nonvoluntary_ctxt_switches:" does not match. The
    // prefix is 24 characters long, and std::stol skips the blank after it.
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

}  // namespace testing_support

namespace testing_support {

// Steered through files in dir_, one for each property or switch. The answers are in GVariant text
// form, and an empty dictionary needs its type spelled out because it cannot be inferred. They are
// written before the process starts, so it has something to give from the first question.
fake_player::fake_player(const std::string& bus_name) : name_(bus_name) {
  answer("Metadata", "@a{sv} {}");
  answer("Position", "@x 0");
  answer("PlaybackStatus", "'Stopped'");
  process_.emplace(std::vector<std::string>{FAKE_PLAYER_EXE, bus_name, dir_.path().string()});
  if (!wait_until([&] { return std::filesystem::exists(dir_.path() / "ready"); },
                  std::chrono::seconds(10)))
    throw std::runtime_error("fake player did not start: " + process_->output());
}

// The rename swaps the old answer for the new one in a single step, so a reader sees one or the
// other in full.
void fake_player::answer(const std::string& property, const std::string& text) const {
  write_file(dir_.path() / (property + ".tmp"), text);
  std::filesystem::rename(dir_.path() / (property + ".tmp"), dir_.path() / property);
}

// The file's existence is the switch; its content is empty.
void fake_player::refuse(bool on) const {
  if (on) {
    write_file(dir_.path() / "refuse", "");
  } else {
    std::filesystem::remove(dir_.path() / "refuse");
  }
}

void fake_player::delay_ms(int ms) const {
  write_file(dir_.path() / "delay_ms", std::to_string(ms));
}

void fake_player::emit_per_10ms(int count) const {
  write_file(dir_.path() / "emit.tmp", std::to_string(count));
  std::filesystem::rename(dir_.path() / "emit.tmp", dir_.path() / "emit");
}

void fake_player::emit_once() const { write_file(dir_.path() / "emit_once", ""); }
void fake_player::emit_changed_once(const std::string& changed) const {
  // Written whole before the player looks: it reads the file when it is there.
  write_file(dir_.path() / "emit_changed.part", changed);
  std::filesystem::rename(dir_.path() / "emit_changed.part", dir_.path() / "emit_changed");
}
void fake_player::emit_seeked(int64_t position_us) const {
  write_file(dir_.path() / "emit_seeked", std::to_string(position_us));
}

std::string fake_player::calls() const { return read_file(dir_.path() / "calls"); }

// Searches everything that calls() returns, so a read from before this call counts as well.
bool fake_player::gets_read(const std::string& property, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return calls().find("Get:" + property) != std::string::npos; }, timeout);
}

// Killed outright, so the player drops off the bus without a goodbye. Further calls do nothing.
void fake_player::stop() {
  if (!process_) return;
  process_->signal(SIGKILL);
  process_->wait(std::chrono::seconds(5));
  process_.reset();
}

// A stopped process keeps its name on the bus but answers nothing, so callers run into their
// timeouts until thaw().
void fake_player::freeze() const { process_->signal(SIGSTOP); }
void fake_player::thaw() const { process_->signal(SIGCONT); }

}  // namespace testing_support

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

namespace testing_support {

// Writes a 440 Hz sine with title and artist as tags; sox picks the format from the file's
// extension. Failure throws, with sox's own words in the message.
void make_tone(const std::filesystem::path& path, const std::string& title,
               const std::string& artist, int seconds) {
  child sox({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "--comment", "TITLE=" + title,
             "--comment", "ARTIST=" + artist, path.string(), "synth", std::to_string(seconds),
             "sine", "440"});
  if (sox.wait(std::chrono::seconds(30)) != 0) throw std::runtime_error("sox: " + sox.output());
}

void make_jpeg(const std::filesystem::path& path, int size, uint32_t rgb) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, size, size);
  // gdk-pixbuf wants RGBA, so the colour moves up a byte and gets full opacity: 0x336699 becomes
  // 0x336699ff.
  gdk_pixbuf_fill(p, rgb << 8 | 0xff);
  bool ok = gdk_pixbuf_save(p, path.c_str(), "jpeg", nullptr, nullptr);
  g_object_unref(p);
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

namespace {
// The user's settings and scripts are switched off, and the MPRIS plugin is loaded by its path. As
// mpv is kept quiet on the terminal, the log file is where report() finds out what went wrong.
std::vector<std::string> mpv_argv(const std::vector<std::filesystem::path>& files,
                                  const std::filesystem::path& log) {
  std::vector<std::string> argv = {"/usr/bin/mpv",      "--no-config",
                                   "--load-scripts=no", "--script=/usr/lib/mpv-mpris/mpris.so",
                                   "--no-video",        "--ao=pulse",
                                   "--really-quiet",    "--idle=no",
                                   "--no-terminal",     "--log-file=" + log.string()};
  for (const auto& f : files) argv.push_back(f.string());
  return argv;
}

// One blocking call on the session bus with a limit of 2 seconds. Any failure gives an empty
// pointer, and a null reply_type accepts any reply.
variant_ptr bus_call(const char* dest, const char* path, const char* iface, const char* method,
                     GVariant* args, const char* reply_type) {
  gobject_ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return variant_ptr();
  GVariant* r =
      g_dbus_connection_call_sync(bus.get(), dest, path, iface, method, args,
                                  reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  return variant_ptr(r);
}

variant_ptr daemon_call(const char* method, GVariant* args, const char* reply_type) {
  return bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                  args, reply_type);
}

// Sorted, because the bus promises no order. Without a bus the list is empty.
std::vector<std::string> mpris_names() {
  std::vector<std::string> names;
  variant_ptr r = daemon_call("ListNames", nullptr, "(as)");
  if (!r) return names;
  GVariantIter* it = nullptr;
  const char* name = nullptr;
  g_variant_get(r.get(), "(as)", &it);
  while (g_variant_iter_next(it, "&s", &name)) {
    if (std::string(name).rfind("org.mpris.MediaPlayer2.", 0) == 0) names.emplace_back(name);
  }
  g_variant_iter_free(it);
  std::sort(names.begin(), names.end());
  return names;
}
}  // namespace

mpv_player::mpv_player(const std::vector<std::filesystem::path>& files,
                       const std::filesystem::path& home)
    : log_(home / "mpv.log"),
      process_(mpv_argv(files, home / "mpv.log"), home, env_changes{{"HOME", home.string()}}) {}

// Other players may be on the bus, so the right one is found by comparing the process id behind
// each MPRIS name with that of the mpv started here. What is kept is the owner's unique name,
// which the bus does not hand to anyone else later.
std::string mpv_player::bus_name() {
  if (!bus_name_.empty()) return bus_name_;
  for (const std::string& name : mpris_names()) {
    variant_ptr pid =
        daemon_call("GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    variant_ptr owner = daemon_call("GetNameOwner", g_variant_new("(s)", name.c_str()), "(s)");
    // A name can disappear between the listing and these questions; it is then passed over.
    if (!pid || !owner) continue;
    guint32 p = 0;
    g_variant_get(pid.get(), "(u)", &p);
    if (static_cast<pid_t>(p) != process_.pid()) continue;
    const char* unique = nullptr;
    g_variant_get(owner.get(), "(&s)", &unique);
    bus_name_ = unique;
  }
  return bus_name_;
}

// Returns the value itself, taken out of the variant that Get wraps it in, or an empty pointer if
// the player is not there or does not answer.
variant_ptr mpv_player::player_property(const std::string& name) {
  const std::string dest = bus_name();
  if (dest.empty()) return variant_ptr();
  variant_ptr r =
      bus_call(dest.c_str(), "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", "org.mpris.MediaPlayer2.Player", name.c_str()), "(v)");
  if (!r) return r;
  GVariant* v = nullptr;
  g_variant_get(r.get(), "(v)", &v);
  return variant_ptr(v);
}

// A string comes back bare, without the quotes that printing would add. Other types come in
// GVariant text form without type prefixes, so a 64-bit zero reads "0".
std::string mpv_player::property(const std::string& name) {
  variant_ptr v = player_property(name);
  if (!v) return "";
  if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING))
    return g_variant_get_string(v.get(), nullptr);
  gchar_ptr printed(g_variant_print(v.get(), FALSE));
  return printed.get();
}

// Empty when there is no player, no metadata or no title in it.
std::string mpv_player::title() {
  variant_ptr metadata = player_property("Metadata");
  const char* title = nullptr;
  if (metadata && g_variant_is_of_type(metadata.get(), G_VARIANT_TYPE_VARDICT) &&
      g_variant_lookup(metadata.get(), "xesam:title", "&s", &title)) {
    return title;
  }
  return "";
}

bool mpv_player::call(const std::string& method) {
  const std::string dest = bus_name();
  if (dest.empty()) return false;
  return static_cast<bool>(bus_call(dest.c_str(), "/org/mpris/MediaPlayer2",
                                    "org.mpris.MediaPlayer2.Player", method.c_str(), nullptr,
                                    nullptr));
}

// For the message of a failed test: whether mpv still runs, who is on the bus, and the end of the
// log.
std::string mpv_player::report() {
  std::ostringstream out;
  if (process_.alive()) {
    out << "mpv runs";
  } else {
    // alive() has just reaped the process, so wait() is sure to hold a value here.
    out << "mpv ended with " << *process_.wait(std::chrono::milliseconds(0));
  }
  out << "; MPRIS names on the bus:";
  for (const std::string& name : mpris_names()) out << ' ' << name;
  std::string log = read_file(log_);
  const size_t keep = 4000;
  // The end of the log is kept, at most 4000 bytes, with dots in front to show that it was cut.
  if (log.size() > keep) log = "...\n" + log.substr(log.size() - keep);
  out << "\nits log:\n" << log;
  return out.str();
}

}  // namespace testing_support

namespace testing_support {

namespace {
// The given folder comes first, so a program in it wins over an installed one of the same name.
std::string path_with(const std::filesystem::path& bin) {
  const char* path = std::getenv("PATH");
  return bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}
}  // namespace

// Runs systemd's own generator and lists the services it makes of the autostart entries. An empty
// folder stands in for the system-wide ones, so only entries from config_home count. A failure
// comes back as a single text, which then shows up in the test's comparison.
std::vector<std::string> systemd_autostart_units(const std::filesystem::path& config_home,
                                                 const std::filesystem::path& bin) {
  temp_dir out;
  temp_dir no_system_folders;
  const std::string dir = out.path().string();
  // The generator takes three output folders for units of different priority; the same one is
  // given for all, so one listing finds everything.
  child generator(
      {"/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator", dir, dir, dir}, {},
      {{"XDG_CONFIG_HOME", config_home.string()},
       {"XDG_CONFIG_DIRS", no_system_folders.path().string()},
       {"PATH", path_with(bin)}});
  if (generator.wait(std::chrono::seconds(10)) != 0) return {"generator failed"};
  std::vector<std::string> units;
  for (const auto& e : std::filesystem::directory_iterator(out.path())) {
    // Looks at the top level and takes just the unit files, leaving out folders created beside
    // them.
    if (e.is_regular_file() && e.path().extension() == ".service") {
      units.push_back(e.path().filename().string());
    }
  }
  std::sort(units.begin(), units.end());
  return units;
}

// A dry run starts nothing: dex prints what it would run, and the text after the prefix is kept,
// in dex's order. "Executing command: foo --bar" gives "foo --bar".
std::vector<std::string> dex_autostart_commands(const std::filesystem::path& config_home,
                                                const std::filesystem::path& bin) {
  child dex({"/usr/bin/dex", "--autostart", "--dry-run", "--verbose", "--search-paths",
             (config_home / "autostart").string()},
            {}, {{"PATH", path_with(bin)}});
  if (dex.wait(std::chrono::seconds(10)) != 0) return {"dex failed"};
  std::vector<std::string> commands;
  std::stringstream lines(dex.output());
  std::string line;
  const std::string prefix = "Executing command: ";
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0) commands.push_back(line.substr(prefix.size()));
  }
  return commands;
}

}  // namespace testing_support
