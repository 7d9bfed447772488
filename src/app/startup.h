// Entry point, asset discovery and the release of everything at the end.
#pragma once

#include <X11/Xlib.h>

#include <string>

// The folder the install puts the SVG assets in, from the install prefix:
// "/usr/share/extras/orvane-notch" for the package.
#ifndef ORVANE_ASSET_DIR
#define ORVANE_ASSET_DIR "/usr/share/extras/orvane-notch"
#endif
inline constexpr const char* asset_dir = ORVANE_ASSET_DIR;

// Path of the notch.svg that find_notch_svg found; always terminated.
extern char notch_svg_path[4096];

void handle_stop_signal(int signal_number);

// dir + "/" + name when that file is readable, else the bare name (which the
// SVG loader then resolves against the current directory).
std::string resolve_icon_path(const std::string& dir, const std::string& name);

// Tries dir/notch.svg, ./notch.svg, then beside and above the executable
// that exe_link points to. Writes the winner into out (4096 bytes).
bool find_notch_svg_at(const char* dir, const char* exe_link, char* out);
bool find_notch_svg();

// Exit status when the X server goes away under a running notch.
inline constexpr int lost_display_status = 2;

// Counts X protocol errors instead of letting Xlib print them and exit: a
// window another client destroyed must not end the notch. A lost
// connection ends the process at once with lost_display_status.
void install_x_error_handler();

void load_icons_from(const char* dir);
void load_icons();
void release_resources();

// Everything main does; returns the exit status.
int run_notch();
