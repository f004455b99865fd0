#!/usr/bin/env python3
"""A qcow2 image whose conversion takes many minutes, made in a moment: every cluster of its
disk (2 MiB clusters) is the same compressed cluster of non-zero bytes, which a reader
inflates again for each cluster, and nothing of it is a hole of the file.

    long_source.py SIZE_IN_BYTES PATH
"""
import struct
import subprocess
import sys

CLUSTER = 2 << 20


def main():
    size, path = int(sys.argv[1]), sys.argv[2]
    subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=2M", path,
                    str(size)], check=True)
    subprocess.run(["qemu-io", "-f", "qcow2", "-c", "write -c -P 0x5a 0 2M", path], check=True,
                   stdout=subprocess.DEVNULL)
    with open(path, "r+b") as f:
        header = f.read(104)
        l1_size, l1_offset = struct.unpack(">IQ", header[36:48])
        f.seek(l1_offset)
        l1 = list(struct.unpack(">%dQ" % l1_size, f.read(8 * l1_size)))
        mask = (1 << 56) - 1 - (CLUSTER - 1)
        f.seek(l1[0] & mask)
        compressed = struct.unpack(">Q", f.read(8))[0]
        assert compressed & (1 << 62), "the first cluster is not compressed"
        f.seek(0, 2)
        end = (f.tell() + CLUSTER - 1) // CLUSTER * CLUSTER
        entries = CLUSTER // 8
        table = struct.pack(">Q", compressed) * entries
        for i in range(l1_size):
            if l1[i] & mask == 0:
                l1[i] = end | (1 << 63)
                end += CLUSTER
            f.seek(l1[i] & mask)
            f.write(table)
        f.seek(l1_offset)
        f.write(struct.pack(">%dQ" % l1_size, *l1))


if __name__ == "__main__":
    main()
