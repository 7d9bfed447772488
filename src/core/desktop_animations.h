// GNOME's "reduce animations" switch (org.gnome.desktop.interface
// enable-animations), for desktops whose XSETTINGS carry no
// Gtk/EnableAnimations: GNOME's own settings daemon publishes none.
#pragma once

#include <gio/gio.h>

#include <atomic>

// -1 while not known, else 0 (off) or 1 (on). Written by the media
// tracker's thread, whose main context runs the followers; read by the main
// thread, which it wakes on a change.
extern std::atomic<int> gnome_animations;
// GNOME's text scaling (org.gnome.desktop.interface text-scaling-factor),
// read with the switch, through GSettings or the portal: 0 while not
// known. The notch on Wayland takes it as its text scale.
extern std::atomic<double> gnome_text_scale;

// Whether the interface schema with the key is installed: GSettings then
// holds the switch, else the settings portal may.
bool gnome_animations_schema_installed();
// Follows the switch through GSettings on the calling thread's main
// context, when its schema is installed.
void follow_gnome_animations();
// Where no schema is: follows the settings portal's value on a connection,
// while a portal runs there (never started for it).
void follow_portal_animations(GDBusConnection* bus);
// Stops following on the connection given last; the value turns unknown.
void stop_portal_animations();
// Stops the GSettings follower.
void stop_following_gnome_animations();

// The value a portal's Read answer or SettingChanged carries, unwrapped
// from however many variants it comes in; -1 when it is not a boolean.
int animations_value(GVariant* value);
// The same for the text scale: 0.5 to 3, else 0.
double text_scale_value(GVariant* value);
