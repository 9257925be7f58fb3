// The packet stage and the output stages: decode a packet (or pass it on for stream copy),
// keep the input clock, then frame, resample and encode audio, convert and encode pictures,
// re-encode subtitles, translate the timestamps of copied packets, and drain at the end.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/imgconvert.h"
#include "codec/parser.h"
#include "codec/resample.h"
#include "codec/scaler.h"
#include "container/demux.h"
#include "container/framehook.h"
#include "container/mux.h"
#include "container/parse_date.h"
#include "frontend/frontend_state.h"
#include "frontend/transcode.h"
#include "util/mem.h"

namespace {

// Smallest size run.audio_out is grown to before an encoder writes into it. The PCM path in
// encode_audio takes the larger of this and its computed output size, since one decoded block can
// exceed it.
constexpr size_t AUDIO_OUT_MIN = 524288;
// Bounds silence plus block in one do_audio_out call, so a long gap does not need one huge buffer.
// A longer gap is filled over several calls, because ist.at_start stays set until the gap or its
// allowance is used up.
constexpr int AUDIO_PAD_MAX = 131072;
constexpr size_t SUBTITLE_OUT_SIZE = 65536;

// Does not return, so callers may go on to use an encoder's result as a non-negative size without
// another check.
[[noreturn]] void fail(const char* msg) {
    fputs(msg, stderr);
    exit_program(1);
}

// A key-frame packet of an encoder's output, timed by the encoder's last picture.
AVDataPacket encoded_packet(const OutputStreamState& ost, uint8_t* data, int size) {
    // The payload is borrowed: callers pass run.audio_out or run.encode_buffer, which the next
    // encode overwrites. PACKET_KEY is not set here; each caller adds it after the call when it
    // applies.
    AVDataPacket pkt = {};
    av_init_packet(&pkt);
    pkt.data = data;
    pkt.size = size;
    pkt.stream_index = ost.index;
    const SonvidContext* enc = ost.st->codec;
    // Without a coded picture or a timestamp on it, pts stays as av_init_packet left it. Otherwise
    // it moves from encoder ticks to stream ticks: pts 5 at 1/25 becomes 18000 at 1/90000.
    if (enc->last_coded_picture && enc->last_coded_picture->pts != NO_TIMESTAMP)
        pkt.pts = av_rescale_q(enc->last_coded_picture->pts, enc->time_base, ost.st->time_base);
    return pkt;
}

// Bytes the encoder of a one-sample frame codec writes for `size` bytes of 16-bit samples.
int pcm_output_size(CodecID id, int size) {
    // The input has two bytes per sample, so 1000 bytes are 500 samples: 1000 bytes at 16 bits,
    // 2000 at 32, 1500 at 24, and 500 in the default case of one byte per sample.
    switch (av_get_bits_per_sample(id)) {
    case 16:
        return size;
    case 32:
        return size * 2;
    case 24:
        return size / 2 * 3;
    default:
        return size / 2;
    }
}

// Declared ahead because do_audio_out calls both: flush_resampler when the input layout changes,
// encode_audio for every block it passes on.
void encode_audio(RunState& run, OutputStreamState& ost, const uint8_t* out_buf, int out_size);
void flush_resampler(RunState& run, OutputStreamState& ost);

// Timestamp gaps are filled with at most one second of repeated pictures or silence, plus as
// much as the input itself has delivered so far and the delay the user asked for with
// -itsoffset: a real recording has plenty of both, while a few damaged timestamps in a small
// file could otherwise make gigabytes of output. Units are those of taken_in and added.
int64_t gap_allowance(const OutputStreamState& ost, double units_per_second, int64_t taken_in,
                      int64_t added) {
    // The offset is in microseconds, and a negative one counts as zero, so it cannot shrink the
    // base allowance of one second.
    const int64_t user = std::max<int64_t>(0, input_files_user_offset[ost.sync_source->file_no]);
    // At 44100 units per second with a user offset of 2 s, 88200 units taken in and 44100 already
    // added, this gives 44100 * 3 + 44100 = 176400.
    const double allowed =
        units_per_second * (1 + double(user) / 1000000.0) + double(taken_in - added);
    // Earlier fill can exceed the input so far and make the sum negative, which means no fill at
    // all. The upper bound keeps the conversion to int64_t defined.
    return allowed > 0 ? int64_t(std::min(allowed, 1e15)) : 0;
}

// Reports the first shortened gap of an output stream and stays silent for later ones, so a badly
// damaged input does not flood the log. The caller does the actual shortening.
void warn_gap(OutputStreamState& ost, double seconds, const char* what, int64_t written,
              int64_t wanted) {
    if (ost.gap_warned)
        return;
    ost.gap_warned = 1;
    fprintf(stderr,
            "Gap of %.3f s in the timestamps of output stream #%d.%d: filled with %lld of %lld "
            "%s, the rest of it skipped\n",
            seconds, ost.file_no, ost.index, (long long)written, (long long)wanted, what);
}

// Takes one block of interleaved 16-bit samples, corrects it against the input clock by trimming,
// silence or drift compensation, resamples it if needed and passes it to encode_audio. buf and
// size are redirected on the way, so later steps must use their current values rather than the
// caller's.
void do_audio_out(RunState& run, OutputStreamState& ost, InputStreamState& ist,
                  const uint8_t* buf, int size) {
    SonvidContext* enc = ost.st->codec;
    SonvidContext* dec = ist.st->codec;
    // Bytes of one sample across all channels, before and after resampling. Both serve as divisors
    // below, which is why zero channels or rates end the call first.
    const int isize = 2 * dec->channels;
    const int osize = 2 * enc->channels;
    if (isize <= 0 || osize <= 0 || dec->sample_rate <= 0 || enc->sample_rate <= 0)
        return;
    if (dec->sample_rate != ost.source_rate || dec->channels != ost.source_channels) {
        // The decoder's samples are not what the stage was set up for (a header that
        // disagrees with its frames, or a change mid-stream): what the resampler holds goes
        // out at the old layout, then the resampling is set up for the new one.
        if (!ost.source_change_logged) {
            fprintf(stderr, "Input stream #%d.%d changed from %d Hz, %d channels to %d Hz, %d "
                    "channels; resampling to the output's %d Hz, %d channels\n",
                    ist.file_no, ist.st->index, ost.source_rate, ost.source_channels,
                    dec->sample_rate, dec->channels, enc->sample_rate, enc->channels);
            ost.source_change_logged = 1;
        }
        // Must run before configure_resampling: the held samples belong to the old rate and
        // channel count and have to come out of the resampler that took them in.
        flush_resampler(run, ost);
        configure_resampling(ost, dec->sample_rate, dec->channels);
    }
    // Counted before any trimming or padding, in input samples per channel, so gap_allowance sees
    // what the input really delivered.
    ost.samples_in += size / isize;

    if (audio_sync_method) {
        // How far the output lags behind the clock, in output samples; samples waiting in the FIFO
        // count as delivered. At 48000 Hz and 2.0 s, with out_position 94464 and 2048 stereo bytes
        // in the FIFO, it is 96000 - 94464 - 512 = 1024. A negative value means the output is
        // ahead.
        const double delta = sync_time(ost) * enc->sample_rate - double(ost.out_position) -
                             double(av_fifo_size(&ost.fifo)) / osize;
        // The same distance in input samples, because trimming and padding happen before
        // resampling: 1024 samples at 48000 Hz are 940.8 at 44100 Hz.
        const double idelta = delta * dec->sample_rate / enc->sample_rate;
        // Up to 50 samples of difference are tolerated, so ordinary timestamp rounding changes
        // nothing.
        if (std::fabs(delta) > 50) {
            // While at_start is set the difference is corrected at once by cutting or adding
            // samples. Afterwards a cut would be audible, so the else branch can only stretch or
            // squeeze slightly through the resampler.
            if (ist.at_start) {
                // Beyond a block or the gap allowance nothing is used: the bound only keeps
                // the conversion defined for absurd timestamps.
                int64_t byte_delta = int64_t(std::clamp(idelta, -1e12, 1e12)) * isize;
                if (byte_delta < 0) {
                    // Cuts from the front of the block, and no more than the whole of it. With
                    // size 4096 and byte_delta -1000, size becomes 3096 and buf moves forward by
                    // 1000 bytes.
                    byte_delta = std::max<int64_t>(byte_delta, -size);
                    size += int(byte_delta);
                    buf -= byte_delta;
                    if (verbose > 2)
                        fprintf(stderr, "discarding %d audio samples\n", int(-delta));
                    // A block that is cut away entirely leaves at_start set, so the next block is
                    // trimmed further until the output is no longer ahead.
                    if (!size)
                        return;
                    ist.at_start = 0;
                } else {
                    // Counted in input samples per channel, like samples_in and silence_added.
                    const int64_t allowed =
                        gap_allowance(ost, dec->sample_rate, ost.samples_in, ost.silence_added);
                    // A gap can be limited twice: by the allowance, which ends the correction for
                    // good, and by AUDIO_PAD_MAX, which only splits it. With a block of 4608 bytes
                    // and 200000 bytes of silence wanted, this call adds 131072 - 4608 = 126464
                    // bytes, and the next block measures the remaining delta afresh.
                    bool capped = false;
                    if (byte_delta / isize > allowed) {
                        warn_gap(ost, idelta / dec->sample_rate, "samples of silence",
                                 allowed, byte_delta / isize);
                        byte_delta = allowed * isize;
                        capped = true;
                    }
                    // Silence first, the block behind it; at most AUDIO_PAD_MAX bytes at once.
                    if (byte_delta + size <= AUDIO_PAD_MAX)
                        ist.at_start = 0;
                    else
                        byte_delta = std::max(0, AUDIO_PAD_MAX - size);
                    // Needed when the allowance is zero and the block alone exceeds AUDIO_PAD_MAX:
                    // the branch above then leaves at_start set although no silence may be added.
                    if (capped && byte_delta / isize >= allowed)
                        ist.at_start = 0;   // what the gap may have is given
                    // Charged against later gaps, so many small gaps together get no more than one
                    // large one would.
                    ost.silence_added += byte_delta / isize;
                    const size_t total = size_t(byte_delta) + size_t(size);
                    // The buffer only grows and is reused between calls, so old samples may still
                    // be in it; the silent part has to be cleared each time.
                    if (run.audio_pad.size() < total)
                        run.audio_pad.resize(total);
                    memset(run.audio_pad.data(), 0, size_t(byte_delta));
                    memcpy(run.audio_pad.data() + byte_delta, buf, size_t(size));
                    buf = run.audio_pad.data();
                    size = int(total);
                    if (verbose > 2)
                        fprintf(stderr, "adding %d audio samples of silence\n", int(delta));
                }
            } else if (audio_sync_method > 1) {
                // Here audio_sync_method doubles as the largest correction in samples. With a
                // value of 1000, a delta of 300 passes unchanged and one of 5000 becomes 1000. A
                // value of 1 never gets here, so it corrects the start alone.
                int comp = int(std::clamp(delta, double(-audio_sync_method),
                                          double(audio_sync_method)));
                if (verbose > 2)
                    fprintf(stderr, "compensating audio timestamp drift:%f compensation:%d in:%d\n",
                            delta, comp, enc->sample_rate);
                // Spreads the correction over enc->sample_rate output samples, one second of
                // sound. Without a resampler the drift is left alone.
                if (ost.resampler)
                    audio_resample_compensate(ost.resampler, comp, enc->sample_rate);
            }
        }
    } else {
        // With synchronisation off, samples are neither cut nor added. The output position simply
        // follows the clock, less the samples still waiting in the FIFO, which encode_audio will
        // add when it frames them.
        ost.out_position = int64_t(lrintf(float(sync_time(ost) * enc->sample_rate))) -
                           av_fifo_size(&ost.fifo) / osize;
    }

    const uint8_t* out_buf = buf;
    int out_size = size;
    if (ost.needs_resampling) {
        // Samples per channel, the unit in which the resampler counts both input and output.
        // audio_work is sized in single 16-bit values, hence the factor of channels in the bound.
        const int nb_in = size / isize;
        // The resampler's own bound, from the rates it was made for.
        const size_t need =
            size_t(audio_resample_output_size(ost.resampler, nb_in)) * size_t(enc->channels);
        if (run.audio_work.size() < need)
            run.audio_work.resize(need);
        const int n = audio_resample(ost.resampler, run.audio_work.data(),
                                     reinterpret_cast<const int16_t*>(buf), nb_in);
        // A resampling error loses this block only; the next call goes on with the same resampler.
        if (n < 0)
            return;
        out_buf = reinterpret_cast<const uint8_t*>(run.audio_work.data());
        // Back from samples per channel to bytes: 1024 stereo samples are 4096 bytes.
        out_size = n * osize;
    }
    encode_audio(run, ost, out_buf, out_size);
}

// Frames samples in the output's layout through the FIFO (or straight into a PCM encoder)
// and writes what the encoder makes of them.
void encode_audio(RunState& run, OutputStreamState& ost, const uint8_t* out_buf, int out_size) {
    SonvidContext* enc = ost.st->codec;
    const int osize = 2 * enc->channels;
    if (enc->frame_size > 1) {
        // The samples go into the FIFO first, even when they would fill a frame exactly, so they
        // stay in order behind those left over from earlier calls.
        if (av_fifo_write(&ost.fifo, out_buf, out_size) < 0) {
            fprintf(stderr, "Audio FIFO cannot grow; samples dropped\n");
            return;
        }
        const int frame_bytes = enc->frame_size * osize;
        // audio_frame holds 16-bit values, so its length is compared in bytes as size times two,
        // and the extra element covers an odd byte count.
        if (run.audio_frame.size() * 2 < size_t(frame_bytes))
            run.audio_frame.resize(size_t(frame_bytes) / 2 + 1);
        if (run.audio_out.size() < AUDIO_OUT_MIN)
            run.audio_out.resize(AUDIO_OUT_MIN);
        // One call may produce several frames or none. With 4608-byte frames and 10000 bytes
        // waiting, two frames go out and 784 bytes wait for the next call or for the drain at the
        // end.
        while (av_fifo_size(&ost.fifo) >= frame_bytes && !run.write_error) {
            av_fifo_read(&ost.fifo, reinterpret_cast<uint8_t*>(run.audio_frame.data()),
                         frame_bytes);
            const int ret = sonvid_encode_audio(enc, run.audio_out.data(),
                                                int(run.audio_out.size()),
                                                run.audio_frame.data());
            if (ret < 0)
                fail("Audio encoding failed\n");
            run.audio_bytes += ret;
            AVDataPacket pkt = encoded_packet(ost, run.audio_out.data(), ret);
            pkt.flags |= PACKET_KEY;
            write_frame(run, ost.file_no, &pkt, enc, bitstream_filters[ost.file_no][ost.index]);
            // Advances as the frame leaves the FIFO, so out_position plus the FIFO's contents
            // remains the total delivered, which do_audio_out compares with the clock.
            ost.out_position += enc->frame_size;
        }
    } else {
        ost.out_position += out_size / osize;
        // The encoder is not told the number of samples. It has to follow from the size passed as
        // its output space, so that must be the exact coded size and not the larger size of
        // audio_out.
        const int coded = pcm_output_size(enc->codec_id, out_size);
        if (run.audio_out.size() < std::max(AUDIO_OUT_MIN, size_t(coded)))
            run.audio_out.resize(std::max(AUDIO_OUT_MIN, size_t(coded)));
        const int ret = sonvid_encode_audio(enc, run.audio_out.data(), coded,
                                            reinterpret_cast<const int16_t*>(out_buf));
        if (ret < 0)
            fail("Audio encoding failed\n");
        run.audio_bytes += ret;
        AVDataPacket pkt = encoded_packet(ost, run.audio_out.data(), ret);
        pkt.flags |= PACKET_KEY;
        write_frame(run, ost.file_no, &pkt, enc, bitstream_filters[ost.file_no][ost.index]);
    }
}

// Appends the encoder's statistics text for a multi-pass run. It does nothing unless the stream
// has a log open and the encoder supplies text.
void write_pass_log(OutputStreamState& ost) {
    const SonvidContext* enc = ost.st->codec;
    if (ost.pass_log && enc->stats_out)
        fputs(enc->stats_out, ost.pass_log);
}

void write_vstats(RunState& run, OutputStreamState& ost, int frame_size) {
    if (!vstats_filename || frame_size <= 0)
        return;
    // Opened by the first picture that has something to report and kept in run.vstats for all
    // streams; mode "w" discards an earlier file of that name.
    if (!run.vstats) {
        run.vstats = fopen(vstats_filename, "w");
        if (!run.vstats) {
            perror("fopen");
            exit_program(1);
        }
    }
    const SonvidContext* enc = ost.st->codec;
    // May be null, in which case quality prints as 0, the PSNR is left out and the picture type
    // becomes a question mark.
    const AVFrame* pic = enc->last_coded_picture;
    fprintf(run.vstats, "frame= %5d q= %2.1f ", int(ost.frame_number),
            pic ? pic->quality / 118.0 : 0.0);
    // error[0] is treated as a sum of squared errors and related to the largest possible sum for
    // the picture. A ratio of 0.001 gives 30 dB.
    if ((enc->flags & CODEC_FLAG_PSNR) && pic)
        fprintf(run.vstats, "PSNR= %6.2f ",
                -10.0 * log10(double(pic->error[0]) /
                              (double(enc->width) * enc->height * 255.0 * 255.0)));
    fprintf(run.vstats, "f_size= %6d ", frame_size);
    // Output time so far, pictures written times the picture duration. The floor of 0.01 s keeps
    // the average bit rate from being divided by zero.
    double ti = double(ost.out_position) * av_q2d(enc->time_base);
    if (ti < 0.01)
        ti = 0.01;
    // A picture's bits over one picture duration: 5000 bytes at 1/25 s are 40000 bits in 0.04 s,
    // so 1000 kbit/s.
    const double bitrate = double(frame_size) * 8 / av_q2d(enc->time_base) / 1000.0;
    const double avg = double(run.video_bytes) * 8 / ti / 1000.0;
    fprintf(run.vstats, "s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
            double(run.video_bytes) / 1024, ti, bitrate, avg);
    fprintf(run.vstats, "type= %c\n", pic ? av_get_pict_type_char(pic->pict_type) : '?');
}

// First settles how often the picture is written (n, zero to drop it), then crops, scales and pads
// it once, then writes it n times. Returns the size of the last coded packet, which is 0 when the
// picture was dropped, held back by the encoder or handed over raw.
int do_video_out(RunState& run, OutputStreamState& ost, InputStreamState& ist,
                 AVFrame* in_picture) {
    SonvidContext* enc = ost.st->codec;
    SonvidContext* dec = ist.st->codec;
    const double tb = av_q2d(enc->time_base);
    int n = 1;
    // Dropped pictures count as well, since this measures what the input delivered for
    // gap_allowance.
    ost.pictures_in++;
    if (tb > 0) {
        if (video_sync_method) {
            // Distance from the clock in output pictures. At 2.0 s with a time base of 1/25 and
            // out_position 47 it is 50 - 47 = 3, so the picture is written three times. Within 1.1
            // pictures either way it is written once, so jitter causes neither drops nor repeats.
            const double vdelta = sync_time(ost) / tb - double(ost.out_position);
            if (vdelta < -1.1)
                n = 0;
            else if (vdelta > 1.1)
                n = int(lrintf(float(std::min(vdelta, 100000.0))));
            // Pictures beyond what one input picture lasts, plus one for rounding, fill a gap.
            const double in_frame = dec->time_base.num > 0 && dec->time_base.den > 0
                                        ? av_q2d(dec->time_base) : tb;
            // Repeats that a slower input needs anyway must not count as a gap. Input pictures of
            // 0.08 s at an output time base of 0.04 s give 2, plus one, so up to 3 copies are
            // normal.
            const int64_t normal = std::max<int64_t>(1, std::llround(in_frame / tb)) + 1;
            if (n > normal) {
                const int64_t allowed = gap_allowance(ost, std::max(1.0, std::round(1 / tb)),
                                                      ost.pictures_in, ost.gap_pictures);
                const int64_t fill = n - normal;
                if (fill > allowed) {
                    warn_gap(ost, vdelta * tb, "repeated pictures", allowed, fill);
                    // The output clock jumps over the rest, so the next picture is on time.
                    ost.out_position += fill - allowed;
                    // With n 200, normal 2 and allowed 40, fill is 198: the clock jumps by 158 and
                    // 42 copies are written, which together make the 200 positions the clock asked
                    // for.
                    n = int(normal + allowed);
                }
                // Only pictures really written as fill are charged against the allowance of later
                // gaps.
                ost.gap_pictures += std::min(fill, allowed);
            }
            if (n == 0) {
                run.drop_frames++;
                if (verbose > 2)
                    fprintf(stderr, "*** drop!\n");
            } else if (n > 1) {
                run.dup_frames += n;
                if (verbose > 2)
                    fprintf(stderr, "*** %d dup!\n", n - 1);
            }
        } else {
            // With synchronisation off each picture is written once and takes its position
            // straight from the clock.
            ost.out_position = int64_t(llrint(sync_time(ost) / tb));
        }
    }
    // What the limit on video pictures still allows this stream. A dropped picture and a reached
    // limit both end here, before any conversion work is spent on them.
    const int64_t left = int64_t(max_frames[CODEC_TYPE_VIDEO]) - ost.frame_number;
    n = int(std::min<int64_t>(n, left));
    if (n <= 0)
        return 0;

    // Has to come before needs_crop, needs_scaling, needs_pad and the scaler are read, so that
    // whatever it changes in ost applies to this very picture.
    if (!follow_video_source(run, ost, dec))
        return 0;
    // The cast relies on AVFrame beginning with the same data and linesize arrays as
    // PicturePlanes.
    PicturePlanes* src = reinterpret_cast<PicturePlanes*>(in_picture);
    PicturePlanes cropped;
    if (ost.needs_crop) {
        // Only computes plane pointers moved into the source picture. No pixels are copied, so
        // cropped owns nothing and is valid only as long as the source is.
        if (av_picture_crop(&cropped, src, dec->pix_fmt, ost.top_band, ost.left_band) < 0) {
            av_log(nullptr, 0, "error cropping picture\n");
            return 0;
        }
        src = &cropped;
    }
    PicturePlanes padded;
    PicturePlanes* final_picture = src;
    if (ost.needs_scaling) {
        PicturePlanes* dst = &ost.temp_picture;
        if (ost.needs_pad) {
            // With padding, the scaler writes into a window inside temp_picture, offset by the top
            // and left borders, so the scaled picture lands in its final place without another
            // copy.
            if (av_picture_crop(&padded, &ost.temp_picture, enc->pix_fmt, ost.pad_top,
                                ost.pad_left) < 0) {
                av_log(nullptr, 0, "error padding picture\n");
                return 0;
            }
            dst = &padded;
        }
        sws_scale(ost.scaler, src->data, src->linesize, 0, ost.scaler_height, dst->data,
                  dst->linesize);
        final_picture = &ost.temp_picture;
    }
    if (ost.needs_pad) {
        // After scaling, the picture already sits inside temp_picture, so a null source asks for
        // the borders alone. Without scaling the picture itself still has to be copied in from
        // src.
        av_picture_pad(&ost.temp_picture, ost.needs_scaling ? nullptr : src, enc->height,
                       enc->width, enc->pix_fmt, ost.pad_top, ost.pad_bottom, ost.pad_left,
                       ost.pad_right, padcolor);
        final_picture = &ost.temp_picture;
    }

    const bool raw = output_files[ost.file_no]->muxer->flags & FMT_RAW_PICTURE;
    int frame_size = 0;
    for (int i = 0; i < n && !run.write_error; i++) {
        if (raw) {
            AVDataPacket pkt = {};
            av_init_packet(&pkt);
            // The payload for such a muxer is the PicturePlanes structure itself, pointers
            // included, not the pixels. It is valid only while final_picture and its planes are.
            pkt.data = reinterpret_cast<uint8_t*>(final_picture);
            pkt.size = int(sizeof(PicturePlanes));
            pkt.stream_index = ost.index;
            // No encoder runs here, so the decoder's picture stands in as the encoder's for the
            // timestamp, the key flag and the write, during which enc is passed along. It is put
            // back afterwards.
            AVFrame* saved = enc->last_coded_picture;
            enc->last_coded_picture = dec->last_coded_picture;
            if (enc->last_coded_picture) {
                if (enc->last_coded_picture->pts != NO_TIMESTAMP)
                    pkt.pts = av_rescale_q(enc->last_coded_picture->pts, enc->time_base,
                                           ost.st->time_base);
                if (enc->last_coded_picture->is_keyframe)
                    pkt.flags |= PACKET_KEY;
            }
            write_frame(run, ost.file_no, &pkt, enc, bitstream_filters[ost.file_no][ost.index]);
            enc->last_coded_picture = saved;
        } else {
            // Works on a copy of the frame header, because in_picture is shared with the other
            // output streams fed from the same input.
            AVFrame big = *in_picture;
            memcpy(big.data, final_picture->data, sizeof(big.data));
            memcpy(big.linesize, final_picture->linesize, sizeof(big.linesize));
            big.is_interlaced = in_picture->is_interlaced;
            // A top_field_first of -1 means no field order was forced, so the input picture's own
            // order is kept.
            if (enc->flags & (CODEC_FLAG_ILDCT | CODEC_FLAG_ILME))
                big.top_field_first = top_field_first == -1 ? in_picture->top_field_first
                                                            : top_field_first;
            big.quality = same_quality ? int(ist.st->quality) : int(ost.st->quality);
            // Zero leaves the choice of picture type to the encoder; with me_threshold set, the
            // type from the input picture is passed on.
            if (!me_threshold)
                big.pict_type = 0;
            // Positions count in units of the encoder's time base, and each repeat gets its own
            // because out_position advances at the end of every pass.
            big.pts = ost.out_position;
            const int ret = sonvid_encode_video(enc, run.encode_buffer.data(),
                                                int(run.encode_buffer.size()), &big);
            if (ret < 0)
                fail("Video encoding failed\n");
            // Zero is no error: the encoder has taken the picture but holds it back, and
            // drain_encoders collects it at the end.
            if (ret > 0) {
                AVDataPacket pkt = encoded_packet(ost, run.encode_buffer.data(), ret);
                if (enc->last_coded_picture && enc->last_coded_picture->is_keyframe)
                    pkt.flags |= PACKET_KEY;
                write_frame(run, ost.file_no, &pkt, enc,
                            bitstream_filters[ost.file_no][ost.index]);
                frame_size = ret;
                write_pass_log(ost);
            }
        }
        ost.out_position++;
        ost.frame_number++;
    }
    run.video_bytes += frame_size;
    write_vstats(run, ost, frame_size);
    return frame_size;
}

// Encodes one subtitle for one output stream. pts is in the input stream's time base; without one
// the subtitle is refused, as there is no clock to place it by.
void do_subtitle_out(RunState& run, OutputStreamState& ost, InputStreamState& ist,
                     const AVSubtitle* sub, int64_t pts) {
    if (pts == NO_TIMESTAMP) {
        fprintf(stderr, "Subtitle packets must have a pts\n");
        return;
    }
    SonvidContext* enc = ost.st->codec;
    if (run.subtitle_out.size() < SUBTITLE_OUT_SIZE)
        run.subtitle_out.resize(SUBTITLE_OUT_SIZE);
    // A DVB subtitle goes out as two packets, one timed at the start of its display and one at its
    // end.
    const int count = enc->codec_id == CODEC_ID_DVB_SUBTITLE ? 2 : 1;
    for (int i = 0; i < count; i++) {
        const int size = sonvid_encode_subtitle(enc, run.subtitle_out.data(),
                                                int(run.subtitle_out.size()), sub);
        if (size < 0)
            return;
        AVDataPacket pkt = {};
        av_init_packet(&pkt);
        pkt.data = run.subtitle_out.data();
        pkt.size = size;
        pkt.stream_index = ost.index;
        // Goes through microseconds because the file's offset is kept in that unit; it is added
        // before the step to the output's time base.
        pkt.pts = av_rescale_q(av_rescale_q(pts, ist.st->time_base, TIME_BASE_US_Q) +
                                   input_files_ts_offset[ist.file_no],
                               TIME_BASE_US_Q, ost.st->time_base);
        // Display times are in milliseconds and 90 ticks make one at 90 kHz. An end time of 2000
        // moves the second packet by 180000 ticks, or 2 s.
        if (count == 2)
            pkt.pts += 90 * int64_t(i == 0 ? sub->start_display_time : sub->end_display_time);
        write_frame(run, ost.file_no, &pkt, enc, bitstream_filters[ost.file_no][ost.index]);
    }
}

// take_payload: this is the packet's last use, so a payload the packet owns goes along with
// the copy instead of being copied again by the interleaving queue.
void copy_packet(RunState& run, OutputStreamState& ost, InputStreamState& ist, AVDataPacket* pkt,
                 bool take_payload) {
    SonvidContext* enc = ost.st->codec;
    const int64_t offset = input_files_ts_offset[ist.file_no];
    // No encoder produces a picture for a copied stream, so copy_picture carries the key flag in
    // its place. enc keeps pointing into ost after this call, so ost must stay where it is in
    // memory.
    ost.copy_picture.is_keyframe = (pkt->flags & PACKET_KEY) ? 1 : 0;
    enc->last_coded_picture = &ost.copy_picture;
    if (enc->codec_type == CODEC_TYPE_AUDIO) {
        run.audio_bytes += pkt->size;
    } else if (enc->codec_type == CODEC_TYPE_VIDEO) {
        run.video_bytes += pkt->size;
        ost.out_position++;
    }
    AVDataPacket opkt = {};
    av_init_packet(&opkt);
    opkt.stream_index = ost.index;
    opkt.flags = pkt->flags;
    // Example: pts 3600 at 1/90000 is 40000 µs; with an offset of 1000000 it is 1040000 µs, which
    // is 1040 at 1/1000. A missing pts must bypass the arithmetic, or it would turn into an
    // ordinary but meaningless number.
    if (pkt->pts != NO_TIMESTAMP)
        opkt.pts = av_rescale_q(av_rescale_q(pkt->pts, ist.st->time_base, TIME_BASE_US_Q) +
                                    offset,
                                TIME_BASE_US_Q, ost.st->time_base);
    else
        opkt.pts = NO_TIMESTAMP;
    // Without a dts the input clock is used. ist.pts is already in microseconds, so it skips the
    // first conversion and only receives the offset.
    const int64_t dts = pkt->dts != NO_TIMESTAMP
                            ? av_rescale_q(pkt->dts, ist.st->time_base, TIME_BASE_US_Q)
                            : ist.pts;
    opkt.dts = dts == NO_TIMESTAMP ? NO_TIMESTAMP
                                   : av_rescale_q(dts + offset, TIME_BASE_US_Q, ost.st->time_base);
    opkt.data = pkt->data;
    opkt.size = pkt->size;
    if (ist.st->parser) {
        uint8_t* data = nullptr;
        int size = 0;
        // A positive result means the parser built a new buffer, which opkt must then free.
        // Otherwise data refers to memory that opkt does not own.
        if (av_parser_change(ist.st->parser, enc, &data, &size, pkt->data, pkt->size,
                             pkt->flags & PACKET_KEY) > 0) {
            opkt.release = av_destruct_packet;
        }
        opkt.data = data;
        opkt.size = size;
    }
    // The payload can change hands only if the packet owns it and the parser left both pointer and
    // size as they were. Changing both release functions together keeps a single owner and
    // prevents a double free.
    if (take_payload && pkt->release == av_destruct_packet && opkt.data == pkt->data &&
        opkt.size == pkt->size) {
        opkt.release = av_destruct_packet;
        pkt->release = av_destruct_packet_nofree;  // pkt->data now belongs to opkt
    }
    write_frame(run, ost.file_no, &opkt, enc, bitstream_filters[ost.file_no][ost.index]);
    // Frees whatever opkt still owns after the write; a payload that was only borrowed from pkt
    // stays with pkt.
    av_free_packet(&opkt);
    enc->frame_number++;
    ost.frame_number++;
}

// At the end of an input the resamplers fed by it give up the samples they hold back for
// their filters, so the output is as long as the input.
void flush_resamplers(RunState& run, int ist_index) {
    // Has to run before drain_encoders, since the samples released here go through encode_audio
    // and the encoder must still accept input.
    for (OutputStreamState& ost : run.out_streams) {
        if (ost.source_no != ist_index || !ost.needs_encoding ||
            ost.st->codec->codec_type != CODEC_TYPE_AUDIO)
            continue;
        flush_resampler(run, ost);
    }
}

void flush_resampler(RunState& run, OutputStreamState& ost) {
    // Also called in mid-stream by do_audio_out when the input layout changes. A stream without a
    // resampler holds nothing back.
    if (!ost.resampler || run.write_error)
        return;
    const int channels = ost.st->codec->channels;
    const size_t need = size_t(audio_resample_flush_size(ost.resampler)) * size_t(channels);
    if (run.audio_work.size() < need)
        run.audio_work.resize(need);
    // Gives samples per channel in the output's layout, so they go straight to encode_audio; two
    // bytes per sample times the channels makes the byte count.
    const int n = audio_resample_flush(ost.resampler, run.audio_work.data());
    if (n > 0)
        encode_audio(run, ost, reinterpret_cast<const uint8_t*>(run.audio_work.data()),
                     n * 2 * channels);
}

// An encoder of whole frames gets the samples left in the FIFO padded with silence to a
// frame, and silent frames after them while its delay still holds input back, so that a
// decoder gives out every sample of the input.
void encode_last_frames(RunState& run, OutputStreamState& ost) {
    SonvidContext* enc = ost.st->codec;
    const int osize = 2 * enc->channels;
    if (osize <= 0 || enc->frame_size <= 1)
        return;
    const int frame_bytes = enc->frame_size * osize;
    // Samples still owed to the decoder. With 500 in the FIFO, a delay of 1105 and frames of 1024,
    // pending is 1605: the first pass adds 524 silent samples to complete a frame, the second a
    // whole silent frame, and pending ends at -443.
    int64_t pending = av_fifo_size(&ost.fifo) / osize + (enc->delay > 0 ? enc->delay : 0);
    if (av_fifo_size(&ost.fifo) == 0 && enc->frame_number == 0)
        return;   // nothing was ever encoded: nothing is held back either
    const std::vector<uint8_t> silence(size_t(frame_bytes), 0);
    while (pending > 0 && !run.write_error) {
        // frame_number shows whether a frame was really encoded. Without this check a FIFO that
        // refuses samples would keep the loop running forever.
        const int before = enc->frame_number;
        // Tops the FIFO up to the next frame boundary. When it is empty the remainder is zero and
        // a full silent frame goes in, so the amount is never zero.
        encode_audio(run, ost, silence.data(), frame_bytes - av_fifo_size(&ost.fifo) % frame_bytes);
        if (enc->frame_number == before)
            return;   // the FIFO refused the samples
        pending -= enc->frame_size;
    }
}

// Drains the encoders fed by this input at its end.
void drain_encoders(RunState& run, int ist_index) {
    for (OutputStreamState& ost : run.out_streams) {
        if (ost.source_no != ist_index || !ost.needs_encoding || run.write_error)
            continue;
        SonvidContext* enc = ost.st->codec;
        // PCM encoders and raw picture output keep nothing back between calls, so there is nothing
        // to drain from them.
        if (enc->codec_type == CODEC_TYPE_AUDIO && enc->frame_size <= 1)
            continue;
        if (enc->codec_type == CODEC_TYPE_VIDEO &&
            (output_files[ost.file_no]->muxer->flags & FMT_RAW_PICTURE))
            continue;
        if (enc->codec_type != CODEC_TYPE_AUDIO && enc->codec_type != CODEC_TYPE_VIDEO)
            continue;
        // Encoders that accept a short last frame get their tail unpadded in the loop below; the
        // others must have it completed with silence first.
        if (enc->codec_type == CODEC_TYPE_AUDIO &&
            !(enc->codec->capabilities & CAP_SMALL_LAST_FRAME))
            encode_last_frames(run, ost);
        // Each pass fetches one packet, until the encoder returns zero or an error.
        for (;;) {
            int ret = 0;
            bool key = false;
            if (enc->codec_type == CODEC_TYPE_AUDIO) {
                if (run.audio_out.size() < AUDIO_OUT_MIN)
                    run.audio_out.resize(AUDIO_OUT_MIN);
                const int osize = 2 * enc->channels;
                const int left = av_fifo_size(&ost.fifo);
                // Takes the whole remainder at once, so this happens in one pass and later passes
                // find the FIFO empty and go straight to the call without input.
                if (left > 0 && osize > 0 && (enc->codec->capabilities & CAP_SMALL_LAST_FRAME)) {
                    std::vector<int16_t> tail(size_t(left) / 2 + 1);
                    av_fifo_read(&ost.fifo, reinterpret_cast<uint8_t*>(tail.data()), left);
                    const int saved = enc->frame_size;
                    // The encoder reads frame_size samples, so it is shortened to what the tail
                    // holds: 2000 stereo bytes are 500 samples. The normal value is restored right
                    // after the call.
                    enc->frame_size = left / osize;
                    ret = sonvid_encode_audio(enc, run.audio_out.data(),
                                              int(run.audio_out.size()), tail.data());
                    enc->frame_size = saved;
                }
                // Null input asks for packets the encoder still holds. It also follows in the same
                // pass when the short frame gave no packet yet, since stopping there would lose
                // it.
                if (ret <= 0)
                    ret = sonvid_encode_audio(enc, run.audio_out.data(),
                                              int(run.audio_out.size()), nullptr);
                key = true;
                if (ret > 0)
                    run.audio_bytes += ret;
            } else {
                ret = sonvid_encode_video(enc, run.encode_buffer.data(),
                                          int(run.encode_buffer.size()), nullptr);
                key = enc->last_coded_picture && enc->last_coded_picture->is_keyframe;
                // Written before the result is checked, so statistics are logged even when the
                // call returns no packet.
                write_pass_log(ost);
                if (ret > 0)
                    run.video_bytes += ret;
            }
            if (ret <= 0)
                break;
            uint8_t* data = enc->codec_type == CODEC_TYPE_AUDIO ? run.audio_out.data()
                                                                : run.encode_buffer.data();
            AVDataPacket pkt = encoded_packet(ost, data, ret);
            if (key)
                pkt.flags |= PACKET_KEY;
            write_frame(run, ost.file_no, &pkt, enc, bitstream_filters[ost.file_no][ost.index]);
            if (run.write_error)
                break;
        }
    }
}

// Deinterlaces a decoded picture, or copies it for the video hooks to change, and runs the
// hooks. The picture then points at prep; true when prep was allocated and must be freed
// once every output has the picture.
bool prepare_picture(const InputStreamState& ist, AVFrame* decoded_picture, PicturePlanes& prep) {
    const SonvidContext* dec = ist.st->codec;
    bool prep_allocated = false;
    auto* planes = reinterpret_cast<PicturePlanes*>(decoded_picture);
    // If no copy can be allocated, or deinterlacing fails, the picture goes on with the decoder's
    // own planes instead of being lost.
    if (avpicture_alloc(&prep, dec->pix_fmt, dec->width, dec->height) == 0) {
        prep_allocated = true;
        if (do_deinterlace) {
            if (avpicture_deinterlace(&prep, planes, dec->pix_fmt, dec->width, dec->height) < 0) {
                avpicture_free(&prep);
                prep_allocated = false;
            }
        } else {
            av_picture_copy(&prep, planes, dec->pix_fmt, dec->width, dec->height);
        }
    }
    if (prep_allocated) {
        // Only the plane pointers are redirected, so prep has to live until the last output stream
        // has used the picture.
        memcpy(decoded_picture->data, prep.data, sizeof(prep.data));
        memcpy(decoded_picture->linesize, prep.linesize, sizeof(prep.linesize));
    }
    // Runs after the redirection, so the hooks change the copy, or the decoder's planes when no
    // copy could be made.
    if (using_vhook)
        frame_hook_process(planes, dec->pix_fmt, dec->width, dec->height, ist.pts);
    return prep_allocated;
}

// -vol: 256 leaves the samples as they are; louder samples clip.
void apply_volume(int16_t* samples, int count) {
    for (int i = 0; i < count; i++) {
        // Adding 128 rounds before the shift divides by 256. At volume 512 a sample of 1000
        // becomes 2000, while 20000 becomes 40000 and is clamped to 32767.
        const int v = (samples[i] * audio_volume + 128) >> 8;
        samples[i] = int16_t(std::clamp(v, -32768, 32767));
    }
}

// -re: holds the input back to its own frame rate, sleeping at most a second at a time.
void emulate_input_rate(InputStreamState& ist) {
    // The input's own time is its frame count times the frame duration: frame 50 at 1/25 is due
    // 2000000 µs after ist.start, and with 1900000 elapsed it sleeps for 100000. The caller
    // ensures a positive time_base.den, which is the divisor here.
    const SonvidContext* dec = ist.st->codec;
    const int64_t pts =
        av_rescale(ist.frame, int64_t(dec->time_base.num) * 1000000, dec->time_base.den);
    const int64_t now = av_gettime() - ist.start;
    if (pts > now)
        usleep(useconds_t(std::min<int64_t>(pts - now, 1000000)));
    ist.frame++;
}

// Hands what was decoded from one piece of a packet (samples, a picture or a subtitle) to
// every output stream that encodes this input stream, and the packet itself to every one
// that copies it.
void feed_output_streams(RunState& run, int ist_index, AVDataPacket* pkt, const uint8_t* samples,
                         int samples_size, AVFrame* decoded_picture,
                         const AVSubtitle* decoded_subtitle) {
    InputStreamState& ist = run.in_streams[size_t(ist_index)];
    // A packet that no decoder reads can give its payload to the last output stream that
    // copies it; before that every copy needs it as it is.
    const OutputStreamState* last_copy = nullptr;
    // The search goes through the streams in the same order as the loop below, so last_copy is
    // reached after every other copy has read the payload.
    if (pkt && !ist.needs_decoding)
        for (const OutputStreamState& ost : run.out_streams)
            if (ost.source_no == ist_index && !ost.needs_encoding)
                last_copy = &ost;
    for (OutputStreamState& ost : run.out_streams) {
        // Checked for each stream, so a write that fails on one output also stops the work for
        // those after it.
        if (ost.source_no != ist_index || run.write_error)
            continue;
        if (ost.needs_encoding) {
            switch (ost.st->codec->codec_type) {
            case CODEC_TYPE_AUDIO:
                if (samples)
                    do_audio_out(run, ost, ist, samples, samples_size);
                break;
            case CODEC_TYPE_VIDEO:
                if (decoded_picture)
                    do_video_out(run, ost, ist, decoded_picture);
                break;
            case CODEC_TYPE_SUBTITLE:
                // At the end of the input there is no packet and hence no pts, and do_subtitle_out
                // refuses such a subtitle.
                if (decoded_subtitle)
                    do_subtitle_out(run, ost, ist, decoded_subtitle, pkt ? pkt->pts : NO_TIMESTAMP);
                break;
            default:
                break;
            }
        } else if (pkt) {
            copy_packet(run, ost, ist, pkt, &ost == last_copy);
        }
    }
}

}  // namespace

// The common exit for encoded, copied and raw packets. The first failure is stored in run with its
// file and turns later calls into no-ops, which is why the loops in the callers test
// run.write_error.
void write_frame(RunState& run, int file_no, AVDataPacket* pkt, SonvidContext* avctx,
                 AVBitFilterContext* bsfc) {
    if (run.write_error)
        return;
    for (; bsfc; bsfc = bsfc->next) {
        uint8_t* out = nullptr;
        int out_size = 0;
        const int a = av_bitstream_filter_filter(bsfc, avctx, nullptr, &out, &out_size, pkt->data,
                                                 pkt->size, pkt->flags & PACKET_KEY);
        // Each filter works on the previous one's output. A positive result is a new buffer: the
        // old payload is released before the pointers change, and the packet takes ownership of
        // the new one. Zero only redirects data and size, and a negative result leaves the packet
        // as it was.
        if (a > 0) {
            av_free_packet(pkt);
            pkt->release = av_destruct_packet;
        }
        if (a >= 0) {
            pkt->data = out;
            pkt->size = out_size;
        }
    }
    const int ret = av_interleaved_write_frame(output_files[file_no], pkt);
    if (ret < 0) {
        run.write_error = ret;
        run.write_error_file = file_no;
    } else if (size_t(file_no) < run.packets_written.size()) {
        run.packets_written[size_t(file_no)]++;
    }
}

// Decodes a packet piece by piece, feeds every piece to the outputs and keeps the input clock in
// microseconds. A null pkt marks the end of the input. Returns -1 when decoding fails or the
// stream type is unsupported; a write failure is reported through run.write_error while the result
// is still 0.
int output_packet(RunState& run, int ist_index, AVDataPacket* pkt) {
    InputStreamState& ist = run.in_streams[size_t(ist_index)];
    SonvidContext* dec = ist.st->codec;
    // A dts resets both clocks. Without one, the time predicted from the previous pieces carries
    // on.
    if (pkt && pkt->dts != NO_TIMESTAMP)
        ist.expected_pts = ist.pts = av_rescale_q(pkt->dts, ist.st->time_base, TIME_BASE_US_Q);

    const uint8_t* ptr = pkt ? pkt->data : nullptr;
    int len = pkt ? pkt->size : 0;
    // Lets the loop run once without data at the end of the input, so a decoder can hand out a
    // picture or samples it still holds.
    bool once = !pkt;
    while ((len > 0 || once) && !run.write_error) {
        once = false;
        // ist.pts is the time of the piece now being handled and expected_pts that of the next, so
        // later pieces of one packet get later times.
        if (ist.expected_pts != NO_TIMESTAMP)
            ist.pts = ist.expected_pts;
        const uint8_t* data_buf = ptr;
        int data_size = len;
        int16_t* samples = nullptr;
        AVFrame picture;
        AVFrame* decoded_picture = nullptr;
        AVSubtitle subtitle = {};
        AVSubtitle* decoded_subtitle = nullptr;
        if (ist.needs_decoding) {
            switch (dec->codec_type) {
            case CODEC_TYPE_AUDIO: {
                const size_t want = std::max<size_t>(
                    {size_t(SONVID_MAX_AUDIO_FRAME_SIZE), size_t(len) * 2,
                     size_t(std::max(dec->frame_size, 0)) * size_t(std::max(dec->channels, 0)) *
                         2});
                // want is in bytes while run.samples holds 16-bit values, hence the factor of two.
                // The buffer only grows.
                if (run.samples.size() * 2 < want)
                    run.samples.resize(want / 2 + 1);
                int out_size = int(run.samples.size() * 2);
                const int ret = sonvid_decode_audio2(dec, run.samples.data(), &out_size, ptr, len);
                if (ret < 0)
                    return -1;
                ptr += ret;
                len -= ret;
                // Input may be consumed without giving samples yet; the loop then goes on with the
                // rest of the packet.
                if (out_size <= 0) {
                    if (ret == 0)
                        len = 0;   // nothing consumed and nothing produced: give up the rest
                    continue;
                }
                samples = run.samples.data();
                data_buf = reinterpret_cast<const uint8_t*>(samples);
                data_size = out_size;
                // Bytes over two per sample, channels and rate, in microseconds: 4608 bytes of
                // stereo at 48000 Hz give 500000 * 4608 / 96000 = 24000.
                if (dec->sample_rate > 0 && dec->channels > 0)
                    ist.expected_pts += int64_t(500000) * out_size /
                                        (int64_t(dec->sample_rate) * dec->channels);
                break;
            }
            case CODEC_TYPE_VIDEO: {
                sonvid_get_frame_defaults(&picture);
                int got = 0;
                const int ret = sonvid_decode_video(dec, &picture, &got, ptr, len);
                // Kept for do_video_out, which passes it to the encoder when same_quality is set.
                ist.st->quality = float(picture.quality);
                if (ret < 0)
                    return -1;
                // A decoder that stops after a picture (the last of a sequence, shown before
                // the next sequence is set up) gets the rest of the packet next.
                if (got && ret > 0 && ret < len) {
                    ptr += ret;
                    len -= ret;
                } else {
                    len = 0;
                }
                if (!got)
                    continue;
                decoded_picture = &picture;
                // Moves the clock on by one picture, 40000 µs at a time base of 1/25.
                if (dec->time_base.num != 0 && dec->time_base.den != 0 &&
                    ist.expected_pts != NO_TIMESTAMP)
                    ist.expected_pts += int64_t(1000000) * dec->time_base.num / dec->time_base.den;
                break;
            }
            case CODEC_TYPE_SUBTITLE: {
                int got = 0;
                const int ret = sonvid_decode_subtitle(dec, &subtitle, &got, ptr, len);
                if (ret < 0)
                    return -1;
                // A subtitle packet is decoded in one go; whatever the decoder leaves unread is
                // not tried again.
                len = 0;
                if (!got)
                    continue;
                decoded_subtitle = &subtitle;
                break;
            }
            default:
                return -1;
            }
        } else {
            // A stream that is only copied has nothing held back, so the end of the input goes
            // straight on to the flush below.
            if (!pkt)
                break;
            // Even without decoding the clock has to advance, because copy_packet falls back on
            // ist.pts when a later packet has no dts.
            if (ist.expected_pts != NO_TIMESTAMP) {
                if (dec->codec_type == CODEC_TYPE_AUDIO && dec->sample_rate > 0)
                    ist.expected_pts += int64_t(1000000) * dec->frame_size / dec->sample_rate;
                else if (dec->codec_type == CODEC_TYPE_VIDEO && dec->time_base.num != 0 &&
                         dec->time_base.den != 0)
                    ist.expected_pts += int64_t(1000000) * dec->time_base.num / dec->time_base.den;
            }
            len = 0;
        }

        PicturePlanes prep = {};
        bool prep_allocated = false;
        if (decoded_picture && (do_deinterlace || using_vhook))
            prep_allocated = prepare_picture(ist, decoded_picture, prep);
        // Changes the samples in place and once, before the outputs share them, so every encoded
        // output gets the same volume.
        if (samples && audio_volume != 256)
            apply_volume(samples, data_size / 2);
        if (dec->rate_emu && dec->time_base.den > 0)
            emulate_input_rate(ist);
        // Pieces before the start time are still decoded and still advance the clock, since later
        // pictures may depend on them; they are merely not passed on.
        if (!(start_time && ist.pts < start_time))
            feed_output_streams(run, ist_index, pkt, samples ? data_buf : nullptr, data_size,
                                decoded_picture, decoded_subtitle);
        // Must wait until all outputs are done, as the decoded picture's planes point into prep.
        if (prep_allocated)
            avpicture_free(&prep);
        if (decoded_subtitle)
            av_freep(&subtitle.rects);
    }

    if (!pkt) {
        // Resamplers first, then encoders: the drain tells an encoder that no more input comes, so
        // the last resampled samples have to reach it before that.
        flush_resamplers(run, ist_index);
        drain_encoders(run, ist_index);
    }
    return 0;
}
