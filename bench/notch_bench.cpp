// Cost of the notch's per-frame work on a real X server (DISPLAY): one
// paint collapsed, one paint expanded and playing (with titles of 70, 300
// and 10,000 characters), and one whole frame of
// the loop without its sleep. Each call is followed by XSync, so the times
// include the X server's share of the work.
//
// Besides the time per call, "core_pct_60fps" is the share of one core the
// call would take at 60 frames a second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core/handles.h"
#include "core/shared_state.h"
#include "notch/notch.h"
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
  notch_svg = load("notch.svg");
  icon_prev = load("prev.svg");
  icon_next = load("next.svg");
  icon_pause = load("pause.svg");
  icon_settings = load("settings.svg");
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

void paint_at(benchmark::State& state, int w, int h) {
  XResizeWindow(display, notch_window, w, h);
  XSync(display, False);
  measure(state, [&] { paint_notch(display, notch_window, w, h, w, h); });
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

void BM_WholeFrameCollapsed(benchmark::State& state) {
  frame_state fs;
  fs.root_window = DefaultRootWindow(display);
  measure(state, [&] { run_frame_work(fs); });
}

BENCHMARK(BM_PaintCollapsed)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PaintExpandedPlaying)->Arg(70)->Arg(300)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeFrameCollapsed)->UseRealTime()->Unit(benchmark::kMicrosecond);
}  // namespace

int main(int argc, char** argv) {
  if (!set_up()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
