/* Writes the pixels of the window named NAME (the first one found from the
 * root) to FILE: a line "WIDTH HEIGHT", then one 32-bit word a pixel, rows
 * from the top. Used to show that two programs draw the same.
 *   usage: window_pixels NAME FILE */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <string.h>

static Window find(Display *d, Window w, const char *name) {
  char *n = NULL;
  int match = XFetchName(d, w, &n) && n != NULL && strcmp(n, name) == 0;
  if (n != NULL) XFree(n);
  if (match) return w;
  Window root, parent, *kids = NULL;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &count))
    for (unsigned i = 0; i < count && !found; ++i) found = find(d, kids[i], name);
  if (kids != NULL) XFree(kids);
  return found;
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  Display *d = XOpenDisplay(NULL);
  if (d == NULL) return 2;
  Window w = find(d, DefaultRootWindow(d), argv[1]);
  XWindowAttributes a;
  if (!w || !XGetWindowAttributes(d, w, &a)) return 1;
  XImage *im = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (im == NULL) return 1;
  FILE *f = fopen(argv[2], "wb");
  if (f == NULL) return 1;
  fprintf(f, "%d %d\n", a.width, a.height);
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      unsigned int p = (unsigned int)XGetPixel(im, x, y);
      fwrite(&p, 4, 1, f);
    }
  fclose(f);
  XDestroyImage(im);
  XCloseDisplay(d);
  return 0;
}
