#!/bin/bash
# Every writer timed against `qemu-img convert` doing the same work, in one interleaved series
# (each round runs every work once, ours and qemu-img's back to back, the order swapped every
# round). Each command starts with every file of its source in the page cache (the files the
# source's open reads: extents and parents too) and is followed by an fsync of every file it
# wrote; the files are the ones the writer itself names for that write. Reports medians with
# min-max, the time ratio, the bytes the outputs allocate, the peak resident memory of both
# tools (/usr/bin/time) and, for every source, two bounds: a copy of as many bytes as the disk
# uses and `cp --sparse=always` of the source's files. Every output of ours (in every round) and
# of qemu-img (in the first) is compared with its source by `qemu-img compare`; a mismatch
# marks the row and makes the script exit with status 1.
#
# Sets of disks:
#   random: one disk made over random bytes: an MBR with one ext4 partition from sector 2048,
#     the file system made by mke2fs over a file already filled with random bytes (blocks mkfs
#     never writes hold garbage, as on a reused disk), with random files filling about 45 % of
#     it. Works: every writer, and qemu-made VHDX, qcow2 and VDI images of the disk read back to
#     a raw image (read-vhdx, ...). With --no-map, every writer and every read also without the
#     used-sector map (work "KIND-nomap"): the whole disk copied. Outputs made with the map are
#     compared with the disk whose free ext4 blocks (as dumpe2fs lists them) are zeros.
#   read: --read-mib (256) MiB of random bytes, made into a qcow2 and a VDI by qemu-img, each
#     read whole to a raw image without the map (read-qcow2-nomap, read-vdi-nomap) and with it.
#   big: empty and nearly empty (--big-fill-mib, 4, pieces of 1 MiB written by qemu-io) images
#     made by qemu-img create: qcow2 and VHDX of --big-tib ("16 64") TiB, a qcow2 child holding
#     the pieces over an empty qcow2 parent of that size, a qcow2 child (empty, and holding the
#     pieces) over an empty sparse raw file of 1 TiB, and a dynamic VHD of 2040 GiB. Works:
#     --big-works ("qcow2 vhdx vmdk"), raw and vdi as well from the raw file's chain, and vhd
#     from the VHD. qemu-img 7.2 has no
#     block status for VHDX, so it reads a VHDX source whole: its commands there get at most
#     --big-limit (30) seconds and, once over it, are not run again; outputs read by qemu-img as
#     VHDX above 1 TiB are not compared, for the same reason.
#   sparse: sparse files of each size with a GPT and one ext4 partition (lazy inode tables) over
#     the whole disk, all holding the same files (taken from /usr). Works: every writer.
#   prealloc: images whose tables store every block but whose files hold only what was written:
#     a static VDI, a qcow2 with preallocated metadata and a flat VMDK of --prealloc-gib (16)
#     GiB, 30 MiB written with qemu-io, and a 4 GiB qcow2 preallocated with fallocate, 4 MiB
#     written. Works: the VMDK and qcow2 writers (the fallocated qcow2: VMDK only).
#
#   bench/bench_all.sh [--quick] [--set random|read|big|sparse|prealloc|all] [--disk-gib N]
#                      [--read-mib N] [--big-tib "16 64"] [--big-fill-mib N] [--big-works "..."]
#                      [--big-limit SECONDS] [--compare-limit SECONDS]
#                      [--sizes "4 16 ..."] [--prealloc-gib N]
#                      [--files-mib N] [--runs N] [--big-runs N] [--works "vhd qcow2 ..."]
#                      [--limit SECONDS] [--no-check] [--no-map] [--keep FILE] [--dir DIR]
#                      [--build DIR]
#
# Defaults: every set, a 4 GiB random disk, sparse disks of 4, 16, 64, 256 and 2040 GiB (2040 GiB
# is the largest disk a VHD holds) with 1024 MiB of files, 3 runs (1 for sparse disks above
# 64 GiB), at most 1800 s per command. --quick: a 2 GiB random disk, sparse disks of 4 and 16
# GiB with 256 MiB of files, one run. In the first round every output of ours is also checked
# with `qemu-img check` where qemu-img checks that format. --no-check leaves out every check and
# compare; a compare that takes more than --compare-limit (600) seconds is stopped and reported as
# such. --keep copies the raw results.
# Needs cmake, mke2fs, dumpe2fs, sfdisk, python3, qemu-img, qemu-io, bc, coreutils'
# timeout and /usr/bin/time.
# Never run by the test suite.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
set_name=all
disk_gib=4
read_mib=256
big_tib="16 64"
big_fill_mib=4
big_works="qcow2 vhdx vmdk"
big_limit=30
compare_limit=600
prealloc_gib=16
sizes="4 16 64 256 2040"
files_mib=1024
runs=3
big_runs=1
limit=1800
check=1
nomap=0
keep=
writers="vhd fixed vhdx vmdk stream qcow qcow-c qcow2 qcow2-c vdi parallels bundle"
works=
base=${TMPDIR:-/tmp}
build="$here/../build-bench"
usage() {
    sed -n '/^#   bench/,/^#  *\[--limit/p' "$0" | sed 's/^# *//' >&2
    exit 2
}
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) disk_gib=2; sizes="4 16"; files_mib=256; runs=1; big_runs=1; shift ;;
        --set) set_name=$2; shift 2 ;;
        --disk-gib) disk_gib=$2; shift 2 ;;
        --read-mib) read_mib=$2; shift 2 ;;
        --big-tib) big_tib=$2; shift 2 ;;
        --big-fill-mib) big_fill_mib=$2; shift 2 ;;
        --big-works) big_works=$2; shift 2 ;;
        --big-limit) big_limit=$2; shift 2 ;;
        --compare-limit) compare_limit=$2; shift 2 ;;
        --sizes) sizes=$2; shift 2 ;;
        --prealloc-gib) prealloc_gib=$2; shift 2 ;;
        --files-mib) files_mib=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --big-runs) big_runs=$2; shift 2 ;;
        --works) works=$2; shift 2 ;;
        --limit) limit=$2; shift 2 ;;
        --no-check) check=0; shift ;;
        --no-map) nomap=1; shift ;;
        --keep) keep=$2; shift 2 ;;
        --dir) base=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        *) usage ;;
    esac
done
case "$set_name" in random|read|big|sparse|prealloc|all) ;; *) usage ;; esac
if [ -z "$works" ]; then
    works="$writers read-vhdx read-qcow2 read-vdi"
    if [ "$nomap" -eq 1 ]; then
        for w in $writers; do works="$works $w-nomap"; done
        works="$works read-vhdx-nomap read-qcow2-nomap read-vdi-nomap"
    fi
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$here/.." -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target convert_bench -j3 >/dev/null
driver=$(find "$build" -name convert_bench -type f -perm -u+x | head -n 1)

work=$(mktemp -d "$base/bench_all.XXXXXX")
trap 'rm -rf "$work"' EXIT
results="$work/results.txt"
checks="$work/checks.txt"
: > "$results"
: > "$checks"

# qemu-img's options for the format each kind writes. It has no bundle writer: the bundle is
# timed against its single Parallels file. Its compressed qcow output fails (7.2 exits with 1
# and no message), so compressed qcow is timed against its compressed qcow2.
qemu_args() {
    case "$1" in
        vhd) echo "-O vpc -o subformat=dynamic" ;;
        fixed) echo "-O vpc -o subformat=fixed" ;;
        vhdx) echo "-O vhdx" ;;
        vmdk) echo "-O vmdk" ;;
        stream) echo "-O vmdk -o subformat=streamOptimized" ;;
        qcow) echo "-O qcow" ;;
        qcow-c) echo "-c -O qcow2" ;;
        qcow2) echo "-O qcow2" ;;
        qcow2-c) echo "-c -O qcow2" ;;
        vdi) echo "-O vdi" ;;
        parallels|bundle) echo "-O parallels" ;;
        raw) echo "-O raw" ;;
    esac
}
source_format() {  # qemu-img's name of a source's format, by the extension
    case "$1" in *.raw) echo raw ;; *.vhd) echo vpc ;; *) echo "${1##*.}" ;; esac
}
# qemu-img's name of the format a tool writes for a kind.
image_format() {  # TOOL KIND
    case "$2" in
        vhd|fixed) echo vpc ;; vmdk|stream) echo vmdk ;; qcow2|qcow2-c) echo qcow2 ;;
        qcow|qcow-c) if [ "$1" = qemu ] && [ "$2" = qcow-c ]; then echo qcow2; else echo qcow; fi ;;
        parallels|bundle) echo parallels ;; *) echo "$2" ;;
    esac
}
# qemu-img check's format name, empty where it checks nothing.
check_format() {
    case "$1" in
        vhdx) echo vhdx ;; vmdk|stream) echo vmdk ;; qcow2|qcow2-c) echo qcow2 ;;
        vdi) echo vdi ;; parallels) echo parallels ;;
    esac
}

# Every file a source's open reads (the image, its extents, its parents), as the program opens
# it; the path alone where the program does not open it.
declare -A source_files
sources_of() {
    if [ -z "${source_files[$1]+set}" ]; then
        source_files[$1]=$("$driver" --sources "$1" 2>/dev/null) || source_files[$1]=$1
        [ -n "${source_files[$1]}" ] || source_files[$1]=$1
    fi
    printf '%s\n' "${source_files[$1]}"
}

# Reads the data ranges of the files (holes are skipped), so that a run starts with its
# source's data in the page cache whatever ran before it.
warm() {
    [ $# -gt 0 ] || return 0
    python3 - "$@" <<'PY'
import os, sys
for path in sys.argv[1:]:
    fd = os.open(path, os.O_RDONLY)
    end = os.fstat(fd).st_size
    at = 0
    while at < end:
        try:
            at = os.lseek(fd, at, os.SEEK_DATA)
        except OSError:
            break
        hole = os.lseek(fd, at, os.SEEK_HOLE)
        while at < hole:
            n = min(hole - at, 8 << 20)
            os.pread(fd, n, at)
            at += n
    os.close(fd)
PY
}

# fsync of every file of the outputs that exists (a directory: every file in it, then itself).
sync_outputs() {
    local f x files=()
    for f in "$@"; do
        if [ -d "$f" ]; then
            while IFS= read -r -d '' x; do files+=("$x"); done < <(find "$f" -type f -print0)
            files+=("$f")
        elif [ -e "$f" ]; then
            files+=("$f")
        fi
    done
    [ ${#files[@]} -eq 0 ] || sync -- "${files[@]}"
}

# measure DISK WORK TOOL LIMIT COMMAND...: one timed run (command and the fsync of every file in
# outs), starting with the files in warm_list in the page cache; then one results line: disk
# work tool seconds allocated-bytes apparent-bytes peak-KiB status. Sets last_status.
outs=()
warm_list=()
measure() {
    local d=$1 w=$2 tool=$3 lim=$4
    shift 4
    rm -rf "${outs[@]}"
    # The removal of the last output (its blocks freed, and discarded where the file system does
    # so) is committed before the clock starts, so that no command pays for its predecessor's.
    sync -f "$work"
    warm "${warm_list[@]}"
    local t0 t1 status=ok
    t0=$(date +%s.%N)
    if ! /usr/bin/time -f %M -o "$work/time.txt" timeout -s KILL "$lim" "$@" \
            > "$work/cmd.log" 2>&1; then
        if [ "$(( $(date +%s) - ${t0%.*} ))" -ge "$lim" ]; then status=timeout; else status=failed; fi
        echo "$d $w $tool: $status" >&2
        tail -n 3 "$work/cmd.log" >&2
    fi
    sync_outputs "${outs[@]}"
    t1=$(date +%s.%N)
    local rss alloc=0 apparent=0 present=() f
    rss=$(tail -n 1 "$work/time.txt")
    case "$rss" in *[!0-9]*|'') rss=0 ;; esac
    for f in "${outs[@]}"; do [ -e "$f" ] && present+=("$f"); done
    if [ ${#present[@]} -gt 0 ]; then
        # du counts a file once however many of the paths reach it.
        alloc=$(du -s -c -B1 "${present[@]}" | tail -n 1 | cut -f1)
        apparent=$(du -s -c -B1 --apparent-size "${present[@]}" | tail -n 1 | cut -f1)
    fi
    last_status=$status
    echo "$d $w $tool $(echo "$t1 - $t0" | bc -l) $alloc $apparent $rss $status" >> "$results"
}

# Bytes of a disk image as qemu-img sees them.
virtual_size() {
    qemu-img info -f "$2" --output=json "$1" | python3 -c 'import json,sys; print(json.load(sys.stdin)["virtual-size"])'
}

# verify DISK WORK TOOL KIND OUTPUT REFERENCE: qemu-img check (ours, first round) and qemu-img
# compare of the output with the reference image; one line per verdict in the checks file.
verify() {
    local d=$1 w=$2 tool=$3 kind=$4 out=$5 ref=$6 image=$5 f fmt rfmt
    [ "$check" -eq 1 ] || return 0
    [ -d "$out" ] && image=$(find "$out" -name '*.hds' | head -n 1)
    if [ ! -e "$image" ]; then
        echo "$d $w $tool compare missing" >> "$checks"
        return 0
    fi
    fmt=$(image_format "$tool" "$kind")
    rfmt=$(source_format "$ref")
    f=$(check_format "$kind")
    if [ "$tool" = ours ] && [ "${round:-1}" -eq 1 ] && [ -n "$f" ] && [ "$fmt" = "$f" ]; then
        if qemu-img check -q -f "$f" "$image" > "$work/check.log" 2>&1; then
            echo "$d $w $tool check ok" >> "$checks"
        else
            echo "CHECK FAILED: $d $w" >&2
            cat "$work/check.log" >&2
            echo "$d $w $tool check failed" >> "$checks"
        fi
    fi
    if { [ "$fmt" = vhdx ] || [ "$rfmt" = vhdx ]; } &&
            [ "$(virtual_size "$ref" "$rfmt")" -gt $((1 << 40)) ]; then
        echo "$d $w $tool compare skipped" >> "$checks"
        return 0
    fi
    local rc=0
    timeout -s KILL "$compare_limit" qemu-img compare -q -f "$rfmt" -F "$fmt" "$ref" "$image" \
        > "$work/check.log" 2>&1 || rc=$?
    if [ "$rc" -eq 0 ]; then
        echo "$d $w $tool compare ok" >> "$checks"
    elif [ "$rc" -eq 137 ]; then
        echo "$d $w $tool compare over-${compare_limit}s" >> "$checks"
    else
        echo "COMPARE FAILED: $d $w $tool" >&2
        cat "$work/check.log" >&2
        echo "$d $w $tool compare mismatch" >> "$checks"
    fi
}

# A file of N random bytes (made once for each size), whose copy is the bound of a disk using N
# bytes.
make_used() {
    if [ ! -f "$work/used.bin" ] || [ "$(stat -c %s "$work/used.bin")" -ne "$1" ]; then
        head -c "$1" /dev/urandom > "$work/used.bin"
    fi
}

# run_works DISK SOURCE ROUNDS MAPREF USED [WORKS]: every work (of the list given, else --works)
# on one source, interleaved, after the two bounds of each round. MAPREF: the image that an
# output made with the used-sector map equals (empty: the source itself, or $twin when set: an
# image of the same content in a format qemu-img compares without reading it whole). USED: the
# bytes the disk uses (0: no copy bound).
twin=
declare -A qemu_over
run_works() {
    local d=$1 src=$2 rounds=$3 mapref=$4 used=$5 list=${6:-$works} w kind s out ext f nm ref lim
    local -a src_files
    mapfile -t src_files < <(sources_of "$src")
    [ "$used" -gt 0 ] && make_used "$used"
    mkdir -p "$work/cps"
    for round in $(seq "$rounds"); do
        echo "$d: round $round of $rounds"
        if [ "$used" -gt 0 ]; then
            outs=("$work/copy.bin"); warm_list=("$work/used.bin")
            measure "$d" copy copy "$limit" cp "$work/used.bin" "$work/copy.bin"
            rm -f "$work/copy.bin"
        fi
        outs=(); for f in "${src_files[@]}"; do outs+=("$work/cps/$(basename "$f")"); done
        warm_list=("${src_files[@]}")
        measure "$d" cp-sparse copy "$limit" cp --sparse=always "${src_files[@]}" "$work/cps/"
        rm -f "${outs[@]}"
        for w in $list; do
            kind=$w
            s=$src
            nm=0
            case "$w" in
                read-*) f=${w#read-}
                        case "$f" in *-nomap) f=${f%-nomap}; nm=1 ;; esac
                        kind=raw; s="$work/src.$f"
                        [ -f "$s" ] || continue ;;
                *-nomap) [ "$d" = random ] || continue
                         kind=${w%-nomap}; nm=1 ;;
            esac
            local ours=()
            [ "$nm" -eq 1 ] && ours=(env CONVERT_BENCH_NO_MAP=1)
            ref=$mapref
            [ "$nm" -eq 1 ] || [ -z "$ref" ] && ref=${twin:-$s}
            ext=img
            [ "$kind" = bundle ] && ext=hdd
            out="$work/out.$ext"
            ours+=("$driver" "$kind" "$s" "$out")
            # shellcheck disable=SC2046,SC2207
            local qemu=(qemu-img convert -f "$(source_format "$s")" $(qemu_args "$kind") "$s" "$out")
            mapfile -t outs < <("$driver" --files "$kind" "$s" "$out" 2>/dev/null)
            [ ${#outs[@]} -gt 0 ] || outs=("$out")
            mapfile -t warm_list < <(sources_of "$s")
            lim=$limit
            case "$d" in *TiB|*-vhd-2040GiB) lim=$big_limit ;; esac
            run_ours() {
                measure "$d" "$w" ours "$limit" "${ours[@]}"
                verify "$d" "$w" ours "$kind" "$out" "$ref"
            }
            run_qemu() {
                if [ -n "${qemu_over[$d/$w]+set}" ]; then return 0; fi
                measure "$d" "$w" qemu "$lim" "${qemu[@]}"
                [ "$last_status" = timeout ] && qemu_over[$d/$w]=1
                if [ "$round" -eq 1 ] && [ "$last_status" = ok ]; then
                    verify "$d" "$w" qemu "$kind" "$out" "${twin:-$s}"
                fi
            }
            if [ $((round % 2)) -eq 1 ]; then run_ours; run_qemu; else run_qemu; run_ours; fi
            rm -rf "${outs[@]}"
        done
    done
}

# ---- The disk made over random bytes ------------------------------------------------------------
make_random_disk() {
    local disk=$1 fs="$work/fs.img"
    local total=$((disk_gib * 1024 * 1024 * 1024))
    local part_bytes=$((total - 1048576))
    echo "making a $disk_gib GiB disk over random bytes"
    head -c "$part_bytes" /dev/urandom > "$fs"
    mkdir "$work/root"
    python3 - "$work/root" "$((part_bytes * 9 / 20))" <<'PY'
import os, sys
root, budget = sys.argv[1], int(sys.argv[2])
blob = os.urandom(64 << 20)
used, i = 0, 0
while used < budget:
    size = min((1 + i % 24) << 20, budget - used)
    folder = os.path.join(root, "d%02d" % (i % 16))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d.bin" % i), "wb") as f:
        start = (i * 7919 << 12) % (len(blob) - size) if size < len(blob) else 0
        f.write(blob[start:start + size])
    used += size
    i += 1
PY
    mke2fs -q -F -t ext4 -E nodiscard -d "$work/root" "$fs"
    rm -rf "$work/root"
    used_bytes=$(dumpe2fs -h "$fs" 2>/dev/null | python3 -c '
import re, sys
t = sys.stdin.read()
g = lambda k: int(re.search(r"^" + k + r":\s+(\d+)", t, re.M).group(1))
print((g("Block count") - g("Free blocks")) * g("Block size"))')
    python3 - "$disk" "$((part_bytes / 512))" <<'PY'
import struct, sys
disk, sectors = sys.argv[1], int(sys.argv[2])
mbr = bytearray(512)
struct.pack_into("<B3sB3sII", mbr, 446, 0, b"\xfe\xff\xff", 0x83, b"\xfe\xff\xff", 2048, sectors)
mbr[510:512] = b"\x55\xaa"
with open(disk, "wb") as f:
    f.write(mbr)
    f.truncate(1048576)
PY
    cat "$fs" >> "$disk"
    # The disk as a conversion with the used-sector map leaves it: the blocks dumpe2fs calls free
    # read as zeros (holes punched into a copy).
    cp --sparse=always "$disk" "$work/expected.raw"
    python3 - "$work/expected.raw" "$fs" 1048576 <<'PY'
import ctypes, os, re, subprocess, sys
image, fs, offset = sys.argv[1], sys.argv[2], int(sys.argv[3])
text = subprocess.run(["dumpe2fs", fs], capture_output=True, text=True, check=True).stdout
block = int(re.search(r"^Block size:\s+(\d+)", text, re.M).group(1))
libc = ctypes.CDLL(None, use_errno=True)
libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long]
PUNCH_HOLE_KEEP_SIZE = 3
fd = os.open(image, os.O_RDWR)
for line in re.findall(r"^\s+Free blocks: (.*)$", text, re.M):
    for item in filter(None, (x.strip() for x in line.split(","))):
        a, _, b = item.partition("-")
        first, last = int(a), int(b or a)
        if libc.fallocate(fd, PUNCH_HOLE_KEEP_SIZE, offset + first * block,
                          (last - first + 1) * block) != 0:
            sys.exit("fallocate: " + os.strerror(ctypes.get_errno()))
os.close(fd)
PY
    rm -f "$fs"
    echo "random $disk_gib GiB disk, ext4 used bytes $used_bytes" >> "$work/notes.txt"
}

# ---- Sparse disks holding the same files ----------------------------------------------------------
# Links to files under /usr (sorted, so every run takes the same ones) up to the budget.
stage_files() {
    mkdir "$work/files"
    python3 - "$work/files" "$((files_mib << 20))" <<'PY'
import os, sys
root, budget = sys.argv[1], int(sys.argv[2])
used, n = 0, 0
for top in ("/usr/lib", "/usr/share", "/usr/bin"):
    for folder, dirs, names in os.walk(top):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            if not os.path.isfile(path) or os.path.islink(path) or st.st_size == 0:
                continue
            size = min(st.st_size, budget - used)
            target = os.path.join(root, "d%03d" % (n // 500), "f%06d" % n)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if size == st.st_size:
                try:
                    os.link(path, target)
                except OSError:
                    with open(path, "rb") as a, open(target, "wb") as b:
                        b.write(a.read())
            else:
                with open(path, "rb") as a, open(target, "wb") as b:
                    b.write(a.read(size))
            used += size
            n += 1
            if used >= budget:
                sys.exit(0)
PY
}

make_sparse_disk() {  # PATH GIB: GPT, one partition over the disk, ext4 with the staged files
    local disk=$1 gib=$2
    rm -f "$disk"
    truncate -s "${gib}G" "$disk"
    printf 'label: gpt\nstart=2048, type=linux\n' | sfdisk -q "$disk" >/dev/null
    local sectors
    sectors=$(sfdisk -l -o Sectors "$disk" | tail -n 1 | tr -d ' ')
    mke2fs -q -F -t ext4 -b 4096 -E offset=1048576,lazy_itable_init=1,nodiscard \
        -d "$work/files" "$disk" "$((sectors / 8))"
    echo "sparse $gib GiB disk: $(du -B1 "$disk" | cut -f1) bytes allocated" >> "$work/notes.txt"
}

# ---- Preallocated and static images ---------------------------------------------------------------
# make_prealloc PATH FORMAT OPTIONS GIB MIB: the image made by qemu-img create with the options, MIB
# pieces of 1 MiB written with qemu-io, spread evenly over the disk.
make_prealloc() {
    local path=$1 format=$2 options=$3 gib=$4 mib=$5 i cmds=()
    rm -f "$path" "${path%.vmdk}-flat.vmdk"
    # shellcheck disable=SC2086
    qemu-img create -q -f "$format" $options "$path" "${gib}G"
    for i in $(seq 0 $((mib - 1))); do
        cmds+=(-c "write -P $((i % 250 + 1)) $(( (gib * 1024 / mib) * i ))M 1M")
    done
    qemu-io -f "$format" "${cmds[@]}" "$path" > /dev/null
    echo "$(basename "$path"): $gib GiB, $mib MiB written, $(du -s -B1 "$path" "${path%.vmdk}-flat.vmdk" 2>/dev/null | cut -f1 | paste -sd+ | bc) bytes allocated" >> "$work/notes.txt"
}

# ---- Big images ------------------------------------------------------------------------------------
# make_big PATH FORMAT OPTIONS SIZE MIB [TWIN]: an image made by qemu-img create with the options,
# MIB pieces of 1 MiB written with qemu-io spread evenly over the disk (none: the image stays
# empty). TWIN: a qcow2 of the same size written the same way.
make_big() {
    local path=$1 format=$2 options=$3 size=$4 mib=$5 i cmds=() bytes step
    rm -f "$path"
    # shellcheck disable=SC2086
    qemu-img create -q -f "$format" $options "$path" "$size"
    if [ "$mib" -gt 0 ]; then
        bytes=$(virtual_size "$path" "$format")
        step=$(( bytes / 1048576 / mib ))
        for i in $(seq 0 $((mib - 1))); do
            cmds+=(-c "write -P $((i % 250 + 1)) $(( step * i ))M 1M")
        done
        qemu-io -f "$format" "${cmds[@]}" "$path" > /dev/null
    fi
    echo "$(basename "$path"): $size, $mib MiB written, $(du -s -B1 "$path" | cut -f1) bytes allocated" >> "$work/notes.txt"
    [ $# -lt 6 ] || make_big "$6" qcow2 "" "$(virtual_size "$path" "$format")" "$mib"
}

# ---- Runs ---------------------------------------------------------------------------------------
: > "$work/notes.txt"
if [ "$set_name" = random ] || [ "$set_name" = all ]; then
    make_random_disk "$work/disk.raw"
    for f in vhdx qcow2 vdi; do
        case " $works " in *" read-$f "*|*" read-$f-nomap "*) qemu-img convert -f raw -O "$f" "$work/disk.raw" "$work/src.$f" ;; esac
    done
    run_works random "$work/disk.raw" "$runs" "$work/expected.raw" "$used_bytes"
    rm -f "$work/disk.raw" "$work/expected.raw" "$work"/src.* "$work/used.bin"
fi
if [ "$set_name" = read ] || [ "$set_name" = all ]; then
    head -c "$((read_mib << 20))" /dev/urandom > "$work/read.raw"
    for f in qcow2 vdi; do qemu-img convert -f raw -O "$f" "$work/read.raw" "$work/src.$f"; done
    run_works "read-${read_mib}MiB" "$work/read.raw" "$runs" "" "$((read_mib << 20))" \
        "read-qcow2-nomap read-vdi-nomap read-qcow2 read-vdi"
    rm -f "$work/read.raw" "$work"/src.* "$work/used.bin"
fi
if [ "$set_name" = big ] || [ "$set_name" = all ]; then
    for tib in $big_tib; do
        for fill in 0 "$big_fill_mib"; do
            for f in qcow2 vhdx; do
                name="$([ "$fill" -eq 0 ] && echo empty || echo "${fill}MiB")-$f-${tib}TiB"
                twin=
                if [ "$f" = vhdx ]; then
                    twin="$work/twin.qcow2"
                    make_big "$work/big.$f" "$f" "" "${tib}T" "$fill" "$twin"
                else
                    make_big "$work/big.$f" "$f" "" "${tib}T" "$fill"
                fi
                run_works "$name" "$work/big.$f" "$runs" "" "$((fill << 20))" "$big_works"
                rm -f "$work/big.$f" "$work/twin.qcow2"
                twin=
            done
        done
        # A child holding the pieces over an empty parent of the same size, converted whole.
        qemu-img create -q -f qcow2 "$work/chain-base.qcow2" "${tib}T"
        make_big "$work/chain.qcow2" qcow2 "-b $work/chain-base.qcow2 -F qcow2" "${tib}T" \
            "$big_fill_mib"
        run_works "chain-${big_fill_mib}MiB-qcow2-${tib}TiB" "$work/chain.qcow2" "$runs" "" \
            "$((big_fill_mib << 20))" "$big_works"
        rm -f "$work/chain.qcow2" "$work/chain-base.qcow2"
    done
    # The same over an empty sparse raw file of 1 TiB (a raw file on ext4 holds at most 16 TiB),
    # and the child alone over it, empty.
    truncate -s 1T "$work/chain-base.raw"
    for fill in 0 "$big_fill_mib"; do
        name="raw-chain-$([ "$fill" -eq 0 ] && echo empty || echo "${fill}MiB")-qcow2-1TiB"
        make_big "$work/chain.qcow2" qcow2 "-b $work/chain-base.raw -F raw" 1T "$fill"
        run_works "$name" "$work/chain.qcow2" "$runs" "" "$((fill << 20))" "raw vdi $big_works"
        rm -f "$work/chain.qcow2"
    done
    rm -f "$work/chain-base.raw"
    for fill in 0 "$big_fill_mib"; do
        name="$([ "$fill" -eq 0 ] && echo empty || echo "${fill}MiB")-vhd-2040GiB"
        make_big "$work/big.vhd" vpc "-o subformat=dynamic,force_size=on" 2040G "$fill"
        run_works "$name" "$work/big.vhd" "$runs" "" "$((fill << 20))" "vhd $big_works"
        rm -f "$work/big.vhd"
    done
fi
if [ "$set_name" = prealloc ] || [ "$set_name" = all ]; then
    g=$prealloc_gib
    make_prealloc "$work/static.vdi" vdi "-o static=on" "$g" 30
    run_works "static-vdi-${g}GiB" "$work/static.vdi" "$runs" "" $((30 << 20)) "vmdk qcow2"
    rm -f "$work/static.vdi"
    make_prealloc "$work/metadata.qcow2" qcow2 "-o preallocation=metadata" "$g" 30
    run_works "metadata-qcow2-${g}GiB" "$work/metadata.qcow2" "$runs" "" $((30 << 20)) "vmdk qcow2"
    rm -f "$work/metadata.qcow2"
    make_prealloc "$work/flat.vmdk" vmdk "-o subformat=monolithicFlat" "$g" 30
    run_works "flat-vmdk-${g}GiB" "$work/flat.vmdk" "$runs" "" $((30 << 20)) "vmdk qcow2"
    rm -f "$work/flat.vmdk" "$work/flat-flat.vmdk"
    make_prealloc "$work/falloc.qcow2" qcow2 "-o preallocation=falloc" 4 4
    run_works "falloc-qcow2-4GiB" "$work/falloc.qcow2" "$runs" "" $((4 << 20)) "vmdk"
    rm -f "$work/falloc.qcow2"
fi
if [ "$set_name" = sparse ] || [ "$set_name" = all ]; then
    stage_files
    echo "files: $(du -s -B1 --apparent-size "$work/files" | cut -f1) bytes in $(find "$work/files" -type f | wc -l) files" >> "$work/notes.txt"
    for gib in $sizes; do
        echo "making a sparse $gib GiB disk"
        make_sparse_disk "$work/sparse.raw" "$gib"
        rounds=$runs
        [ "$gib" -gt 64 ] && rounds=$big_runs
        # The disk file's allocated bytes stand for the bytes it uses.
        run_works "${gib}GiB" "$work/sparse.raw" "$rounds" "" "$(du -B1 "$work/sparse.raw" | cut -f1)"
        rm -f "$work/sparse.raw"
    done
fi
[ -z "$keep" ] || { cp "$results" "$keep"; cp "$work/notes.txt" "$keep.notes"; cp "$checks" "$keep.checks"; }

# ---- Report -------------------------------------------------------------------------------------
python3 - "$results" "$work/notes.txt" "$(nproc)" "$checks" <<'PY'
import re, statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
notes = [l.rstrip() for l in open(sys.argv[2])]
by, disks, works = {}, [], []
for d, w, tool, t, alloc, apparent, rss, status in rows:
    by.setdefault((d, w, tool), []).append((float(t), int(alloc), int(apparent), int(rss), status))
    if d not in disks: disks.append(d)
    if w not in works and w not in ("copy", "cp-sparse"): works.append(w)
verdicts = {}
for l in open(sys.argv[4]):
    d, w, tool, what, result = l.split()
    verdicts.setdefault((d, w), []).append((tool, what, result))
med = lambda xs: statistics.median(x[0] for x in xs)
mib = lambda kib: kib / 1024.0
print("\n%s cores; %s\n" % (sys.argv[3], "; ".join(notes)))
failed = []

def checked(d, w):
    """compare/check verdicts of a row: ok, the faults, or what was not compared"""
    vs = verdicts.get((d, w), [])
    unfinished = lambda r: r == "skipped" or r.startswith("over-")
    bad = sorted({"%s %s %s" % v for v in vs if v[2] != "ok" and not unfinished(v[2])})
    if bad: return "**" + ", ".join(bad) + "**", True
    if not vs: return "not checked", False
    left = sorted({"%s %s" % (v[0], v[2]) for v in vs if unfinished(v[2])})
    return ("ok" if not left else "ok, compare " + ", ".join(left)), False

def cell(d, w):
    o, q = by.get((d, w, "ours")), by.get((d, w, "qemu"))
    if not o: return None
    q = q or []
    bad = [x[4] for x in o + q if x[4] != "ok"]
    qok = [x for x in q if x[4] == "ok"]
    mo = med(o)
    mq = med(qok) if qok else None
    ao = max(x[1] for x in o)
    aq = max((x[1] for x in qok), default=0)
    return dict(o=o, q=q, qok=qok, mo=mo, mq=mq,
                t=(mo / mq if mq else float("inf")) if mq is not None else None,
                ao=ao, aq=aq, a=ao / aq if aq > 0 else float("inf"),
                po=max(x[3] for x in o), pq=max((x[3] for x in q), default=0), bad=bad)

def span(xs):
    ts = [x[0] for x in xs]
    if not ts: return "-"
    return "%.2f (%.2f-%.2f)" % (statistics.median(ts), min(ts), max(ts)) if len(ts) > 1 else "%.2f" % ts[0]

def qemu_span(c):
    if c["qok"]: return span(c["qok"])
    if c["q"]: return "%s (>%.0f)" % (c["q"][0][4], max(x[0] for x in c["q"]))
    return "-"

is_sparse = lambda d: re.match(r"^\d+GiB$", d) is not None
for d in disks:
    print("\n### %s\n" % ("disk made over random bytes" if d == "random" else
                          "sparse disk of " + d if is_sparse(d) else "source " + d))
    copy = by.get((d, "copy", "copy"))
    cps = by.get((d, "cp-sparse", "copy"))
    print("bounds: copy of the used bytes %s s; cp --sparse=always of the source's files %s s\n" % (
        span(copy) if copy else "- (none used)", span(cps) if cps else "-"))
    print("| work | runs | ours s | qemu-img s | time ours / qemu-img | allocated MB ours / qemu-img | allocated ours / qemu-img | peak MiB ours / qemu-img | checked |")
    print("|---|---|---|---|---|---|---|---|---|")
    for w in works:
        c = cell(d, w)
        if c is None: continue
        verdict, bad = checked(d, w)
        ours_bad = [x[4] for x in c["o"] if x[4] != "ok"]
        if bad or ours_bad: failed.append("%s %s" % (d, w))
        flag = (" **%s**" % ",".join(sorted(set(c["bad"])))) if c["bad"] else ""
        ratio = "-" if c["t"] is None else "%.2f" % c["t"]
        aq, a = ("%.0f" % (c["aq"] / 1e6), "%.2f" % c["a"]) if c["qok"] else ("-", "-")
        print("| %s%s | %d | %s | %s | %s | %.0f / %s | %s | %.1f / %s | %s |" % (
            w, flag, len(c["o"]), span(c["o"]), qemu_span(c), ratio, c["ao"] / 1e6, aq, a,
            mib(c["po"]), "%.1f" % mib(c["pq"]) if c["qok"] else "-", verdict))

sparse = [d for d in disks if is_sparse(d)]
if sparse:
    print("\n### sparse disks: time ours / qemu-img, allocated ours / qemu-img, peak MiB of ours\n")
    print("| work | " + " | ".join(sparse) + " |")
    print("|---|" + "---|" * len(sparse))
    for w in works:
        cells = []
        for d in sparse:
            c = cell(d, w)
            cells.append("-" if c is None or c["t"] is None else "%.2f / %.2f / %.0f%s" % (c["t"], c["a"], mib(c["po"]), " (%s)" % c["bad"][0] if c["bad"] else ""))
        if any(x != "-" for x in cells): print("| %s | %s |" % (w, " | ".join(cells)))
peak = max((x[3] for k, v in by.items() if k[2] == "ours" for x in v), default=0)
print("\nlargest peak memory of ours: %.1f MiB" % mib(peak))
if failed:
    print("\nFAILED (a run of ours failed, or an output differs from its source or fails its check): " + "; ".join(failed))
    sys.exit(1)
PY
