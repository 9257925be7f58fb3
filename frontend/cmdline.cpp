// The option-table walker and the messages for file-opening errors.
#include "frontend/cmdline.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/frontend_state.h"
#include "util/avstring.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

// Turns the command line into stored values and calls, and holds the small text parsers used for
// option arguments. parse_options walks the words left to right, finds each option in the caller's
// table and acts on it before reading the next, so a file word is handled with just the options
// typed before it in force. The int and float readers parse in a wider type and then clamp.
// Failures in the walk print to stderr and leave through exit_program, while the parsers return a
// value and report nothing.
int clamp_to_int(long long v) {
    if (v < INT_MIN)
        return INT_MIN;
    if (v > INT_MAX)
        return INT_MAX;
    return static_cast<int>(v);
}

// A miss returns the terminating entry, not null, so callers test po->name. Of two entries with
// the same name, the first wins.
const CliOption* find_option(const CliOption* table, const char* name) {
    const CliOption* po = table;
    while (po->name && strcmp(name, po->name) != 0)
        po++;
    return po;
}

}  // namespace

int cli_read_int(const char* text) {
    // "3000000000" fits long long and clamps to 2147483647. Reading stops at the first character
    // that is not a digit, so "12k" gives 12.
    return clamp_to_int(strtoll(text, nullptr, 10));
}

int cli_read_int_auto(const char* text, const char** end) {
    char* tail = nullptr;
    const long long v = strtoll(text, &tail, 0);
    // "0x10k" returns 16 and leaves *end at "k". If no number was found, *end equals text.
    if (end)
        *end = tail;
    return clamp_to_int(v);
}

int64_t cli_read_int64(const char* text) {
    // strtoll itself saturates at the 64-bit limits, so no clamp is needed here.
    return strtoll(text, nullptr, 10);
}

float cli_read_float(const char* text) {
    const double d = strtod(text, nullptr);
    // A double beyond the float range has no float value; saturate instead.
    if (d > FLT_MAX)
        return FLT_MAX;
    if (d < -FLT_MAX)
        return -FLT_MAX;
    return static_cast<float>(d);
}

void parse_options(int argc, char** argv, const CliOption* table, CliHandler file_handler) {
    if (!file_handler)
        file_handler = open_output_file;
    bool options_allowed = true;
    int index = 1;
    while (index < argc) {
        const char* word = argv[index++];
        // A lone "-" is a file word, and after "--" so is everything else, which allows file names
        // that start with a dash.
        if (!options_allowed || word[0] != '-' || word[1] == '\0') {
            file_handler(word);
            continue;
        }
        if (word[1] == '-' && word[2] == '\0') {
            options_allowed = false;
            continue;
        }
        const CliOption* po = find_option(table, word + 1);
        if (!po->name)
            po = find_option(table, "default");
        if (!po->name) {
            fprintf(stderr, "%s: unrecognized option '%s'\n", argv[0], word);
            exit_program(1);
        }
        const char* arg = nullptr;
        // The next word is taken as it stands, even with a leading dash, so "-5" can be a value.
        if (po->flags & ARG_REQUIRED) {
            if (index >= argc) {
                fprintf(stderr, "%s: missing argument for option '%s'\n", argv[0], word);
                exit_program(1);
            }
            arg = argv[index++];
        }
        // The first matching kind bit wins. With none set, the plain handler runs, and its arg is
        // null unless ARG_REQUIRED is set.
        if (po->flags & KIND_TEXT) {
            char* copy = av_strdup(arg ? arg : "");
            if (!copy) {
                fprintf(stderr, "%s: memory allocation error occured\n", word);
                exit_program(1);
            }
            // Freeing the old text lets a repeated option replace its value without a leak. The
            // destination must therefore hold null or a heap block from the av_ allocator, not a
            // literal.
            av_free(*po->target.text_dst);
            *po->target.text_dst = copy;
        } else if (po->flags & KIND_FLAG) {
            *po->target.int_dst = 1;
        } else if (po->flags & KIND_INT) {
            *po->target.int_dst = cli_read_int(arg ? arg : "");
        } else if (po->flags & KIND_INT64) {
            *po->target.int64_dst = cli_read_int64(arg ? arg : "");
        } else if (po->flags & KIND_FLOAT) {
            *po->target.float_dst = cli_read_float(arg ? arg : "");
        } else if (po->flags & KIND_NAMED_HANDLER) {
            // The handler gets the name as typed, so the catch-all sees "-b", not "default".
            if (po->target.named_handler(word + 1, arg) < 0) {
                fprintf(stderr, "%s: unrecognized option '%s'\n", argv[0], word);
                exit_program(1);
            }
        } else {
            po->target.handler(arg);
        }
    }
}

void show_help_options(const CliOption* table, const char* header, int mask, int value) {
    bool first = true;
    for (const CliOption* po = table; po->name; po++) {
        if ((po->flags & mask) != value)
            continue;
        // The header waits for the first match, so a group without entries prints nothing at all.
        if (first) {
            printf("%s", header);
            first = false;
        }
        // Name and label share these 64 bytes; the bounded calls cut a longer pair short instead
        // of overrunning.
        char buf[64];
        av_strlcpy(buf, po->name, sizeof(buf));
        if (po->flags & ARG_REQUIRED) {
            av_strlcat(buf, " ", sizeof(buf));
            av_strlcat(buf, po->arg_label ? po->arg_label : "", sizeof(buf));
        }
        printf("-%-17s  %s\n", buf, po->help ? po->help : "");
    }
}

void print_error(const char* filename, int err) {
    switch (err) {
    case ERR_UNKNOWN_FORMAT:
        fprintf(stderr, "%s: Unknown format\n", filename);
        break;
    case ERR_NUMBER_EXPECTED:
        fprintf(stderr,
                "%s: Incorrect image filename syntax.\n"
                "Use '%%d' to specify the image number:\n"
                "  for img1.jpg, img2.jpg, ..., use 'img%%d.jpg';\n"
                "  for img001.jpg, img002.jpg, ..., use 'img%%03d.jpg'.\n",
                filename);
        break;
    case ERR_INVALID_DATA:
        fprintf(stderr, "%s: Error while parsing header\n", filename);
        break;
    case ERR_NO_MEMORY:
        fprintf(stderr, "%s: memory allocation error occured\n", filename);
        break;
    case ERR_IO:
        fprintf(stderr,
                "%s: I/O error occured\n"
                "Usually that means that input file is truncated and/or corrupted.\n",
                filename);
        break;
    case ERR_NOT_FOUND:
        fprintf(stderr, "%s: no such file or directory\n", filename);
        break;
    default:
        fprintf(stderr, "%s: Error while opening file\n", filename);
        break;
    }
}

void rgb_to_yuv_pad(int rgb, int yuv[3]) {
    const int r = rgb >> 16;
    const int g = (rgb >> 8) & 255;
    const int b = rgb & 255;
    // The weights add up to 1024, which the shift divides out: 0xFFFFFF gives Y = 255.
    yuv[0] = (306 * r + 601 * g + 117 * b + 512) >> 10;
    // Chroma weights add up to 0, so greys land on 128. Adding 511 instead of 512 keeps the peak
    // within a byte: pure blue gives (130560 + 511) >> 10 = 127, hence U = 255, where 512 would
    // give 256.
    yuv[1] = ((512 * b - 173 * r - 339 * g + 511) >> 10) + 128;
    yuv[2] = ((512 * r - 429 * g - 83 * b + 511) >> 10) + 128;
}

// dest needs room for 64 values, and entries past the returned index are left untouched. "8,16"
// stores 8 and 16 and returns 1; in "8,,4" the middle field reads as 0.
int parse_matrix_coeffs(uint16_t* dest, const char* text) {
    const char* p = text;
    for (int i = 0;; i++) {
        const long long v = strtoll(p, nullptr, 10);
        dest[i] = static_cast<uint16_t>(v < 0 ? 0 : v > 65535 ? 65535 : v);
        if (i == 63)
            return 63;
        p = strchr(p, ',');
        if (!p)
            return i;
        p++;
    }
}

unsigned parse_codec_tag(const char* text) {
    char* tail = nullptr;
    const long long v = strtoll(text, &tail, 0);
    // Only a number that uses up the whole text counts. "DIVX" has no digits to read, so it is
    // packed with 'D' in the lowest byte, giving 0x58564944.
    if (*tail == '\0')
        return static_cast<unsigned>(static_cast<uint32_t>(v));
    // Shorter texts stop at their terminator instead of reading past it.
    uint32_t tag = 0;
    for (int i = 0; i < 4 && text[i]; i++)
        tag |= static_cast<uint32_t>(static_cast<unsigned char>(text[i])) << (8 * i);
    return tag;
}

void split_vhook_words(const char* text, std::vector<std::string>* words) {
    words->clear();
    const char* p = text;
    while (*p && static_cast<int>(words->size()) < MAX_VHOOK_WORDS) {
        while (*p == ' ')
            p++;
        // Trailing blanks end here; without this check they would add an empty word.
        if (!*p)
            break;
        const char* start = p;
        while (*p && *p != ' ')
            p++;
        words->emplace_back(start, p);
    }
}
