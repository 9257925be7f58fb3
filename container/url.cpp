// Opening URLs: choosing the protocol from the URL's prefix, the handle operations that check
// the open mode, the size query, and the URL and query-string splitters the network code and
// the command line share.
#include "container/url.h"

#include <cstdio>
#include <cstring>

#include "util/avstring.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

int never_interrupt() { return 0; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Copies the n characters at src into dest, cut to size - 1 and terminated; size 0 is skipped.
void copy_cut(char* dest, int size, const char* src, size_t n) {
    if (!dest || size <= 0)
        return;
    const size_t room = static_cast<size_t>(size) - 1;
    if (n > room)
        n = room;
    std::memcpy(dest, src, n);
    dest[n] = '\0';
}

void clear_text(char* dest, int size) {
    if (dest && size > 0)
        dest[0] = '\0';
}

}  // namespace

URLInterruptCB url_interrupt_cb = never_interrupt;

void url_set_interrupt_cb(URLInterruptCB cb) { url_interrupt_cb = cb ? cb : never_interrupt; }

AVProtocol* url_protocol_for(const char* url) {
    if (!url)
        return nullptr;
    // The protocol name is the run of letters before the first ':'. Anything else (a path, a
    // drive letter such as "c:", a name with a hyphen) is a file.
    char name[128];
    size_t len = 0;
    const char* p = url;
    for (; *p && *p != ':'; p++) {
        if (!is_ascii_letter(*p))
            break;
        if (len < sizeof(name) - 1)
            name[len++] = *p;
    }
    name[len] = '\0';
    if (*p != ':' || len <= 1)
        av_strlcpy(name, "file", sizeof(name));
    if (std::strcmp(url, "-") == 0)
        av_strlcpy(name, "pipe", sizeof(name));
    return url_find_protocol(name);
}

const char* url_file_path(const char* url) {
    if (url_protocol_for(url) != &file_protocol)
        return nullptr;
    const char* path = url;
    av_strstart(url, "file:", &path);
    return path;
}

int url_open(AVUrlHandle** h, const char* url, int flags) {
    if (!h)
        return ERR_INVALID_DATA;
    *h = nullptr;
    if (!url)
        return ERR_INVALID_DATA;

    AVProtocol* proto = url_protocol_for(url);
    if (!proto || !proto->open)
        return ERR_NOT_FOUND;

    const size_t url_len = std::strlen(url);
    auto* handle = static_cast<AVUrlHandle*>(av_mallocz(sizeof(AVUrlHandle) + url_len + 1));
    if (!handle)
        return ERR_NO_MEMORY;
    handle->protocol = proto;
    handle->flags = flags;
    handle->streamed = 0;
    handle->max_packet = 0;
    handle->filename = reinterpret_cast<char*>(handle + 1);
    std::memcpy(handle->filename, url, url_len + 1);

    const int ret = proto->open(handle, url, flags);
    if (ret < 0) {
        av_free(handle);
        return ret;
    }
    *h = handle;
    return 0;
}

int url_read(AVUrlHandle* h, uint8_t* dest, int size) {
    if (!h || size < 0)
        return ERR_INVALID_DATA;
    if (h->flags == URL_WRITE_ONLY || !h->protocol->read)
        return ERR_IO;
    return h->protocol->read(h, dest, size);
}

int url_write(AVUrlHandle* h, const uint8_t* src, int size) {
    if (!h || size < 0)
        return ERR_INVALID_DATA;
    if (h->flags == URL_READ_ONLY || !h->protocol->write)
        return ERR_IO;
    // A datagram protocol would have to cut a longer write into packets the receiver cannot
    // put back together, so it is refused whole.
    if (h->max_packet && size > h->max_packet)
        return ERR_IO;
    return h->protocol->write(h, src, size);
}

int64_t url_seek(AVUrlHandle* h, int64_t offset, int whence) {
    if (!h)
        return ERR_INVALID_DATA;
    if (!h->protocol->seek)
        return ERR_CANNOT_SEEK;
    return h->protocol->seek(h, offset, whence);
}

int url_close(AVUrlHandle* h) {
    if (!h)
        return 0;
    const int ret = h->protocol->close ? h->protocol->close(h) : 0;
    av_free(h);
    return ret;
}

int64_t url_filesize(AVUrlHandle* h) {
    if (!h)
        return ERR_INVALID_DATA;
    if (!h->protocol->seek)
        return ERR_CANNOT_SEEK;
    int64_t size = url_seek(h, 0, SEEK_SIZE_QUERY);
    if (size >= 0)
        return size;
    // The size is one past the last byte; the offset the caller had is restored.
    const int64_t here = url_seek(h, 0, SEEK_CUR);
    if (here < 0)
        return here;
    size = url_seek(h, -1, SEEK_END);
    if (size < 0)
        return size;
    const int64_t back = url_seek(h, here, SEEK_SET);
    if (back < 0)
        return back;
    return size + 1;
}

int url_exist(const char* url) {
    AVUrlHandle* h = nullptr;
    if (url_open(&h, url, URL_READ_ONLY) < 0)
        return 0;
    url_close(h);
    return 1;
}

void url_get_filename(AVUrlHandle* h, char* dest, int size) {
    if (!h || !h->filename) {
        clear_text(dest, size);
        return;
    }
    copy_cut(dest, size, h->filename, std::strlen(h->filename));
}

int url_get_max_packet_size(AVUrlHandle* h) { return h ? h->max_packet : 0; }

void url_split(char* proto, int proto_size, char* authorization, int authorization_size,
               char* hostname, int hostname_size, int* port, char* path, int path_size,
               const char* url) {
    clear_text(proto, proto_size);
    clear_text(authorization, authorization_size);
    clear_text(hostname, hostname_size);
    clear_text(path, path_size);
    if (port)
        *port = -1;
    if (!url)
        return;

    const char* colon = std::strchr(url, ':');
    if (!colon) {
        copy_cut(path, path_size, url, std::strlen(url));
        return;
    }
    copy_cut(proto, proto_size, url, static_cast<size_t>(colon - url));

    const char* p = colon + 1;
    for (int i = 0; i < 2 && *p == '/'; i++)
        p++;

    // The authority ends at the path or the query; an '@' inside a query value is no user name.
    const size_t authority_len = std::strcspn(p, "/?");
    const char* at = static_cast<const char*>(std::memchr(p, '@', authority_len));
    if (at) {
        copy_cut(authorization, authorization_size, p, static_cast<size_t>(at - p));
        p = at + 1;
    }

    const size_t host_len = std::strcspn(p, "/?:");
    copy_cut(hostname, hostname_size, p, host_len);
    p += host_len;

    if (*p == ':') {
        p++;
        if (*p >= '0' && *p <= '9') {
            // Saturates rather than wraps, so an absurd port is refused later instead of
            // turning into a plausible one.
            int value = 0;
            for (; *p >= '0' && *p <= '9'; p++)
                value = value > (0x7FFFFFFF - 9) / 10 ? 0x7FFFFFFF : value * 10 + (*p - '0');
            if (port)
                *port = value;
        }
    }
    copy_cut(path, path_size, p, std::strlen(p));
}

int find_info_tag(char* value, int value_size, const char* tag, const char* query) {
    if (!tag || !query)
        return 0;
    const char* p = query;
    if (*p == '?')
        p++;
    const size_t tag_len = std::strlen(tag);
    while (*p) {
        const size_t key_len = std::strcspn(p, "=&");
        const bool match = key_len == tag_len && std::memcmp(p, tag, tag_len) == 0;
        p += key_len;
        const char* item_value = p;
        size_t value_len = 0;
        if (*p == '=') {
            item_value = ++p;
            value_len = std::strcspn(p, "&");
            p += value_len;
        }
        if (match) {
            if (value && value_size > 0) {
                const size_t room = static_cast<size_t>(value_size) - 1;
                const size_t n = value_len < room ? value_len : room;
                for (size_t i = 0; i < n; i++)
                    value[i] = item_value[i] == '+' ? ' ' : item_value[i];
                value[n] = '\0';
            }
            return 1;
        }
        if (*p == '&')
            p++;
    }
    return 0;
}
