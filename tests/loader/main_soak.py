#!/usr/bin/env python3
"""Soak run of the loader: many whole updates against fresh printer simulators with faults.

Each run starts kesta-printer-sim on a pseudo-terminal of its own with a fault script drawn at
random (seeded) from the simulator's grammar, runs kesta-loader on it with "1" as its input
(the end of the input counts as the key), and checks the verdict and the last progress figure
against what the fault must give. Every run is bounded in time; a run that overruns is a hang.
After every run no simulator or loader may be left, no link in the dosdevices directory, and
this script's own descriptors and threads must be as they were.

    tests/loader/main_soak.py --build build            # 300 runs, seed from the clock
    tests/loader/main_soak.py --build build --runs 1000 --seed 7 --jobs 3

It prints the counts, and every mismatch with its run's seed and fault script; the exit status
is 0 only when every verdict was right and nothing hung or was left behind. It is not part of
scripts/test: a thousand runs take minutes.
"""

import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

BLOCKS = 64
COM = 1
SUCCESS = "Aktualizacja firmware zakonczona sukcesem!"
TRANSFER = "Trwa aktualizacja firmware: "
MAX_ATTEMPTS = 4  # the loader gives a block up after four refusals
READ_TIMEOUT = 3.0  # the loader's read and write time-outs, seconds
RUN_LIMIT = 60.0  # far beyond the slowest run (a silent block costs one read time-out)
READY_LIMIT = 10.0
STOP_LIMIT = 10.0

VERDICTS = {
    1: "blad sumy CRC",
    2: "blad weryfikacji danych",
    21: "timeout odbierania",
    24: "drukarka odpowiedziala NAK na sekwencje sterujaca",
    102: "inny blad",
}


def progress_figure(block):
    """The figure shown once `block` is done; -1 (no block done) shows 0."""
    return 0 if block < 0 else (block + 1) * 100 // BLOCKS


class Expect:
    def __init__(self, code, last_done):
        self.code = code  # None: success
        self.figure = progress_figure(last_done)


# Faults with the verdict each must give. Each maker takes the random source and a block and
# returns (script rules, expectation).
def fault_none(rng, block):
    return [], Expect(None, BLOCKS - 1)


def fault_checksum(rng, block):
    times = rng.randint(1, MAX_ATTEMPTS + 1)
    ok = times < MAX_ATTEMPTS
    return (["block=%d:answer=1x%d" % (block, times)],
            Expect(None if ok else 1, BLOCKS - 1 if ok else block - 1))


def fault_verification(rng, block):
    times = rng.randint(1, MAX_ATTEMPTS + 1)
    ok = times < MAX_ATTEMPTS
    return (["block=%d:answer=2x%d" % (block, times)],
            Expect(None if ok else 2, BLOCKS - 1 if ok else block - 1))


def fault_delay(rng, block):
    return ["block=%d:delay=%d" % (block, rng.randint(0, 1500))], Expect(None, BLOCKS - 1)


def fault_hangup(rng, block):
    return ["block=%d:hangup" % block], Expect(21, block - 1)


def fault_silent(rng, block):
    return ["block=%d:silent" % block], Expect(21, block - 1)


def fault_nak(rng, block):
    return ["block=%d:at=prefix:nak" % block], Expect(24, block - 1)


def fault_first_half(rng, block):
    return ["block=%d:at=first:answer=2" % block], Expect(102, block - 1)


# (weight, maker): the silent printer costs a read time-out, so it is drawn less often.
FAULTS = [
    (3, fault_none),
    (4, fault_checksum),
    (4, fault_verification),
    (3, fault_delay),
    (3, fault_hangup),
    (1, fault_silent),
    (2, fault_nak),
    (2, fault_first_half),
]


def draw_fault(seed):
    rng = random.Random(seed)
    makers = [maker for weight, maker in FAULTS for _ in range(weight)]
    maker = rng.choice(makers)
    return maker(rng, rng.randrange(BLOCKS))


def judge(output, expect):
    """What is wrong with the loader's output for `expect`; None when it is right."""
    figures = re.findall(r"(\d+)%", output[output.rfind(TRANSFER):]) if TRANSFER in output else []
    figure = int(figures[-1]) if figures else None
    if expect.code is None:
        if SUCCESS not in output:
            return "no success"
    else:
        wanted = "Blad nr %d: %s" % (expect.code, VERDICTS[expect.code])
        if wanted not in output:
            found = re.search(r"Blad nr \d+: [^\n]*", output)
            return "wanted %r, got %r" % (wanted, found.group(0) if found else output[-80:])
    if figure != expect.figure:
        return "progress %s%%, wanted %d%%" % (figure, expect.figure)
    return None


def own_usage():
    return len(os.listdir("/proc/self/fd")), threading.active_count()


class Soak:
    """The programs are copied aside first, so that a build meanwhile does not change them."""

    def __init__(self, build, programs):
        self.loader = os.path.join(programs, "kesta-loader")
        self.simulator = os.path.join(programs, "kesta-printer-sim")
        for built, copy in ((os.path.join(build, "loader", "kesta-loader"), self.loader),
                            (os.path.join(build, "tools", "printer-sim", "kesta-printer-sim"),
                             self.simulator)):
            if not os.access(built, os.X_OK):
                sys.exit("no program %s: build first" % built)
            shutil.copy2(built, copy)

    def guarded_run(self, seed):
        try:
            return self.run(seed)
        except Exception as error:  # a run that cannot even be made counts, with its seed
            return "wrong", "seed %d: %s" % (seed, error)

    def run(self, seed):
        """One update; returns (outcome, detail): outcome 'right', 'wrong', 'hang' or 'leak'."""
        rules, expect = draw_fault(seed)
        root = tempfile.mkdtemp(prefix="kesta-soak-")
        dosdevices = os.path.join(root, "dosdevices")
        os.mkdir(dosdevices)
        env = dict(os.environ, KESTA_DOSDEVICES=dosdevices,
                   KESTA_REGISTRY=os.path.join(root, "system.reg"),
                   KESTA_RUNTIME_DIR=os.path.join(root, "run"))
        ready = os.path.join(root, "ready")
        args = [self.simulator, "--com", str(COM), "--dosdevices", dosdevices, "--ready-file",
                ready, "--exit-when-done"]
        for rule in rules:
            args += ["--fault", rule]
        # The simulator stays in this script's session: a session of its own gets a scheduling
        # group of its own, which under load starves it and brings time-outs no fault asked for.
        sim = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            return self.update(seed, rules, expect, env, sim, ready, dosdevices)
        finally:
            if sim.poll() is None:
                sim.kill()
                sim.wait()
            sim.stdout.close()
            shutil.rmtree(root, ignore_errors=True)

    def update(self, seed, rules, expect, env, sim, ready, dosdevices):
        what = "seed %d, fault %s" % (seed, ";".join(rules) or "none")
        deadline = time.monotonic() + READY_LIMIT
        while not os.path.exists(ready):
            if sim.poll() is not None or time.monotonic() > deadline:
                return "hang", "%s: the simulator did not get ready" % what
            time.sleep(0.01)
        try:
            loader = subprocess.run([self.loader], input=b"1\n", stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, env=env, timeout=RUN_LIMIT)
        except subprocess.TimeoutExpired:
            return "hang", "%s: the loader did not end within %.0f s" % (what, RUN_LIMIT)
        wrong = judge(loader.stdout.decode("latin-1"), expect)
        if wrong:
            return "wrong", "%s: %s" % (what, wrong)
        if sim.poll() is None:
            sim.send_signal(signal.SIGTERM)
        try:
            sim.wait(timeout=STOP_LIMIT)
        except subprocess.TimeoutExpired:
            return "hang", "%s: the simulator did not end" % what
        if os.listdir(dosdevices):
            return "leak", "%s: left in dosdevices: %s" % (what, os.listdir(dosdevices))
        return "right", what


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build", help="the build tree (default: build)")
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--seed", type=int, default=None, help="first seed (default: the clock)")
    parser.add_argument("--jobs", type=int, default=2, help="runs side by side (default: 2)")
    options = parser.parse_args()
    first = options.seed if options.seed is not None else int(time.time())
    programs = tempfile.mkdtemp(prefix="kesta-soak-programs-")
    soak = Soak(options.build, programs)
    before = own_usage()
    counts = {"right": 0, "wrong": 0, "hang": 0, "leak": 0}
    problems = []
    started = time.monotonic()
    with ThreadPoolExecutor(max_workers=options.jobs) as pool:
        for outcome, detail in pool.map(soak.guarded_run, range(first, first + options.runs)):
            counts[outcome] += 1
            if outcome != "right":
                problems.append("%s: %s" % (outcome, detail))
                print(problems[-1], flush=True)
    shutil.rmtree(programs, ignore_errors=True)
    after = own_usage()
    if after != before:
        counts["leak"] += 1
        problems.append("leak: descriptors and threads %s before, %s after" % (before, after))
        print(problems[-1])
    print("%d runs from seed %d in %.0f s: %d right, %d wrong, %d hung, %d left something"
          % (options.runs, first, time.monotonic() - started, counts["right"], counts["wrong"],
             counts["hang"], counts["leak"]))
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
