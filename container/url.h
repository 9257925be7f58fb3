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

// ---------------------------------------------------------------------------------------------
// Opening and using handles.

// Answers non-zero when a blocking network operation must give up. Installed once, before any
// network handle is opened, and safe to call at any time.
using URLInterruptCB = int (*)();
// The installed callback; never null (the default answers 0).
extern URLInterruptCB url_interrupt_cb;
// Installs cb; a null cb restores the default, which never interrupts.
void url_set_interrupt_cb(URLInterruptCB cb);

// The protocol url_open would choose for url, or null when none of that name is registered.
AVProtocol* url_protocol_for(const char* url);
// The path of a URL that opens through the file protocol ("file:" removed), or null for any
// other protocol. Whatever gets a path here is a file on this machine.
const char* url_file_path(const char* url);

// Opens url with flags URL_READ_ONLY, URL_WRITE_ONLY or URL_READ_WRITE. The text before the
// first ':' chooses the protocol when it is two or more letters; otherwise the URL is a path
// for the file protocol. The URL "-" is standard input or output (the pipe protocol).
// Returns 0 and *h, or a negative code with *h null:
//   -2  no protocol of that name, or the file cannot be opened;
//   -12 out of memory;  -22 a null url;  -38 a network protocol (not supported in this build);
//   any other negative code the protocol's open gives.
int url_open(AVUrlHandle** h, const char* url, int flags);
// Bytes read, 0 at the end of the data, -5 on a write-only handle, -22 for a negative size,
// or the protocol's negative error code (a negated errno for file and pipe).
int url_read(AVUrlHandle* h, uint8_t* dest, int size);
// Bytes written (file and pipe write everything or fail), -5 on a read-only handle or when
// size exceeds max_packet (then nothing is sent), -22 for a negative size, or the protocol's
// negative code (-28 disk full, -32 the pipe's reader has gone, ...).
int url_write(AVUrlHandle* h, const uint8_t* src, int size);
// The new offset, -32 when the protocol cannot seek, or the protocol's negative code.
int64_t url_seek(AVUrlHandle* h, int64_t offset, int whence);
// Closes the connection and frees h (null is accepted); the protocol's close result.
int url_close(AVUrlHandle* h);
// The size of the resource, -32 when the protocol cannot seek, or another negative code when
// the size cannot be learned (an empty non-regular file, for instance).
int64_t url_filesize(AVUrlHandle* h);
// 1 when url can be opened for reading (the handle is closed again at once), else 0.
int url_exist(const char* url);
// Copies the URL the handle was opened with, truncated to size - 1 characters and terminated.
void url_get_filename(AVUrlHandle* h, char* dest, int size);
// Largest write accepted in one call; 0 = no limit.
int url_get_max_packet_size(AVUrlHandle* h);

// ---------------------------------------------------------------------------------------------
// URL text.

// Splits proto://authorization@hostname:port/path?query. Each output is cut to its size - 1
// characters and terminated; an output of size 0 is left alone, and port may be null. A URL
// without ':' is all path, with an empty protocol and host name. The port is -1 when the URL
// gives none. The path keeps its leading '/' or '?'.
void url_split(char* proto, int proto_size, char* authorization, int authorization_size,
               char* hostname, int hostname_size, int* port, char* path, int path_size,
               const char* url);

// Looks for tag among the key=value items of a query string ("?a=1&b=2", leading '?'
// optional). Returns 1 with the value in value ('+' read as a space; cut to value_size - 1
// characters and terminated; empty for a key without '='), or 0 with value untouched.
int find_info_tag(char* value, int value_size, const char* tag, const char* query);

// ---------------------------------------------------------------------------------------------
// The protocols of the build, registered in this order by tq_register_all_formats.
extern AVProtocol file_protocol;
extern AVProtocol http_protocol;
extern AVProtocol pipe_protocol;
extern AVProtocol rtp_protocol;
extern AVProtocol tcp_protocol;
extern AVProtocol udp_protocol;

// ---------------------------------------------------------------------------------------------
// Library-private descriptor helpers shared by the file and pipe protocols (and usable by any
// code that writes to a handle's descriptor directly).

// The descriptor a file or pipe handle keeps in priv.
int tq_url_fd(const AVUrlHandle* h);
// One read(2), retried on EINTR: bytes read, 0 at the end, or a negated errno.
int tq_fd_read(int fd, uint8_t* dest, int size);
// write(2) until all size bytes are out, retrying EINTR and short writes: size, or a negated
// errno (-28 disk full, -27 file too large, -32 reader gone, -5 ...).
int tq_fd_write_all(int fd, const uint8_t* src, int size);
