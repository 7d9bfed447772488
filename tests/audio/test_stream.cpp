// A PulseAudio playback stream of silence for tests.
//
//   test_stream DIR
//
// Corks the stream while DIR/cork holds "1" and uncorks it while it holds
// anything else; DIR/ready appears once the stream plays.
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {
std::string dir;

// Opens the file afresh on each call, so the latest content counts. A missing or empty file leaves
// text empty, which means uncorked.
bool want_cork() {
  std::ifstream in(dir + "/cork");
  std::string text;
  in >> text;
  return text == "1";
}

// With a null free callback pa_stream_write copies the data, so the vector may go when the
// callback returns.
void write_silence(pa_stream* stream, size_t bytes, void*) {
  std::vector<char> zeros(bytes, 0);
  pa_stream_write(stream, zeros.data(), zeros.size(), nullptr, 0, PA_SEEK_RELATIVE);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  dir = argv[1];
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "orvane test stream");
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 3;
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    // A failed or terminated context never becomes ready, so without this check the loop would not
    // end.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return 4;
    pa_mainloop_iterate(loop, 1, nullptr);
  }
  pa_sample_spec spec{PA_SAMPLE_S16LE, 44100, 2};
  pa_stream* stream = pa_stream_new(context, "silence", &spec, nullptr);
  pa_stream_set_write_callback(stream, write_silence, nullptr);
  // Read before connecting, so that the stream starts in the wanted state and the loop below acts
  // only on changes.
  bool corked = want_cork();
  pa_stream_connect_playback(stream, nullptr, nullptr,
                             corked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS, nullptr, nullptr);
  while (pa_stream_get_state(stream) != PA_STREAM_READY) {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return 5;
    pa_mainloop_iterate(loop, 1, nullptr);
  }
  std::ofstream(dir + "/ready") << "1\n";
  for (;;) {
    // Without blocking, dispatches events until none is pending; then the cork file gets its turn,
    // about every 20 ms.
    while (pa_mainloop_iterate(loop, 0, nullptr) > 0) {
    }
    bool wanted = want_cork();
    if (wanted != corked) {
      corked = wanted;
      pa_operation* op = pa_stream_cork(stream, corked ? 1 : 0, nullptr, nullptr);
      // Dropping the reference does not cancel the request, which completes in later iterations.
      if (op != nullptr) pa_operation_unref(op);
    }
    usleep(20000);
  }
}
