// The pipe protocol: "pipe:" or "-", standard input for reading and standard output for
// writing. It cannot seek, so the byte layer skips forward by reading.
#include <unistd.h>

#include <cstdint>

#include "container/url.h"

namespace {

int pipe_open(AVUrlHandle* h, const char*, int flags) noexcept {
    const int fd = flags == URL_WRITE_ONLY ? STDOUT_FILENO : STDIN_FILENO;
    h->priv = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
    h->streamed = 1;
    return 0;
}

int pipe_read(AVUrlHandle* h, uint8_t* dest, int size) noexcept {
    return tq_fd_read(tq_url_fd(h), dest, size);
}

int pipe_write(AVUrlHandle* h, const uint8_t* src, int size) noexcept {
    return tq_fd_write_all(tq_url_fd(h), src, size);
}

// The standard descriptors belong to the process and stay open.
int pipe_close(AVUrlHandle*) noexcept { return 0; }

}  // namespace

constinit AVProtocol pipe_protocol = {
    .name = "pipe",
    .open = pipe_open,
    .read = pipe_read,
    .write = pipe_write,
    .seek = nullptr,
    .close = pipe_close,
};
