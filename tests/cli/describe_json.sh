#!/bin/bash
# -json: for every kind of input the other tests describe (WAV in each PCM layout, MP2, MP3 at
# MPEG-1, 2 and 2.5 rates, AC-3, MPEG-1 and MPEG-2 video, program streams for VCD, SVCD and
# DVD, YUV4MPEG, a TY recording, a pipe) the JSON document parses with Python's json module and says what
# the text description says, with the same names and with numbers that round to the text's.
# Several inputs make one document; the run goes on when outputs are named; names that are
# no valid UTF-8 still give valid JSON.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in sox twolame lame y4mcolorbars mpeg2enc mplex python3; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1

made() { [ -s "$1" ] || fail "could not make $1"; }
for format in "s16 signed-integer 16 48000 2" "u8 unsigned-integer 8 8000 1" \
            "s24 signed-integer 24 44100 2" "s32 signed-integer 32 32000 1" \
            "6ch signed-integer 16 22050 6" "alaw a-law 8 8000 1" "mulaw u-law 8 8000 1" \
            "f32 floating-point 32 48000 2"; do
    set -- $format
    sox -D -n -r "$4" -c "$5" -e "$2" -b "$3" "w-$1.wav" synth 1.5 sine 440 2> /dev/null
    made "w-$1.wav"
done
sox -n -r 48000 -c 2 -b 16 a48.wav synth 2 sine 440 2> /dev/null
sox -n -r 44100 -c 2 -b 16 a44.wav synth 2 sine 440 2> /dev/null
twolame -b 192 a48.wav a48.mp2 > /dev/null 2>&1; made a48.mp2
twolame -b 224 a44.wav a44.mp2 > /dev/null 2>&1; made a44.mp2
lame --quiet -b 128 a44.wav cbr.mp3; made cbr.mp3
lame --quiet -V 4 a48.wav vbr.mp3; made vbr.mp3
sox a44.wav -r 22050 a22.wav 2> /dev/null; lame --quiet -b 64 a22.wav mpeg2.mp3; made mpeg2.mp3
sox a44.wav -r 8000 -c 1 a8.wav 2> /dev/null; lame --quiet -b 16 a8.wav mpeg25.mp3; made mpeg25.mp3
"$prog" -y -i a48.wav -acodec ac3 -ab 192k a.ac3 2> /dev/null; made a.ac3
y4mcolorbars -n 30 -W 352 -H 288 -F 25:1 -S 420mpeg2 2> /dev/null > bars.y4m; made bars.y4m
y4mcolorbars -n 30 -W 352 -H 240 -F 30000:1001 -S 420mpeg2 2> /dev/null > ntsc.y4m
for mode in 1 3 4 8; do
    src=bars.y4m; audio=a44.mp2
    [ $mode = 8 ] && audio=a48.mp2
    [ $mode = 3 ] && src=ntsc.y4m
    mpeg2enc -f "$mode" -b 2000 -R 2 -o "v$mode.mpv" < "$src" > /dev/null 2>&1; made "v$mode.mpv"
    mplex -f "$mode" -o "p$mode.mpg" "v$mode.mpv" "$audio" > /dev/null 2>&1; made "p$mode.mpg"
done
mplex -f 8 -o ac3.mpg v8.mpv a.ac3 > /dev/null 2>&1; made ac3.mpg
"$prog" -i p8.mpg -vcodec copy -acodec copy rec.ty > /dev/null 2>&1 < /dev/null; made rec.ty
fixtures=(w-*.wav a48.mp2 a44.mp2 cbr.mp3 vbr.mp3 mpeg2.mp3 mpeg25.mp3 a.ac3 v1.mpv v3.mpv
          p1.mpg p3.mpg p4.mpg p8.mpg ac3.mpg bars.y4m rec.ty)

# agree JSON TEXT: the JSON document (of one or more inputs) against the text descriptions.
agree() {
    python3 - "$1" "$2" << 'PY'
import json, re, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
text = open(sys.argv[2], encoding="utf-8", errors="surrogateescape").read().split("\n")
problems = []
def check(what, got, want):
    if got != want:
        problems.append(f"{what}: JSON gives {got!r}, the text {want!r}")
inputs = []
for line in text:
    m = re.match(r"Input #(\d+), (.*), from '(.*)':$", line)
    if m:
        inputs.append({"index": int(m[1]), "format": m[2], "filename": m[3], "streams": []})
        continue
    m = re.match(r"  Duration: (N/A|(\d+):(\d\d):(\d\d)\.(\d))(?:, start: (-?\d+\.\d{6}))?, bitrate: (N/A|(\d+) kb/s)$", line)
    if m:
        inputs[-1]["duration"] = None if m[1] == "N/A" else \
            (int(m[2]) * 3600 + int(m[3]) * 60 + int(m[4])) * 10 + int(m[5])
        inputs[-1]["start"] = m[6]
        inputs[-1]["bit_rate"] = None if m[7] == "N/A" else int(m[8])
        continue
    m = re.match(r"  Stream #(\d+)\.(\d+)(?:\[0x([0-9a-f]+)\])?(?:\((\w+)\))?: (\w+): (.*)$", line)
    if m:
        inputs[-1]["streams"].append({"index": int(m[2]), "id": m[3] and int(m[3], 16),
                                      "language": m[4], "type": m[5].lower(), "rest": m[6]})
check("inputs", len(doc["inputs"]), len(inputs))
layouts = {"mono": 1, "stereo": 2, "5:1": 6}
for j, t in zip(doc["inputs"], inputs):
    name = t["filename"]
    for key in ("index", "format", "filename"):
        check(f"{name} {key}", j[key], t[key])
    check(f"{name} duration", None if j["duration"] is None else int(j["duration"] * 10 + 1e-6),
          t["duration"])
    check(f"{name} start", None if j["start"] is None else f"{j['start']:.6f}", t["start"])
    check(f"{name} bit_rate", None if j["bit_rate"] is None else j["bit_rate"] // 1000,
          t["bit_rate"])
    check(f"{name} streams", len(j["streams"]), len(t["streams"]))
    for js, ts in zip(j["streams"], t["streams"]):
        where = f"{name} stream {ts['index']}"
        check(f"{where} index", js["index"], ts["index"])
        check(f"{where} id", js.get("id"), ts["id"])
        check(f"{where} language", js.get("language"), ts["language"])
        check(f"{where} type", js["type"], ts["type"])
        parts = ts["rest"].split(", ")
        check(f"{where} codec", js["codec"], parts[0])
        rest = parts[1:]
        kbps = [p for p in rest if p.endswith(" kb/s")]
        check(f"{where} bit_rate", None if js["bit_rate"] is None else js["bit_rate"] // 1000,
              int(kbps[0].split()[0]) if kbps else None)
        if js["type"] == "video":
            check(f"{where} pix_fmt", js["pix_fmt"], rest[0] if rest and "x" not in rest[0] else None)
            size = [p for p in rest if re.fullmatch(r"\d+x\d+", p)]
            check(f"{where} size", f"{js['width']}x{js['height']}" if "width" in js else None,
                  size[0] if size else None)
            fps = [p for p in rest if p.endswith(("fps(r)", "fps(c)"))]
            check(f"{where} frame_rate", f"{js['frame_rate']:5.2f}" if "frame_rate" in js else None,
                  fps[0][:-7].rjust(5) if fps else None)
            if "frame_rate_ratio" in js:
                num, den = map(int, js["frame_rate_ratio"].split("/"))
                check(f"{where} frame_rate_ratio", round(num / den, 6), round(js["frame_rate"], 6))
        elif js["type"] == "audio":
            hz = [p for p in rest if p.endswith(" Hz")]
            check(f"{where} sample_rate", js.get("sample_rate"), int(hz[0].split()[0]) if hz else None)
            if hz:
                layout = rest[rest.index(hz[0]) + 1]
                want = layouts.get(layout) or int(layout.split()[0])
                check(f"{where} channels", js["channels"], want)
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
PY
}

describe() {   # describe NAME ARGS...: NAME.json (stdout) and NAME.txt (the text) of one run
    local name=$1; shift
    "$prog" -json "$@" > "$name.json" 2> "$name.err"
    local status=$?
    [ $status = 0 ] || fail "tavrin -json $*: exit $status: $(tail -n 1 "$name.err")"
    "$prog" "$@" > /dev/null 2> "$name.txt"
}

for f in "${fixtures[@]}"; do
    describe "d-$f" -i "$f"
    agree "d-$f.json" "d-$f.txt" || fail "$f: JSON and text disagree"
done

# A pipe, and several inputs in one document.
cat p8.mpg | "$prog" -json -i - > pipe.json 2> /dev/null || fail "-json -i - (a pipe): exit $?"
cat p8.mpg | "$prog" -i - > /dev/null 2> pipe.txt
agree pipe.json pipe.txt || fail "pipe: JSON and text disagree"
describe several -i w-s16.wav -i p4.mpg -i cbr.mp3
agree several.json several.txt || fail "several inputs: JSON and text disagree"
python3 -c "import json; d = json.load(open('several.json')); assert [i['index'] for i in d['inputs']] == [0, 1, 2]" ||
    fail "several inputs: indexes"

# With an output the run goes on; with the output on standard output the JSON goes to
# standard error, so that the data stays clean.
"$prog" -y -json -i a48.wav -acodec mp2 out.mp2 > run.json 2> /dev/null || fail "-json with an output: exit $?"
python3 -c "import json; json.load(open('run.json'))" || fail "-json with an output: no JSON"
[ -s out.mp2 ] || fail "-json with an output: nothing written"
"$prog" -json -i a48.wav -f wav - > piped.wav 2> piped.err || fail "-json with output on stdout: exit $?"
cmp -s <(head -c 4 piped.wav) <(printf RIFF) || fail "-json with output on stdout: standard output is not the WAV"
grep -q '"inputs"' piped.err || fail "-json with output on stdout: the JSON is not on standard error"

# A name with quotes, a backslash, a tab, non-ASCII text and a byte that is no UTF-8.
odd=$(printf 'odd "name"\\\t\xc3\xa9\xff.wav')
cp w-s16.wav "$odd"
"$prog" -json -i "$odd" > odd.json 2> /dev/null || fail "odd name: exit $?"
python3 - odd.json << 'PY' || fail "odd name: $(cat odd.json | head -c 300)"
import json, sys
name = json.load(open(sys.argv[1], encoding="utf-8"))["inputs"][0]["filename"]
assert name == 'odd "name"\\\t\u00e9\ufffd.wav', repr(name)
PY

# No input, or an input that cannot be read: the usual message, exit 1, no JSON.
"$prog" -json > none.json 2> none.err; status=$?
[ $status = 1 ] && [ ! -s none.json ] && grep -q "^Must supply at least one" none.err ||
    fail "-json alone: exit $status, '$(tail -n 1 none.err)'"
"$prog" -json -i missing.wav > missing.json 2> /dev/null; status=$?
[ $status = 1 ] && [ ! -s missing.json ] || fail "-json -i missing.wav: exit $status, '$(cat missing.json)'"

[ "$fails" = 0 ] || exit 1
echo "JSON descriptions of ${#fixtures[@]} fixtures agree with the text"
