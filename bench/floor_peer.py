"""CPython's peer of the interleaved start benchmark (run by the system's
/usr/bin/python3). The same line protocol as the C and JVM peers: "run METHOD
N" makes N starts and answers "ok SELF_NS CHILDREN_NS T1 ... TN" (getrusage
user+system of this process and of its waited-for children over the N
starts, then each start's wall time in nanoseconds); "methods" lists the
methods; "info" answers the version; "quit" or the end of input ends it; a
failure answers "error TEXT".

Methods: subprocess, subprocess.run(["/bin/true"]); subprocess_pipes,
subprocess.run(["/bin/echo", "hello"], input=b"", capture_output=True), which
gives the child three pipes, closes its input and reads both outputs to their
end, as the other peers' piped starts do.
"""
import resource
import subprocess
import sys
import time

TRUE = ["/bin/true"]
ECHO = ["/bin/echo", "hello"]


def plain():
    if subprocess.run(TRUE).returncode != 0:
        raise RuntimeError("/bin/true failed")


def piped():
    r = subprocess.run(ECHO, input=b"", capture_output=True)
    if r.returncode != 0 or r.stdout != b"hello\n" or r.stderr:
        raise RuntimeError("/bin/echo hello gave %r" % (r,))


METHODS = {"subprocess": plain, "subprocess_pipes": piped}


def cpu_ns(who):
    u = resource.getrusage(who)
    return int(round((u.ru_utime + u.ru_stime) * 1e9))


def run(name, n):
    start = METHODS[name]
    times = []
    self0 = cpu_ns(resource.RUSAGE_SELF)
    kids0 = cpu_ns(resource.RUSAGE_CHILDREN)
    clock = time.monotonic_ns
    for _ in range(n):
        t0 = clock()
        start()
        times.append(clock() - t0)
    self = cpu_ns(resource.RUSAGE_SELF) - self0
    kids = cpu_ns(resource.RUSAGE_CHILDREN) - kids0
    return "ok %d %d %s" % (self, kids, " ".join(map(str, times)))


def main():
    out = sys.stdout
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        if w[0] == "quit":
            break
        try:
            if w[0] == "methods":
                answer = "ok " + " ".join(METHODS)
            elif w[0] == "info":
                answer = "ok " + sys.version.split()[0]
            elif w[0] == "run" and len(w) == 3:
                answer = run(w[1], int(w[2]))
            else:
                answer = "error unknown command"
        except Exception as e:  # the coordinator reports it and stops
            answer = "error " + repr(e).replace("\n", " ")
        out.write(answer + "\n")
        out.flush()


if __name__ == "__main__":
    main()
