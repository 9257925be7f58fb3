// The registries of demuxers, muxers and protocols, and the choice of a muxer from a short
// name, a file name or a MIME type. Each list is singly linked in registration order, so
// the record registered first wins every tie.
#include <cstddef>
#include <cstring>

#include "codec/sonvid.h"
#include "container/conmux.h"
#include "container/url.h"

AVDemuxer* first_iformat = nullptr;
AVMuxer* first_oformat = nullptr;
AVProtocol* first_protocol = nullptr;

namespace {

// Appends rec at the tail of the list headed by *head. A record already linked is left
// alone: clearing its next would cut the list, and linking it at the tail a second time
// would close a cycle.
template <class Record>
void append_once(Record** head, Record* rec) {
    if (!rec)
        return;
    Record** link = head;
    for (; *link; link = &(*link)->next)
        if (*link == rec)
            return;
    rec->next = nullptr;
    *link = rec;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive in ASCII only, so the locale cannot change which extension matches.
bool equal_ignoring_case(const char* a, const char* b) {
    for (; *a && *b; a++, b++)
        if (ascii_lower(*a) != ascii_lower(*b))
            return false;
    return *a == *b;
}

bool equal_text(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// Whether `name` is a usable frame-number pattern: expanding it with the number 1 into a
// 1024-byte name must succeed. That needs exactly one "%d" (with an optional width), any
// other '%' written as "%%", and room for the number.
bool has_frame_number_pattern(const char* name) {
    constexpr size_t room = 1023;   // characters that fit beside the terminator
    constexpr size_t width_cap = 1 << 20;
    size_t out = 0;
    bool found = false;
    for (const char* p = name; *p;) {
        const char c = *p++;
        if (c != '%') {
            out += out < room;   // characters that do not fit are dropped, not an error
            continue;
        }
        size_t width = 0;
        for (; *p >= '0' && *p <= '9'; p++)
            width = width < width_cap ? width * 10 + static_cast<size_t>(*p - '0') : width_cap;
        const char directive = *p;
        if (directive == '\0')
            return false;
        p++;
        if (directive == '%') {
            out += out < room;
        } else if (directive == 'd' && !found) {
            found = true;
            const size_t digits = width > 1 ? width : 1;   // the number 1, zero-padded
            if (out + digits > room)
                return false;
            out += digits;
        } else {
            return false;
        }
    }
    return found;
}

AVMuxer* find_muxer_by_name(const char* name) {
    for (AVMuxer* m = first_oformat; m; m = m->next)
        if (equal_text(m->name, name))
            return m;
    return nullptr;
}

}  // namespace

void av_register_input_format(AVDemuxer* d) { append_once(&first_iformat, d); }

void av_register_output_format(AVMuxer* m) { append_once(&first_oformat, m); }

int register_protocol(AVProtocol* p) {
    append_once(&first_protocol, p);
    return 0;
}

AVProtocol* url_find_protocol(const char* name) {
    if (!name)
        return nullptr;
    for (AVProtocol* p = first_protocol; p; p = p->next)
        if (equal_text(p->name, name))
            return p;
    return nullptr;
}

AVDemuxer* av_find_input_format(const char* name) {
    if (!name)
        return nullptr;
    for (AVDemuxer* d = first_iformat; d; d = d->next)
        if (equal_text(d->name, name))
            return d;
    return nullptr;
}

int match_ext(const char* filename, const char* extensions) {
    if (!filename || !extensions)
        return 0;
    const char* dot = std::strrchr(filename, '.');
    if (!dot || !dot[1])
        return 0;
    const char* ext = dot + 1;
    const char* p = extensions;
    for (;;) {
        char item[32];
        size_t n = 0;
        for (; *p && *p != ','; p++)
            if (n < sizeof(item) - 1)
                item[n++] = *p;
        item[n] = '\0';
        // ext is never empty, so an empty item (",," or a trailing comma) matches nothing.
        if (equal_ignoring_case(item, ext))
            return 1;
        if (!*p)
            return 0;
        p++;
    }
}

AVMuxer* guess_format(const char* short_name, const char* filename, const char* mime_type) {
    const bool named = short_name && *short_name;
    // An image sequence such as img%03d.jpg goes to the image sequence muxer, whose
    // extensions are the image types it can name.
    if (!named && filename && has_frame_number_pattern(filename)) {
        AVMuxer* image2 = find_muxer_by_name("image2");
        if (image2 && match_ext(filename, image2->extensions))
            return image2;
    }

    // An empty MIME type names none, so it never matches a muxer's empty one.
    const bool typed = mime_type && *mime_type;
    AVMuxer* best = nullptr;
    int best_score = 0;
    for (AVMuxer* m = first_oformat; m; m = m->next) {
        int score = 0;
        if (named && equal_text(m->name, short_name))
            score += 100;
        if (typed && equal_text(m->mime_type, mime_type))
            score += 10;
        if (match_ext(filename, m->extensions))
            score += 5;
        if (score > best_score) {   // strictly higher: the earlier muxer keeps a tie
            best_score = score;
            best = m;
        }
    }
    return best;
}

void av_register_all() {
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    sonvid_init();
    sonvid_register_all();
    tq_register_all_formats();
}
