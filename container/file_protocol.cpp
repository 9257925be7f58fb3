// The file protocol: "file:path" or a plain path, on a POSIX descriptor with 64-bit offsets.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "container/url.h"
#include "util/avstring.h"
#include "util/error.h"

int tq_url_fd(const AVUrlHandle* h) {
    return static_cast<int>(reinterpret_cast<intptr_t>(h->priv));
}

int tq_fd_read(int fd, uint8_t* dest, int size) {
    for (;;) {
        const ssize_t n = ::read(fd, dest, static_cast<size_t>(size));
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR)
            return errno > 0 ? -errno : ERR_IO;
        // A signal meant to stop the run must not leave it blocked on a quiet pipe.
        if (url_interrupt_cb())
            return -EINTR;
    }
}

int tq_fd_write_all(int fd, const uint8_t* src, int size) {
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, src + done, static_cast<size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno > 0 ? -errno : ERR_IO;
        }
        // write(2) returns 0 only for an empty request; treat anything else as a dead device
        // rather than spinning.
        if (n == 0)
            return ERR_IO;
        done += static_cast<int>(n);
    }
    return size;
}

namespace {

int file_open(AVUrlHandle* h, const char* url, int flags) noexcept {
    const char* path = url;
    av_strstart(url, "file:", &path);
    int mode;
    if (flags == URL_READ_WRITE)
        mode = O_RDWR | O_CREAT | O_TRUNC;
    else if (flags == URL_WRITE_ONLY)
        mode = O_WRONLY | O_CREAT | O_TRUNC;
    else
        mode = O_RDONLY;
    int fd;
    do
        fd = ::open64(path, mode | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return ERR_NOT_FOUND;
    h->priv = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
    // A FIFO, a terminal or a socket named by a path cannot seek: it is read like a pipe, so
    // nothing tries to go back in it or to open it a second time.
    if (::lseek64(fd, 0, SEEK_CUR) < 0)
        h->streamed = 1;
    return 0;
}

int file_read(AVUrlHandle* h, uint8_t* dest, int size) noexcept {
    return tq_fd_read(tq_url_fd(h), dest, size);
}

int file_write(AVUrlHandle* h, const uint8_t* src, int size) noexcept {
    return tq_fd_write_all(tq_url_fd(h), src, size);
}

int64_t file_seek(AVUrlHandle* h, int64_t offset, int whence) noexcept {
    const int fd = tq_url_fd(h);
    if (whence == SEEK_SIZE_QUERY) {
        // Only a regular file has a size fstat can tell; anything else falls back to seeking
        // to the end. This also gives an empty file its size of 0.
        struct stat64 st;
        if (::fstat64(fd, &st) == 0 && S_ISREG(st.st_mode))
            return st.st_size;
        return ERR_NOT_SUPPORTED;
    }
    const off64_t r = ::lseek64(fd, offset, whence);
    if (r < 0)
        return errno > 0 ? -errno : ERR_IO;
    return r;
}

int file_close(AVUrlHandle* h) noexcept {
    // A close interrupted by a signal has still released the descriptor on Linux, so it is
    // not retried.
    return ::close(tq_url_fd(h)) < 0 ? (errno > 0 ? -errno : ERR_IO) : 0;
}

}  // namespace

constinit AVProtocol file_protocol = {
    .name = "file",
    .open = file_open,
    .read = file_read,
    .write = file_write,
    .seek = file_seek,
    .close = file_close,
};
