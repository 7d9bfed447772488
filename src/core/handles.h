// Owning wrappers for the C libraries' handles, each released with the
// library's own function.
#pragma once

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <memory>

struct gobject_unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using gobject_ptr = std::unique_ptr<T, gobject_unref>;

struct gvariant_unref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using variant_ptr = std::unique_ptr<GVariant, gvariant_unref>;

struct gchar_free {
  void operator()(gchar* s) const { g_free(s); }
};
using gchar_ptr = std::unique_ptr<gchar, gchar_free>;

struct cairo_surface_release {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using surface_ptr = std::unique_ptr<cairo_surface_t, cairo_surface_release>;

struct cairo_font_options_release {
  void operator()(cairo_font_options_t* o) const { cairo_font_options_destroy(o); }
};
using font_options_ptr = std::unique_ptr<cairo_font_options_t, cairo_font_options_release>;

struct cairo_release {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using cairo_ptr = std::unique_ptr<cairo_t, cairo_release>;

// One GError out-parameter for one call; freed when the slot goes out of
// scope, so no path can leak it and no slot is reused while set.
class error_slot {
 public:
  error_slot() = default;
  error_slot(const error_slot&) = delete;
  error_slot& operator=(const error_slot&) = delete;
  ~error_slot() { clear(); }
  GError** out() { return &error_; }
  const GError* get() const { return error_; }
  // The error's text, or "" while none is set.
  const char* message() const { return error_ != nullptr ? error_->message : ""; }
  void clear() {
    if (error_ != nullptr) g_error_free(error_);
    error_ = nullptr;
  }

 private:
  GError* error_ = nullptr;
};

// A surface or context that cairo made in an error state is as good as none.
inline bool surface_ok(cairo_surface_t* s) {
  return s != nullptr && cairo_surface_status(s) == CAIRO_STATUS_SUCCESS;
}
inline bool context_ok(cairo_t* cr) {
  return cr != nullptr && cairo_status(cr) == CAIRO_STATUS_SUCCESS;
}
