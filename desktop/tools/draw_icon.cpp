// Build step: draws the application icon (a blue #1F43C4 square with rounded corners holding seven
// white dots: a larger one in the middle and six smaller ones at the corners of a hexagon) as PNG
// files of the given sizes.
//
//   draw_icon OUT.png SIZE [OUT.png SIZE ...]
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

static bool draw(const char* path, int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double s = size;
  const double r = s * 0.22;  // corner radius
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_new_sub_path(cr);
  cairo_arc(cr, s - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, s - r, s - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, s - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0x1F / 255.0, 0x43 / 255.0, 0xC4 / 255.0);
  cairo_fill(cr);

  cairo_set_source_rgb(cr, 1, 1, 1);
  const double cx = s / 2, cy = s / 2;
  cairo_arc(cr, cx, cy, s * 0.13, 0, 2 * M_PI);
  cairo_fill(cr);
  const double ring = s * 0.3;
  for (int i = 0; i < 6; ++i) {
    double a = M_PI / 6 + i * M_PI / 3;
    cairo_arc(cr, cx + ring * std::cos(a), cy + ring * std::sin(a), s * 0.075, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  bool ok = cairo_surface_write_to_png(surface, path) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 != 1) {
    std::fprintf(stderr, "usage: draw_icon OUT.png SIZE [OUT.png SIZE ...]\n");
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!draw(argv[i], std::atoi(argv[i + 1]))) {
      std::fprintf(stderr, "draw_icon: could not write %s\n", argv[i]);
      return 1;
    }
  }
  return 0;
}
