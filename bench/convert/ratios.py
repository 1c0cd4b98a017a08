#!/usr/bin/env python3
"""Runs convert_bench (or reads its --benchmark_format=json output) and prints the frame times
and the ratios to libyuv (cache-hot) and to memcpy (from memory).

  bench/convert/ratios.py build/bench/bench/convert/convert_bench [benchmark flags...]
  bench/convert/ratios.py results.json
"""
import json
import subprocess
import sys


def load(argv):
    if argv[0].endswith(".json"):
        with open(argv[0]) as f:
            return json.load(f)
    out = subprocess.run([argv[0], "--benchmark_format=json", *argv[1:]], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main():
    data = load(sys.argv[1:])
    mean, best = {}, {}
    for b in data["benchmarks"]:
        name = b["run_name"].split("/min_time")[0]
        if b.get("aggregate_name") == "median":
            mean[name] = b["real_time"]
        elif b.get("aggregate_name") == "min":
            # Benchmarks that time no single frame (the mask rebuild) have no best_ms: the
            # fastest repetition's mean stands in.
            best[name] = b.get("best_ms", b["real_time"])
    print(f"{'benchmark':52} {'median ms':>10} {'best ms':>9}  ratios (median, best)")
    for name in mean:
        parts = name.split("/")
        ratio = ""
        if parts[0] == "BGRAToNV12":
            size, where = parts[1], parts[3]
            ref = f"libyuv_ARGBToNV12/{size}/{where}" if where == "hot" else f"memcpy/{size}/{where}"
            if ref in mean:
                ratio = (f"{mean[name] / mean[ref]:.2f}x, {best[name] / best[ref]:.2f}x of "
                         f"{ref.split('/')[0]}")
        print(f"{name:52} {mean[name]:10.3f} {best[name]:9.3f}  {ratio}")


main()
