/*
 * Tracks the desktop's animation switch and text scale in two atomics, from one of two sources:
 * GSettings when its schema is installed, or the desktop portal over D-Bus. Callbacks of both
 * sources end in publish and publish_text_scale, which wake the frame loop only when a value
 * changes. Try follow_gnome_animations first: follow_portal_animations backs off once settings are
 * followed, but not the other way round.
 */
#include "core/desktop_animations.h"

#include "core/handles.h"
#include "core/log.h"
#include "core/shared_state.h"

// -1 is not known, 0 off, 1 on.
std::atomic<int> gnome_animations{-1};
// 0 is not known; other published values lie between 0.5 and 3.
std::atomic<double> gnome_text_scale{0};

namespace {
constexpr const char* interface_schema = "org.gnome.desktop.interface";
constexpr const char* animations_key = "enable-animations";
constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";

// The exchange stores and compares in one step, so a repeated value (1 after 1) neither logs nor
// wakes the frame loop.
void publish(int value) {
  if (gnome_animations.exchange(value) == value) return;
  debug_log("desktop animations %s", value < 0 ? "not known" : value ? "on" : "off");
  wake_frame_loop();
}

// The tracker's thread alone touches these.
GSettings* followed_settings = nullptr;
// Holds its own reference; non-null also marks the portal as followed.
GDBusConnection* portal_bus = nullptr;
guint portal_watch = 0;
guint portal_subscription = 0;
// The two reads a portal that appears gets: the switch and the text scale.
GCancellable* portal_read[2] = {nullptr, nullptr};

void on_settings_changed(GSettings* settings, const gchar*, gpointer) {
  publish(g_settings_get_boolean(settings, animations_key) ? 1 : 0);
}

constexpr const char* text_scale_key = "text-scaling-factor";
void publish_text_scale(double value) {
  if (gnome_text_scale.exchange(value) == value) return;
  debug_log("desktop text scale %g", value);
  wake_frame_loop();
}
// GNOME offers 0.5 to 3; anything else is no scale of its.
double text_scale_in_range(double factor) { return factor >= 0.5 && factor <= 3 ? factor : 0; }
void on_text_scale_changed(GSettings* settings, const gchar*, gpointer) {
  publish_text_scale(text_scale_in_range(g_settings_get_double(settings, text_scale_key)));
}

// What a key's value says, published; -1 or 0 (unknown) when it says nothing.
void publish_key(int key, GVariant* value) {
  // Key numbers follow the order of keys in on_portal_appeared and index portal_read: 0 is the
  // switch, 1 the text scale.
  if (key == 0) {
    publish(animations_value(value));
  } else {
    publish_text_scale(text_scale_value(value));
  }
}

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  const int key = GPOINTER_TO_INT(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    // Cancelled: the connection was let go, and the cancellable with it.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (!cancelled) {
      // Only a read that was not cancelled may clear its slot: after a cancel, on_portal_appeared
      // may already have put a newer read's cancellable there.
      g_clear_object(&portal_read[key]);
      publish_key(key, nullptr);  // a portal without the key
    }
    return;
  }
  g_clear_object(&portal_read[key]);
  variant_ptr held(reply);
  GVariant* value = nullptr;
  // "v" hands out a new reference, hence the unref below.
  g_variant_get(reply, "(v)", &value);
  publish_key(key, value);
  g_variant_unref(value);
}

void cancel_portal_reads() {
  for (GCancellable*& read : portal_read) {
    if (read != nullptr) g_cancellable_cancel(read);
    g_clear_object(&read);
  }
}

// The watcher also reports a portal that is already running, so the first values arrive this way
// too. Older reads are cancelled first, so that a late reply cannot overwrite a newer one.
void on_portal_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer) {
  cancel_portal_reads();
  const char* keys[2] = {animations_key, text_scale_key};
  for (int key = 0; key < 2; ++key) {
    portal_read[key] = g_cancellable_new();
    // Does not start a portal that is not running. With no answer in 2000 ms, on_read gets an
    // error and publishes the value as not known.
    g_dbus_connection_call(bus, portal_name, portal_path, settings_interface, "Read",
                           g_variant_new("(ss)", interface_schema, keys[key]),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000,
                           portal_read[key], on_read, GINT_TO_POINTER(key));
  }
}

void on_portal_vanished(GDBusConnection*, const gchar*, gpointer) {
  publish(-1);
  publish_text_scale(0);
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar*, GVariant* parameters, gpointer) {
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // Checked before value is set, so this return has nothing to release.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  // The two strings are borrowed from parameters; value is a reference of its own, released below
  // whichever key matched.
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  if (g_strcmp0(space, interface_schema) == 0 && g_strcmp0(key, animations_key) == 0) {
    publish(animations_value(value));
  } else if (g_strcmp0(space, interface_schema) == 0 && g_strcmp0(key, text_scale_key) == 0) {
    publish_text_scale(text_scale_value(value));
  }
  g_variant_unref(value);
}
}  // namespace

namespace {
// A value unwrapped from however many variants it comes in.
GVariant* unwrapped(GVariant* value) {
  // A boolean inside two variants takes two passes. The result is borrowed from the outermost
  // value and must not outlive it or be unreferenced.
  while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(inner);  // still held by its container
    value = inner;
  }
  return value;
}
}  // namespace

int animations_value(GVariant* value) {
  value = unwrapped(value);
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return -1;
  return g_variant_get_boolean(value) ? 1 : 0;
}

// A double of 1.25 comes back as is; 5, or a number of another type, gives 0.
double text_scale_value(GVariant* value) {
  value = unwrapped(value);
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) return 0;
  return text_scale_in_range(g_variant_get_double(value));
}

// g_settings_new ends the process when the schema is missing, and so does reading a missing key,
// so both are looked up beforehand.
bool gnome_animations_schema_installed() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, interface_schema, TRUE);
  if (schema == nullptr) return false;
  const bool has = g_settings_schema_has_key(schema, animations_key);
  g_settings_schema_unref(schema);
  return has;
}

void follow_gnome_animations() {
  if (followed_settings != nullptr || !gnome_animations_schema_installed()) return;
  followed_settings = g_settings_new(interface_schema);
  g_signal_connect(followed_settings, "changed::enable-animations",
                   G_CALLBACK(on_settings_changed), nullptr);
  // The signal tells only of changes, so the current value is published by hand. The read comes
  // after connecting because GSettings promises signals only for keys read since then.
  on_settings_changed(followed_settings, animations_key, nullptr);
  GSettingsSchema* schema = nullptr;
  g_object_get(followed_settings, "settings-schema", &schema, nullptr);
  // The schema check above covers only the animations key, so this one is looked up separately
  // before it is read.
  if (schema != nullptr && g_settings_schema_has_key(schema, text_scale_key)) {
    g_signal_connect(followed_settings, "changed::text-scaling-factor",
                     G_CALLBACK(on_text_scale_changed), nullptr);
    on_text_scale_changed(followed_settings, text_scale_key, nullptr);
  }
  if (schema != nullptr) g_settings_schema_unref(schema);
}

// Leaves the last published values standing, unlike stop_portal_animations.
void stop_following_gnome_animations() {
  if (followed_settings == nullptr) return;
  g_signal_handlers_disconnect_by_func(followed_settings,
                                       reinterpret_cast<gpointer>(on_settings_changed), nullptr);
  g_signal_handlers_disconnect_by_func(followed_settings,
                                       reinterpret_cast<gpointer>(on_text_scale_changed), nullptr);
  g_clear_object(&followed_settings);
}

// Does nothing while GSettings is followed. A second call drops the earlier subscription and watch
// first, so a new connection can replace the old one.
void follow_portal_animations(GDBusConnection* bus) {
  if (followed_settings != nullptr || bus == nullptr) return;
  stop_portal_animations();
  portal_bus = G_DBUS_CONNECTION(g_object_ref(bus));
  // Passing the schema name as the first-argument filter keeps signals about other namespaces out.
  portal_subscription = g_dbus_connection_signal_subscribe(
      bus, portal_name, settings_interface, "SettingChanged", portal_path, interface_schema,
      G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, nullptr, nullptr);
  portal_watch = g_bus_watch_name_on_connection(bus, portal_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                on_portal_appeared, on_portal_vanished,
                                                nullptr, nullptr);
}

// The early return matters when GSettings is the source: its values are not reset to unknown by a
// portal that was never followed.
void stop_portal_animations() {
  if (portal_bus == nullptr) return;
  cancel_portal_reads();
  // Watch and subscription are ended while the connection is still held, since unsubscribing needs
  // it.
  g_bus_unwatch_name(portal_watch);
  g_dbus_connection_signal_unsubscribe(portal_bus, portal_subscription);
  portal_watch = portal_subscription = 0;
  g_clear_object(&portal_bus);
  publish(-1);
  publish_text_scale(0);
}
