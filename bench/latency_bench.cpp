// How long a player's change takes to reach the screen: the real program
// runs on DISPLAY and the session bus (the test bed's), expanded under the
// pointer, beside a player of this benchmark's own. Each iteration the
// player changes its title and sends PropertiesChanged; the time runs from
// the signal until the notch's title pixels change. Reported: the manual
// time per iteration and the median, p90 and maximum in ms.
//
// ORVANE_BENCH_EXE names another build of the program to measure instead.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
using clock_type = std::chrono::steady_clock;

// GDBus checks each property read against this XML and refuses a name that is not listed, so get
// is only asked for these three.
const char* const introspection =
    "<node><interface name='org.mpris.MediaPlayer2.Player'>"
    "<property name='Metadata' type='a{sv}' access='read'/>"
    "<property name='PlaybackStatus' type='s' access='read'/>"
    "<property name='Position' type='x' access='read'/>"
    "</interface></node>";

// A player on its own connection and thread, answering from title.
struct player {
  GDBusConnection* bus = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::mutex mutex;
  std::string title = "Trial";

  // Runs on the player's thread, where loop dispatches the reads. The value goes back floating,
  // and GDBus takes it over.
  static GVariant* get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<player*>(data);
    if (std::strcmp(property, "PlaybackStatus") == 0) return g_variant_new_string("Paused");
    if (std::strcmp(property, "Position") == 0) return g_variant_new_int64(0);
    // Only Metadata is left here, as introspection declares no fourth property.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // change writes title from the benchmark's thread while this one may be reading it.
    std::lock_guard<std::mutex> lock(self->mutex);
    g_variant_builder_add(&b, "{sv}", "xesam:title", g_variant_new_string(self->title.c_str()));
    return g_variant_builder_end(&b);
  }

  // Connects and registers with context as the thread default, which ties the calls to get to that
  // context and so to the thread that runs loop. A missing bus address returns before anything is
  // made; after a later failure the thread starts all the same, and the destructor stops it.
  bool start() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr) return false;
    context = g_main_context_new();
    g_main_context_push_thread_default(context);
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    bool ok = bus != nullptr;
    if (ok) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
      static const GDBusInterfaceVTable vtable = {nullptr, get, nullptr, {}};
      // The object is registered before the name is requested, so whoever sees the name appear can
      // already read its properties.
      ok = g_dbus_connection_register_object(bus, "/org/mpris/MediaPlayer2", node->interfaces[0],
                                             &vtable, this, nullptr, nullptr) != 0;
      g_dbus_node_info_unref(node);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.mpris.MediaPlayer2.latency", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      ok = ok && reply != nullptr;
      if (reply != nullptr) g_variant_unref(reply);
    }
    // The pop has to come before the thread starts: a context belongs to one thread at a time, and
    // the new thread pushes this one itself.
    g_main_context_pop_thread_default(context);
    loop = g_main_loop_new(context, FALSE);
    thread = std::thread([this] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
    return ok;
  }

  // Stores the title before it signals, so a reader that answers at once already gets the new one.
  // The signal carries no values and only names Metadata as invalidated, so the measured time
  // includes the program's read back through get.
  void change(const std::string& to) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      title = to;
    }
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    const char* invalidated[] = {"Metadata", nullptr};
    g_dbus_connection_emit_signal(
        bus, nullptr, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
        "PropertiesChanged",
        g_variant_new("(sa{sv}^as)", "org.mpris.MediaPlayer2.Player", &changed, invalidated),
        nullptr);
    // Waits until the signal has left this process instead of leaving it queued.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }

  // The join comes before the unrefs because the thread uses loop and context to its end. The null
  // checks cover a start that returned early.
  ~player() {
    if (loop != nullptr) g_main_loop_quit(loop);
    if (thread.joinable()) thread.join();
    if (bus != nullptr) g_object_unref(bus);
    if (loop != nullptr) g_main_loop_unref(loop);
    if (context != nullptr) g_main_context_unref(context);
  }
};

// Depth first, the window itself before its children; 0 when no window bears the name.
Window find_window(Display* dpy, Window w, const char* name) {
  char* n = nullptr;
  const bool match = XFetchName(dpy, w, &n) && n != nullptr && std::strcmp(n, name) == 0;
  if (n != nullptr) XFree(n);
  if (match) return w;
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(dpy, w, &root, &parent, &kids, &count)) {
    for (unsigned i = 0; i < count && found == 0; ++i) found = find_window(dpy, kids[i], name);
  }
  if (kids != nullptr) XFree(kids);
  return found;
}

// The notch's title row, as bytes.
std::string title_pixels(Display* dpy, Window w) {
  // The rectangle covers x 100 to 409 and y 8 to 23 and has to lie inside the window, so the notch
  // must be expanded before this is called.
  XImage* image = XGetImage(dpy, w, 100, 8, 310, 16, AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  std::string bytes(image->data, static_cast<size_t>(image->bytes_per_line) * image->height);
  XDestroyImage(image);
  return bytes;
}

// A failed query gives 0, which a caller waiting for a width takes as not there yet.
int expanded_width(Display* dpy, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(dpy, w, &a) ? a.width : 0;
}

// Asks every 5 ms, and once more after the deadline, so a condition met during the last sleep
// still counts.
template <typename Done>
bool wait_for(Done done, std::chrono::milliseconds timeout) {
  const auto deadline = clock_type::now() + timeout;
  while (clock_type::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

void BM_SignalToPixels(benchmark::State& state) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    state.SkipWithError("no X display");
    return;
  }
  player p;
  if (!p.start()) {
    state.SkipWithError("the player could not start");
    XCloseDisplay(dpy);
    return;
  }
  const char* exe = std::getenv("ORVANE_BENCH_EXE");
  const std::string program = exe != nullptr ? exe : ORVANE_EXE;
  // The pointer is parked low on the screen before the program starts, so the later move to y 10
  // is a real entry into the notch.
  XTestFakeMotionEvent(dpy, -1, 640, 500, 0);
  XSync(dpy, False);
  // The player's thread is already running, so the child does nothing but chdir and exec; _exit
  // keeps it from running the parent's exit handlers.
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(DATA_DIR) != 0) _exit(127);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  Window w = 0;
  wait_for([&] { return (w = find_window(dpy, DefaultRootWindow(dpy), "orvane Zuvuv")) != 0; },
           std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  XTestFakeMotionEvent(dpy, -1, 640, 10, 0);
  XSync(dpy, False);
  // With w at 0 the width is not asked for. After the skip the loop below runs no iteration, and
  // control still reaches the kill and waitpid.
  if (w == 0 || !wait_for([&] { return expanded_width(dpy, w) == 510; }, std::chrono::seconds(5))) {
    state.SkipWithError("the notch did not expand");
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the first read is drawn

  std::vector<double> ms;
  // Sets both the pause and the title: trials 0, 1 and 6 wait 150, 187 and 372 ms, and trial 7
  // waits 150 again.
  int trial = 0;
  for (auto _ : state) {
    // Away from the tracker's own 500 ms refreshes and from the last frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 37 * (trial % 7)));
    const std::string before = title_pixels(dpy, w);
    // The number makes each title differ from the one before: "Second song 0", then "First song
    // 1".
    const std::string title = (trial % 2 == 0 ? "Second song " : "First song ") +
                              std::to_string(trial);
    ++trial;
    const auto start = clock_type::now();
    p.change(title);
    bool changed = false;
    while (clock_type::now() - start < std::chrono::seconds(3)) {
      if (title_pixels(dpy, w) != before) {
        changed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Includes the pixel read that saw the change, and up to one polling sleep before it.
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (!changed) {
      state.SkipWithError("the title never changed on screen");
      break;
    }
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1000);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  XCloseDisplay(dpy);
  // The percentiles and ms.back() need at least one sample.
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  // With 40 samples, 0.5 picks index 20 and 0.9 index 36 of the sorted times; the min keeps a q of
  // 1 inside the vector.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  state.counters["median_ms"] = at(0.5);
  state.counters["p90_ms"] = at(0.9);
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_SignalToPixels)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
