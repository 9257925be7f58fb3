#pragma once
// URL protocols: the registry of protocol records and the record of one open connection.
// The protocol is chosen by the letters before the first ':' of the URL ("file", "pipe",
// "http", ...); a plain path, or one with a single-letter prefix, is a file.
#include <cstdint>
#include <type_traits>

struct AVUrlHandle;

// Open modes (AVUrlHandle::flags).
inline constexpr int URL_READ_ONLY = 0;
inline constexpr int URL_WRITE_ONLY = 1;
inline constexpr int URL_READ_WRITE = 2;

// Whence value that asks a seek operation for the total size without moving. Whence 0, 1
// and 2 are SEEK_SET, SEEK_CUR and SEEK_END.
inline constexpr int SEEK_SIZE_QUERY = 0x10000;

// A static record per protocol, linked into the list headed by first_protocol.
struct AVProtocol {
    const char* name;   // the prefix that selects it
    // 0 or a negative error code; sets up priv, streamed and max_packet of the handle.
    int (*open)(AVUrlHandle* h, const char* url, int flags) noexcept;
    // Bytes read, 0 at the end, or a negative error code.
    int (*read)(AVUrlHandle* h, uint8_t* dest, int size) noexcept;
    // Bytes written, or a negative error code.
    int (*write)(AVUrlHandle* h, const uint8_t* src, int size) noexcept;
    // The new offset, or a negative error code; null when the protocol cannot seek.
    int64_t (*seek)(AVUrlHandle* h, int64_t offset, int whence) noexcept;
    int (*close)(AVUrlHandle* h) noexcept;
    AVProtocol* next;
};

// One open connection. url_open allocates it in one block together with the copy of the
// URL that `filename` points to.
struct AVUrlHandle {
    AVProtocol* protocol;
    int flags;          // URL_READ_ONLY, URL_WRITE_ONLY or URL_READ_WRITE
    int streamed;       // cannot seek; 0 unless the protocol's open sets it
    int max_packet;     // largest write accepted in one call; 0 = no limit
    void* priv;         // the protocol's own state (file and pipe keep the descriptor here)
    char* filename;     // the URL as given to url_open
};
static_assert(std::is_trivially_default_constructible_v<AVProtocol> &&
              std::is_trivially_default_constructible_v<AVUrlHandle>);

// Head of the protocol list, in registration order.
extern AVProtocol* first_protocol;

// Appends p at the end of the list and clears its next; returns 0. A record that is
// already in the list stays where it is (registering it again would make a cycle).
int register_protocol(AVProtocol* p);

// The first registered protocol whose name equals `name` exactly (case matters), or null.
AVProtocol* url_find_protocol(const char* name);
