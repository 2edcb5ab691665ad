#!/usr/bin/env python3
"""start_timeline.py TRACE: one start of a loop of starts, phase by phase.

TRACE is `perf script -F tid,time,event,trace` of raw_syscalls:sys_enter and
sys_exit recorded on the one thread that starts and waits (perf record
--no-inherit -t TID: the children are not traced, so their starts cost what
they cost). The loop's iterations are cut at each system call that makes the
child and lasts more than 100 us (clone, clone3 or vfork: the parent sleeps in
it until the child's exec). Of the most common sequence of system calls it
prints, per call, the median time in the call and the median time before it,
in user space since the call before (the JVM's own work, the library's
and the JNI crossings). Nothing is judged.
"""
import collections
import re
import statistics
import sys

MAKERS = {"clone", "clone3", "vfork"}


def names():
    table = {}
    for path in ("/usr/include/x86_64-linux-gnu/asm/unistd_64.h", "/usr/include/asm/unistd_64.h",
                 "/usr/include/powerpc64le-linux-gnu/asm/unistd_64.h"):
        try:
            with open(path) as f:
                for line in f:
                    m = re.match(r"#define __NR_(\w+) (\d+)", line)
                    if m:
                        table[int(m.group(2))] = m.group(1)
        except OSError:
            continue
        if table:
            break
    return table


def main(path):
    table = names()
    calls, pending = [], None
    with open(path) as f:
        for line in f:
            m = re.match(r"\s*\d+\s+([\d.]+):\s+raw_syscalls:(sys_enter|sys_exit):\s+NR (\d+)", line)
            if not m:
                continue
            t, kind, nr = float(m.group(1)) * 1e6, m.group(2), int(m.group(3))
            if kind == "sys_enter":
                pending = (nr, t)
            elif pending and pending[0] == nr:
                calls.append((table.get(nr, str(nr)), pending[1], t))
                pending = None
    iterations, current = [], []
    for call in calls:
        current.append(call)
        if call[0] in MAKERS and call[2] - call[1] > 100:
            iterations.append(current)
            current = []
    iterations = iterations[1:]  # the first is cut short by the start of the recording
    if not iterations:
        print("no starts in the trace")
        return
    sequences = collections.Counter(tuple(c[0] for c in it) for it in iterations)
    sequence, count = sequences.most_common(1)[0]
    rows = [it for it in iterations if tuple(c[0] for c in it) == sequence]
    print(f"{len(iterations)} starts traced; {count} of them made this sequence of system calls")
    print(f"{'system call':<18}{'in the call us':>16}{'before it us':>14}")
    total_in = total_before = 0.0
    for i, name in enumerate(sequence):
        inside = statistics.median(r[i][2] - r[i][1] for r in rows)
        before = statistics.median(r[i][1] - r[i - 1][2] for r in rows) if i > 0 else 0.0
        total_in += inside
        total_before += before
        print(f"{name:<18}{inside:>16.1f}{before:>14.1f}")
    print(f"{'sum':<18}{total_in:>16.1f}{total_before:>14.1f}")


if __name__ == "__main__":
    main(sys.argv[1])
