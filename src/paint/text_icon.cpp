#include <vector>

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
  // ends[i - 1]: byte length of the first i characters, found only as far
  // as the search goes, so a long title is never scanned whole.
  std::vector<size_t> ends;
  size_t scanned = 0;
  auto characters_up_to = [&](size_t wanted) {  // fewer when the text ends first
    while (ends.size() < wanted && scanned < text.size()) {
      ++scanned;
      while (scanned < text.size() && is_continuation(text[scanned])) ++scanned;
      ends.push_back(scanned);
    }
    return ends.size();
  };
  // Toy text has no kerning, so the width of prefix + "..." never shrinks as
  // the prefix grows: fits() is true up to some length and false after it.
  auto fits = [&](size_t chars) {
    return advance_width(cr, text.substr(0, ends[chars - 1]) + ellipsis) <= max_width;
  };
  // Gallop from the start, then bisect, so a title of any length costs
  // measurements only of about the length that fits. The notch's lines
  // hold some 30 to 45 characters, so the gallop starts at 16.
  size_t good = 0;  // longest length known to fit (0: none)
  size_t bad = 0;   // shortest length known not to fit (0: none yet)
  for (size_t probe = 16;; probe *= 2) {
    size_t chars = characters_up_to(probe);
    if (!fits(chars)) {
      bad = chars;
      break;
    }
    good = chars;
    if (scanned == text.size()) return text;  // the whole text fits
  }
  while (bad - good > 1) {
    size_t mid = good + (bad - good) / 2;
    if (fits(mid)) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  if (good == 0) return ellipsis;
  return text.substr(0, ends[good - 1]) + ellipsis;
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
