// Splits fuzz-chosen URLs into outputs of fuzz-chosen sizes (each with a guard byte behind
// it) and reads query tags from them; every output must stay inside its size and be
// terminated.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "container/url.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "url_split_fuzz: %s\n", what);
        std::abort();
    }
}

struct Out {
    std::vector<char> bytes;
    int size;
    explicit Out(int n) : bytes(static_cast<size_t>(n) + 1, '#'), size(n) {}
    char* data() { return size ? bytes.data() : nullptr; }
    void verify() const {
        check(bytes[static_cast<size_t>(size)] == '#', "output overrun");
        if (size > 0)
            check(std::memchr(bytes.data(), '\0', static_cast<size_t>(size)) != nullptr,
                  "output not terminated");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5)
        return 0;
    Out proto(data[0] % 20), auth(data[1] % 20), host(data[2] % 40), path(data[3] % 60);
    Out value(data[4] % 16);
    const std::string text(reinterpret_cast<const char*>(data) + 5, size - 5);
    const char* url = text.c_str();   // stops at the first NUL, like any C string
    int port = -7;
    url_split(proto.data(), proto.size, auth.data(), auth.size, host.data(), host.size,
              data[0] & 0x80 ? nullptr : &port, path.data(), path.size, url);
    proto.verify();
    auth.verify();
    host.verify();
    path.verify();
    check(port == -7 ? (data[0] & 0x80) != 0 : port >= -1, "port");

    // The tag is the text up to the first '=' or '&' of the URL's query, if any.
    const char* query = std::strchr(url, '?');
    const std::string tag = query ? std::string(query + 1, std::strcspn(query + 1, "=&")) : "ttl";
    const int found = find_info_tag(value.data(), value.size, tag.c_str(), query ? query : url);
    check(found == 0 || found == 1, "find_info_tag result");
    if (query && query[1])
        check(found == 1, "first tag of a query not found");
    if (found) {
        value.verify();
    } else {
        for (char c : value.bytes)
            check(c == '#', "value written without a match");
    }
    return 0;
}
