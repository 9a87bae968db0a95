"""The measurement the benchmarks share: one run of a program, with its wall time, its own CPU
time, the CPU time of the programs it ran, and its own peak memory."""
import os
import subprocess
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")


def peak_rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def measured_run(command, env, out_path):
    """Runs `command` with its output in `out_path`; (exit status, wall s, own CPU s, children's
    CPU s, own peak RSS KiB). `command` must end in an exec of the measured program, if it is not
    that program itself, so that the process measured is the program's."""
    start = time.monotonic()
    with open(out_path, "wb") as out:
        proc = subprocess.Popen(command, env=env, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
    peak = [0]
    done = threading.Event()

    def watch():  # the high-water mark only grows: its last reading is the peak
        while not done.is_set():
            value = peak_rss_kib(proc.pid)
            if value:
                peak[0] = max(peak[0], value)
            done.wait(0.01)

    watcher = threading.Thread(target=watch)
    watcher.start()
    # Wait for the exit without reaping, so that the process's CPU times can still be read.
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    wall = time.monotonic() - start
    with open("/proc/%d/stat" % proc.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    own = (int(fields[11]) + int(fields[12])) / TICKS  # utime and stime of the process itself
    children = (int(fields[13]) + int(fields[14])) / TICKS  # of its waited-for children
    done.set()
    watcher.join()
    status = proc.wait()
    return status, wall, own, children, peak[0]
