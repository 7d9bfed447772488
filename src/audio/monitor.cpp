#include <cstdlib>

#include "audio/audio.h"
#include "core/shared_state.h"

namespace {
void release(pa_operation* operation) {
  // Nothing ever waits on an operation; drop it at once.
  if (operation != nullptr) pa_operation_unref(operation);
}
}  // namespace

void request_sink_input_list(pa_context* context) {
  release(pa_context_get_sink_input_info_list(context, on_sink_input_info, nullptr));
}

void on_sink_input_info(pa_context*, const pa_sink_input_info* info, int eol, void*) {
  if (eol == 0 && info != nullptr) {
    if (info->corked == 0) sink_playing_seen = true;
    return;
  }
  // End of the listing (or its failure): publish, then start afresh.
  audio_active.exchange(sink_playing_seen);
  sink_playing_seen = false;
}

void on_subscription_event(pa_context* context, pa_subscription_event_type_t, uint32_t, void*) {
  request_sink_input_list(context);
}

void on_context_state(pa_context* context, void*) {
  if (pa_context_get_state(context) != PA_CONTEXT_READY) return;
  release(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr));
  request_sink_input_list(context);
}

void quiet_sound_library() { setenv("PULSE_LOG_JOURNAL", "1", 0); }

void audio_monitor_thread() {
  pa_mainloop* loop = pa_mainloop_new();
  if (loop == nullptr) return;
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "orvane-notch");
  if (context == nullptr) {
    pa_mainloop_free(loop);
    return;
  }
  pa_context_set_state_callback(context, on_context_state, nullptr);
  pa_context_set_subscribe_callback(context, on_subscription_event, nullptr);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return;
  }
  while (running.load()) pa_mainloop_iterate(loop, 1, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
}
