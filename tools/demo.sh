#!/usr/bin/env bash
# Runs the detector on the bundled sample frames with the bundled model and
# summarises what it found. Usage: tools/demo.sh BUILD_DIR
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
OUT=$ROOT/out/demo
MODEL=$BUILD/model/demo.om
SAMPLES=$ROOT/model/samples

echo "library version: $("$BUILD/tools/tq_motor_detect" --version 2>/dev/null || true)"
if [ ! -f "$MODEL" ] || [ ! -x "$BUILD/tools/tq_motor_detect" ]; then
  echo "demo model or detector tool missing; running the suppression demo instead"
  exec "$BUILD/tools/nms_demo" "$ROOT/tools/nms_demo/nms_demo.txt"
fi

rm -rf "$OUT"
mkdir -p "$OUT/pictures"
"$BUILD/tools/tq_motor_detect" --model "$MODEL" --classes "$ROOT/model/classes.txt" --threshold 0.25 \
  --draw "$OUT/pictures" --out "$OUT/detections.jsonl" --timing "$SAMPLES"

frames=$(grep -c '"source"' "$OUT/detections.jsonl" || true)
echo
echo "frames:     $frames"
echo "boxes per class:"
while read -r name; do
  [ -n "$name" ] || continue
  n=$(grep -o "\"class\":\"$name\"" "$OUT/detections.jsonl" | wc -l)
  printf '  %-12s %s\n' "$name" "$n"
done < "$ROOT/model/classes.txt"
echo "detections: $OUT/detections.jsonl"
echo "pictures:   $OUT/pictures/"
