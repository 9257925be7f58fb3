#pragma once
// -target and the option handlers it shares with the command line.

// Applies a disc or camcorder preset ("vcd", "pal-svcd", "film-dvd", "dv50", ...) at once;
// every failure prints one line and leaves through exit_program(1).
void set_target(const char* arg);

// The handlers of -f, -s, -r and -pix_fmt (frontend/options_table.cpp).
void opt_format(const char* arg);
void opt_frame_size(const char* arg);
void opt_frame_rate(const char* arg);
void opt_pix_fmt(const char* arg);
