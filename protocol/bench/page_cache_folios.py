#!/usr/bin/env python3
"""page_cache_folios.py FILE OFFSET LENGTH: the page-cache folios that hold bytes OFFSET to
OFFSET + LENGTH of FILE, as a histogram of folio sizes ("119 x 4 KiB", "1 x 512 KiB, ...").

Splicing a body out of a program's mapped pages takes and drops a reference on the folio of
every page sent; when many pages share one large folio, all workers update the same counter.
Maps the file, touches each page, and reads the page frame numbers from /proc/self/pagemap and
the compound-page flags from /proc/kpageflags (both need root). The first folio is counted from
OFFSET on, so it may show smaller than it is."""
import collections
import mmap
import os
import struct
import sys

PAGE = 4096
KPF_COMPOUND_HEAD = 15
KPF_COMPOUND_TAIL = 16


def main():
    path, offset, length = sys.argv[1], int(sys.argv[2], 0), int(sys.argv[3], 0)
    first = offset - offset % PAGE
    pages = (offset + length - first + PAGE - 1) // PAGE
    with open(path, 'rb') as file:
        mapped = mmap.mmap(file.fileno(), 0, prot=mmap.PROT_READ)
        for page in range(pages):
            mapped[first + page * PAGE]
        # The mapping's address: the only mapping of this inode at file offset 0.
        inode = os.fstat(file.fileno()).st_ino
        base = None
        with open('/proc/self/maps') as maps:
            for line in maps:
                fields = line.split()
                if len(fields) >= 6 and int(fields[4]) == inode and int(fields[2], 16) == 0:
                    base = int(fields[0].split('-')[0], 16)
        if base is None:
            sys.exit('page_cache_folios: the mapping is not in /proc/self/maps')
        sizes = []
        with open('/proc/self/pagemap', 'rb') as pagemap, open('/proc/kpageflags', 'rb') as kpageflags:
            for page in range(pages):
                pagemap.seek(((base + first) // PAGE + page) * 8)
                frame = struct.unpack('Q', pagemap.read(8))[0] & ((1 << 55) - 1)
                if frame == 0:
                    sys.exit('page_cache_folios: no page frame numbers (needs root)')
                kpageflags.seek(frame * 8)
                flags = struct.unpack('Q', kpageflags.read(8))[0]
                if flags >> KPF_COMPOUND_TAIL & 1 and sizes:
                    sizes[-1] += 1
                else:
                    sizes.append(1)
    histogram = collections.Counter(sizes)
    print(', '.join(f'{count} x {size * PAGE // 1024} KiB' for size, count in sorted(histogram.items(), reverse=True)))


if __name__ == '__main__':
    main()
