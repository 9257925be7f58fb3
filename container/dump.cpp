// The description of an input or output printed by the command line: one line for the file,
// the duration line for inputs, and one line per stream.
#include <cinttypes>
#include <cstdlib>

#include "codec/sonvid.h"
#include "container/mux.h"
#include "util/log.h"
#include "util/rational.h"

namespace {

// Builds a single log line out of several av_log calls, so the newline comes only at the very end,
// whichever optional parts were printed.
void dump_stream(ConmuxContext* s, int index, uint32_t i, int is_output) {
    const AVElemStream* st = s->streams[i];
    // Flags come from the side is_output selects; with no muxer or demuxer set they are 0 and the
    // stream id is left out.
    const int flags = is_output ? (s->muxer ? s->muxer->flags : 0)
                                : (s->demuxer ? s->demuxer->flags : 0);
    av_log(nullptr, 1, "  Stream #%d.%u", index, i);
    if (flags & FMT_SHOW_IDS)
        av_log(nullptr, 1, "[0x%x]", st->id);
    if (st->language[0]) {
        char lang[sizeof(st->language) + 1] = {};   // the field need not be terminated
        for (size_t k = 0; k < sizeof(st->language) && st->language[k]; k++)
            lang[k] = st->language[k];
        av_log(nullptr, 1, "(%s)", lang);
    }
    // Dividing by the gcd shows the time base in lowest terms, so 2/50 prints as 1/25. The test
    // for 0 keeps the divisions below defined.
    const int64_t g = tq_gcd(st->time_base.num, st->time_base.den);
    if (g != 0)
        av_log(nullptr, 2, ", %d/%d", int(st->time_base.num / g), int(st->time_base.den / g));
    char desc[256];
    sonvid_string(desc, sizeof(desc), st->codec, is_output);
    av_log(nullptr, 1, ": %s", desc);
    // A frame rate guess with both terms non-zero wins and is marked (r). Otherwise the codec time
    // base is inverted and marked (c): 1/25 gives 25.00. With neither usable, no rate is printed.
    if (st->codec->codec_type == CODEC_TYPE_VIDEO) {
        if (st->frame_rate_guess.num && st->frame_rate_guess.den)
            av_log(nullptr, 1, ", %5.2f fps(r)", av_q2d(st->frame_rate_guess));
        else if (st->codec->time_base.num)
            av_log(nullptr, 1, ", %5.2f fps(c)",
                   st->codec->time_base.den / double(st->codec->time_base.num));
    }
    av_log(nullptr, 1, "\n");
}

}  // namespace

void dump_format(ConmuxContext* s, int index, const char* url, int is_output) {
    const char* name = is_output ? (s->muxer ? s->muxer->name : "")
                                 : (s->demuxer ? s->demuxer->name : "");
    av_log(nullptr, 1, "%s #%d, %s, %s '%s':\n", is_output ? "Output" : "Input", index, name,
           is_output ? "to" : "from", url ? url : "");
    if (!is_output) {
        av_log(nullptr, 1, "  Duration: ");
        if (s->duration != NO_TIMESTAMP) {
            // Times are in microseconds, and the last digit is tenths, cut off rather than
            // rounded: 3723450000 gives 3723 s and 450000 us, printed as 01:02:03.4.
            const int64_t secs = s->duration / 1000000;
            const int64_t us = s->duration % 1000000;
            av_log(nullptr, 1, "%02d:%02d:%02d.%01d", int(secs / 3600), int(secs / 60 % 60),
                   int(secs % 60), int(10 * us / 1000000));
        } else {
            av_log(nullptr, 1, "N/A");
        }
        if (s->start_time != NO_TIMESTAMP) {
            const int64_t secs = s->start_time / 1000000;
            // The remainder takes the sign of start_time, so it is made positive for printing:
            // -1500000 gives -1 and 500000, shown as -1.500000.
            const int64_t us = std::llabs(s->start_time % 1000000);
            // A start just below zero has no whole seconds, so the sign goes in front.
            av_log(nullptr, 1, ", start: %s%d.%06d", s->start_time < 0 && secs == 0 ? "-" : "",
                   int(secs), int(us));
        }
        av_log(nullptr, 1, ", bitrate: ");
        // A bit rate of 0 counts as unknown. The division truncates, so 128500 prints as 128 kb/s.
        if (s->bit_rate)
            av_log(nullptr, 1, "%d kb/s", s->bit_rate / 1000);
        else
            av_log(nullptr, 1, "N/A");
        av_log(nullptr, 1, "\n");
    }
    for (uint32_t i = 0; i < s->stream_count; i++)
        dump_stream(s, index, i, is_output);
}
