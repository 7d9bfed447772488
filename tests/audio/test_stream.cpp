// A PulseAudio playback stream for tests: a quiet 440 Hz tone, or silence.
//
//   test_stream DIR
//
// Corks the stream while DIR/cork holds "1" and uncorks it while it holds
// anything else; plays silence (zeros, as a browser's open stream after a
// pause) while DIR/silence holds "1"; DIR/ready appears once it plays.
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {
std::string dir;

bool file_says_one(const char* name) {
  std::ifstream in(dir + "/" + name);
  std::string text;
  in >> text;
  return text == "1";
}
bool want_cork() { return file_says_one("cork"); }
bool silent = false;
uint64_t frame = 0;

void write_sound(pa_stream* stream, size_t bytes, void*) {
  std::vector<int16_t> samples(bytes / sizeof(int16_t), 0);
  for (size_t i = 0; i + 1 < samples.size(); i += 2, ++frame) {
    const double v = silent ? 0 : 0.1 * std::sin(2 * M_PI * 440 * static_cast<double>(frame) / 44100);
    samples[i] = samples[i + 1] = static_cast<int16_t>(v * 32767);
  }
  pa_stream_write(stream, samples.data(), samples.size() * sizeof(int16_t), nullptr, 0,
                  PA_SEEK_RELATIVE);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  dir = argv[1];
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "orvane test stream");
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 3;
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return 4;
    pa_mainloop_iterate(loop, 1, nullptr);
  }
  pa_sample_spec spec{PA_SAMPLE_S16LE, 44100, 2};
  silent = file_says_one("silence");
  pa_stream* stream = pa_stream_new(context, "test sound", &spec, nullptr);
  pa_stream_set_write_callback(stream, write_sound, nullptr);
  bool corked = want_cork();
  pa_stream_connect_playback(stream, nullptr, nullptr,
                             corked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS, nullptr, nullptr);
  while (pa_stream_get_state(stream) != PA_STREAM_READY) {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return 5;
    pa_mainloop_iterate(loop, 1, nullptr);
  }
  std::ofstream(dir + "/ready") << "1\n";
  for (;;) {
    while (pa_mainloop_iterate(loop, 0, nullptr) > 0) {
    }
    silent = file_says_one("silence");
    bool wanted = want_cork();
    if (wanted != corked) {
      corked = wanted;
      pa_operation* op = pa_stream_cork(stream, corked ? 1 : 0, nullptr, nullptr);
      if (op != nullptr) pa_operation_unref(op);
    }
    usleep(20000);
  }
}
