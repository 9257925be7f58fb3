// URL protocols: choosing the protocol from the prefix, the file and pipe protocols, the mode
// checks on handles, the size query, the refused network protocols, the interrupt callback,
// and the URL and query-string splitters.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "container/conmux.h"
#include "container/url.h"
#include "util/log.h"

namespace {

const bool registered = [] {
    signal(SIGPIPE, SIG_IGN);
    tq_register_all_formats();
    return true;
}();

struct TempDir {
    std::string path;
    TempDir() {
        char pattern[] = "/tmp/tavrin-url-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const char* name) const { return path + "/" + name; }
};

// Runs the test body inside a directory, for URLs that are relative paths.
class InDirectory {
public:
    explicit InDirectory(const std::string& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InDirectory() { std::filesystem::current_path(saved_); }

private:
    std::filesystem::path saved_;
};

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

int write_text(AVUrlHandle* h, const char* text) {
    return url_write(h, reinterpret_cast<const uint8_t*>(text), static_cast<int>(strlen(text)));
}

// ---------------------------------------------------------------------------------------------
// A protocol that records what reaches it, with a datagram limit.

struct Recorded {
    std::string url;
    int flags = -1;
    std::vector<int> writes;
    std::vector<std::pair<int64_t, int>> seeks;
    int64_t offset = 0;
    int64_t size = 1000;
    bool answer_size_query = false;
} recorded;

constinit AVProtocol tvtdgram_protocol = {
    .name = "tvtdgram",
    .open = [](AVUrlHandle* h, const char* url, int flags) noexcept {
        recorded = Recorded{};
        recorded.url = url;
        recorded.flags = flags;
        h->max_packet = 1472;
        return 0;
    },
    .read = nullptr,
    .write = [](AVUrlHandle*, const uint8_t*, int size) noexcept {
        recorded.writes.push_back(size);
        return size;
    },
    .seek = [](AVUrlHandle*, int64_t offset, int whence) noexcept -> int64_t {
        recorded.seeks.emplace_back(offset, whence);
        if (whence == SEEK_SIZE_QUERY)
            return recorded.answer_size_query ? recorded.size : -22;
        if (whence == SEEK_END)
            offset += recorded.size;
        else if (whence == SEEK_CUR)
            offset += recorded.offset;
        return recorded.offset = offset;
    },
    .close = [](AVUrlHandle*) noexcept { return 7; },
};

const bool tvtdgram_registered = [] { return register_protocol(&tvtdgram_protocol) == 0; }();

// ---------------------------------------------------------------------------------------------

TEST(UrlRegistry, BuildProtocolsInOrder) {
    const char* names[] = {"file", "http", "pipe", "rtp", "tcp", "udp"};
    AVProtocol* records[] = {&file_protocol, &http_protocol, &pipe_protocol,
                             &rtp_protocol,  &tcp_protocol,  &udp_protocol};
    int last = -1;
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(url_find_protocol(names[i]), records[i]) << names[i];
        int pos = 0;
        for (AVProtocol* p = first_protocol; p && p != records[i]; p = p->next)
            pos++;
        EXPECT_GT(pos, last) << names[i];
        last = pos;
    }
}

TEST(UrlOpen, PrefixChoosesTheProtocol) {
    TempDir dir;
    InDirectory here(dir.path);
    write_text("c:video.mpg", "drive");
    write_text("my-file:x", "hyphen");
    write_text("plain.txt", "plain");

    struct Case {
        const char* url;
        int result;
        const char* content;   // for files that open
    };
    const Case cases[] = {
        {"c:video.mpg", 0, "drive"},           // one letter is no prefix
        {"my-file:x", 0, "hyphen"},            // the hyphen ends the scan
        {"plain.txt", 0, "plain"},
        {"file:plain.txt", 0, "plain"},
        {"foo:bar", -2, nullptr},
        {"FILE:plain.txt", -2, nullptr},       // names are case-sensitive
        {"missing.txt", -2, nullptr},
        {"file:missing.txt", -2, nullptr},
        {"", -2, nullptr},
    };
    for (const Case& c : cases) {
        AVUrlHandle* h = reinterpret_cast<AVUrlHandle*>(&here);
        EXPECT_EQ(url_open(&h, c.url, URL_READ_ONLY), c.result) << c.url;
        if (c.result < 0) {
            EXPECT_EQ(h, nullptr) << c.url;
            EXPECT_EQ(url_exist(c.url), 0) << c.url;
            continue;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->protocol, &file_protocol) << c.url;
        EXPECT_STREQ(h->filename, c.url);
        EXPECT_FALSE(h->streamed);
        char buf[32] = {};
        EXPECT_EQ(url_read(h, reinterpret_cast<uint8_t*>(buf), sizeof(buf)),
                  static_cast<int>(strlen(c.content)));
        EXPECT_STREQ(buf, c.content) << c.url;
        EXPECT_EQ(url_close(h), 0);
        EXPECT_EQ(url_exist(c.url), 1) << c.url;
    }

    // A prefix longer than any protocol name is kept to 127 letters and matches nothing.
    const std::string long_url = std::string(300, 'a') + ":x";
    AVUrlHandle* h = nullptr;
    EXPECT_EQ(url_open(&h, long_url.c_str(), URL_READ_ONLY), -2);
    EXPECT_EQ(url_open(&h, nullptr, URL_READ_ONLY), -22);
}

TEST(UrlOpen, ProtocolGetsTheWholeUrlAndModeChecksApply) {
    AVUrlHandle* h = nullptr;
    ASSERT_EQ(url_open(&h, "tvtdgram://host:5/x", URL_WRITE_ONLY), 0);
    EXPECT_EQ(recorded.url, "tvtdgram://host:5/x");
    EXPECT_EQ(recorded.flags, URL_WRITE_ONLY);
    EXPECT_EQ(url_get_max_packet_size(h), 1472);
    const std::vector<uint8_t> big(1500);
    EXPECT_EQ(url_write(h, big.data(), 1500), -5);
    EXPECT_TRUE(recorded.writes.empty());
    EXPECT_EQ(url_write(h, big.data(), 1472), 1472);
    EXPECT_EQ(url_write(h, big.data(), -1), -22);
    uint8_t b;
    EXPECT_EQ(url_read(h, &b, 1), -5);

    char name[9];
    url_get_filename(h, name, sizeof(name));
    EXPECT_STREQ(name, "tvtdgram");
    url_get_filename(h, name, 1);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(url_close(h), 7);

    // A read-only handle refuses writes before the protocol sees them.
    ASSERT_EQ(url_open(&h, "tvtdgram:", URL_READ_ONLY), 0);
    EXPECT_EQ(url_write(h, big.data(), 10), -5);
    EXPECT_TRUE(recorded.writes.empty());
    url_close(h);
}

TEST(UrlOpen, FilesizeFallsBackAndRestoresTheOffset) {
    AVUrlHandle* h = nullptr;
    ASSERT_EQ(url_open(&h, "tvtdgram:", URL_READ_ONLY), 0);
    recorded.offset = 123;
    EXPECT_EQ(url_filesize(h), 1000);
    EXPECT_EQ(recorded.offset, 123);
    ASSERT_EQ(recorded.seeks.size(), 4u);
    EXPECT_EQ(recorded.seeks[0], (std::pair<int64_t, int>{0, SEEK_SIZE_QUERY}));
    EXPECT_EQ(recorded.seeks[2], (std::pair<int64_t, int>{-1, SEEK_END}));
    recorded.answer_size_query = true;
    recorded.size = 77;
    recorded.seeks.clear();
    EXPECT_EQ(url_filesize(h), 77);
    EXPECT_EQ(recorded.seeks.size(), 1u);
    url_close(h);

    ASSERT_EQ(url_open(&h, "pipe:", URL_READ_ONLY), 0);
    EXPECT_TRUE(h->streamed);
    EXPECT_EQ(url_seek(h, 0, SEEK_SET), -32);
    EXPECT_EQ(url_filesize(h), -32);
    url_close(h);
}

TEST(FileProtocol, WriteCreatesOrTruncatesUnderTheUmask) {
    TempDir dir;
    InDirectory here(dir.path);
    write_text("out.wav", "a much longer old content");
    const mode_t old_mask = umask(027);
    AVUrlHandle* h = nullptr;
    ASSERT_EQ(url_open(&h, "file:out.wav", URL_WRITE_ONLY), 0);
    EXPECT_EQ(write_text(h, "new"), 3);
    uint8_t b;
    EXPECT_EQ(url_read(h, &b, 1), -5);
    url_close(h);
    ASSERT_EQ(url_open(&h, "fresh.bin", URL_WRITE_ONLY), 0);
    url_close(h);
    umask(old_mask);
    EXPECT_EQ(read_text("out.wav"), "new");
    struct stat st;
    ASSERT_EQ(stat("fresh.bin", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A directory that cannot take the file.
    EXPECT_EQ(url_open(&h, "no/such/dir/x", URL_WRITE_ONLY), -2);
}

TEST(FileProtocol, ReadWriteModeReadsBackWhatItWrote) {
    TempDir dir;
    const std::string path = dir.file("rw.ty");
    write_text(path, "old old old");
    AVUrlHandle* h = nullptr;
    ASSERT_EQ(url_open(&h, path.c_str(), URL_READ_WRITE), 0);
    EXPECT_EQ(url_filesize(h), 0);   // truncated, and an empty file has size 0
    EXPECT_EQ(write_text(h, "0123456789"), 10);
    EXPECT_EQ(url_seek(h, 0, SEEK_CUR), 10);
    EXPECT_EQ(url_filesize(h), 10);
    EXPECT_EQ(url_seek(h, 0, SEEK_CUR), 10);   // the size query did not move it
    EXPECT_EQ(url_seek(h, 4, SEEK_SET), 4);
    char got[8] = {};
    EXPECT_EQ(url_read(h, reinterpret_cast<uint8_t*>(got), 3), 3);
    EXPECT_STREQ(got, "456");
    EXPECT_EQ(url_seek(h, -2, SEEK_END), 8);
    EXPECT_EQ(url_seek(h, -100, SEEK_SET), -22);
    EXPECT_EQ(url_close(h), 0);
}

TEST(FileProtocol, OffsetsBeyondFourGigabytes) {
    TempDir dir;
    const std::string path = dir.file("sparse.bin");
    AVUrlHandle* h = nullptr;
    ASSERT_EQ(url_open(&h, path.c_str(), URL_READ_WRITE), 0);
    const int64_t far = (int64_t{5} << 30) + 3;
    ASSERT_EQ(url_seek(h, far, SEEK_SET), far);
    const int w = write_text(h, "z");
    if (w == -EFBIG || w == -ENOSPC) {
        url_close(h);
        GTEST_SKIP() << "the file system holds no sparse 5 GiB file";
    }
    EXPECT_EQ(w, 1);
    EXPECT_EQ(url_filesize(h), far + 1);
    EXPECT_EQ(url_seek(h, -1, SEEK_END), far);
    uint8_t b = 0;
    EXPECT_EQ(url_read(h, &b, 1), 1);
    EXPECT_EQ(b, 'z');
    url_close(h);
}

TEST(PipeProtocol, WritesToStandardOutputAndLeavesItOpen) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int opened = -1, wrote = -1, closed = -1, still_open = -1;
    AVProtocol* proto = nullptr;
    {
        std::fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        AVUrlHandle* h = nullptr;
        opened = url_open(&h, "pipe:", URL_WRITE_ONLY);
        if (opened == 0) {
            proto = h->protocol;
            wrote = write_text(h, "to stdout");
            closed = url_close(h);
        }
        still_open = fcntl(STDOUT_FILENO, F_GETFD) != -1;
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    close(fds[1]);
    ASSERT_EQ(opened, 0);
    EXPECT_EQ(proto, &pipe_protocol);
    EXPECT_EQ(wrote, 9);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(still_open, 1);
    char got[16] = {};
    EXPECT_EQ(read(fds[0], got, sizeof(got)), 9);
    EXPECT_STREQ(got, "to stdout");
    close(fds[0]);

    // "-" is the pipe as well; reading uses standard input, also in read-write mode.
    AVUrlHandle* h = nullptr;
    for (int flags : {URL_READ_ONLY, URL_READ_WRITE}) {
        ASSERT_EQ(url_open(&h, "-", flags), 0);
        EXPECT_EQ(h->protocol, &pipe_protocol);
        EXPECT_EQ(tq_url_fd(h), STDIN_FILENO);
        url_close(h);
    }
}

std::string logged;

TEST(NetworkProtocols, RefuseToOpen) {
    av_log_set_callback([](void*, int level, const char* fmt, va_list vl) {
        char line[256];
        std::vsnprintf(line, sizeof(line), fmt, vl);
        if (level == AV_LOG_ERROR)
            logged += line;
    });
    const char* urls[] = {"http://example.invalid/a", "rtp://239.0.0.1:5000",
                          "tcp://localhost:1234", "udp://localhost:1234?pkt_size=100"};
    for (const char* url : urls) {
        logged.clear();
        AVUrlHandle* h = reinterpret_cast<AVUrlHandle*>(&logged);
        EXPECT_EQ(url_open(&h, url, URL_READ_ONLY), -38) << url;
        EXPECT_EQ(h, nullptr);
        const std::string name(url, strchr(url, ':'));
        EXPECT_EQ(logged, name + ": network protocols are not supported\n");
        EXPECT_EQ(url_exist(url), 0);
    }
    av_log_set_callback(av_log_default_callback);
}

int interrupt_answer = 0;

TEST(UrlInterrupt, CallbackIsInstalledAndReset) {
    ASSERT_NE(url_interrupt_cb, nullptr);
    EXPECT_EQ(url_interrupt_cb(), 0);
    url_set_interrupt_cb([] { return interrupt_answer; });
    interrupt_answer = 1;
    EXPECT_EQ(url_interrupt_cb(), 1);
    interrupt_answer = 0;
    EXPECT_EQ(url_interrupt_cb(), 0);
    url_set_interrupt_cb(nullptr);
    interrupt_answer = 1;
    EXPECT_EQ(url_interrupt_cb(), 0);
}

// ---------------------------------------------------------------------------------------------

TEST(UrlSplit, Cases) {
    struct Case {
        const char* url;
        const char* proto;
        const char* auth;
        const char* host;
        int port;
        const char* path;
    };
    const Case cases[] = {
        {"tcp://user@host:1234/a?b", "tcp", "user", "host", 1234, "/a?b"},
        {"/tmp/x", "", "", "", -1, "/tmp/x"},
        {"http://user:pass@www.example.com/index.html", "http", "user:pass", "www.example.com",
         -1, "/index.html"},
        {"udp://239.1.2.3:5000?ttl=4&localport=6000", "udp", "", "239.1.2.3", 5000,
         "?ttl=4&localport=6000"},
        {"udp://host:5000?x=a@b", "udp", "", "host", 5000, "?x=a@b"},   // '@' in the query
        {"rtp://host:/x", "rtp", "", "host", -1, "/x"},
        {"http://host", "http", "", "host", -1, ""},
        {"http:host/p", "http", "", "host", -1, "/p"},
        {"http:///p", "http", "", "", -1, "/p"},
        {"file:out.wav", "file", "", "out.wav", -1, ""},
        {"tcp://h:99999999999/", "tcp", "", "h", 0x7FFFFFFF, "/"},
        {"tcp://h:12ab/x", "tcp", "", "h", 12, "ab/x"},
        {"", "", "", "", -1, ""},
    };
    for (const Case& c : cases) {
        char proto[16], auth[32], host[32], path[64];
        int port = 42;
        url_split(proto, sizeof(proto), auth, sizeof(auth), host, sizeof(host), &port, path,
                  sizeof(path), c.url);
        EXPECT_STREQ(proto, c.proto) << c.url;
        EXPECT_STREQ(auth, c.auth) << c.url;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_STREQ(path, c.path) << c.url;
    }
}

TEST(UrlSplit, OutputsAreCutAndMaySkip) {
    char proto[3], host[5], path[4];
    url_split(proto, sizeof(proto), nullptr, 0, host, sizeof(host), nullptr, path, sizeof(path),
              "https://longhostname:80/a/long/path");
    EXPECT_STREQ(proto, "ht");
    EXPECT_STREQ(host, "long");
    EXPECT_STREQ(path, "/a/");
    int port = 0;
    char untouched[4] = "xyz";
    url_split(untouched, 0, untouched, 0, untouched, 0, &port, untouched, 0, "tcp://h:9/");
    EXPECT_STREQ(untouched, "xyz");
    EXPECT_EQ(port, 9);
}

TEST(FindInfoTag, Cases) {
    struct Case {
        const char* tag;
        const char* query;
        int found;
        const char* value;   // the value when found
    };
    const Case cases[] = {
        {"ttl", "?multicast=1&ttl=5", 1, "5"},
        {"reuse", "?multicast=1&ttl=5", 0, nullptr},
        {"multicast", "multicast&ttl=5", 1, ""},     // a key without '='
        {"ttl", "?ttlx=1&xttl=2&ttl=3", 1, "3"},     // keys compare whole
        {"name", "?name=a+b+c", 1, "a b c"},
        {"a", "?a=1&a=2", 1, "1"},                    // the first wins
        {"", "?=empty", 1, "empty"},
        {"ttl", "", 0, nullptr},
        {"ttl", "?", 0, nullptr},
        {"ttl", "&&ttl=7&", 1, "7"},
    };
    for (const Case& c : cases) {
        char value[16] = "unchanged";
        EXPECT_EQ(find_info_tag(value, sizeof(value), c.tag, c.query), c.found)
            << c.tag << " in " << c.query;
        EXPECT_STREQ(value, c.found ? c.value : "unchanged") << c.tag << " in " << c.query;
    }
    char small[4];
    EXPECT_EQ(find_info_tag(small, sizeof(small), "k", "k=abcdef"), 1);
    EXPECT_STREQ(small, "abc");
    const std::string long_key(200, 'k');
    EXPECT_EQ(find_info_tag(small, sizeof(small), std::string(127, 'k').c_str(),
                            (long_key + "=1").c_str()),
              0);
}

}  // namespace
