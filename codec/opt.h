#pragma once
// Options by name: every configurable record starts with a pointer to its
// AVClassInfo, whose option table says where each setting lives, its type,
// default, range, the media and directions it applies to, and its constants.
#include <cstdint>

#include "util/log.h"
#include "util/rational.h"

enum AVOptionType : int {
    AVOPT_FLAGS = 0,
    AVOPT_INT = 1,
    AVOPT_INT64 = 2,
    AVOPT_DOUBLE = 3,
    AVOPT_FLOAT = 4,
    AVOPT_STRING = 5,
    AVOPT_RATIONAL = 6,
    AVOPT_CONST = 128,
};

inline constexpr int PARAM_ENCODING = 1;   // E
inline constexpr int PARAM_DECODING = 2;   // D
inline constexpr int PARAM_AUDIO = 8;      // A
inline constexpr int PARAM_VIDEO = 16;     // V
inline constexpr int PARAM_SUBTITLE = 32;  // S

struct AVOption {
    const char* name;
    const char* help;
    int offset;            // position of the value in the record; 0 for a constant
    AVOptionType type;
    double default_value;  // for a constant, its value
    double min;
    double max;
    int flags;
    const char* unit;      // constant group; null when none
};

// The first entry with that name whose flags & mask == flags (and unit, when given).
const AVOption* av_find_opt(void* record, const char* name, const char* unit, int mask, int flags);
// Sets a setting from text (numbers, expressions, constants, +flag/-flag edits).
// Returns the entry that was set, or null. A text setting keeps its own copy of the text.
const AVOption* av_set_string(void* record, const char* name, const char* text);
const AVOption* av_set_double(void* record, const char* name, double value);
const AVOption* av_set_int(void* record, const char* name, int64_t value);
const AVOption* av_set_q(void* record, const char* name, AVRatio value);

// NaN (or INT64_MIN, or 0/0) when the name is unknown, a constant or a text setting.
double av_get_double(void* record, const char* name, const AVOption** entry);
int64_t av_get_int(void* record, const char* name, const AVOption** entry);
AVRatio av_get_q(void* record, const char* name, const AVOption** entry);
// The value formatted into buf; null for an unknown name or a constant.
const char* av_get_string(void* record, const char* name, const AVOption** entry, char* buf,
                          int buf_size);

const AVOption* av_next_option(void* record, const AVOption* last);
void av_opt_set_defaults2(void* record, int mask, int flags);
void av_opt_set_defaults(void* record);
// Lists the table at log level 1 through log_obj; -1 for a null record.
int av_opt_show(void* record, void* log_obj);
// Frees the copies of every text setting that av_set_string made on this record.
void av_opt_free_strings(void* record);
