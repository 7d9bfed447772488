// Cost of the notch's per-frame work on a real X server (DISPLAY): one
// paint collapsed, one paint expanded and playing (with titles of 70, 300
// and 10,000 characters, and 70 of Japanese or emoji), the first frame of a
// script not shown before, the search for a new title's cut (Japanese 0,
// emoji 1, else Latin of that length), and one whole frame of
// the loop without its sleep. Each call is followed by XSync, so the times
// include the X server's share of the work.
//
// Besides the time per call, "core_pct_60fps" is the share of one core the
// call would take at 60 frames a second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include "core/handles.h"
#include "core/shared_state.h"
#include "notch/frame.h"
#include "notch/kept_frame.h"
#include "notch/main_state.h"
#include "notch/window.h"
#include "paint/paint.h"

namespace {
const std::string long_title =
    "An Unreasonably Long Title For A Song That Has To Be Shortened To Fit";  // 70 characters

RsvgHandle* load(const char* name) {
  error_slot error;
  return rsvg_handle_new_from_file((std::string(DATA_DIR) + "/" + name).c_str(), error.out());
}

bool set_up() {
  display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  notch_icons& icons = notch_icon_set;
  icons.shape = load("notch.svg");
  icons.prev = load("prev.svg");
  icons.next = load("next.svg");
  icons.pause = load("pause.svg");
  icons.play = load("play.svg");
  icons.settings = load("settings.svg");
  create_notch_window();
  XSync(display, False);

  art_surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 18, 18);
  cairo_t* cr = cairo_create(art_surface);
  cairo_set_source_rgb(cr, 0.2, 0.4, 0.8);
  cairo_paint(cr);
  cairo_destroy(cr);
  art_width = art_height = 18;
  viz_alpha = 1.0;
  audio_active = true;
  media_title = long_title;
  media_artist = "A Band Whose Name Is Also Far Too Long For The Line It Is Given";
  media_status = "Playing";
  media_length_us = 240000000;
  media_position_us = 90000000;
  return true;
}

// Runs body once per iteration, each followed by XSync, and reports the
// share of one core at 60 calls a second from the wall-clock time taken.
template <typename Body>
void measure(benchmark::State& state, Body body) {
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    body();
    XSync(display, False);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (state.iterations() > 0) {
    state.counters["core_pct_60fps"] = 60 * 100 * seconds / static_cast<double>(state.iterations());
  }
}

// A whole frame of the shared state at w x h, as the frame loop paints it.
void paint_whole(int w, int h) {
  present_notch(display, notch_window, take_notch_view(w, h, h > 30));
}

void paint_at(benchmark::State& state, int w, int h) {
  XResizeWindow(display, notch_window, w, h);
  XSync(display, False);
  measure(state, [&] { paint_whole(w, h); });
}

// The title repeated to the given number of characters.
std::string title_of_length(size_t characters) {
  std::string out;
  while (out.size() < characters) out += long_title + " ";
  out.resize(characters);
  return out;
}

void BM_PaintCollapsed(benchmark::State& state) { paint_at(state, 170, 30); }
void BM_PaintExpandedPlaying(benchmark::State& state) {
  media_title = title_of_length(static_cast<size_t>(state.range(0)));
  paint_at(state, 510, 90);
  media_title = long_title;
}

// 70 characters of another script, or of emoji.
const std::string japanese_title =
    "夜に駆ける群青アイドル怪物ハルジオン三原色もう少しだけたぶん祝福"
    "夜に駆ける群青アイドル怪物ハルジオン三原色もう少しだけたぶん祝福"
    "夜に駆ける群青";
const std::string emoji_title =
    "👩‍👩‍👧‍👦 Family 🏳️‍🌈 Pride 👨🏽‍💻 Coder 🧑‍🚀 Space ❤️‍🔥 "
    "Fire "
    "🇫🇷🇯🇵 "
    "Flags and more words";

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void BM_PaintExpandedScript(benchmark::State& state) {
  media_title = state.range(0) == 0 ? japanese_title : emoji_title;
  paint_at(state, 510, 90);
  media_title = long_title;
  state.counters["rss_mb"] = static_cast<double>(resident_kb()) / 1024;
}

// The first frame that shows a script no frame showed before: Pango loads
// its fallback font then. Runs once, first of all.
void BM_FirstFrameOfANewScript(benchmark::State& state) {
  XResizeWindow(display, notch_window, 510, 90);
  paint_whole(510, 90);  // Latin, warm
  XSync(display, False);
  const std::string titles[] = {"봄날 방탄소년단 — 한국어 제목", "เพลงรักของฉัน ภาษาไทย",
                                "तुम ही हो क्षत्रिय हिन्दी गीत"};
  size_t next = 0;
  for (auto _ : state) {
    media_title = titles[next++ % 3];
    paint_whole(510, 90);
    XSync(display, False);
  }
  media_title = long_title;
}

// The search alone, as on the first frame that shows a new title (later
// frames reuse its cut): on an image surface, so without X.
void BM_FitNewTitle(benchmark::State& state) {
  const std::string title = state.range(0) == 0 ? japanese_title
                            : state.range(0) == 1
                                ? emoji_title
                                : title_of_length(static_cast<size_t>(state.range(0)));
  surface_ptr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 510, 90));
  cairo_ptr cr(cairo_create(surface.get()));
  gobject_ptr<PangoLayout> layout(make_line_layout(cr.get(), title_font, title_pixels));
  for (auto _ : state) benchmark::DoNotOptimize(ellipsize_to_width(layout.get(), title, 240));
}

void BM_WholeFrameCollapsed(benchmark::State& state) {
  frame_state fs;
  fs.root_window = DefaultRootWindow(display);
  measure(state, [&] { run_frame_work(fs); });
}

BENCHMARK(BM_FirstFrameOfANewScript)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintCollapsed)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PaintExpandedPlaying)
    ->Arg(70)
    ->Arg(300)
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PaintExpandedScript)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FitNewTitle)
    ->Arg(70)
    ->Arg(300)
    ->Arg(10000)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeFrameCollapsed)->UseRealTime()->Unit(benchmark::kMicrosecond);
}  // namespace

int main(int argc, char** argv) {
  if (!set_up()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
