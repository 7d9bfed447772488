// A test MPRIS player on the session bus.
//
//   fake_player NAME DIR
//
// Owns NAME and answers at /org/mpris/MediaPlayer2 from the files in DIR,
// read afresh for every call:
//   Metadata, Position, PlaybackStatus   GVariant text of the value, or
//                                        "fail" for an error reply, or
//                                        "silent" for no reply at all
//   refuse                               present: player methods fail
//   delay_ms                             player methods answer this late
//   emit                                 N: sends N PropertiesChanged of the
//                                        player interface every 10 ms
//   emit_once                            present: sends one, then removes it
//   emit_changed                         an a{sv} in GVariant text: sends one
//                                        carrying it, then removes it
//   emit_seeked                          a position: sends Seeked with it,
//                                        then removes it
// Every call is appended as one line to DIR/calls: the player method's name
// (and its arguments, printed, when it has any), or "Get:" and the property.
// DIR/ready appears once the name is owned.
#include <gio/gio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {
std::string dir;

std::string read_text(const std::string& name) {
  std::ifstream in(dir + "/" + name);
  if (!in) return {};
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool present(const std::string& name) { return access((dir + "/" + name).c_str(), F_OK) == 0; }

void record(const std::string& line) {
  std::ofstream calls(dir + "/calls", std::ios::app);
  calls << line << "\n";
}

void reply_error(GDBusConnection* bus, GDBusMessage* call, const char* text) {
  GDBusMessage* reply =
      g_dbus_message_new_method_error_literal(call, "org.freedesktop.DBus.Error.Failed", text);
  g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
}

void reply_body(GDBusConnection* bus, GDBusMessage* call, GVariant* body) {
  GDBusMessage* reply = g_dbus_message_new_method_reply(call);
  g_dbus_message_set_body(reply, body);
  g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
}

void answer_get(GDBusConnection* bus, GDBusMessage* call) {
  GVariant* body = g_dbus_message_get_body(call);
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
    reply_error(bus, call, "bad arguments");
    return;
  }
  const gchar* interface = nullptr;
  const gchar* property = nullptr;
  g_variant_get(body, "(&s&s)", &interface, &property);
  record(std::string("Get:") + property);
  std::string text = read_text(property);
  if (text == "silent") return;
  if (text.empty() || text == "fail") {
    reply_error(bus, call, "no such property");
    return;
  }
  GError* error = nullptr;
  GVariant* value = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &error);
  if (value == nullptr) {
    g_error_free(error);
    reply_error(bus, call, "unparsable test value");
    return;
  }
  reply_body(bus, call, g_variant_new("(v)", value));
}

void answer_player_method(GDBusConnection* bus, GDBusMessage* call) {
  std::string line = g_dbus_message_get_member(call);
  GVariant* args = g_dbus_message_get_body(call);
  if (args != nullptr && g_variant_n_children(args) > 0) {
    gchar* text = g_variant_print(args, TRUE);
    line += std::string(" ") + text;
    g_free(text);
  }
  record(line);
  std::string delay = read_text("delay_ms");
  if (!delay.empty()) usleep(std::stoi(delay) * 1000);
  if (present("refuse")) {
    reply_error(bus, call, "refused");
  } else {
    reply_body(bus, call, g_variant_new_tuple(nullptr, 0));
  }
}

GDBusConnection* connection = nullptr;

void emit_changed() {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  const char* invalidated[] = {"Metadata", "PlaybackStatus", nullptr};
  g_dbus_connection_emit_signal(
      connection, nullptr, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
      "PropertiesChanged",
      g_variant_new("(sa{sv}^as)", "org.mpris.MediaPlayer2.Player", &changed, invalidated),
      nullptr);
}

gboolean emit_tick(gpointer) {
  std::string count = read_text("emit");
  for (int i = count.empty() ? 0 : std::stoi(count); i > 0; --i) emit_changed();
  if (present("emit_once")) {
    unlink((dir + "/emit_once").c_str());
    emit_changed();
  }
  if (present("emit_changed")) {
    const std::string text = read_text("emit_changed");
    unlink((dir + "/emit_changed").c_str());
    GVariant* changed =
        g_variant_parse(G_VARIANT_TYPE("a{sv}"), text.c_str(), nullptr, nullptr, nullptr);
    if (changed != nullptr) {
      const char* none[] = {nullptr};
      g_dbus_connection_emit_signal(
          connection, nullptr, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
          "PropertiesChanged",
          g_variant_new("(s@a{sv}^as)", "org.mpris.MediaPlayer2.Player", changed, none), nullptr);
    }
  }
  if (present("emit_seeked")) {
    const std::string position = read_text("emit_seeked");
    unlink((dir + "/emit_seeked").c_str());
    g_dbus_connection_emit_signal(connection, nullptr, "/org/mpris/MediaPlayer2",
                                  "org.mpris.MediaPlayer2.Player", "Seeked",
                                  g_variant_new("(x)", static_cast<gint64>(std::stoll(position))),
                                  nullptr);
  }
  return G_SOURCE_CONTINUE;
}

GDBusMessage* filter(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_path(message), "/org/mpris/MediaPlayer2") != 0) {
    return message;
  }
  const gchar* interface = g_dbus_message_get_interface(message);
  const gchar* member = g_dbus_message_get_member(message);
  if (g_strcmp0(interface, "org.freedesktop.DBus.Properties") == 0 &&
      g_strcmp0(member, "Get") == 0) {
    answer_get(bus, message);
  } else if (g_strcmp0(interface, "org.mpris.MediaPlayer2.Player") == 0) {
    answer_player_method(bus, message);
  } else {
    return message;
  }
  g_object_unref(message);
  return nullptr;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  dir = argv[2];
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_error_free(error);
    return 3;
  }
  g_dbus_connection_add_filter(bus, filter, nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", argv[1], 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (owned == nullptr) {
    g_error_free(error);
    return 4;
  }
  g_variant_unref(owned);
  connection = bus;
  g_timeout_add(10, emit_tick, nullptr);
  std::ofstream(dir + "/ready") << "1\n";
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
