// The network protocols are known by name, so that their URLs get a clear refusal rather than
// being taken for file names, but this build has no network code behind them.
#include "container/url.h"
#include "util/error.h"
#include "util/log.h"

namespace {

int net_open(AVUrlHandle* h, const char*, int) noexcept {
    av_log(nullptr, AV_LOG_ERROR, "%s: network protocols are not supported\n",
           h->protocol->name);
    return ERR_NOT_SUPPORTED;
}

int net_read(AVUrlHandle*, uint8_t*, int) noexcept { return ERR_NOT_SUPPORTED; }

int net_write(AVUrlHandle*, const uint8_t*, int) noexcept { return ERR_NOT_SUPPORTED; }

int net_close(AVUrlHandle*) noexcept { return 0; }

}  // namespace

constinit AVProtocol http_protocol = {
    .name = "http",
    .open = net_open,
    .read = net_read,
    .write = net_write,
    .seek = nullptr,
    .close = net_close,
};

constinit AVProtocol rtp_protocol = {
    .name = "rtp",
    .open = net_open,
    .read = net_read,
    .write = net_write,
    .seek = nullptr,
    .close = net_close,
};

constinit AVProtocol tcp_protocol = {
    .name = "tcp",
    .open = net_open,
    .read = net_read,
    .write = net_write,
    .seek = nullptr,
    .close = net_close,
};

constinit AVProtocol udp_protocol = {
    .name = "udp",
    .open = net_open,
    .read = net_read,
    .write = net_write,
    .seek = nullptr,
    .close = net_close,
};
