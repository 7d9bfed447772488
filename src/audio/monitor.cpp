#include <cstdlib>

#include "audio/audio.h"
#include "core/shared_state.h"

namespace {
void (*sound_started)() = nullptr;  // the monitor's thread only
bool sink_playing_seen = false;     // in the listing under way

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
  if (audio_active.exchange(sink_playing_seen) != sink_playing_seen) {
    wake_frame_loop();
    if (sink_playing_seen && sound_started != nullptr) sound_started();
  }
  sink_playing_seen = false;
}

void on_subscription_event(pa_context* context, pa_subscription_event_type_t, uint32_t, void*) {
  request_sink_input_list(context);
}

namespace {
// The thread's own connection state; only the audio monitor touches it.
pa_mainloop* monitor_loop = nullptr;
pa_context* monitor_context = nullptr;
bool context_lost = false;  // failed or terminated: to be released
bool reconnect_due = false;
constexpr pa_usec_t reconnect_after_us = 2000000;

void on_reconnect_timer(pa_mainloop_api* api, pa_time_event* event, const timeval*, void*) {
  api->time_free(event);
  reconnect_due = true;
}

void schedule_reconnect() {
  timeval when{};
  pa_timeval_add(pa_gettimeofday(&when), reconnect_after_us);
  pa_mainloop_api* api = pa_mainloop_get_api(monitor_loop);
  if (api->time_new(api, &when, on_reconnect_timer, nullptr) == nullptr) reconnect_due = true;
}

void release_context() {
  if (monitor_context == nullptr) return;
  // No callbacks from a context that is on its way out.
  pa_context_set_state_callback(monitor_context, nullptr, nullptr);
  pa_context_set_subscribe_callback(monitor_context, nullptr, nullptr);
  pa_context_disconnect(monitor_context);
  pa_context_unref(monitor_context);
  monitor_context = nullptr;
}

// A fresh context, connecting; false only when none could be made.
bool start_context(pa_context_flags_t flags) {
  monitor_context = pa_context_new(pa_mainloop_get_api(monitor_loop), "orvane-notch");
  if (monitor_context == nullptr) return false;
  pa_context_set_state_callback(monitor_context, on_context_state, nullptr);
  pa_context_set_subscribe_callback(monitor_context, on_subscription_event, nullptr);
  // A refused connection fails the context at once; it is retried like one
  // that fails later.
  if (pa_context_connect(monitor_context, nullptr, flags, nullptr) < 0) context_lost = true;
  return true;
}
}  // namespace

void on_context_state(pa_context* context, void*) {
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      release(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr));
      request_sink_input_list(context);
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      // The server is gone, and its streams with it.
      if (audio_active.exchange(false)) wake_frame_loop();
      sink_playing_seen = false;
      context_lost = true;
      break;
    default:
      break;
  }
}

void quiet_sound_library() { setenv("PULSE_LOG_JOURNAL", "1", 0); }

void audio_monitor_thread(void (*on_sound_started)()) {
  sound_started = on_sound_started;
  monitor_loop = pa_mainloop_new();
  if (monitor_loop == nullptr) return;
  if (!start_context(PA_CONTEXT_NOFLAGS)) {
    pa_mainloop_free(monitor_loop);
    monitor_loop = nullptr;
    return;
  }
  while (running.load()) {
    if (context_lost) {
      context_lost = false;
      release_context();
      schedule_reconnect();
    }
    if (reconnect_due) {
      reconnect_due = false;
      // A server that went away comes back by itself or not at all; the
      // monitor never starts one.
      if (!start_context(PA_CONTEXT_NOAUTOSPAWN)) schedule_reconnect();
      continue;  // a refused connection is handled before blocking
    }
    pa_mainloop_iterate(monitor_loop, 1, nullptr);
  }
  release_context();
  pa_mainloop_free(monitor_loop);
  monitor_loop = nullptr;
}
