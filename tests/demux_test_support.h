#pragma once
// Shared scaffolding of the demuxing-core tests: the real registrations, an owning
// input handle, a private demuxer list for one test, and per-process temporary paths.
#include <unistd.h>

#include <initializer_list>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "container/conmux.h"
#include "container/demux.h"

namespace {

// Protocols and the real formats are registered before any test swaps in its own list.
class RegisterAll : public ::testing::Environment {
    void SetUp() override { av_register_all(); }
};
[[maybe_unused]] ::testing::Environment* const register_all =
    ::testing::AddGlobalTestEnvironment(new RegisterAll);

struct CloseInput {
    void operator()(ConmuxContext* s) const noexcept { av_close_input_file(s); }
};
using InputPtr = std::unique_ptr<ConmuxContext, CloseInput>;

// Swaps in a private demuxer list for the length of a test.
class DemuxerList {
public:
    explicit DemuxerList(std::initializer_list<AVDemuxer*> list) : saved_(first_iformat) {
        first_iformat = nullptr;
        AVDemuxer** link = &first_iformat;
        for (AVDemuxer* d : list) {
            d->next = nullptr;
            *link = d;
            link = &d->next;
        }
    }
    ~DemuxerList() { first_iformat = saved_; }

private:
    AVDemuxer* saved_;
};

// A path in the test's temporary directory, unique to this process.
std::string temp_path_for(const char* prefix, const char* name) {
    return ::testing::TempDir() + prefix + std::to_string(getpid()) + "_" + name;
}

}  // namespace
