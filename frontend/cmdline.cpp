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

// Both pointers borrow from argv and copy nothing. parse_options resets option_word when it
// finishes but leaves program_name set, so later messages still carry the name the program was
// started with.
const char* program_name = nullptr;
const char* option_word = nullptr;

// A miss returns the terminating entry, not null, so callers test the result's name.
const CliOption* find_option(const CliOption* table, const char* name) {
    const CliOption* po = table;
    while (po->name && strcmp(name, po->name) != 0)
        po++;
    return po;
}

// The long forms people type out of habit, for the entries that answer them.
const char* long_option_alias(const char* word) {
    // Any other word loses just its first dash in parse_options, so "--foo" is looked up as
    // "-foo".
    if (!strcmp(word, "--help"))
        return "h";
    if (!strcmp(word, "--version"))
        return "version";
    return nullptr;
}

bool read_long_long(const char* text, int base, long long* value) {
    char* end = nullptr;
    // strtoll sets errno on overflow but doesn't clear it on success, so a stale ERANGE would make
    // a good number look too large.
    errno = 0;
    const long long v = strtoll(text, &end, base);
    // The first test refuses text without digits, including empty text; the second refuses
    // trailing characters, as in "12k".
    if (end == text || *end != '\0' || errno == ERANGE)
        return false;
    *value = v;
    return true;
}

bool read_int(const char* text, int base, int* value) {
    long long v;
    // The order matters: v is uninitialised until read_long_long succeeds, and the short circuit
    // keeps it from being read before that.
    if (!read_long_long(text, base, &v) || v < INT_MIN || v > INT_MAX)
        return false;
    *value = static_cast<int>(v);
    return true;
}

// Entries are matched by the address of the variable, not by option name, so options that store
// into the same variable share one range. A null table means no limits.
const CliRange* find_range(const CliRange* ranges, const void* target) {
    for (const CliRange* r = ranges; r && r->target; r++)
        if (r->target == target)
            return r;
    return nullptr;
}

void check_range(const CliRange* ranges, const void* target, double value, const char* arg) {
    const CliRange* r = find_range(ranges, target);
    if (r && !(value >= r->min && value <= r->max))
        cli_value_out_of_range(arg, r->text);
}

// Stores a value of a storing kind, or refuses it with the option's name.
void store_number(const CliOption* po, const char* arg, const CliRange* ranges) {
    // Each branch parses, checks the range and only then stores. The refusing functions don't
    // return, so v is set by the time it is used.
    if (po->flags & KIND_INT) {
        int v;
        if (!cli_parse_int(arg, &v))
            cli_invalid_value(arg);
        check_range(ranges, po->target.dst, v, arg);
        *po->target.int_dst = v;
    } else if (po->flags & KIND_INT64) {
        int64_t v;
        if (!cli_parse_int64(arg, &v))
            cli_invalid_value(arg);
        // The comparison is done in double, which may round beyond 2^53; the stored integer stays
        // exact.
        check_range(ranges, po->target.dst, double(v), arg);
        *po->target.int64_dst = v;
    } else {
        float v;
        if (!cli_parse_float(arg, &v))
            cli_invalid_value(arg);
        check_range(ranges, po->target.dst, v, arg);
        *po->target.float_dst = v;
    }
}

}  // namespace

const char* cli_program_name() { return program_name ? program_name : "tavrin"; }
const char* cli_option_word() { return option_word ? option_word : ""; }

void cli_invalid_value(const char* arg) {
    fprintf(stderr, "%s: invalid value '%s' for option '%s'\n", cli_program_name(), arg,
            cli_option_word());
    exit_program(1);
}

void cli_value_out_of_range(const char* arg, const char* range) {
    fprintf(stderr, "%s: value '%s' for option '%s' is out of range (%s)\n", cli_program_name(),
            arg, cli_option_word(), range);
    exit_program(1);
}

bool cli_parse_int(const char* text, int* value) { return read_int(text, 10, value); }

// Base 0 lets the prefix decide: "0x10" reads as 16, "010" as 8 and "10" as 10.
bool cli_parse_int_auto(const char* text, int* value) { return read_int(text, 0, value); }

bool cli_parse_int64(const char* text, int64_t* value) {
    long long v;
    if (!read_long_long(text, 10, &v))
        return false;
    *value = v;
    return true;
}

bool cli_parse_float(const char* text, float* value) {
    char* end = nullptr;
    // Parsing in double allows the range test before narrowing: "1e39" is finite here but above
    // FLT_MAX. Overflow of double itself comes back as infinity and is refused as well.
    const double d = strtod(text, &end);
    // "nan", "inf" and values beyond the float range have no float value to store.
    if (end == text || *end != '\0' || !std::isfinite(d) || d > FLT_MAX || d < -FLT_MAX)
        return false;
    *value = static_cast<float>(d);
    return true;
}

void parse_options(int argc, char** argv, const CliOption* table, CliHandler file_handler,
                   const CliRange* ranges) {
    if (!file_handler)
        file_handler = open_output_file;
    program_name = argv[0];
    bool options_allowed = true;
    int index = 1;
    while (index < argc) {
        const char* word = argv[index++];
        // Set before any dispatch, because the value readers and handlers below get the option's
        // name for their messages from here.
        option_word = word;
        // A lone "-" counts as a file name, and after "--" so does every word, even one starting
        // with a dash.
        if (!options_allowed || word[0] != '-' || word[1] == '\0') {
            file_handler(word);
            continue;
        }
        const char* alias = long_option_alias(word);
        if (word[1] == '-' && word[2] == '\0') {
            options_allowed = false;
            continue;
        }
        const CliOption* po = find_option(table, alias ? alias : word + 1);
        // The "default" entry catches unknown names. A table without one yields the terminator
        // again, which the next test reports.
        if (!po->name)
            po = find_option(table, "default");
        if (!po->name) {
            fprintf(stderr, "%s: unrecognized option '%s'\n", argv[0], word);
            exit_program(1);
        }
        const char* arg = nullptr;
        if (po->flags & ARG_REQUIRED) {
            if (index >= argc) {
                fprintf(stderr, "%s: missing argument for option '%s'\n", argv[0], word);
                exit_program(1);
            }
            // The next word is taken whatever it looks like, so a negative number such as "-5"
            // works as an argument.
            arg = argv[index++];
        }
        // The kind bits are tested in order and the first match wins; an entry with none of them
        // is a plain handler, called with null if it takes no argument.
        if (po->flags & KIND_TEXT) {
            // The copy is made before the old value is freed. The variable owns its string, so its
            // initial value must not be a string literal.
            char* copy = av_strdup(arg ? arg : "");
            if (!copy) {
                fprintf(stderr, "%s: memory allocation error occured\n", word);
                exit_program(1);
            }
            av_free(*po->target.text_dst);
            *po->target.text_dst = copy;
        } else if (po->flags & KIND_FLAG) {
            *po->target.int_dst = 1;
        } else if (po->flags & (KIND_INT | KIND_INT64 | KIND_FLOAT)) {
            store_number(po, arg ? arg : "", ranges);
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
    option_word = nullptr;
}

void show_help_options(const CliOption* table, const char* header, int mask, int value) {
    bool first = true;
    for (const CliOption* po = table; po->name; po++) {
        // With mask GROUP_EXPERT | GROUP_VIDEO and value GROUP_VIDEO, for example, the advanced
        // video options are left out.
        if ((po->flags & mask) != value)
            continue;
        // Deferring the header means a group with no matching entries prints nothing.
        if (first) {
            printf("%s", header);
            first = false;
        }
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
    // This only prints; ending the program is left to the caller.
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
    // The weights add up to 1024, so white gives exactly 255. The chroma weights cancel out, so
    // greys give 128. Chroma rounds with 511 because pure red would otherwise reach 256: (512 *
    // 255 + 511) >> 10 is 127, plus 128 is 255.
    yuv[0] = (306 * r + 601 * g + 117 * b + 512) >> 10;
    yuv[1] = ((512 * b - 173 * r - 339 * g + 511) >> 10) + 128;
    yuv[2] = ((512 * r - 429 * g - 83 * b + 511) >> 10) + 128;
}

// dest needs room for 64 entries. "8,16,24" fills three and returns 2, leaving the rest untouched;
// a field without a number becomes 0.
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
    // Empty text also ends here and gives 0. "XVID" leaves a tail and becomes 0x44495658, with the
    // first character in the lowest byte.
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
    // Runs of spaces produce no empty words, and text beyond the word limit is dropped silently.
    while (*p && static_cast<int>(words->size()) < MAX_VHOOK_WORDS) {
        while (*p == ' ')
            p++;
        if (!*p)
            break;
        const char* start = p;
        while (*p && *p != ' ')
            p++;
        words->emplace_back(start, p);
    }
}
