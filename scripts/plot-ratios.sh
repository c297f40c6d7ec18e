#!/usr/bin/env bash
# Regenerates docs/ratios.png: average entries per range against key width, 1 to 64, for split
# coding, plain prefix expansion, the optimal prefix encoding and Gray coding, over all ranges and
# over the extremal ones (where Gray coding's costs are prefix expansion's), from
# 'splitcoding stats --format csv'. Needs gnuplot
# (Debian package gnuplot-nox) and a built binary.
# Usage: scripts/plot-ratios.sh [path/to/splitcoding]
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-build/splitcoding}
data=$(mktemp)
extremal=$(mktemp)
trap 'rm -f "$data" "$extremal"' EXIT
"$binary" stats --widths 1-64 --format csv >"$data"
"$binary" stats --widths 1-64 --format csv --extremal >"$extremal"

gnuplot <<GNUPLOT
set terminal pngcairo size 900,560 font "sans,11"
set output "docs/ratios.png"
set datafile separator ","
set key top left
set grid
set title "Average TCAM entries per range, over all ranges of each key width"
set xlabel "key width (bits)"
set ylabel "entries per range"
set xrange [1:64]
set xtics 4
plot "$data" every ::1 using 1:7 with linespoints pt 7 ps 0.5 title "prefix expansion", \
     "$data" every ::1 using 1:4 with linespoints pt 7 ps 0.5 title "split coding", \
     "$data" every ::1 using 1:10 with linespoints pt 7 ps 0.5 title "optimal", \
     "$data" every ::1 using 1:13 with linespoints pt 7 ps 0.5 title "Gray coding", \
     "$extremal" every ::1 using 1:7 with lines dt 2 title "prefix expansion and Gray coding, extremal ranges", \
     "$extremal" every ::1 using 1:4 with lines dt 2 title "split coding, extremal ranges", \
     "$extremal" every ::1 using 1:10 with lines dt 2 title "optimal, extremal ranges"
GNUPLOT
echo "wrote docs/ratios.png"
