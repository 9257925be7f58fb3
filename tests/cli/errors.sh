#!/bin/bash
# Every parsing error prints one line (or its fixed lines) on stderr after the banner and exits
# with status 1; accepted options run on to the missing-file check.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0

# expect STATUS STDERR ARGS...: STDERR is what follows the six banner lines, exactly.
expect() {
    local status="$1" want="$2"
    shift 2
    "$prog" "$@" > "$tmp/out" 2> "$tmp/err"
    local rc=$?
    tail -n +7 "$tmp/err" > "$tmp/got"
    printf '%s\n' "$want" > "$tmp/want"
    if [ "$rc" -ne "$status" ] || ! cmp -s "$tmp/want" "$tmp/got"; then
        echo "FAIL: tavrin $* (exit $rc, expected $status)"
        diff -u "$tmp/want" "$tmp/got"
        fails=$((fails + 1))
    fi
    if [ -s "$tmp/out" ]; then
        echo "FAIL: tavrin $*: unexpected stdout"
        fails=$((fails + 1))
    fi
}

no_output="Must supply at least one output file"
vcrop=$'Vertical crop dimensions are outside the range of the original image.\nRemember to crop first and scale second.'
hcrop=$'Horizontal crop dimensions are outside the range of the original image.\nRemember to crop first and scale second.'

# Parser errors carry the program name and the word as typed.
expect 1 "$prog: unrecognized option '-bogus'" -bogus 1
# The catch-all takes an argument, so a final unknown word lacks one.
expect 1 "$prog: missing argument for option '-bogus'" -bogus
expect 1 "$prog: unrecognized option '-default'" -default 1
expect 1 "$prog: missing argument for option '-t'" -t
expect 1 "$prog: missing argument for option '-vb'" -y -vb

# Crop bands: sign, parity, then range against the size in force.
expect 1 "$vcrop" -croptop 10
expect 1 "Top crop size must be a multiple of 2" -croptop 3
expect 1 "Incorrect top crop size" -croptop -2
expect 1 "Bottom crop size must be a multiple of 2" -s 640x480 -cropbottom 7
expect 1 "Incorrect bottom crop size" -cropbottom -4
expect 1 "$hcrop" -s 640x480 -cropleft 640
expect 1 "Left crop size must be a multiple of 2" -cropleft 1
expect 1 "Incorrect right crop size" -cropright -1
expect 1 "Right crop size must be a multiple of 2" -s 640x480 -cropright 9
# Each band shrinks the picture, so two bands may not eat it whole.
expect 1 "$vcrop" -s 640x480 -croptop 240 -cropbottom 240
expect 1 "$no_output" -s 640x480 -croptop 240 -cropbottom 238
expect 1 "$hcrop" -s 640x480 -cropleft 320 -s 320x240 -cropright 320

# Pad bands.
expect 1 "Incorrect top pad size" -padtop -2
expect 1 "Top pad size must be a multiple of 2" -padtop 1
expect 1 "Incorrect bottom pad size" -padbottom -2
expect 1 "Bottom pad size must be a multiple of 2" -padbottom 5
expect 1 "Incorrect left pad size" -padleft -2
expect 1 "Left pad size must be a multiple of 2" -padleft 3
expect 1 "Incorrect right pad size" -padright -8
expect 1 "Right pad size must be a multiple of 2" -padright 7
expect 1 "Incorrect pad color: 1000000 (use 000000 to FFFFFF)" -padcolor 1000000

# Quantizer ranges.
for q in 0 256 -1 nan; do
    expect 1 "qscale must be > 0.0 and <= 255" -qscale "$q"
done
expect 1 "$no_output" -qscale 255
expect 1 "$no_output" -qscale 0.5
for q in 0 32; do
    expect 1 "qdiff must be >= 1 and <= 31" -qdiff "$q"
done
expect 1 "$no_output" -qdiff 1 -qdiff 31

# Matrices: the message names the text and how many commas were found.
m63=$(seq -s, 1 63)
m64=$(seq -s, 1 64)
m65=$(seq -s, 1 65)
expect 1 "Syntax error in matrix \"$m63\" at coeff 62" -intra_matrix "$m63"
expect 1 "Syntax error in matrix \"8\" at coeff 0" -inter_matrix 8
expect 1 "$no_output" -intra_matrix "$m64" -inter_matrix "$m65"
expect 1 "Matrix coefficient 1 of \"8,0,$(seq -s, 3 64)\" must be between 1 and 255" \
    -intra_matrix "8,0,$(seq -s, 3 64)"

# Picture size, rate and aspect.
expect 1 "Incorrect frame size" -s foo
expect 1 "Incorrect frame size" -s 0x480
expect 1 "Frame size must be a multiple of 2" -s 641x480
expect 1 "Frame size must be a multiple of 2" -s 640x481
expect 1 "Incorrect frame rate" -r /5
expect 1 "Incorrect frame rate" -r 0
for a in 0 4:0 0:3 :3 abc -1.5 4:3x; do
    expect 1 "Incorrect aspect ratio specification." -aspect "$a"
done
expect 1 "$no_output" -s hd720 -r ntsc -aspect 16:9 -aspect 1.7777

# Codec, format, filter and pixel-format names.
expect 1 "Unknown codec 'nosuch'" -vcodec nosuch
expect 1 "Unknown codec 'nosuch'" -acodec nosuch
expect 1 "Unknown codec 'nosuch'" -scodec nosuch
expect 1 "$no_output" -vcodec copy -acodec copy -scodec copy
expect 1 "Unknown input or output format: nosuch" -f nosuch
expect 1 "Unknown bitstream filter nosuch" -absf nosuch
expect 1 "Unknown bitstream filter nosuch" -vbsf nosuch
expect 1 "Unknown pixel format requested: nosuch" -pix_fmt nosuch
expect 1 "$no_output" -pix_fmt yuv422p
expect 1 "pass number can be only 1 or 2" -pass 3

# Options that need an output file before them.
for o in -newvideo -newaudio -newsubtitle; do
    expect 1 "At least one output file must be specified" "$o"
done

# Hooks need a module.
expect 1 "Failed to add video hook function: " -vhook ""
expect 1 "$no_output" -vhook "/no/such/hook.so -a 1"

# The tables hold twenty entries each.
maps=()
for i in $(seq 1 20); do maps+=(-map 0:0); done
expect 1 "$no_output" "${maps[@]}"
expect 1 "Too many stream maps" "${maps[@]}" -map 0:0
metas=()
for i in $(seq 1 20); do metas+=(-map_meta_data 0:0); done
expect 1 "$no_output" "${metas[@]}"
expect 1 "Too many meta data maps" "${metas[@]}" -map_meta_data 0:0

# Files: an input no demuxer recognises, and an output name no muxer claims.
printf 'not a media file\n' > "$tmp/junk.bin"
expect 1 "$tmp/junk.bin: Unknown format" -i "$tmp/junk.bin"
expect 1 "Unable for find a suitable output format for 'out.zzz'" out.zzz

[ "$fails" -eq 0 ] || exit 1
echo "errors: ok"
