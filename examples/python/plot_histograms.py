#!/usr/bin/env python3
"""Draws the cost histograms of every scheme at key width 16 into a PNG file:

    python3 examples/python/plot_histograms.py [OUTPUT.png]

(default histograms-w16.png). Needs the splitcoding package installed (or on PYTHONPATH) and
matplotlib (Debian: python3-matplotlib); it draws without a display.
"""

import sys

import matplotlib

matplotlib.use("Agg")  # no display needed
import matplotlib.pyplot as plt

import splitcoding

WIDTH = 16


def main(output):
    histograms = {scheme: splitcoding.histogram(WIDTH, scheme) for scheme in splitcoding.SCHEMES}
    figure, axes = plt.subplots(figsize=(9, 4.5))
    bar_width = 0.8 / len(histograms)
    for index, (scheme, ranges) in enumerate(histograms.items()):
        total = sum(ranges.values())
        average = sum(cost * count for cost, count in ranges.items()) / total
        offset = (index - (len(histograms) - 1) / 2) * bar_width
        costs = sorted(ranges)
        axes.bar(
            [cost + offset for cost in costs],
            [100 * ranges[cost] / total for cost in costs],
            width=bar_width,
            label=f"{scheme} (average {average:.2f})",
        )
    axes.set_xlabel("entries per range")
    axes.set_ylabel("share of all ranges (%)")
    axes.set_title(f"Entries per range over all {total:,} ranges of {WIDTH}-bit keys")
    axes.set_xticks(range(1, max(max(ranges) for ranges in histograms.values()) + 1))
    axes.legend()
    axes.grid(axis="y", alpha=0.3)
    figure.tight_layout()
    figure.savefig(output, dpi=100)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "histograms-w16.png")
