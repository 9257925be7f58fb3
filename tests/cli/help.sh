#!/bin/bash
# Help, licence and banner: what goes to which stream, and the exit status.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# The options part of the help, exactly; the codec and container listings follow it.
cat > "$tmp/help_head" <<'EOF'
usage: tavrin [[infile options] -i infile]... {[outfile options] outfile}...
Hyper fast Audio and Video encoder

Main options:
-L                  show license
-h                  show help
-version            show version
-formats            show available formats, codecs, protocols, ...
-f fmt              force format
-i filename         input file name
-x filename         xml file name
-json               describe the input files as JSON on standard output
-y                  overwrite output files
-t duration         set the recording time
-fs limit_size      set the limit file size in bytes
-ss time_off        set the start time offset
-itsoffset time_off  set the input ts offset
-title string       set the title
-timestamp time     set the timestamp
-author string      set the author
-copyright string   set the copyright
-comment string     set the comment
-album string       set the album
-v verbose          control amount of logging
-target type        specify target file type ("vcd", "svcd", "dvd", "dv", "dv50", "pal-vcd", "ntsc-svcd", ...)
-dframes number     set the number of data frames to record
-scodec codec       force subtitle codec ('copy' to copy stream)
-newsubtitle        add a new subtitle stream to the current output stream
-slang code         set the ISO 639 language code (3 letters) of the current subtitle stream

Video options:
-vframes number     set the number of video frames to record
-r rate             set frame rate (Hz value, fraction or abbreviation)
-s size             set frame size (WxH or abbreviation)
-aspect aspect      set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)
-croptop size       set top crop band size (in pixels)
-cropbottom size    set bottom crop band size (in pixels)
-cropleft size      set left crop band size (in pixels)
-cropright size     set right crop band size (in pixels)
-padtop size        set top pad band size (in pixels)
-padbottom size     set bottom pad band size (in pixels)
-padleft size       set left pad band size (in pixels)
-padright size      set right pad band size (in pixels)
-padcolor color     set color of pad bands (Hex 000000 thru FFFFFF)
-vn                 disable video
-vcodec codec       force video codec ('copy' to copy stream)
-sameq              use same video quality as source (implies VBR)
-pass n             select the pass number (1 or 2)
-passlogfile file   select two pass log file name
-newvideo           add a new video stream to the current output stream

Advanced Video options:
-pix_fmt format     set pixel format, 'list' as argument shows all the pixel formats supported
-intra              use only intra frames
-vdt n              discard threshold
-qscale q           use fixed video quantizer scale (VBR)
-qdiff q            max difference between the quantizer scale (VBR)
-rc_eq equation     set rate control equation
-rc_override override  rate control override for specific intervals
-me_threshold       motion estimaton threshold
-strict strictness  how strictly to follow the standards
-deinterlace        deinterlace pictures
-psnr               calculate PSNR of compressed frames
-vstats             dump video coding statistics to file
-vstats_file file   dump video coding statistics to file
-vhook module       insert video processing module
-intra_matrix matrix  specify intra matrix coeffs
-inter_matrix matrix  specify inter matrix coeffs
-top                top=1/bottom=0/auto=-1 field first
-dc precision       intra_dc_precision
-vtag fourcc/tag    force video tag/fourcc
-qphist             show QP histogram
-vbsf bitstream filter  

Audio options:
-aframes number     set the number of audio frames to record
-aq quality         set audio quality (codec-specific)
-ar rate            set audio sampling rate (in Hz)
-ac channels        set number of audio channels
-an                 disable audio
-acodec codec       force audio codec ('copy' to copy stream)
-vol volume         change audio volume (256=normal)
-newaudio           add a new audio stream to the current output stream
-alang code         set the ISO 639 language code (3 letters) of the current audio stream

Advanced Audio options:
-atag fourcc/tag    force audio tag/fourcc
-resampler name     audio resampler: 'polyphase' (the default) or 'soxr' (high quality)
-absf bitstream filter  

Subtitle options:
-scodec codec       force subtitle codec ('copy' to copy stream)
-newsubtitle        add a new subtitle stream to the current output stream
-slang code         set the ISO 639 language code (3 letters) of the current subtitle stream

Audio/Video grab options:
-vc channel         set video grab channel (DV1394 only)
-tvstd standard     set television standard (NTSC, PAL (SECAM))
-isync              sync read on input

Advanced options:
-map file:stream[:syncfile:syncstream]  set input stream mapping
-map_meta_data outfile:infile  set meta data information of outfile from infile
-benchmark          add timings for benchmarking
-dump               dump each input packet
-hex                when dumping packets, also dump the payload
-re                 read input at native frame rate
-loop_input         loop (current only works with images)
-loop_output        number of times to loop output in formats that support looping (0 loops forever)
-threads count      thread count
-vsync              video sync method
-async              audio sync method
-vglobal            video global header storage type
-copyts             copy timestamps
-shortest           finish encoding within shortest input
-dts_delta_threshold   timestamp discontinuity delta threshold
-muxdelay seconds   set the maximum demux-decode delay
-muxpreload seconds  set the initial demux-decode delay
EOF

# The container context's options close the help.
{
    echo "ConmuxContext AVOptions:"
    printf -- '-%-17s %-7s %s\n' probesize '<int>' .D...
    printf -- '-%-17s %-7s %s %s\n' muxrate '<int>' E.... "set mux rate"
    printf -- '-%-17s %-7s %s %s\n' packetsize '<int>' E.... "set packet size"
    printf -- '-%-17s %-7s %s\n' fflags '<flags>' ED...
    printf -- '   %-15s %-7s %s %s\n' ignidx '' .D... "ignore index"
    printf -- '   %-15s %-7s %s %s\n' genpts '' .D... "generate pts"
    printf -- '-%-17s %-7s %s %s\n' track '<int>' E.... " set the track number"
    printf -- '-%-17s %-7s %s %s\n' year '<int>' E.... "set the year"
    printf -- '-%-17s %-7s %s %s\n' analyzeduration '<int>' .D... \
        "how many microseconds are analyzed to estimate duration"
} > "$tmp/help_tail"

check_help() {  # label, banner count, args...
    local label="$1" banners="$2"
    shift 2
    "$prog" "$@" > "$tmp/out" 2> "$tmp/err"
    local rc=$?
    [ "$rc" -eq 1 ] || fail "$label: exit status $rc, expected 1"
    # Everything before the codec listing is the front end's own help.
    sed '/^SonvidContext AVOptions:$/,$d' "$tmp/out" > "$tmp/head"
    diff -u "$tmp/help_head" "$tmp/head" || fail "$label: help text differs"
    grep -qx 'SonvidContext AVOptions:' "$tmp/out" || fail "$label: no codec option listing"
    grep -q -- '^-flags  *<flags> EDVA\.' "$tmp/out" || fail "$label: -flags not listed"
    sed -n '/^ConmuxContext AVOptions:$/,$p' "$tmp/out" > "$tmp/tail"
    diff -u "$tmp/help_tail" "$tmp/tail" || fail "$label: container listing differs"
    # The banner is six lines on stderr, once per show (main's, then the help's own).
    local n
    n=$(grep -c '^tavrin version SVN-r9509, ' "$tmp/err")
    [ "$n" -eq "$banners" ] || fail "$label: $n banners on stderr, expected $banners"
    [ "$(wc -l < "$tmp/err")" -eq $((6 * banners)) ] || fail "$label: stderr has extra lines"
    grep -q '^  libplinth version: 49.4.1$' "$tmp/err" || fail "$label: libplinth line"
    grep -q '^  libsonvid version: 51.40.4$' "$tmp/err" || fail "$label: libsonvid line"
    grep -q '^  libconmux version: 51.12.1$' "$tmp/err" || fail "$label: libconmux line"
    grep -q '^  built on .*, gcc: ' "$tmp/err" || fail "$label: build line"
}

check_help "no argument" 1
check_help "-h" 2 -h
# Options after -h are never reached.
check_help "-h first" 2 -h -bogus

# The licence notice goes to stdout, the banner to stderr.
"$prog" -L > "$tmp/out" 2> "$tmp/err"
rc=$?
[ "$rc" -eq 1 ] || fail "-L: exit status $rc"
[ -s "$tmp/out" ] || fail "-L: no licence notice on stdout"
grep -q 'tavrin version' "$tmp/out" && fail "-L: banner on stdout"
[ "$(grep -c '^tavrin version SVN-r9509, ' "$tmp/err")" -eq 2 ] || fail "-L: banners on stderr"

[ "$fails" -eq 0 ] || exit 1
echo "help: ok"
