#!/usr/bin/env bash
# Times the built programs as whole processes, two ways, and prints the ratios and the peak
# resident memory:
# - in a row: hyperfine runs each command several times on files of 4 KiB, 64 KiB, 64 MiB and
#   1 GiB (warm page cache), beside dd copying the same file (through the cache, with and without
#   fsync, and with direct writes) and, at 4 KiB and 64 KiB, beside the yardstick
#   (bench/yardstick.c: the same durable replacement with no codec);
# - alternating: at 64 MiB and 1 GiB, with warm and with cold input, rounds of updenc, dd with
#   direct writes (to a new file, renamed over the input, and a copy with direct reads and writes
#   of 16 MiB), fio writing as fast as the device takes it, updinfo -t, a plain read, updrecv and
#   dd through the cache, a sync and an idle pause before every run, every run writing a new file
#   (medians), and with a cold input fio reading it while writing a copy; then 8 receivers at
#   once on 256 MiB each, warm and cold, against fio with 8 jobs writing (and, for cold inputs,
#   8 more reading).
#
#   bench/programs.sh [BUILD_DIR [SCRATCH_PARENT]]
#
# BUILD_DIR defaults to build/release (configure it with -DUPD_BUILD_BENCH=ON for the yardstick);
# the scratch directory (about 3 GiB at the peak, and 6 GiB for each image of FS) is made under
# SCRATCH_PARENT (default $TMPDIR or /tmp) and removed afterwards. SIZES picks the sizes in a row by
# name (for example SIZES="4KiB 64KiB"), ALT_SIZES those of the rounds (default "64MiB 1GiB"),
# ROUNDS their number (default 4, 0 for none), PAUSE the idle seconds before each of their runs
# (default 5), FS the file systems they run on ("ext4 xfs": loop-mounted images, root only; default
# the scratch directory's own), RECEIVERS=0 leaves out the 8 receivers, BEFORE=BUILD_DIR runs that
# build's updenc and updrecv beside the current ones (as updenc_before, updrecv_before). PLOT=FILE
# writes "bytes command wall-seconds" lines for bench/plot.sh (the rounds' warm medians after the
# in-a-row means). Needs hyperfine and GNU time (Debian packages hyperfine and time), and
# for the device's own yardstick fio (Debian fio). A program that is not built is skipped.
set -euo pipefail

build=$(cd "${1:-build/release}" && pwd)
parent=${2:-${TMPDIR:-/tmp}}
rounds=${ROUNDS:-4}
plot=${PLOT:+$(realpath -m "$PLOT")}
[ -z "$plot" ] || : >"$plot"
for tool in hyperfine /usr/bin/time dd awk; do
  command -v "$tool" >/dev/null || { echo "programs.sh: $tool is missing" >&2; exit 1; }
done
bin=$build/bin

scratch=$(mktemp -d "$parent/upd-programs.XXXXXX")
loop=
# shellcheck disable=SC2154
trap 'for m in "$scratch"/ext4 "$scratch"/xfs; do mountpoint -q "$m" && umount "$m"; done
  [ -z "$loop" ] || losetup -d "$loop" || :; rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM
cd "$scratch"

# name  bytes  hyperfine runs  rounds. The small sizes, where a run is mostly a wait for the disk,
# take several rounds of the one hyperfine run and report the median of the rounds' means, so
# that a burst of another job's writes lands on all commands alike.
sizes=("4KiB 4096 10 5" "64KiB 65536 10 5" "64MiB 67108864 10 1" "1GiB 1073741824 5 1")
alt_sizes=("64MiB 67108864" "1GiB 1073741824")

# Peak resident set size in KiB of one run of the command.
peak_rss() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}

# Appends "name mean-wall cpu" for every command of a hyperfine CSV export to file $2.
collect() {
  awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) at[$i] = i; next }
    { print $at["command"], $at["mean"], $at["user"] + $at["system"] }' "$1" >>"$2"
}
# The median over the rounds in file $1 of command $2's wall (field 2) or cpu (field 3) seconds.
median_of() {
  awk -v name="$2" -v f="$3" '$1 == name { a[++n] = $f }
    END { for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      print n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }' "$1"
}

have() { [ -x "$bin/$1" ]; }

echo "In a row (hyperfine means, at 4 KiB and 64 KiB the median of 5 rounds' means; updrecv is held"
echo "against the yardstick run after the same preparation as updrecv's, a freshly wrapped file)"
printf '%-6s %-11s %10s %10s %10s %10s %10s %9s\n' size program "wall (s)" "cpu (s)" \
  "wall / dd" "cpu / dd" "wall /" "peak RSS"
printf '%-6s %-11s %10s %10s %10s %10s %10s %9s\n' "" "" "" "" "fsync" "no fsync" "yardstick" \
  "(KiB)"
for entry in "${sizes[@]}"; do
  read -r name bytes runs size_rounds <<<"$entry"
  case " ${SIZES:-$name} " in *" $name "*) ;; *) continue ;; esac
  head -c "$bytes" /dev/urandom >file
  sync
  cat file >/dev/null
  small=$([ "$bytes" -le 65536 ] && have yardstick && echo 1 || echo 0)

  # One --prepare per command; writeback left over from one run must not be charged to the next.
  commands=(
    --prepare sync -n dd_fsync "dd if=file of=copy bs=1M conv=fsync status=none"
    --prepare sync -n dd "dd if=file of=copy bs=1M status=none"
    --prepare sync -n dd_direct "dd if=file of=copy bs=4M oflag=direct conv=fsync status=none"
  )
  programs=()
  # The wrappers and the yardstick wrap the file again on every run, which only adds a header
  # each time.
  if [ "$small" = 1 ]; then
    programs+=(yardstick)
    commands+=(--prepare sync -n yardstick "$bin/yardstick file")
  fi
  if have updenc; then
    programs+=(updenc)
    commands+=(--prepare sync -n updenc "$bin/updenc file")
  fi
  if have updencx; then
    programs+=(updencx)
    commands+=(--prepare sync -n updencx "$bin/updencx file 12 -1")
  fi
  # updrecv needs a freshly wrapped file for every run, and restores the plain one.
  if have updrecv && have updenc; then
    recv_prepare="sh -c 'sync; $bin/updenc file && sync'"
    if [ "$small" = 1 ]; then
      programs+=(yardstick_r)
      commands+=(--prepare "$recv_prepare" -n yardstick_r "$bin/yardstick file")
    fi
    programs+=(updrecv)
    commands+=(--prepare "$recv_prepare" -n updrecv "$bin/updrecv file")
  fi
  : >means.txt
  for ((r = 1; r <= size_rounds; r++)); do
    hyperfine -N --style none --warmup 1 --runs "$runs" --export-csv times.csv "${commands[@]}" \
      >/dev/null
    collect times.csv means.txt
  done

  fsync_wall=$(median_of means.txt dd_fsync 2)
  dd_cpu=$(median_of means.txt dd 3)
  for p in dd_fsync dd dd_direct "${programs[@]}"; do
    wall=$(median_of means.txt "$p" 2)
    cpu=$(median_of means.txt "$p" 3)
    yard=0
    case $p in
      updenc | updencx) [ "$small" = 1 ] && yard=$(median_of means.txt yardstick 2) ;;
      updrecv) [ "$small" = 1 ] && yard=$(median_of means.txt yardstick_r 2) ;;
    esac
    case $p in
      dd_fsync) rss=$(peak_rss dd if=file of=copy bs=1M conv=fsync status=none) ;;
      dd) rss=$(peak_rss dd if=file of=copy bs=1M status=none) ;;
      dd_direct) rss=$(peak_rss dd if=file of=copy bs=4M oflag=direct conv=fsync status=none) ;;
      updrecv) "$bin/updenc" file && rss=$(peak_rss "$bin/updrecv" file) ;;
      updencx) rss=$(peak_rss "$bin/updencx" file 12 -1) ;;
      yardstick_r) rss=$(peak_rss "$bin/yardstick" file) ;;
      *) rss=$(peak_rss "$bin/$p" file) ;;
    esac
    awk -v n="$name" -v p="$p" -v w="$wall" -v c="$cpu" -v fw="$fsync_wall" -v dc="$dd_cpu" \
      -v y="$yard" -v r="$rss" 'BEGIN {
        printf "%-6s %-11s %10.4f %10.4f %10.2f %10.2f %10s %9d\n", n, p, w, c, w / fw, c / dc,
          (y > 0 ? sprintf("%.2f", w / y) : ""), r }'
    [ -z "$plot" ] || echo "$bytes $p $wall" >>"$plot"
  done
  rm -f file copy temp.xxx
done

if ! have updenc || ! have updrecv || [ "$rounds" = 0 ]; then exit 0; fi

# Rounds as a station that runs the tool now and then meets it: before every run a sync and an
# idle pause, in which this kind of virtual machine hands freed memory back to its host; every
# run writes a new file, as the programs' temporary file is. The input is warm (read just before)
# or cold (dropped from the page cache). The device's own yardsticks: fio writing the same bytes
# with direct I/O, 4 MiB blocks and 8 in flight, then its fsync, and dd copying the file with
# direct reads and writes of 16 MiB and conv=fsync; each program is held against the faster of
# the two. updinfo -t is held against cat on a warm file and against dd with direct reads of
# 16 MiB on a cold one.
pause=${PAUSE:-5}
TIMEFORMAT='%3R %3U %3S'
echo 'dd if=file of=file.new bs=4M oflag=direct conv=fsync status=none && mv file.new file' \
  >replace.sh
before=${BEFORE:+$(cd "$BEFORE" && pwd)}
have_fio=$(command -v fio >/dev/null && echo 1 || echo 0)
[ "$have_fio" = 1 ] || echo "programs.sh: fio is missing (Debian fio): its yardstick is left out" >&2

# rounds FS: the rounds in the current directory, recorded as file system FS in rounds.txt.
rounds_here() {
  local fs=$1 entry name bytes state read_yardstick r run t
  for entry in "${alt_sizes[@]}"; do
    read -r name bytes <<<"$entry"
    case " ${ALT_SIZES:-64MiB 1GiB} " in *" $name "*) ;; *) continue ;; esac
    head -c "$bytes" /dev/urandom >file
    for state in warm cold; do
      if [ "$state" = warm ]; then read_yardstick="cat file"; else
        read_yardstick="dd if=file of=/dev/null bs=16M iflag=direct status=none"; fi
      # updenc wraps the file, updinfo inspects the wrapped form, updrecv restores the plain one.
      # dd_replace copies the file as dd_direct does and renames the copy over it, so that its
      # run also frees the replaced file's blocks and cached pages, as every program's run does.
      alternate=(
        "updenc=$bin/updenc file"
        "dd_direct=dd if=file of=copy bs=4M oflag=direct conv=fsync status=none"
        "dd16=dd if=file of=copy bs=16M iflag=direct oflag=direct conv=fsync status=none"
        "dd_replace=sh replace.sh"
        "updinfo=$bin/updinfo -t file"
        "read=$read_yardstick"
        "updrecv=$bin/updrecv file"
        "dd_fsync=dd if=file of=copy bs=1M conv=fsync status=none"
      )
      # An earlier build's wrapper and receiver beside the current ones: two wraps, then two
      # restores, so that every round starts from the plain file.
      if [ -n "$before" ]; then
        alternate=("${alternate[@]:0:1}" "updenc_before=$before/bin/updenc file"
          "${alternate[@]:1:5}" "updrecv_before=$before/bin/updrecv file" "${alternate[@]:6}")
      fi
      [ "$have_fio" = 0 ] || alternate+=("fio=fio --name=w --filename=copy --rw=write --bs=4M \
--iodepth=8 --ioengine=io_uring --direct=1 --size=$bytes --end_fsync=1 --output=/dev/null")
      # With a cold input a program reads every byte from the disk while it writes; fio_copy is the
      # device doing both at once, its floor for that (shown beside the others, held to no goal).
      [ "$have_fio" = 0 ] || [ "$state" = warm ] || alternate+=("fio_copy=fio --bs=4M --iodepth=8 \
--ioengine=io_uring --direct=1 --size=$bytes --output=/dev/null --name=r --filename=file --rw=read \
--name=w --filename=copy --rw=write --end_fsync=1")
      for ((r = 1; r <= rounds; r++)); do
        for run in "${alternate[@]}"; do
          rm -f copy
          sync
          if [ "$state" = warm ]; then cat file >/dev/null; else
            dd if=file iflag=nocache count=0 status=none; fi
          sleep "$pause"
          # Word splitting of the command is intended: the paths hold no blanks.
          # shellcheck disable=SC2086
          t=$({ time ${run#*=} >/dev/null; } 2>&1)
          echo "$name $bytes $state ${run%%=*} $fs $t" >>rounds.txt
        done
      done
    done
    rm -f file copy file.new temp.xxx
  done
}

# receivers_here FS: 8 receivers at once on 8 files of 256 MiB in directories of their own; the
# wall time of the whole and each receiver's peak resident memory. With warm inputs (read into
# the cache first) they are held against fio writing the same bytes with 8 jobs; with cold ones
# (just wrapped, which leaves nothing cached) against fio reading 8 such files with 8 jobs while
# 8 more write, since then the device reads every byte as well.
receivers_here() {
  local fs=$1 i r t state
  for state in warm cold; do
    for ((r = 1; r <= rounds; r++)); do
      for i in 1 2 3 4 5 6 7 8; do
        mkdir -p "r$i"
        head -c 268435456 /dev/urandom >"r$i/file"
        "$bin/updenc" "r$i/file"
      done
      sync
      if [ "$state" = warm ]; then cat r?/file >/dev/null; else
        for i in 1 2 3 4 5 6 7 8; do dd if="r$i/file" iflag=nocache count=0 status=none; done; fi
      sleep "$pause"
      t=$({ time {
        for i in 1 2 3 4 5 6 7 8; do
          (cd "r$i" && /usr/bin/time -f %M -o rss "$bin/updrecv" file >/dev/null) &
        done
        wait
      }; } 2>&1)
      echo "receivers 268435456 $state updrecv_x8 $fs $t" >>rounds.txt
      cat r?/rss | sort -n | tail -1 | sed "s/^/rss $fs /" >>rss.txt
      rm -rf r?
      [ "$have_fio" = 1 ] || continue
      mkdir fio8
      local jobs=(--name=w --rw=write --numjobs=8)
      if [ "$state" = cold ]; then
        # The files the readers read, laid out (direct, so not cached) before the timed run.
        fio --name=r --directory=fio8 --numjobs=8 --rw=write --bs=4M --iodepth=8 \
          --ioengine=io_uring --direct=1 --size=256M --output=/dev/null
        jobs=(--name=r --rw=read --numjobs=8 "${jobs[@]}")
      fi
      sync
      sleep "$pause"
      t=$({ time fio --directory=fio8 --bs=4M --iodepth=8 --ioengine=io_uring --direct=1 \
        --size=256M --end_fsync=1 --output=/dev/null "${jobs[@]}"; } 2>&1)
      echo "receivers 268435456 $state fio_x8 $fs $t" >>rounds.txt
      rm -rf fio8
    done
  done
}

# Unmounts $1, retrying for up to 10 s: right after the last run the mount has been found busy
# once, with no process left that held a file or a directory on it.
release() {
  local i
  for ((i = 0; i < 20; i++)); do
    umount "$1" 2>/dev/null && return
    sleep 0.5
  done
  umount "$1"
}

# FS="ext4 xfs" runs the rounds on each, in an image of 6 GiB (at its peak the cold receivers'
# yardstick holds 4 GiB) mounted through a loop device (root, mkfs.ext4, mkfs.xfs); without FS, in
# the scratch directory's own file system. The loop device reads and writes its image with direct
# I/O, so that a cold input is read from the disk and not from the cached image, and a write is on
# the disk when the device says so.
: >rounds.txt
: >rss.txt
home=$scratch
for fs in ${FS:-here}; do
  if [ "$fs" = here ]; then
    cd "$home"
  else
    # Written whole rather than sparse: a direct write into a hole of the image would allocate
    # its blocks in the file system below, one write at a time.
    dd if=/dev/zero of="$home/$fs.img" bs=16M count=384 oflag=direct conv=fsync status=none
    "mkfs.$fs" -q "$([ "$fs" = xfs ] && echo -f || echo -F)" "$home/$fs.img" >/dev/null
    mkdir -p "$home/$fs"
    loop=$(losetup --direct-io=on --find --show "$home/$fs.img")
    mount "$loop" "$home/$fs"
    cd "$home/$fs"
    cp "$home/replace.sh" .
  fi
  rounds_here "$fs"
  [ "${RECEIVERS:-1}" = 0 ] || receivers_here "$fs"
  cat rounds.txt >>"$home/all_rounds.txt"
  [ "$fs" = here ] || { cat rss.txt >>"$home/all_rss.txt"; cd "$home"; release "$home/$fs"; losetup -d "$loop"; loop=; rm -f "$fs.img"; }
done
cd "$home"
[ -f all_rounds.txt ] && mv all_rounds.txt rounds.txt
[ -f all_rss.txt ] && mv all_rss.txt rss.txt

echo
echo "Alternating: $rounds rounds, a sync and a ${pause} s pause before every run (medians;"
echo "load $(cut -d' ' -f1-3 /proc/loadavg) at the end; dd direct: bs=4M oflag=direct conv=fsync"
echo "to a new file; dd16: bs=16M iflag=direct oflag=direct conv=fsync; fio: direct, 4 MiB blocks,"
echo "8 in flight, end_fsync; / best: against the faster of dd16 and fio; cpu / dd16: CPU time"
echo "against dd16's; dd replace: dd direct renamed over the input; dd cached: bs=1M conv=fsync;"
echo "read: cat when warm, dd bs=16M iflag=direct when cold; receivers: 8 updrecv at once on 256 MiB"
echo "each against fio with 8 jobs writing, and 8 more reading when the inputs are cold)"
printf '%-9s %-6s %-5s %-11s %8s %8s %7s %7s %7s %7s %7s   %s\n' size fs input program "wall (s)" \
  "cpu (s)" "/ best" "cpu/dd16" "/ direct" "/ cached" "/ read" "walls of the rounds"
awk -v plot="$plot" '
  function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    if (n == 0) return 0
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function ratio(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "" }
  { k = $1 " " $5 " " $3; key = k " " $4; wall[key] = wall[key] " " $6; cpu[key] = cpu[key] " " ($7 + $8)
    bytes[$1] = $2
    if (!(k in seen)) { seen[k] = 1; groups[++g] = k }
    if (!((k, $4) in named)) { named[k, $4] = 1; order[k, ++count[k]] = $4 } }
  END {
    for (i = 1; i <= g; i++) {
      k = groups[i]; split(k, f, " ")
      direct = median(wall[k " dd_direct"]); cached = median(wall[k " dd_fsync"]); rd = median(wall[k " read"])
      d16 = median(wall[k " dd16"]); fio = median(wall[k " fio"]); d16cpu = median(cpu[k " dd16"])
      best = d16 > 0 && (fio == 0 || d16 < fio) ? d16 : fio
      if (f[1] == "receivers") best = median(wall[k " fio_x8"])
      for (j = 1; j <= count[k]; j++) {
        p = order[k, j]; w = median(wall[k " " p]); c = median(cpu[k " " p])
        printf "%-9s %-6s %-5s %-11s %8.3f %8.3f %7s %7s %7s %7s %7s  %s\n", f[1], f[2], f[3], p, w, c,
          ratio(w, best), ratio(c, d16cpu), ratio(w, direct), ratio(w, cached),
          (p ~ /^updinfo|^read/ ? ratio(w, rd) : ""), wall[k " " p]
        if (plot != "" && f[3] == "warm" && f[1] != "receivers" && p !~ /^updinfo|^read/) print bytes[f[1]], p, w >>plot
      }
    }
  }' rounds.txt
if [ -s rss.txt ]; then
  echo
  echo "Peak resident memory of the 8 receivers at once, the largest of each round (KiB):"
  awk '{ a[$2] = a[$2] " " $3 } END { for (fs in a) print fs ":" a[fs] }' rss.txt
fi
