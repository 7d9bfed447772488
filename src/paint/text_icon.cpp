#include "core/handles.h"
#include "paint/paint.h"

namespace {
double advance_width(cairo_t* cr, const std::string& text) {
  cairo_text_extents_t extents{};
  cairo_text_extents(cr, text.c_str(), &extents);
  return extents.x_advance;
}

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }
}  // namespace

std::string ellipsize_to_width(cairo_t* cr, const std::string& text, int max_width) {
  static const std::string ellipsis = "...";
  if (text.empty()) return {};
  if (advance_width(cr, text + ellipsis) <= max_width) return text;
  std::string copy = text;
  for (;;) {
    if (copy.empty()) return ellipsis;
    // Drop one whole UTF-8 character: its continuation bytes and its lead.
    size_t cut = copy.size() - 1;
    while (cut > 0 && is_continuation(copy[cut])) --cut;
    copy.resize(cut);
    std::string candidate = copy + ellipsis;
    if (advance_width(cr, candidate) <= max_width) return candidate;
  }
}

cairo_surface_t* make_icon_mask(RsvgHandle* handle, double size) {
  if (!(size > 0)) return nullptr;
  double box_width = 24;
  double box_height = 24;
  rsvg_handle_get_intrinsic_size_in_pixels(handle, &box_width, &box_height);
  if (!(box_width > 0) || !(box_height > 0)) {
    box_width = 24;
    box_height = 24;
  }
  surface_ptr mask(cairo_image_surface_create(CAIRO_FORMAT_A8, static_cast<int>(size), 14));
  if (!surface_ok(mask.get())) return nullptr;
  cairo_ptr cr(cairo_create(mask.get()));
  if (!context_ok(cr.get())) return nullptr;
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr.get());
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
  cairo_scale(cr.get(), size / box_width, 14 / box_height);
  RsvgRectangle viewport{0, 0, box_width, box_height};
  error_slot error;
  rsvg_handle_render_document(handle, cr.get(), &viewport, error.out());
  cr.reset();
  cairo_surface_flush(mask.get());
  return mask.release();
}

void paint_icon(cairo_t* cr, RsvgHandle* handle, double x, double y, double size) {
  surface_ptr mask(make_icon_mask(handle, size));
  if (!mask) return;
  cairo_save(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_mask_surface(cr, mask.get(), x, y);
  cairo_restore(cr);
}
