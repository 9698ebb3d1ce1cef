#!/usr/bin/env bash
# Decoding 8-bit JPEG and PNG through the library's readers (keximgtool decode) beside djpeg and
# pngtopnm on the same files (their output to /dev/null). Wall seconds, best of three.
# Usage: decode-vs-peers.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tool="$build/bin/keximgtool"
[ -x "$tool" ] || { echo "decode-vs-peers: $tool not built"; exit 1; }
command -v vips >/dev/null || { echo "decode-vs-peers: vips (to make the pictures) not installed"; exit 0; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kex-decode.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/common.sh"

vips zone "$work/z.v" 6000 4000 --uchar
vips bandjoin "$work/z.v $work/z.v $work/z.v" "$work/rgb.v"
vips copy "$work/rgb.v" "$work/srgb.v" --interpretation srgb
vips jpegsave "$work/srgb.v" "$work/p.jpg" --Q 90
vips pngsave "$work/srgb.v" "$work/p.png" --compression 6
rm -f "$work"/*.v
echo "pictures: 6000 x 4000 RGB; JPEG $(du -h "$work/p.jpg" | cut -f1), PNG $(du -h "$work/p.png" | cut -f1)"

printf '%-6s %8s %8s %8s %10s\n' format kex peer ratio kex_MiB
read -r kt km < <(best3 "$tool" decode "$work/p.jpg")
read -r pt _ < <(best3 djpeg -outfile /dev/null "$work/p.jpg")
printf '%-6s %8s %8s %8s %10s\n' jpeg "$kt" "$pt" "$(ratio "$kt" "$pt")" "$km"
read -r kt km < <(best3 "$tool" decode "$work/p.png")
read -r pt _ < <(best3 pngtopnm "$work/p.png")
printf '%-6s %8s %8s %8s %10s\n' png "$kt" "$pt" "$(ratio "$kt" "$pt")" "$km"
