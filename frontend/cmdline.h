#pragma once
// The command-line parser: a table of options, each either storing its argument into a variable
// or calling an operation, walked strictly left to right.
#include <cstdint>
#include <string>
#include <vector>

// Flag bits of CliOption::flags.
inline constexpr int ARG_REQUIRED = 0x001;        // consumes the next command-line word
inline constexpr int KIND_FLAG = 0x002;           // stores integer 1
inline constexpr int GROUP_EXPERT = 0x004;        // listed among the advanced options
inline constexpr int KIND_TEXT = 0x008;           // stores an av_strdup copy of the argument
inline constexpr int GROUP_VIDEO = 0x010;
inline constexpr int GROUP_AUDIO = 0x020;
inline constexpr int GROUP_GRAB = 0x040;
inline constexpr int KIND_INT = 0x080;            // base-10, 32 bits
inline constexpr int KIND_FLOAT = 0x100;          // decimal, single precision
inline constexpr int GROUP_SUBTITLE = 0x200;
inline constexpr int KIND_NAMED_HANDLER = 0x400;  // handler(option name, argument)
inline constexpr int KIND_INT64 = 0x800;          // base-10, signed 64 bits

using CliHandler = void (*)(const char* arg);
using CliNamedHandler = int (*)(const char* name, const char* arg);  // negative: not recognised

// Where an option puts its argument. Which member is live follows from the kind bits.
union CliTarget {
    void* dst;
    int* int_dst;
    int64_t* int64_dst;
    float* float_dst;
    char** text_dst;
    CliHandler handler;
    CliNamedHandler named_handler;
};

struct CliOption {
    const char* name;  // null ends the table
    int flags;
    CliTarget target;
    const char* help;
    const char* arg_label;  // may be null or empty
};

// The program's table, in help order.
extern const CliOption options[];

// The values a storing option (int, int64 or float) accepts: the parser refuses anything
// outside [min, max] with the option's name. A table ends with a null target.
struct CliRange {
    const void* target;   // the option's variable
    double min;
    double max;
    const char* text;     // the range as the message states it
};

// The program's ranges.
extern const CliRange option_ranges[];

// Processes argv[1..argc-1]. Words that are not options go to file_handler (the output-file
// operation when none is given). A value must be read whole as what its option takes, and
// within the option's range when ranges has one. Every error prints one line on stderr and
// exits with status 1. "--help" and "--version" stand for the entries "h" and "version".
void parse_options(int argc, char** argv, const CliOption* table,
                   CliHandler file_handler = nullptr, const CliRange* ranges = option_ranges);

// The program name and the option word that parse_options is handling, so that handlers can
// name the option in their messages ("tavrin" and "" outside parsing).
const char* cli_program_name();
const char* cli_option_word();
// "%s: invalid value '%s' for option '%s'\n" with the program name, arg and the option word;
// exit 1.
[[noreturn]] void cli_invalid_value(const char* arg);
// "%s: value '%s' for option '%s' is out of range (%s)\n"; exit 1.
[[noreturn]] void cli_value_out_of_range(const char* arg, const char* range);

// Prints every entry whose flags & mask == value, with the header before the first one.
void show_help_options(const CliOption* table, const char* header, int mask, int value);

// The groups of the help, in order: an entry is listed in a group when flags & mask == value,
// so it may be listed in more than one. The table ends with a null header. The manual page
// and the shell completion are made from these and the option table.
struct HelpGroup {
    const char* header;   // as printed, with its line breaks
    int mask;
    int value;
};
extern const HelpGroup help_groups[];

// Prints the message for a container-library error code met while opening filename.
void print_error(const char* filename, int err);

// Strict number readers: true, with the value, only when the whole text is one number of
// the kind that fits it; false leaves the value alone.
bool cli_parse_int(const char* text, int* value);        // base 10
bool cli_parse_int_auto(const char* text, int* value);   // "0x" hex, "0" octal, else base 10
bool cli_parse_int64(const char* text, int64_t* value);  // base 10
bool cli_parse_float(const char* text, float* value);    // decimal, finite, within float range

// Pad colour: RGB (R in bits 16 and up, G in 8-15, B in 0-7) to Y, U, V in integer arithmetic.
void rgb_to_yuv_pad(int rgb, int yuv[3]);
// Reads up to 64 comma-separated quantizer coefficients into dest (clamped to 0..65535).
// Returns the number of commas used: 63 for a complete matrix, fewer when the text ran out.
int parse_matrix_coeffs(uint16_t* dest, const char* text);
// A codec tag: an integer (any base prefix) when the whole text is one, else the first four
// characters as a little-endian four-character code.
unsigned parse_codec_tag(const char* text);
// Splits a -vhook argument at blanks into at most MAX_VHOOK_WORDS words.
void split_vhook_words(const char* text, std::vector<std::string>* words);
