// The audio monitor: raises audio_active while any PulseAudio sink input
// plays sound: uncorked, with its own level (peak detection on its sink's
// monitor, 10 readings a second, only while it exists) above silence within
// the last 300 ms; a stream that cannot be metered counts while uncorked.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>

// A stream's level reads as silence at or below this (-80 dBFS); sound
// that stops is silence after silence_after_us.
inline constexpr float silence_level = 1e-4f;
inline constexpr int64_t silence_after_us = 300000;
inline constexpr uint32_t meter_interval_us = 100000;

// Sends libpulse's own messages to the journal instead of stderr (it
// complains there about an empty HOME, for one). Call before any thread
// starts: it changes the environment.
void quiet_sound_library();

// Thread body. on_sound_started, when given, is called on this thread each
// time sound starts where none played (a player that starts may be the one
// to show): the wake-up handed down, so that the monitor knows no other
// worker.
void audio_monitor_thread(void (*on_sound_started)() = nullptr);

void on_context_state(pa_context* context, void* userdata);
void on_subscription_event(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                           void* userdata);
void on_sink_input_info(pa_context* context, const pa_sink_input_info* info, int eol,
                        void* userdata);
void request_sink_input_list(pa_context* context);
