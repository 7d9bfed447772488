#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "audio/audio.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/shared_state.h"

namespace {
void (*sound_started)() = nullptr;  // the monitor's thread only

void release(pa_operation* operation) {
  // Nothing ever waits on an operation; drop it at once.
  if (operation != nullptr) pa_operation_unref(operation);
}

// One uncorked sink input, and the meter on its own sound: a record
// stream on its sink's monitor at 10 peaks a second.
struct input_level {
  uint32_t sink = PA_INVALID_INDEX;
  pa_stream* meter = nullptr;  // own reference; null while none is made
  bool metered = false;        // the meter has read at least once
  bool unmetered = false;      // no meter can be had: it counts as sound
  int64_t last_sound_us = 0;   // monotonic: when its level was last above silence
};
// By sink input index; the monitor's thread only.
std::map<uint32_t, input_level>& inputs = *new std::map<uint32_t, input_level>;
// The uncorked sink inputs of the listing under way, with their sinks.
std::map<uint32_t, uint32_t>& listed = *new std::map<uint32_t, uint32_t>;

void drop_meter(input_level& in) {
  if (in.meter == nullptr) return;
  pa_stream_set_read_callback(in.meter, nullptr, nullptr);
  pa_stream_set_state_callback(in.meter, nullptr, nullptr);
  pa_stream_disconnect(in.meter);
  pa_stream_unref(in.meter);
  in.meter = nullptr;
}

// Whether any stream sounds: one read above silence within the last
// silence_after_us, or one that cannot be metered.
bool any_sound(int64_t now_us) {
  for (const auto& [index, in] : inputs) {
    if (in.unmetered || (in.metered && now_us - in.last_sound_us < silence_after_us)) return true;
  }
  return false;
}

void publish(int64_t now_us) {
  const bool sound = any_sound(now_us);
  if (audio_active.exchange(sound) != sound) {
    debug_log("sound: %s", sound ? "playing" : "none");
    wake_frame_loop();
    if (sound && sound_started != nullptr) sound_started();
  }
}

void on_meter_read(pa_stream* meter, size_t, void* userdata) {
  const uint32_t index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
  auto it = inputs.find(index);
  float peak = 0;
  const void* data = nullptr;
  size_t bytes = 0;
  while (pa_stream_peek(meter, &data, &bytes) == 0 && bytes > 0) {
    // A hole (no data) reads as silence.
    if (data != nullptr) {
      const float* samples = static_cast<const float*>(data);
      for (size_t i = 0; i < bytes / sizeof(float); ++i) peak = std::max(peak, samples[i]);
    }
    pa_stream_drop(meter);
  }
  if (it == inputs.end()) return;
  const int64_t now_us = monotonic_us();
  it->second.metered = true;
  if (peak > silence_level) it->second.last_sound_us = now_us;
  publish(now_us);
}

void on_meter_state(pa_stream* meter, void* userdata) {
  if (pa_stream_get_state(meter) != PA_STREAM_FAILED) return;
  // With the server gone every stream fails: that is no server without
  // meters, and the context's own state says it.
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(pa_stream_get_context(meter)))) return;
  const uint32_t index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
  auto it = inputs.find(index);
  if (it == inputs.end()) return;
  // A server without meters: the stream's being uncorked is all there is.
  drop_meter(it->second);
  it->second.unmetered = true;
  publish(monotonic_us());
}

void on_sink_info(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
  if (eol != 0 || info == nullptr) return;
  const uint32_t index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
  auto it = inputs.find(index);
  if (it == inputs.end() || it->second.meter != nullptr || it->second.unmetered) return;
  input_level& in = it->second;
  // One float a fragment at 10 Hz: each read is one peak of the last 100 ms.
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 1000000 / meter_interval_us, 1};
  in.meter = pa_stream_new(context, "orvane-notch level", &spec, nullptr);
  if (in.meter == nullptr) {
    in.unmetered = true;
    publish(monotonic_us());
    return;
  }
  if (pa_stream_set_monitor_stream(in.meter, index) < 0) {
    drop_meter(in);
    in.unmetered = true;
    publish(monotonic_us());
    return;
  }
  pa_stream_set_read_callback(in.meter, on_meter_read, userdata);
  pa_stream_set_state_callback(in.meter, on_meter_state, userdata);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = sizeof(float);
  char source[16];
  snprintf(source, sizeof source, "%u", info->monitor_source);
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_DONT_MOVE | PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY |
      PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
  if (pa_stream_connect_record(in.meter, source, &attr, flags) < 0) {
    drop_meter(in);
    in.unmetered = true;
    publish(monotonic_us());
  }
}
}  // namespace

void request_sink_input_list(pa_context* context) {
  release(pa_context_get_sink_input_info_list(context, on_sink_input_info, nullptr));
}

void on_sink_input_info(pa_context* context, const pa_sink_input_info* info, int eol, void*) {
  if (eol == 0 && info != nullptr) {
    if (info->corked == 0) listed[info->index] = info->sink;
    return;
  }
  if (eol < 0) {  // the listing failed: the next event lists again
    listed.clear();
    return;
  }
  // End of the listing: streams gone or corked lose their meters; new ones,
  // or ones moved to another sink, get one.
  for (auto it = inputs.begin(); it != inputs.end();) {
    auto seen = listed.find(it->first);
    if (seen == listed.end() || seen->second != it->second.sink) {
      drop_meter(it->second);
      it = inputs.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [index, sink] : listed) {
    if (inputs.count(index) != 0) continue;
    input_level& in = inputs[index];
    in.sink = sink;
    release(pa_context_get_sink_info_by_index(
        context, sink, on_sink_info, reinterpret_cast<void*>(static_cast<uintptr_t>(index))));
  }
  listed.clear();
  publish(monotonic_us());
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

// Every meter goes with the context it was made on.
void drop_meters() {
  for (auto& [index, in] : inputs) drop_meter(in);
  inputs.clear();
  listed.clear();
}

void release_context() {
  if (monitor_context == nullptr) return;
  drop_meters();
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
      drop_meters();
      if (audio_active.exchange(false)) wake_frame_loop();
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
