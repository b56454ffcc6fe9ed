#!/usr/bin/env python3
"""Summary of a digest_trace.c output: bytes and calls by caller.

    python3 bench/digest_trace_report.py TRACE_FILE [DEPTH] [ROLLOUTS]

Frames inside the digest helpers themselves are skipped, so the key is the
first DEPTH frames (default 2) that asked for a digest. With ROLLOUTS, the
figures are also given per rollout.
"""
import collections
import subprocess
import sys

METHODS = {672: "sha256", 64: "sha1", 1056: "blake2b512"}
# Frames that only pass a digest on: the key starts below them.
HELPERS = ("digest::", "sha256_text", "stable_json_hash", "stable_value_hash", "stable_id",
           "prefixed_hash_id", "FramedHasher", "EvpDigest")


def resolve(entries):
    by_file = collections.defaultdict(set)
    for _, _, _, frames in entries:
        for f in frames:
            path, _, off = f.rpartition("+")
            by_file[path].add(int(off, 16))
    names = {}
    for path, offsets in by_file.items():
        offsets = sorted(offsets)
        if path in ("?", "") or not offsets:
            continue
        # Return addresses: the call is the byte before. With -a each address
        # heads its own group of (function, line) pairs, inlined ones first.
        out = subprocess.run(["addr2line", "-a", "-f", "-C", "-i", "-e", path] +
                             [hex(o - 1) for o in offsets],
                             capture_output=True, text=True).stdout.splitlines()
        groups, current = [], None
        for line in out:
            if line.startswith("0x"):
                current = []
                groups.append(current)
            else:
                current.append(line)
        for o, g in zip(offsets, groups):
            names[f"{path}+{hex(o)}"] = [short(fn) for fn in g[0::2]] or ["??"]
    return names


def short(name):
    name = name.replace("quarn_optimizer_platform::", "").replace("quarn_optimizer::", "")
    depth, out = 0, []
    for ch in name:  # drop argument lists and template arguments
        if ch in "(<":
            depth += 1
        elif ch in ")>":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out)


def main():
    path = sys.argv[1]
    depth = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    rollouts = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    entries = []
    for line in open(path):
        parts = line.split()
        entries.append((int(parts[0]), int(parts[1]), int(parts[2]), parts[3:]))
    names = resolve(entries)
    sums = collections.defaultdict(lambda: [0, 0])
    total = [0, 0]
    for nbytes, calls, method, frames in entries:
        chain = []
        for f in frames:
            chain.extend(names.get(f, [f.rpartition("/")[2]]))
        chain = [c for c in chain if not c.startswith(HELPERS) and "libcrypto" not in c]
        key = (METHODS.get(method, str(method)),) + tuple(chain[:depth])
        sums[key][0] += nbytes
        sums[key][1] += calls
        total[0] += nbytes
        total[1] += calls
    per = (lambda v: f" {v / rollouts:10.1f}") if rollouts else (lambda v: "")
    head = "   bytes/ro  calls/ro" if rollouts else ""
    print(f"{'bytes':>12} {'calls':>8}{head}  method  caller chain (innermost first)")
    for key, (b, c) in sorted(sums.items(), key=lambda kv: -kv[1][0]):
        print(f"{b:12d} {c:8d}{per(b)}{per(c)}  {key[0]:6s}  {' < '.join(key[1:])}")
    print(f"{total[0]:12d} {total[1]:8d}{per(total[0])}{per(total[1])}  total")


if __name__ == "__main__":
    main()
