#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Seeded, reproducible folders for the benchmarks.

  make_trees.py small DIR   100,000 small files (0 to 2 KiB) in three levels of nested folders
  make_trees.py large DIR   10,000 files of varied size totalling exactly 1 GiB
  make_trees.py base64 DIR  192 MiB of bytes as base64 text (blob.b64) and as bytes (blob.bin)

A tree that is already complete (the stamp file DIR.complete beside it says so) is left as it is.
"""
import base64
import os
import random
import sys

def make_small(root, rng):
    names = [f"{rng.getrandbits(40):010x}" for _ in range(100)]
    count = 0
    for a in range(10):
        for b in range(10):
            for c in range(10):
                folder = os.path.join(root, f"p{a}", f"q{b}", f"r{c}")
                os.makedirs(folder, exist_ok=True)
                for n in range(100):
                    size = rng.randrange(0, 2048)
                    with open(os.path.join(folder, f"{names[n]}-{count}.txt"), "wb") as f:
                        f.write(rng.randbytes(size))
                    count += 1
    return count


def make_large(root, rng):
    files, total = 10_000, 1 << 30
    weights = [rng.random() ** 3 + 0.05 for _ in range(files)]
    scale = total / sum(weights)
    sizes = [int(w * scale) for w in weights]
    sizes[-1] += total - sum(sizes)
    block = rng.randbytes(64 << 20)
    for i, size in enumerate(sizes):
        folder = os.path.join(root, f"d{i % 50:02d}")
        os.makedirs(folder, exist_ok=True)
        offset = rng.randrange(0, len(block) - min(size, len(block)) + 1)
        with open(os.path.join(folder, f"file-{i:05d}.bin"), "wb") as f:
            remaining = size
            while remaining:
                piece = block[offset:offset + remaining]
                f.write(piece)
                remaining -= len(piece)
                offset = 0
    return files


def make_base64(root, rng):
    os.makedirs(root, exist_ok=True)
    data = rng.randbytes(192 << 20)
    with open(os.path.join(root, "blob.bin"), "wb") as f:
        f.write(data)
    with open(os.path.join(root, "blob.b64"), "wb") as f:
        f.write(base64.b64encode(data))
    return 1


def main():
    kind, root = sys.argv[1], sys.argv[2]
    stamp = root.rstrip("/") + ".complete"
    if os.path.exists(stamp):
        return
    make = {"small": make_small, "large": make_large, "base64": make_base64}[kind]
    os.makedirs(root, exist_ok=True)
    count = make(root, random.Random(f"zarnith-{kind}"))
    with open(stamp, "w") as f:
        f.write(f"{count}\n")


if __name__ == "__main__":
    main()
