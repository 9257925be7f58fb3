#pragma once
// -target and the option handlers it shares with the command line.
#include <string>
#include <vector>

// Applies a disc or camcorder preset ("vcd", "pal-svcd", "film-dvd", "dv50", ...) at once;
// every failure prints one line and leaves through exit_program(1).
void set_target(const char* arg);

// Every name set_target takes: each preset alone and with each norm prefix.
std::vector<std::string> target_names();

// The handlers of -f, -s, -r and -pix_fmt (frontend/options_table.cpp).
void opt_format(const char* arg);
void opt_frame_size(const char* arg);
void opt_frame_rate(const char* arg);
void opt_pix_fmt(const char* arg);
