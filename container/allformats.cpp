// Every format and protocol of the build, in registration order. Probing and guess_format
// give ties to the record registered first, so the order here is part of the behaviour.
// Adding a format is one record file and one line in the matching list.
#include <initializer_list>

#include "container/conmux.h"
#include "container/mpeg.h"
#include "container/mpegenc.h"
#include "container/mux.h"
#include "container/ty.h"
#include "container/url.h"

// Raw elementary-stream demuxers (container/raw_demuxers.cpp).
extern AVDemuxer ac3_demuxer;
extern AVDemuxer mp3_demuxer;
extern AVDemuxer mpegvideo_demuxer;

// Raw video and YUV4MPEG2 (container/rawvideo_format.cpp, container/yuv4mpeg.cpp).
extern AVDemuxer rawvideo_demuxer, yuv4mpegpipe_demuxer;
extern AVMuxer rawvideo_muxer, yuv4mpegpipe_muxer;

namespace {

const std::initializer_list<AVDemuxer*> demuxer_list = {
    &ac3_demuxer,
    &mp3_demuxer,
    &mpegps_demuxer,
    &mpegvideo_demuxer,
    &pcm_alaw_demuxer,
    &pcm_mulaw_demuxer,
    &pcm_s16be_demuxer,
    &pcm_s16le_demuxer,
    &pcm_s8_demuxer,
    &pcm_u16be_demuxer,
    &pcm_u16le_demuxer,
    &pcm_u8_demuxer,
    &rawvideo_demuxer,
    &ty_demuxer,
    &wav_demuxer,
    &yuv4mpegpipe_demuxer,
};

const std::initializer_list<AVMuxer*> muxer_list = {
    &ac3_muxer,
    &crc_muxer,
    &framecrc_muxer,
    &mp2_muxer,
    &mp3_muxer,
    &mpeg1system_muxer,
    &mpeg1vcd_muxer,
    &mpeg1video_muxer,
    &mpeg2dvd_muxer,
    &mpeg2svcd_muxer,
    &mpeg2video_muxer,
    &mpeg2vob_muxer,
    &mpegty_muxer,
    &null_muxer,
    &pcm_alaw_muxer,
    &pcm_mulaw_muxer,
    &pcm_s16be_muxer,
    &pcm_s16le_muxer,
    &pcm_s8_muxer,
    &pcm_u16be_muxer,
    &pcm_u16le_muxer,
    &pcm_u8_muxer,
    &rawvideo_muxer,
    &wav_muxer,
    &yuv4mpegpipe_muxer,
};

// file, http, pipe, rtp, tcp, udp
const std::initializer_list<AVProtocol*> protocol_list = {
    &file_protocol,
    &http_protocol,
    &pipe_protocol,
    &rtp_protocol,
    &tcp_protocol,
    &udp_protocol,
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
