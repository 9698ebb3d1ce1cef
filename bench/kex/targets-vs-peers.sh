#!/usr/bin/env bash
# `kex convert` beside its Debian peers, in one run on the same 8000 x 8000 8-bit RGB TIFF (made
# here: gradients with fine detail, about two million colours, strips, uncompressed), with the
# ratios against the targets:
#   colour  sRGB -> Adobe RGB (1998), relative colorimetric, uncompressed output, the sRGB profile
#           the build ships and an Adobe RGB profile made by kex_mkadobergb for every tool:
#           kex on one thread (KEX_THREADS=1)  <= 0.9 x tificc
#           kex on all cores                   <= 1.0 x vips icc_transform (default concurrency)
#                                              <= 0.3 x tificc
#   write   LZW, and Deflate with the horizontal predictor, 256 rows a strip for both:
#           kex on one thread                  <= 1.1 x tiffcp
#           kex on all cores                   <= 0.3 x tiffcp
#   resize  Lanczos to 25 %, kex on all cores   <= 1.0 x vips resize --kernel lanczos3
#   memory  peak resident size of kex convert (colour, all cores, Deflate in and out) on an
#           8000 x 8000 and a 30000 x 30000 page, with a tile budget of BUDGET MiB (KEX_TILE_CACHE):
#           each <= the budget + 64 MiB, and within 10 % of each other.
# The machine may be shared: every command runs RUNS times, in rounds that take each command in
# turn (so that a busy spell falls on all of them alike); the table shows the best and the median
# wall-clock seconds, the ratios are of the best runs (the median ratios are shown beside them).
# The load average is printed before and after. kex's files for one thread and for all cores
# are compared byte for byte. Exits 1 when a target is missed.
# Usage: targets-vs-peers.sh BUILD_DIR [RUNS (5)] [LARGE_SIDE (30000)] [BUDGET_MIB (256)]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
large=${3:-30000}
budget=${4:-256}
kex="$build/bin/kex"
mkpic="$build/bin/kexresize"
mkadobe="$build/bin/kex_mkadobergb"
srgb="$build/colour/profiles/sRGB.ICM"
for f in "$kex" "$mkpic" "$mkadobe"; do
  [ -x "$f" ] || { echo "targets-vs-peers: $f not built"; exit 1; }
done
[ -f "$srgb" ] || { echo "targets-vs-peers: $srgb not built"; exit 1; }
for t in tificc tiffcp vips /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "targets-vs-peers: $t not installed (make deps)"; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/kex-targets.XXXXXX")
trap 'rm -rf "$work"' EXIT
cores=$(nproc)
mkdir -p "$work/t"

echo "load before: $(uptime)"
"$mkpic" --make "$work/big.ppm" 8000 8000
vips copy "$work/big.ppm" "$work/big.tif"
rm -f "$work/big.ppm"
# A fixed date: without one kex stamps its files with the time of writing, and files written in
# different seconds could not be compared byte for byte.
tiffset -s 306 "2026:01:01 00:00:00" "$work/big.tif"
"$mkadobe" "$work/adobe.icc"
in="$work/big.tif"
adobe="$work/adobe.icc"

# timed CMD...: "<wall s> <peak RSS MiB>" of one run, or "nan nan" when it failed.
timed() {
  local line
  if ! /usr/bin/time -o "$work/time.txt" -f "%e %M" "$@" >/dev/null 2>"$work/err.txt"; then
    echo "targets-vs-peers: failed: $*" >&2
    sed 's/^/  /' "$work/err.txt" >&2
    echo "nan nan"
    return
  fi
  line=$(tail -1 "$work/time.txt")
  awk '{ printf "%.2f %.1f\n", $1, $2 / 1024 }' <<<"$line"
}
# run KEY OUT CMD...: one run of CMD (its output OUT removed first, untimed), appended to KEY's runs.
run() {
  local key=$1 out=$2
  shift 2
  rm -f "$out"
  timed "$@" >>"$work/t/$key"
}
# stat KEY: "<best s> <median s> <peak MiB of the largest run>".
stat_of() {
  sort -g "$work/t/$1" | awk '{ w[NR] = $1; if ($2 > m) m = $2 }
    END { if (NR == 0) { print "nan nan nan"; exit }
          med = (NR % 2) ? w[(NR + 1) / 2] : (w[NR / 2] + w[NR / 2 + 1]) / 2
          printf "%.2f %.2f %.1f\n", w[1], med, m }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "nan" || b == "nan" || b <= 0) print "nan"; else printf "%.2f", a / b }'; }
status=0
# check LABEL A B LIMIT [MEDIAN_A MEDIAN_B]: the ratio A / B against its limit.
check() {
  local r m verdict
  r=$(ratio "$2" "$3")
  m=${5:+$(ratio "$5" "$6")}
  verdict=$(awk -v v="$r" -v l="$4" 'BEGIN { if (v == "nan") print "n/a"; else if (v <= l) print "met"; else print "MISSED" }')
  [ "$verdict" = met ] || status=1
  printf '  %-44s %6s %-14s target <= %-4s %s\n' "$1" "$r" "${m:+(median $m)}" "$4" "$verdict"
}
row() {
  local best med mib
  read -r best med mib < <(stat_of "$2")
  printf '  %-44s %7s s %7s s %8s MiB\n' "$1" "$best" "$med" "$mib"
}
best() { stat_of "$1" | cut -d' ' -f1; }
median() { stat_of "$1" | cut -d' ' -f2; }

convert=("$kex" -q convert "$in")
colour=(--input-profile "$srgb" --output-profile "$adobe" --intent 1 --compression none)
round() {
  run kex1_colour "$work/k1c.tif" env KEX_THREADS=1 "${convert[@]}" "$work/k1c.tif" "${colour[@]}"
  run kexn_colour "$work/knc.tif" "${convert[@]}" "$work/knc.tif" "${colour[@]}"
  run tificc "$work/tc.tif" tificc -t1 "-i$srgb" "-o$adobe" "$in" "$work/tc.tif"
  run vips_icc "$work/vc.tif" vips icc_transform "$in" "$work/vc.tif" "$adobe" --input-profile "$srgb" \
    --intent relative
  for codec in lzw deflate; do
    case $codec in
      lzw) tc=lzw ;;
      deflate) tc=zip:2 ;;
    esac
    run "kex1_$codec" "$work/k1$codec.tif" env KEX_THREADS=1 "${convert[@]}" "$work/k1$codec.tif" \
      --compression "$codec"
    run "kexn_$codec" "$work/kn$codec.tif" "${convert[@]}" "$work/kn$codec.tif" --compression "$codec"
    run "tiffcp_$codec" "$work/tc$codec.tif" tiffcp -r 256 -c "$tc" "$in" "$work/tc$codec.tif"
  done
  run kexn_resize "$work/knr.tif" "${convert[@]}" "$work/knr.tif" --scale 0.25 --filter lanczos \
    --compression none
  run vips_resize "$work/vr.tif" vips resize "$in" "$work/vr.tif" 0.25 --kernel lanczos3
}
for ((r = 1; r <= runs; ++r)); do round; done

# The files of the last round: one thread and all cores give the same bytes.
same="yes"
for pair in "k1c knc" "k1lzw knlzw" "k1deflate kndeflate"; do
  read -r a b <<<"$pair"
  cmp -s "$work/$a.tif" "$work/$b.tif" || { same="NO ($a.tif differs from $b.tif)"; status=1; }
done
sizes=$(printf 'LZW kex %s tiffcp %s; Deflate kex %s tiffcp %s bytes' "$(stat -c %s "$work/k1lzw.tif")" \
  "$(stat -c %s "$work/tclzw.tif")" "$(stat -c %s "$work/k1deflate.tif")" "$(stat -c %s "$work/tcdeflate.tif")")
rm -f "$work"/k*.tif "$work"/t*.tif "$work"/v*.tif

# Peak memory: Deflate pages (disk space), colour converted on all cores, one run each (the
# resident size hardly varies with the load).
memory=(--input-profile "$srgb" --output-profile "$adobe" --intent 1 --compression deflate)
vips copy "$in" "$work/m8000.tif[compression=deflate]"
n=$(((large + 7999) / 8000))
vips replicate "$in" "$work/r.tif[compression=deflate,bigtiff]" "$n" "$n"
vips extract_area "$work/r.tif" "$work/m$large.tif[compression=deflate,bigtiff]" 0 0 "$large" "$large"
rm -f "$work/r.tif"
sides=(8000)
[ "$large" = 8000 ] || sides+=("$large")
for s in "${sides[@]}"; do
  run "mem_$s" "$work/out.tif" env "KEX_TILE_CACHE=${budget}M" "$kex" -q convert "$work/m$s.tif" "$work/out.tif" \
    "${memory[@]}"
  rm -f "$work/out.tif"
done
run mem_tificc "$work/out.tif" tificc "-i$srgb" "-o$adobe" "$work/m8000.tif" "$work/out.tif"
rm -f "$work/out.tif" "$work"/m*.tif

echo "load after:  $(uptime)"
echo
echo "8000 x 8000 RGB8, $cores cores, $runs runs each"
printf '  %-44s %9s %9s %12s\n' "" best median "peak RSS"
echo "colour, sRGB -> Adobe RGB, uncompressed"
row "kex convert, 1 thread" kex1_colour
row "kex convert, $cores threads" kexn_colour
row "tificc" tificc
row "vips icc_transform" vips_icc
for codec in lzw deflate; do
  echo "writing $codec"
  row "kex convert, 1 thread" "kex1_$codec"
  row "kex convert, $cores threads" "kexn_$codec"
  row "tiffcp -r 256 -c $([ $codec = lzw ] && echo lzw || echo zip:2)" "tiffcp_$codec"
done
echo "Lanczos to 25 %"
row "kex convert, $cores threads" kexn_resize
row "vips resize --kernel lanczos3" vips_resize
echo "peak memory, colour converted, Deflate, tile budget $budget MiB"
row "kex convert 8000 x 8000" mem_8000
row "kex convert $large x $large" "mem_$large"
row "tificc 8000 x 8000 (for comparison)" mem_tificc
echo "  ($sizes; 1 thread and $cores threads give the same files: $same)"
echo
echo "ratios (best runs)"
c() { check "$1" "$(best "$2")" "$(best "$3")" "$4" "$(median "$2")" "$(median "$3")"; }
c "colour, kex 1 thread / tificc" kex1_colour tificc 0.9
c "colour, kex all cores / vips icc_transform" kexn_colour vips_icc 1.0
c "colour, kex all cores / tificc" kexn_colour tificc 0.3
c "LZW, kex 1 thread / tiffcp" kex1_lzw tiffcp_lzw 1.1
c "LZW, kex all cores / tiffcp" kexn_lzw tiffcp_lzw 0.3
c "Deflate, kex 1 thread / tiffcp" kex1_deflate tiffcp_deflate 1.1
c "Deflate, kex all cores / tiffcp" kexn_deflate tiffcp_deflate 0.3
c "Lanczos 25 %, kex all cores / vips resize" kexn_resize vips_resize 1.0
m8=$(stat_of mem_8000 | cut -d' ' -f3)
ml=$(stat_of "mem_$large" | cut -d' ' -f3)
limit=$((budget + 64))
check "memory 8000^2 / (budget + 64 MiB)" "$m8" "$limit" 1.0
check "memory ${large}^2 / (budget + 64 MiB)" "$ml" "$limit" 1.0
check "memory ${large}^2 / 8000^2" "$ml" "$m8" 1.1
exit $status
