// Every format and protocol of the build, in registration order. Probing and guess_format
// give ties to the record registered first, so the order here is part of the behaviour.
// Adding a format is one record file and one line in the matching list.
#include <initializer_list>

#include "container/conmux.h"
#include "container/url.h"

namespace {

const std::initializer_list<AVDemuxer*> demuxer_list = {
};

const std::initializer_list<AVMuxer*> muxer_list = {
};

// file, http, pipe, rtp, tcp, udp
const std::initializer_list<AVProtocol*> protocol_list = {
};

}  // namespace

void tq_register_all_formats() {
    for (AVDemuxer* d : demuxer_list)
        av_register_input_format(d);
    for (AVMuxer* m : muxer_list)
        av_register_output_format(m);
    for (AVProtocol* p : protocol_list)
        register_protocol(p);
}
