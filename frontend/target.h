#pragma once
// -target and the option handlers it shares with the command line.
#include <string>
#include <vector>

// Applies a disc or camcorder preset ("vcd", "pal-svcd", "film-dvd", "dv50", ...) at once;
// every failure prints one line and leaves through exit_program(1).
void set_target(const char* arg);

struct SonvidContext;

// Refuses, with one line and exit 1, a disc output whose streams (as they will be written:
// the source's codec context for a copied stream) that disc cannot carry: a codec it does
// not take, no video, or a picture size or rate it cannot hold.
void check_disc_target(const char* target, int file_no,
                       const std::vector<const SonvidContext*>& streams);

// Every name set_target takes: each preset alone and with each norm prefix.
std::vector<std::string> target_names();

// The handlers of -f, -s, -r and -pix_fmt (frontend/options_table.cpp).
void opt_format(const char* arg);
void opt_frame_size(const char* arg);
void opt_frame_rate(const char* arg);
void opt_pix_fmt(const char* arg);
