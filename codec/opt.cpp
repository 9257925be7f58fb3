// The option engine: finds settings by name in a record's option table, sets them
// from numbers or text, reads them back, applies defaults and lists the table.
//
// Fields are reached through the table's byte offsets and copied with memcpy, so the
// engine never reads a field through a pointer of another type, and every conversion
// from double to an integer or float is clamped first.
#include "codec/opt.h"

#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "codec/eval.h"
#include "util/mem.h"

namespace {

// The constants every numeric value expression can use.
const char* const eval_const_names[] = {"PI", "E", "QP2LAMBDA", nullptr};
// Values pair with eval_const_names by index, so a constant added to one array must go at the same
// place in the other. Only the names carry a null terminator.
const double eval_const_values[] = {3.14159265358979, 2.71828182845905, 118};

// Longest term of a value text that is evaluated at once.
constexpr size_t MAX_TERM = 255;

// Relies on the record's first bytes being its AVClassInfo pointer. The record itself must not be
// null; option_table and av_opt_show test for that before calling.
const AVClassInfo* class_of(void* record) {
    const AVClassInfo* cls;
    std::memcpy(&cls, record, sizeof(cls));
    return cls;
}

// Gives null for a null record, a null class pointer or a class without a table, which is why the
// loops over the result test `o && o->name`. The entry with a null name ends the table.
const AVOption* option_table(void* record) {
    if (!record)
        return nullptr;
    const AVClassInfo* cls = class_of(record);
    return cls ? cls->option : nullptr;
}

// Offset 0 is where the class pointer sits, so no real setting can live there and writing to it
// would destroy the record's link to its table.
bool is_setting(const AVOption* o) { return o->type != AVOPT_CONST && o->offset > 0; }

// A null unit matches nothing, not even another null, so entries without a group are never treated
// as one group.
bool same_unit(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// T must be the C++ type that belongs to o->type, since nothing here checks it: int32_t for flags
// and int, char* for text. A wrong T would read a neighbouring field.
template <class T>
T load(void* record, const AVOption* o) {
    T v;
    std::memcpy(&v, static_cast<uint8_t*>(record) + o->offset, sizeof(v));
    return v;
}

// Does no range or type check; numeric writes come here through set_number_entry, which has
// already made them.
template <class T>
void store(void* record, const AVOption* o, T v) {
    std::memcpy(static_cast<uint8_t*>(record) + o->offset, &v, sizeof(v));
}

// Saturating conversions; NaN becomes 0.
int64_t to_int64(double d) {
    if (std::isnan(d))
        return 0;
    // 2^63 is exact as a double while INT64_MAX is not, so the upper test must be >=. The lower
    // test is a plain < because -2^63 itself still fits. Casting a value outside these limits is
    // undefined behaviour.
    if (d >= 9223372036854775808.0)
        return INT64_MAX;
    if (d < -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(d);
}

// Clamps instead of wrapping: 3000000000 becomes 2147483647, not a negative number.
int32_t to_int32(int64_t v) {
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Unlike the integer conversion, this keeps NaN and turns values beyond the float range into
// infinities.
float to_float(double d) {
    if (std::isnan(d))
        return NAN;
    if (d > FLT_MAX)
        return HUGE_VALF;
    if (d < -FLT_MAX)
        return -HUGE_VALF;
    return static_cast<float>(d);
}

int64_t mul_saturate(int64_t a, int64_t b) {
    int64_t r;
    // Overflow means neither factor is zero, so the signs alone decide the limit: INT64_MIN times
    // -1 has equal signs and gives INT64_MAX.
    if (__builtin_mul_overflow(a, b, &r))
        return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
    return r;
}

// Stores num * scale / den into the setting o, after the range check.
const AVOption* set_number_entry(void* record, const AVOption* o, double num, int den,
                                 int64_t scale) {
    // A text field holds an owned pointer; storing a number over it would lose the text and leave
    // a wild pointer to be freed later.
    if (!is_setting(o) || o->type == AVOPT_STRING)
        return nullptr;
    // Work with a positive denominator so the cross-multiplied range check keeps its sense.
    double n = num;
    // Widened to 64 bits before the sign flip, because negating INT_MIN as an int would overflow.
    // A value of 1/-2 becomes -1/2.
    int64_t d = den;
    if (d < 0) {
        n = -n;
        d = -d;
    }
    const double value = n * static_cast<double>(scale);
    const double dd = static_cast<double>(d);
    // Compares without dividing: 30000/1001 against a maximum of 30 tests 30000 > 30030 and
    // passes. The limits themselves are allowed. A zero denominator or a NaN is refused, and the
    // field keeps its old value.
    if (d == 0 || std::isnan(value) || value > o->max * dd || value < o->min * dd) {
        // Name the value as the caller meant it (an integer arrives as num 1, scale n).
        av_log(record, AV_LOG_ERROR, "Value %lf for parameter '%s' out of range.\n",
               d ? value / dd : value, o->name);
        return nullptr;
    }

    switch (o->type) {
    case AVOPT_FLAGS:
    case AVOPT_INT:
    case AVOPT_INT64: {
        // The quotient passes through single precision before it is scaled.
        const float q = to_float(n) / static_cast<float>(d);
        // Rounding comes before the scaling, and in the default rounding mode halves go to the
        // even neighbour, so 5/2 is stored as 2 and 7/2 as 4. With num 1 and den 1 the quotient is
        // exactly 1, and the whole 64-bit integer in scale arrives unchanged.
        const int64_t v = mul_saturate(to_int64(std::nearbyint(q)), scale);
        if (o->type == AVOPT_INT64)
            store<int64_t>(record, o, v);
        else
            store<int32_t>(record, o, to_int32(v));
        break;
    }
    case AVOPT_DOUBLE:
        store<double>(record, o, value / dd);
        break;
    case AVOPT_FLOAT:
        store<float>(record, o, to_float(value / dd));
        break;
    case AVOPT_RATIONAL: {
        AVRatio r;
        // A whole numerator that fits is stored as given, without reducing: 50/2 stays 50/2. A
        // fractional one such as 0.5 over 1 has to be turned into a ratio by av_d2q.
        if (n == std::trunc(n) && value >= INT32_MIN && value <= INT32_MAX && d <= INT32_MAX)
            r = AVRatio{static_cast<int32_t>(value), static_cast<int32_t>(d)};
        else
            r = av_d2q(value / dd, 1 << 24);
        store<AVRatio>(record, o, r);
        break;
    }
    default:
        return nullptr;
    }
    return o;
}

// Shared path of the three numeric setters. Constants have no field, so their names give null
// here; only av_set_string accepts them.
const AVOption* set_number(void* record, const char* name, double num, int den, int64_t scale) {
    const AVOption* o = av_find_opt(record, name, nullptr, 0, 0);
    if (!o || o->offset <= 0)
        return nullptr;
    return set_number_entry(record, o, num, den, scale);
}

// The setting named `name`, or null for an unknown name, a constant or a text setting.
const AVOption* find_number_setting(void* record, const char* name, const AVOption** entry) {
    const AVOption* o = av_find_opt(record, name, nullptr, 0, 0);
    // Filled in before the type checks, so a caller can tell an unknown name (null entry) from a
    // constant or text setting (entry set, no number).
    if (entry)
        *entry = o;
    if (!o || !is_setting(o) || o->type == AVOPT_STRING)
        return nullptr;
    return o;
}

// A constant given as an option name: every setting of its unit takes its value (flags
// settings gain its bits).
const AVOption* apply_constant(void* record, const AVOption* c) {
    const AVOption* last = nullptr;
    for (const AVOption* o = option_table(record); o && o->name; o++) {
        if (!is_setting(o) || !same_unit(o->unit, c->unit))
            continue;
        double v = c->default_value;
        // The current bits are merged in first because set_number_entry replaces the whole field:
        // a field of 4 and a constant of 1 store 5.
        if (o->type == AVOPT_FLAGS)
            v = static_cast<double>(static_cast<int64_t>(load<int32_t>(record, o)) |
                                    to_int64(c->default_value));
        // A setting whose range refuses the value is skipped, and the others still get it. The
        // result is the last setting changed, or null if none was.
        if (set_number_entry(record, o, v, 1, 1))
            last = o;
    }
    return last;
}

// The value of one term that is not a number: a constant of the setting's unit or one of
// the words default, max, min, none and all. False when the word means nothing here.
bool named_value(void* record, const AVOption* o, const char* word, double* value) {
    // Only constants are looked at, so that a constant sharing its name with a setting of
    // the same unit (strict) is still reachable.
    for (const AVOption* c = option_table(record); c && c->name; c++) {
        // A setting without a unit accepts a constant from any group. Constants are searched
        // before the words below, so a constant named "max" would win over the setting's maximum.
        if (c->type == AVOPT_CONST && !std::strcmp(c->name, word) &&
            (!o->unit || same_unit(c->unit, o->unit))) {
            *value = c->default_value;
            return true;
        }
    }
    // These words depend on the setting and still pass its range check later. "all" is -1, every
    // bit set, so "-all" clears a flags field, while plain "all" is stored only if the minimum
    // allows -1.
    if (!std::strcmp(word, "default"))
        *value = o->default_value;
    else if (!std::strcmp(word, "max"))
        *value = o->max;
    else if (!std::strcmp(word, "min"))
        *value = o->min;
    else if (!std::strcmp(word, "none"))
        *value = 0;
    else if (!std::strcmp(word, "all"))
        *value = -1;
    else
        return false;
    return true;
}

// Fixed columns, a dot for each flag that is missing, so listing lines stay aligned. The array
// holds five letters and the terminator.
void flag_chars(const AVOption* o, char out[6]) {
    out[0] = (o->flags & PARAM_ENCODING) ? 'E' : '.';
    out[1] = (o->flags & PARAM_DECODING) ? 'D' : '.';
    out[2] = (o->flags & PARAM_VIDEO) ? 'V' : '.';
    out[3] = (o->flags & PARAM_AUDIO) ? 'A' : '.';
    out[4] = (o->flags & PARAM_SUBTITLE) ? 'S' : '.';
    out[5] = 0;
}

const char* type_label(AVOptionType t) {
    switch (t) {
    case AVOPT_FLAGS: return "<flags>";
    case AVOPT_INT: return "<int>";
    case AVOPT_INT64: return "<int64>";
    case AVOPT_DOUBLE: return "<double>";
    case AVOPT_FLOAT: return "<float>";
    case AVOPT_STRING: return "<string>";
    case AVOPT_RATIONAL: return "<rational>";
    default: return "";
    }
}

// One listing line, handed to the log sink whole so that any prefix lands at its start.
// Constants are indented under their setting and have an empty type column.
void show_line(void* log_obj, const AVOption* o) {
    // Both name columns come to 19 characters, 3 + 15 + 1 for a constant and 1 + 17 + 1 for a
    // setting, so the type column lines up unless a name is longer than its field.
    const bool constant = o->type == AVOPT_CONST;
    char lead[256];
    if (constant)
        std::snprintf(lead, sizeof(lead), "   %-15s ", o->name);
    else
        std::snprintf(lead, sizeof(lead), "-%-17s ", o->name);
    char flags[6];
    flag_chars(o, flags);
    av_log(log_obj, AV_LOG_INFO, "%s%-7s %s%s%s\n", lead, constant ? "" : type_label(o->type),
           flags, o->help ? " " : "", o->help ? o->help : "");
}

}  // namespace

const AVOption* av_find_opt(void* record, const char* name, const char* unit, int mask,
                            int flags) {
    if (!name)
        return nullptr;
    for (const AVOption* o = option_table(record); o && o->name; o++) {
        // The first match wins, so table order matters when a setting and a constant share a name.
        // With mask 0 and flags 0 the flags test accepts every entry.
        if (std::strcmp(o->name, name) == 0 && (o->flags & mask) == flags &&
            (!unit || same_unit(o->unit, unit)))
            return o;
    }
    return nullptr;
}

const AVOption* av_set_double(void* record, const char* name, double value) {
    return set_number(record, name, value, 1, 1);
}

const AVOption* av_set_int(void* record, const char* name, int64_t value) {
    // The integer travels as the scale of 1/1, which keeps it out of the floating-point quotient
    // in set_number_entry.
    return set_number(record, name, 1, 1, value);
}

const AVOption* av_set_q(void* record, const char* name, AVRatio value) {
    return set_number(record, name, value.num, value.den, 1);
}

const AVOption* av_set_string(void* record, const char* name, const char* text) {
    const AVOption* o = av_find_opt(record, name, nullptr, 0, 0);
    if (!o)
        return nullptr;
    // Naming a constant selects it directly, and the text argument is ignored, so it may be null
    // here.
    if (o->type == AVOPT_CONST && o->unit)
        return apply_constant(record, o);
    if (!text || o->offset <= 0)
        return nullptr;

    if (o->type == AVOPT_STRING) {
        // The record owns its texts: keep a copy and drop the one it held.
        char* copy = av_strdup(text);
        // Copying before freeing keeps the old text when memory runs out, and also lets the caller
        // pass the very text the record holds.
        if (!copy)
            return nullptr;
        av_free(load<char*>(record, o));
        store<char*>(record, o, copy);
        return o;
    }

    const char* p = text;
    for (;;) {
        // The text is cut at each + or - and every term is stored before the next is read. For a
        // flags field holding 5, "+2-1" gives 7 and then 6; a first term without a sign replaces
        // the field.
        char sign = 0;
        if (*p == '+' || *p == '-')
            sign = *p++;
        char term[MAX_TERM + 1];
        size_t len = 0;
        while (len < MAX_TERM && p[len] && p[len] != '+' && p[len] != '-') {
            term[len] = p[len];
            len++;
        }
        term[len] = 0;
        p += len;

        const char* error = nullptr;
        double d = tq_eval2(term, eval_const_values, eval_const_names, nullptr, nullptr, nullptr,
                            nullptr, nullptr, &error);
        // Names are tried only when the evaluator yields NaN, so a term that evaluates to a number
        // never reaches the constants of the table.
        if (std::isnan(d) && !named_value(record, o, term, &d)) {
            av_log(record, AV_LOG_ERROR, "Unable to parse option value \"%s\": %s\n", text,
                   error ? error : "not a number");
            // Terms before the unreadable one are already stored and stay; nothing is rolled back.
            return nullptr;
        }
        if (o->type == AVOPT_FLAGS) {
            // Read afresh for each term, since the term before it may have changed the field.
            const int64_t cur = load<int32_t>(record, o);
            if (sign == '+')
                d = static_cast<double>(cur | to_int64(d));
            else if (sign == '-')
                d = static_cast<double>(cur & ~to_int64(d));
        } else if (sign == '-') {
            d = -d;
        }
        // An out-of-range term is reported and skipped; the rest still applies.
        set_number_entry(record, o, d, 1, 1);
        // The entry is returned once the whole text is read, even if some term was out of range,
        // so a non-null result does not prove that each term was stored.
        if (!*p)
            return o;
    }
}

double av_get_double(void* record, const char* name, const AVOption** entry) {
    const AVOption* o = find_number_setting(record, name, entry);
    if (!o)
        return NAN;
    switch (o->type) {
    case AVOPT_FLAGS:
    case AVOPT_INT: return load<int32_t>(record, o);
    case AVOPT_INT64: return static_cast<double>(load<int64_t>(record, o));
    case AVOPT_DOUBLE: return load<double>(record, o);
    case AVOPT_FLOAT: return load<float>(record, o);
    case AVOPT_RATIONAL: {
        const AVRatio r = load<AVRatio>(record, o);
        // A zero denominator is mapped by hand: 0/0 reads as NaN and any other numerator as an
        // infinity of its sign.
        if (r.den == 0)
            return r.num == 0 ? NAN : (r.num > 0 ? HUGE_VAL : -HUGE_VAL);
        return r.num / static_cast<double>(r.den);
    }
    default: return NAN;
    }
}

int64_t av_get_int(void* record, const char* name, const AVOption** entry) {
    const AVOption* o = find_number_setting(record, name, entry);
    if (!o)
        return INT64_MIN;
    switch (o->type) {
    case AVOPT_FLAGS:
    case AVOPT_INT: return load<int32_t>(record, o);
    case AVOPT_INT64: return load<int64_t>(record, o);
    case AVOPT_DOUBLE: {
        const double d = load<double>(record, o);
        // NaN has to be caught here because to_int64 would turn it into 0, which looks like a real
        // value.
        return std::isnan(d) ? INT64_MIN : to_int64(d);
    }
    case AVOPT_FLOAT: {
        const float f = load<float>(record, o);
        return std::isnan(f) ? INT64_MIN : to_int64(f);
    }
    case AVOPT_RATIONAL: {
        const AVRatio r = load<AVRatio>(record, o);
        if (r.den == 0)
            return INT64_MIN;
        // Division drops the fraction toward zero: 7/2 gives 3 and -7/2 gives -3. The numerator is
        // widened so that INT32_MIN / -1 cannot overflow.
        return static_cast<int64_t>(r.num) / r.den;
    }
    default: return INT64_MIN;
    }
}

AVRatio av_get_q(void* record, const char* name, const AVOption** entry) {
    const AVOption* o = find_number_setting(record, name, entry);
    if (!o)
        return AVRatio{0, 0};
    double v;
    switch (o->type) {
    case AVOPT_RATIONAL: return load<AVRatio>(record, o);
    case AVOPT_FLAGS:
    case AVOPT_INT: return AVRatio{load<int32_t>(record, o), 1};
    case AVOPT_INT64: v = static_cast<double>(load<int64_t>(record, o)); break;
    case AVOPT_DOUBLE: v = load<double>(record, o); break;
    case AVOPT_FLOAT: v = load<float>(record, o); break;
    default: return AVRatio{0, 0};
    }
    // Whole values that fit become v/1 exactly. NaN fails the first comparison and goes to av_d2q,
    // as do fractions and values too large for a 32-bit numerator.
    if (v == std::trunc(v) && v >= INT32_MIN && v <= INT32_MAX)
        return AVRatio{static_cast<int32_t>(v), 1};
    return av_d2q(v, 1 << 24);
}

const char* av_get_string(void* record, const char* name, const AVOption** entry, char* buf,
                          int buf_size) {
    const AVOption* o = av_find_opt(record, name, nullptr, 0, 0);
    if (entry)
        *entry = o;
    if (!o || !is_setting(o))
        return nullptr;
    // Returns the record's own pointer, not a copy: buf is not used, the caller must not free it,
    // and it goes stale when the setting is changed or freed. It may be null.
    if (o->type == AVOPT_STRING)
        return load<char*>(record, o);
    // The other types need the caller's buffer; snprintf cuts a longer value to fit and still
    // terminates it.
    if (!buf || buf_size <= 0)
        return nullptr;
    switch (o->type) {
    case AVOPT_FLAGS:
        std::snprintf(buf, buf_size, "0x%08X", static_cast<unsigned>(load<int32_t>(record, o)));
        break;
    case AVOPT_INT: std::snprintf(buf, buf_size, "%d", load<int32_t>(record, o)); break;
    case AVOPT_INT64:
        std::snprintf(buf, buf_size, "%" PRId64, load<int64_t>(record, o));
        break;
    case AVOPT_DOUBLE: std::snprintf(buf, buf_size, "%f", load<double>(record, o)); break;
    case AVOPT_FLOAT: std::snprintf(buf, buf_size, "%f", load<float>(record, o)); break;
    case AVOPT_RATIONAL: {
        const AVRatio r = load<AVRatio>(record, o);
        std::snprintf(buf, buf_size, "%d/%d", r.num, r.den);
        break;
    }
    default: return nullptr;
    }
    return buf;
}

// Start with null and pass back each result to walk the table, constants included. `last` must be
// a named entry of this record's table, since the next entry is read straight after it.
const AVOption* av_next_option(void* record, const AVOption* last) {
    if (!last) {
        const AVOption* first = option_table(record);
        return first && first->name ? first : nullptr;
    }
    return last[1].name ? last + 1 : nullptr;
}

void av_opt_set_defaults2(void* record, int mask, int flags) {
    for (const AVOption* o = option_table(record); o && o->name; o++) {
        // Only entries whose masked flags equal `flags` are reset; the rest of the record is left
        // alone. A default outside its own range is logged and not stored.
        if ((o->flags & mask) != flags || !is_setting(o))
            continue;
        switch (o->type) {
        case AVOPT_FLAGS:
        case AVOPT_INT:
        case AVOPT_INT64:
            // Integer defaults go in as the scale, as in av_set_int, so large ones are not rounded
            // to single precision.
            set_number_entry(record, o, 1, 1, to_int64(o->default_value));
            break;
        case AVOPT_FLOAT:
        case AVOPT_DOUBLE:
            set_number_entry(record, o, o->default_value, 1, 1);
            break;
        case AVOPT_RATIONAL: {
            const AVRatio r = av_d2q(o->default_value, INT_MAX);
            set_number_entry(record, o, r.num, r.den, 1);
            break;
        }
        default:    // texts have no table default
            break;
        }
    }
}

// Mask 0 and flags 0 match every entry, so this resets all numeric settings. Text fields are not
// touched, so the record should be zeroed before its first use.
void av_opt_set_defaults(void* record) { av_opt_set_defaults2(record, 0, 0); }

int av_opt_show(void* record, void* log_obj) {
    if (!record)
        return -1;
    const AVClassInfo* cls = class_of(record);
    av_log(log_obj, AV_LOG_INFO, "%s AVOptions:\n",
           cls && cls->class_title ? cls->class_title : "");
    const AVOption* table = option_table(record);
    for (const AVOption* o = table; o && o->name; o++) {
        // Constants are skipped here because they are printed under their setting, and entries
        // marked for neither encoding nor decoding are not listed at all.
        if (o->type == AVOPT_CONST || !(o->flags & (PARAM_ENCODING | PARAM_DECODING)))
            continue;
        show_line(log_obj, o);
        if (!o->unit)
            continue;
        // Scans the whole table again, so constants may stand anywhere in it. A unit shared by two
        // settings has its constants listed under both.
        for (const AVOption* c = table; c->name; c++) {
            if (c->type == AVOPT_CONST && same_unit(c->unit, o->unit) &&
                (c->flags & (PARAM_ENCODING | PARAM_DECODING)))
                show_line(log_obj, c);
        }
    }
    return 0;
}

void av_opt_free_strings(void* record) {
    for (const AVOption* o = option_table(record); o && o->name; o++) {
        // Every text field must hold null or a pointer av_free accepts; a string literal put there
        // directly would be freed as well.
        if (o->type == AVOPT_STRING && o->offset > 0) {
            av_free(load<char*>(record, o));
            // Clearing the field keeps a second call, or a later av_set_string, from freeing the
            // same text twice.
            store<char*>(record, o, nullptr);
        }
    }
}
