#!/usr/bin/env bash
# Lanczos to 25 % of an 8000 x 8000 RGB8 TIFF with `kex convert` (one thread and all cores)
# beside `vips resize` at its default concurrency; the resize half of
# bench/colour/convert-vs-peers.sh. Usage: lanczos-vs-vips.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/../colour/convert-vs-peers.sh" "${1:-build}" resize
