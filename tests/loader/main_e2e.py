#!/usr/bin/env python3
"""End-to-end tests of kesta-loader: the built program in a real terminal (tmux) against the
printer simulator program on a pseudo-terminal, and with its input closed.

Every case has its own temporary directory (dosdevices links, registry hive, runtime directory,
received image, logs) and its own tmux server socket, so that the cases run in parallel.
Run one case:  main_e2e.py --case NAME --loader PATH --simulator PATH --image PATH
"""
import argparse
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HEADER_1 = "Program dla Windows do aktualizacji firmware w drukarce KESTA"
HEADER_2 = "Program zaktualizuje firmware do wersji 1.09 z dnia 08.08.2008"
PROMPT = "Podaj numer portu COM do ktorego podlaczono drukarke (0-wyjscie z programu): "
# The terminal's capture drops blanks at line ends, so the screen is matched without them.
PROMPT_SHOWN = PROMPT.rstrip()
TRANSFER = "Trwa aktualizacja firmware: "
SUCCESS = "Aktualizacja firmware zakonczona sukcesem!"
EXIT_STATUS = 1
BLOCKS = 64

# Generous bounds: the sanitizer builds are slow and the cases run in parallel.
SHORT_WAIT = 30
UPDATE_WAIT = 120
# Where the kernel does not show a process's system call, on how many looks in a row the
# program must be asleep without using the processor to count as waiting for input.
QUIET_LOOKS = 5
# The pause between two looks of a wait for a condition.
LOOK_INTERVAL = 0.05
# System calls on x86_64 in which a process waits for input: read, poll, ppoll.
SYS_READ, SYS_POLL, SYS_PPOLL = 0, 7, 271


def progress_figure(block):
    return (block + 1) * 100 // BLOCKS


class CaseFailed(Exception):
    pass


def check(condition, message, context=""):
    if not condition:
        raise CaseFailed(message + ("\n" + context if context else ""))


def poll_until(look, limit, failure, context=lambda: ""):
    """The first true answer of `look`, asked every LOOK_INTERVAL: a screen, a file or /proc
    cannot be waited on, only looked at. Fails with `failure` (and `context()`) after `limit`
    seconds."""
    deadline = time.monotonic() + limit
    while True:
        answer = look()
        if answer:
            return answer
        check(time.monotonic() < deadline, failure, context())
        time.sleep(LOOK_INTERVAL)


class Reaper:
    """A watchdog in a session of its own that ends what a case started (tmux servers,
    simulators) and removes the case's directory when the test process goes without doing so
    itself, even when it is killed: the watchdog reads its input, whose only writer is this
    process, and acts at its end. A case that closes normally ends the watchdog first."""

    def __init__(self):
        self.process = subprocess.Popen(
            ["sh", "-c", 'todo=\nwhile IFS= read -r line; do todo="$line\n$todo"; done\n'
             'sh -c "$todo"'],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, text=True)

    def on_death(self, command):
        """Runs the shell command should this process die; the latest runs first."""
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def dismiss(self):
        self.process.kill()
        self.process.wait()
        self.process.stdin.close()


class Simulator:
    """kesta-printer-sim serving COM<com> in the case's dosdevices directory."""

    def __init__(self, case, com, faults=(), extra=()):
        self.case = case
        self.ready = os.path.join(case.dir, "sim%d.ready" % com)
        self.received = os.path.join(case.dir, "received%d.bin" % com)
        self.log = os.path.join(case.dir, "wire%d.log" % com)
        args = [case.simulator, "--com", str(com), "--dosdevices", case.dosdevices,
                "--ready-file", self.ready, "--image", self.received,
                "--expect", case.image, "--log", self.log]
        for rule in faults:
            args += ["--fault", rule]
        args += list(extra)
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        case.reaper.on_death("kill -TERM %d" % self.process.pid)
        def ready():
            if self.process.poll() is not None:
                raise CaseFailed("the simulator ended: %s" % self.stop()[1])
            return os.path.exists(self.ready)
        poll_until(ready, SHORT_WAIT, "the simulator did not get ready")
        with open(self.ready) as f:
            self.port = f.read().strip()

    def stop(self):
        """Ends the simulator; returns (status, its output: verdict and comparison)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            out, err = self.process.communicate(timeout=SHORT_WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
        return self.process.returncode, out + err

    def commands_received(self, code):
        """How often the prefix ESC + code reached the device."""
        with open(self.log) as f:
            wire = " ".join(line.split(" ", 2)[2] for line in f if " rx " in line)
        return len(re.findall(r"\b1B %02X\b" % code, wire))


class Terminal:
    """The loader in a tmux pane of its own server; the raw output is logged as well."""

    def __init__(self, case, args=(), width=200, height=50):
        self.case = case
        self.socket = "kesta-e2e-%d" % os.getpid()
        # The server's socket lives in the case's directory and goes with it.
        self.tmux_env = dict(os.environ, TMUX_TMPDIR=case.dir)
        self.tmux_env.pop("TMUX", None)
        self.status_file = os.path.join(case.dir, "status")
        self.raw_file = os.path.join(case.dir, "raw.log")
        self.mode_file = os.path.join(case.dir, "terminal-mode-after")
        go = os.path.join(case.dir, "go")
        script = os.path.join(case.dir, "run.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n"
                    "while [ ! -e '%s' ]; do sleep 0.02; done\n"
                    "%s\n"
                    "trap : INT\n"  # the wrapper outlives Ctrl-C; the loader gets it as usual
                    "'%s' %s\n"
                    "status=$?\n"
                    "stty -a > '%s' 2>&1\n"
                    "echo $status > '%s.part' && mv '%s.part' '%s'\n"
                    "exec sleep 3600\n" % (go, case.exports(), case.loader,
                                           " ".join("'%s'" % a for a in args), self.mode_file,
                                           self.status_file, self.status_file,
                                           self.status_file))
        os.chmod(script, 0o755)
        case.reaper.on_death("TMUX_TMPDIR='%s' tmux -L %s -f /dev/null kill-server"
                             % (case.dir, self.socket))
        self.tmux("new-session", "-d", "-s", "e2e", "-x", str(width), "-y", str(height), script)
        self.tmux("pipe-pane", "-t", "e2e", "-o", "cat >> '%s'" % self.raw_file)
        with open(go, "w"):
            pass
        self.started = time.monotonic()

    def tmux(self, *args):
        result = subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null"] + list(args),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                timeout=SHORT_WAIT, env=self.tmux_env)
        check(result.returncode == 0, "tmux %s failed: %s" % (args[0], result.stderr))
        return result.stdout

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=self.tmux_env)

    def type(self, text, enter=True):
        self.tmux("send-keys", "-t", "e2e", "-l", text)
        if enter:
            self.tmux("send-keys", "-t", "e2e", "Enter")

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "e2e")

    def raw(self, until):
        """The raw output once it holds `until`: the pane's copy reaches the log through a
        pipe, so it may lag behind the screen."""
        def look():
            with open(self.raw_file, "rb") as f:
                raw = f.read().decode("latin-1")
            return raw if until in raw else None
        return poll_until(look, SHORT_WAIT, "the raw output never showed %r" % until)

    def wait_for(self, pattern, timeout=SHORT_WAIT, flags=0):
        """Waits until the screen matches; returns the screen."""
        def look():
            screen = self.screen()
            return screen if re.search(pattern, screen, flags) else None
        return poll_until(look, timeout, "the screen never showed %r" % pattern,
                          lambda: "screen:\n" + self.screen())

    def exit_status(self):
        if not os.path.exists(self.status_file):
            return None
        with open(self.status_file) as f:
            return int(f.read().strip())

    def wait_exit(self, timeout=SHORT_WAIT):
        poll_until(lambda: self.exit_status() is not None, timeout, "the loader did not end",
                   lambda: "screen:\n" + self.screen())
        return self.exit_status()

    def check_mode_restored(self):
        """The terminal is back in line mode with echo once the loader has ended."""
        with open(self.mode_file) as f:
            flags = f.read().split()
        check("icanon" in flags and "echo" in flags,
              "the terminal mode was not restored: %s" % " ".join(flags))

    def loader_pid(self):
        """The loader's process: the child of the pane's shell (None once it has ended)."""
        shell = self.tmux("display-message", "-p", "-t", "e2e", "#{pane_pid}").strip()
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % entry) as f:
                    # The name in parentheses may hold blanks; the parent follows the state.
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if fields[1] == shell and os.path.realpath("/proc/%s/exe" % entry) == \
                    os.path.realpath(self.case.loader):
                return entry
        return None

    def waits_for_input(self):
        """True when the loader sleeps in a wait for input without a time limit (a read, or
        a poll with no time-out): nothing but input can end it then. None when the kernel
        does not show the process's system call."""
        pid = self.loader_pid()
        if pid is None:
            return False
        try:
            with open("/proc/%s/syscall" % pid) as f:
                call = f.read().split()
        except PermissionError:
            return None
        except OSError:
            return False
        if not call or call[0] == "running" or len(call) < 4:
            return False
        number = int(call[0])
        if number == SYS_READ:
            return True
        if number == SYS_POLL:
            return int(call[3], 16) & 0xFFFFFFFF == 0xFFFFFFFF
        if number == SYS_PPOLL:
            return int(call[3], 16) == 0
        return False

    def processor_time(self):
        """The loader's state letter and the processor time it has used (in clock ticks), or
        None once it has ended."""
        pid = self.loader_pid()
        if pid is None:
            return None
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            return None
        # After the name: the state, then utime and stime as the 12th and 13th fields.
        return fields[0], int(fields[11]) + int(fields[12])

    def sleeps_quietly(self, looks):
        """Where the system call is hidden: True once the loader has been asleep, using no
        processor time, on QUIET_LOOKS looks in a row. `looks` keeps the looks so far."""
        now = self.processor_time()
        if now is None or now[0] != "S" or (looks and looks[-1] != now):
            looks.clear()
        if now is not None and now[0] == "S":
            looks.append(now)
        return len(looks) >= QUIET_LOOKS

    def check_waiting(self, what):
        """The loader has come to a wait for input that only input ends."""
        looks = []

        def look():
            waiting = self.waits_for_input()
            if waiting is None:
                waiting = self.sleeps_quietly(looks)
            check(self.exit_status() is None, "the loader ended instead of waiting " + what,
                  "screen:\n" + self.screen())
            return waiting
        poll_until(look, SHORT_WAIT, "the loader never waited " + what,
                   lambda: "screen:\n" + self.screen())

    def finish_with_key(self):
        """The loader waits for a key; one key ends it with its status."""
        self.check_waiting("for the final key")
        self.type("x", enter=False)
        check(self.wait_exit() == EXIT_STATUS, "exit status %s" % self.exit_status())
        self.check_mode_restored()


class Case:
    def __init__(self, name, args):
        self.name = name
        self.loader = os.path.abspath(args.loader)
        self.simulator = os.path.abspath(args.simulator)
        self.device_server_sim = os.path.abspath(args.device_server_sim or "")
        self.image = os.path.abspath(args.image)
        self.dir = tempfile.mkdtemp(prefix="kesta-e2e-%s-" % name)
        self.dosdevices = os.path.join(self.dir, "dosdevices")
        os.mkdir(self.dosdevices)
        self.runtime = os.path.join(self.dir, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.env = dict(os.environ, KESTA_DOSDEVICES=self.dosdevices,
                        KESTA_REGISTRY=os.path.join(self.dir, "system.reg"),
                        KESTA_RUNTIME_DIR=self.runtime)
        self.reaper = Reaper()
        self.reaper.on_death("rm -rf '%s'" % self.dir)
        self.cleanups = []

    def exports(self):
        names = ("KESTA_DOSDEVICES", "KESTA_REGISTRY", "KESTA_RUNTIME_DIR", "ASAN_OPTIONS",
                 "UBSAN_OPTIONS", "TSAN_OPTIONS")
        return "\n".join("export %s='%s'" % (n, self.env[n]) for n in names if n in self.env)

    def simulator_on(self, com, faults=(), extra=()):
        sim = Simulator(self, com, faults, extra)
        self.cleanups.append(sim.stop)
        return sim

    def link_to_plain_file(self, com):
        """COM<com> that opens (the port is present) but is no serial line: a file of its own,
        so that no other case holds it."""
        path = os.path.join(self.dir, "not-a-port%d" % com)
        with open(path, "w"):
            pass
        os.symlink(path, os.path.join(self.dosdevices, "com%d" % com))

    def terminal(self, args=()):
        term = Terminal(self, args)
        self.cleanups.append(term.close)
        return term

    def close(self, keep):
        for cleanup in reversed(self.cleanups):
            cleanup()
        self.reaper.dismiss()
        if keep:
            print("case files kept in", self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


# ---- checks shared by the cases

def check_header(screen):
    lines = screen.splitlines()
    check(len(lines) >= 4 and lines[0] == HEADER_1 and lines[1] == HEADER_2 and lines[2] == ""
          and lines[3] == "" and lines[4].startswith(PROMPT_SHOWN),
          "the screen does not start with the two header lines and the prompt",
          "screen:\n" + screen)


def check_image_received(case, sim):
    status, verdict = sim.stop()
    check(status == 0 and "identical" in verdict,
          "the simulator's image is not the built-in one", verdict)
    with open(sim.received, "rb") as got, open(case.image, "rb") as expected:
        check(got.read() == expected.read(), "the received image file differs")


def progress_moves(term, until):
    """(row, column, figure) of every progress figure written at a cursor move, once the raw
    output holds `until`."""
    return [(int(r), int(c), int(f))
            for r, c, f in re.findall(r"\x1b\[(\d+);(\d+)H(\d+)%", term.raw(until))]


def transfer_line(screen):
    lines = [line for line in screen.splitlines() if line.startswith(TRANSFER)]
    check(len(lines) == 1, "no single transfer line", "screen:\n" + screen)
    return lines[0]


def run_update(term, port_text, timeout=UPDATE_WAIT):
    term.wait_for(re.escape(PROMPT_SHOWN))
    term.type(port_text)
    return term.wait_for(re.escape(SUCCESS) + "|Blad nr", timeout)


def count_prompts(screen):
    return screen.count(PROMPT_SHOWN)


# ---- the cases

def case_complete_update(case):
    sim = case.simulator_on(1)
    term = case.terminal()
    screen = term.wait_for(re.escape(PROMPT_SHOWN))
    check_header(screen)
    term.type("1")
    screen = term.wait_for(re.escape(SUCCESS) + "|Blad nr", UPDATE_WAIT)
    check(SUCCESS in screen, "the update did not succeed", "screen:\n" + screen)
    check(transfer_line(screen) == TRANSFER + "100%", "the progress did not end at 100%",
          "screen:\n" + screen)
    moves = progress_moves(term, SUCCESS)
    figures = [f for _, _, f in moves]
    check(figures == [progress_figure(i) for i in range(BLOCKS)],
          "progress figures %s" % figures)
    column_of_zero = len(TRANSFER) + 1
    rows = {r for r, _, _ in moves}
    check({c for _, c, _ in moves} == {column_of_zero} and len(rows) == 1,
          "the figures were not written over each other at column %d: %s"
          % (column_of_zero, sorted({(r, c) for r, c, _ in moves})))
    transfer_row = screen.splitlines().index(transfer_line(screen)) + 1
    check(rows == {transfer_row}, "figures on row %s, transfer line on row %d"
          % (rows, transfer_row))
    term.finish_with_key()
    check_image_received(case, sim)


def update_on(com, typed):
    def run(case):
        sim = case.simulator_on(com)
        term = case.terminal()
        screen = run_update(term, typed)
        check(SUCCESS in screen, "%r did not update COM%d" % (typed, com), "screen:\n" + screen)
        term.finish_with_key()
        check_image_received(case, sim)
    return run


def ends_at_once(typed):
    def run(case):
        case.simulator_on(1)
        term = case.terminal()
        term.wait_for(re.escape(PROMPT_SHOWN))
        term.type(typed)
        check(term.wait_exit() == EXIT_STATUS, "exit status %s" % term.exit_status())
        screen = term.screen()
        check(count_prompts(screen) == 1 and "Trwa" not in screen and "portu COM" not in
              screen.split(PROMPT_SHOWN)[-1], "%r did not end the program at once" % typed,
              "screen:\n" + screen)
    return run


def case_letters_repeat_prompt(case):
    term = case.terminal()
    term.wait_for(re.escape(PROMPT_SHOWN))
    term.type("abc")
    poll_until(lambda: count_prompts(term.screen()) >= 4, SHORT_WAIT,
               "the prompt did not come back after \"abc\"", lambda: "screen:\n" + term.screen())
    term.check_waiting("for more input")
    screen = term.screen()
    check(count_prompts(screen) == 4, "%d prompts after \"abc\"" % count_prompts(screen),
          "screen:\n" + screen)
    term.type("0")
    check(term.wait_exit() == EXIT_STATUS, "exit status %s" % term.exit_status())


def case_interrupt_restores_terminal(case):
    term = case.terminal()
    term.wait_for(re.escape(PROMPT_SHOWN))
    term.tmux("send-keys", "-t", "e2e", "C-c")
    check(term.wait_exit() == 128 + signal.SIGINT, "exit status %s" % term.exit_status())
    term.check_mode_restored()


def absent_port_message(term, com):
    term.wait_for(re.escape(PROMPT_SHOWN))
    term.type(str(com))
    text = "W tym komputerze nie ma portu COM%d!" % com
    screen = term.wait_for(re.escape(text) + r"\n\n" + re.escape(PROMPT_SHOWN))
    term.check_waiting("at the prompt")
    check(count_prompts(screen) == 2, "the prompt did not come again", "screen:\n" + screen)
    term.type("0")
    check(term.wait_exit() == EXIT_STATUS, "exit status %s" % term.exit_status())


def case_absent_port(case):
    case.simulator_on(1)
    absent_port_message(case.terminal(), 5)


def case_held_port(case):
    sim = case.simulator_on(2)
    holder = os.open(sim.port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        absent_port_message(case.terminal(), 2)
    finally:
        os.close(holder)


def fault_case(faults, verdict, figure_block=None, wait_key=True, check_time=None):
    def run(case):
        sim = case.simulator_on(1, faults)
        term = case.terminal()
        term.wait_for(re.escape(PROMPT_SHOWN))
        term.type("1")
        started = time.monotonic()
        # The number and the text of a verdict are two writes: the text is waited for.
        screen = term.wait_for(re.escape(SUCCESS) + r"|Blad nr \d+: \S", UPDATE_WAIT)
        elapsed = time.monotonic() - started
        screen = term.wait_for(verdict, SHORT_WAIT, re.M)
        if figure_block is not None:
            expected = TRANSFER + ("%d%%" % progress_figure(figure_block) if figure_block >= 0
                                   else "0%")
            check(transfer_line(screen) == expected, "the progress is not %r" % expected,
                  "screen:\n" + screen)
        if check_time:
            low, high = check_time
            check(low <= elapsed <= high, "the verdict came after %.1f s" % elapsed)
        if wait_key:
            term.finish_with_key()
        else:
            check(term.wait_exit() == EXIT_STATUS, "exit status %s" % term.exit_status())
        # standard error is the dialogue's terminal: the verdict is the dialogue's alone
        screen = term.screen()
        check("kesta-loader" not in screen, "a line for scripts on the terminal",
              "screen:\n" + screen)
        return sim
    return run


def case_checksum_errors(case):
    sim = fault_case(["block=5:answer=1x4"], r"Blad nr 1: blad sumy CRC$", figure_block=4)(case)
    check(sim.commands_received(1) == 5 + 4, "block 5 was not sent exactly four times")


def case_verification_retried(case):
    sim = fault_case(["block=5:answer=2x3"], re.escape(SUCCESS), figure_block=63)(case)
    check(sim.commands_received(1) == BLOCKS + 3, "block 5 was not sent four times")
    check_image_received(case, sim)


def case_silent_printer(case):
    sim = fault_case(["cmd=1:silentx*"], r"Blad nr 21: timeout odbierania$", figure_block=-1,
                     check_time=(2.5, 30))(case)
    check(sim.commands_received(1) == 1, "the silent block was repeated")


def case_retry_counter_per_block(case):
    # Three refusals on each of two blocks: the count starts again for every block.
    sim = fault_case(["block=5:answer=2x3", "block=6:answer=1x3"], re.escape(SUCCESS),
                     figure_block=63)(case)
    check(sim.commands_received(1) == BLOCKS + 6, "blocks 5 and 6 were not sent four times")
    check_image_received(case, sim)


case_nak = fault_case(["cmd=1:nak"],
                      r"Blad nr 24: drukarka odpowiedziala NAK na sekwencje sterujaca$",
                      figure_block=-1)
case_first_half_status = fault_case(["block=0:at=first:answer=2"], r"Blad nr 102: inny blad$",
                                    figure_block=-1)
# Well below the loader's read time-out of 3 s, which a wait on the gone line would run out.
HANGUP_VERDICT_BOUND = 2.0


def case_hangup(case):
    """The line hangs up instead of answering block 20: the read of the answer fails at once."""
    case.simulator_on(1, ["block=20:hangup"])
    term = case.terminal()
    term.wait_for(re.escape(PROMPT_SHOWN))
    term.type("1")
    progress = TRANSFER + "%d%%" % progress_figure(19)
    term.wait_for(re.escape(progress), UPDATE_WAIT)
    last_block_done = time.monotonic()
    screen = term.wait_for(r"Blad nr 21: timeout odbierania$", SHORT_WAIT, re.M)
    elapsed = time.monotonic() - last_block_done
    check(transfer_line(screen) == progress, "the progress is not %r" % progress,
          "screen:\n" + screen)
    check(elapsed <= HANGUP_VERDICT_BOUND, "the verdict came %.1f s after block 19" % elapsed)
    term.finish_with_key()


def case_cannot_initialise(case):
    case.link_to_plain_file(4)
    term = case.terminal()
    term.wait_for(re.escape(PROMPT_SHOWN))
    term.type("4")
    screen = term.wait_for(re.escape("Nie mozna zainicjowac portu COM4!"))
    check("Trwa" not in screen and "Blad" not in screen, "a transfer was attempted",
          "screen:\n" + screen)
    term.finish_with_key()


def run_with_input(case, data, timeout=UPDATE_WAIT):
    result = subprocess.run([case.loader], input=data, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=case.env, timeout=timeout)
    return result.returncode, result.stdout.decode("latin-1")


def case_input_closed_at_prompt(case):
    for data in (b"", b"abc\n", b"  \n"):
        status, out = run_with_input(case, data, SHORT_WAIT)
        check(status == EXIT_STATUS, "exit status %d for input %r" % (status, data))
        expected = 1 + (3 if data == b"abc\n" else 0)
        check(out.count(PROMPT) == expected, "%d prompts for input %r" % (out.count(PROMPT),
                                                                          data), out)


def case_input_closed_after_update(case):
    sim = case.simulator_on(1)
    status, out = run_with_input(case, b"1\n")
    check(status == EXIT_STATUS, "exit status %d" % status, out)
    check(out.endswith("\r" + TRANSFER + "100%\n\n" + SUCCESS), "plain output ends with %r"
          % out[-120:])
    check_image_received(case, sim)


def case_input_closed_after_failed_opening(case):
    case.link_to_plain_file(4)
    status, out = run_with_input(case, b"4", SHORT_WAIT)
    check(status == EXIT_STATUS and "Nie mozna zainicjowac portu COM4!" in out,
          "exit status %d" % status, out)


# ---- the whole dialogue byte for byte, over pipes (plain output: no echo, and a move to the
# progress column rewrites the transfer line after a carriage return)

BANNER = HEADER_1 + "\n" + HEADER_2 + "\n\n"
PROMPT_WRITTEN = "\n" + PROMPT


def plain_progress(last_block):
    return "\n\n" + TRANSFER + "0%" + "".join(
        "\r" + TRANSFER + "%d%%" % progress_figure(i) for i in range(last_block + 1))


def plain_verdict(code, text):
    return "\n\nBlad nr %d: %s" % (code, text)


# (input, fault rules, expected output): every dialogue text in order, and the verdict texts
# that the simulator can bring about.
PLAIN_TRANSCRIPTS = [
    (b"abc\n7\n1\n", [],
     BANNER + PROMPT_WRITTEN * 4 + "\nW tym komputerze nie ma portu COM7!\n" + PROMPT_WRITTEN
     + plain_progress(BLOCKS - 1) + "\n\n" + SUCCESS),
    (b"0\n", [], BANNER + PROMPT_WRITTEN),
    (b"1\n", ["block=5:answer=1x4"],
     BANNER + PROMPT_WRITTEN + plain_progress(4) + plain_verdict(1, "blad sumy CRC")),
    (b"1\n", ["block=0:answer=2x4"],
     BANNER + PROMPT_WRITTEN + plain_progress(-1) + plain_verdict(2, "blad weryfikacji danych")),
    (b"1\n", ["block=2:garbage=1"],
     BANNER + PROMPT_WRITTEN + plain_progress(1)
     + plain_verdict(23, "niepoprawna odpowiedz z drukarki")),
    (b"1\n", ["cmd=1:nak"],
     BANNER + PROMPT_WRITTEN + plain_progress(-1)
     + plain_verdict(24, "drukarka odpowiedziala NAK na sekwencje sterujaca")),
    (b"1\n", ["block=0:at=first:answer=2"],
     BANNER + PROMPT_WRITTEN + plain_progress(-1) + plain_verdict(102, "inny blad")),
]


def case_plain_transcripts(case):
    for data, faults, expected in PLAIN_TRANSCRIPTS:
        sim = case.simulator_on(1, faults)
        status, out = run_with_input(case, data)
        sim.stop()
        os.remove(sim.ready)  # the next row's simulator tells its own readiness
        check(status == EXIT_STATUS, "exit status %d for input %r, faults %s"
              % (status, data, faults))
        check(out == expected, "the output for input %r, faults %s differs" % (data, faults),
              "expected:\n%r\ngot:\n%r" % (expected, out))
    case.link_to_plain_file(4)
    status, out = run_with_input(case, b"4\n", SHORT_WAIT)
    expected = BANNER + PROMPT_WRITTEN + "\nNie mozna zainicjowac portu COM4!\n"
    check(status == EXIT_STATUS and out == expected, "the failed opening's output differs",
          "expected:\n%r\ngot:\n%r" % (expected, out))


# ---- use from scripts: the options and the exit statuses of --no-wait

NO_PORT = 255


def run_held_open(case, args, data=b"", env=None, timeout=UPDATE_WAIT):
    """The loader with options, its input a pipe that stays open: a key wait would never end.
    Returns (status, output, error output)."""
    process = subprocess.Popen([case.loader] + list(args), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=env or case.env)
    process.stdin.write(data)
    process.stdin.flush()
    try:
        status = process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise CaseFailed("the loader %s did not end: it waits for a key" % " ".join(args))
    finally:
        process.stdin.close()
    out, err = process.stdout.read(), process.stderr.read()
    process.stdout.close()
    process.stderr.close()
    return status, out.decode("latin-1"), err.decode("latin-1")


# (options, input, fault rules, status, what the output ends with): every kind of outcome
NO_WAIT_OUTCOMES = [
    (["--no-wait", "--port", "1"], b"", [], 0, plain_progress(BLOCKS - 1) + "\n\n" + SUCCESS),
    (["--no-wait"], b"1\n", [], 0, PROMPT_WRITTEN + plain_progress(BLOCKS - 1) + "\n\n"
     + SUCCESS),
    (["--port", "0x1", "--no-wait"], b"", ["block=5:answer=1x4"], 1,
     plain_progress(4) + plain_verdict(1, "blad sumy CRC")),
    (["--no-wait", "--port", "1"], b"", ["cmd=1:nak"], 24,
     plain_verdict(24, "drukarka odpowiedziala NAK na sekwencje sterujaca")),
    (["--no-wait", "--port", "1"], b"", ["block=0:at=first:answer=2"], 102,
     plain_verdict(102, "inny blad")),
    (["--no-wait", "--port", "1"], b"", ["cmd=1:silentx*"], 21,
     plain_verdict(21, "timeout odbierania")),
    (["--no-wait", "--port", "5"], b"", [], NO_PORT, "\nW tym komputerze nie ma portu COM5!\n"),
    (["--no-wait", "--port", "4"], b"", [], NO_PORT, "\nNie mozna zainicjowac portu COM4!\n"),
    (["--no-wait", "--port", "256"], b"", [], NO_PORT, BANNER),
    (["--no-wait"], b"0\n", [], NO_PORT, BANNER + PROMPT_WRITTEN),
]


def case_no_wait_exit_statuses(case):
    case.link_to_plain_file(4)
    for args, data, faults, status, ending in NO_WAIT_OUTCOMES:
        sim = case.simulator_on(1, faults)
        got, out, err = run_held_open(case, args, data)
        sim.stop()
        os.remove(sim.ready)
        row = "%s with faults %s" % (" ".join(args), faults)
        check(got == status, "exit status %d for %s" % (got, row), out + err)
        check(out.startswith(BANNER) and out.endswith(ending), "the output of %s" % row,
              "expected the end:\n%r\ngot:\n%r" % (ending, out))
        check(("Trwa" in out) == (status != NO_PORT), "a transfer for %s" % row, out)
        check_verdict_line(status, err, row)


def check_verdict_line(status, err, row):
    """A failed update's verdict in English on standard error, and nothing after a success."""
    if status == 0:
        check(err == "", "standard error after the success of %s" % row, err)
    elif status != NO_PORT:
        lines = [line for line in err.splitlines() if line.startswith("kesta-loader: verdict ")]
        check(len(lines) == 1 and lines[0].startswith("kesta-loader: verdict %d: " % status),
              "the verdict line of %s" % row, err)
    if status == 21:
        check("no answer within the port's time-out; check the cable, the port, the printer's "
              "power and the port's speed" in err, "the time-out's line of %s" % row, err)


def case_port_option_in_terminal(case):
    """--port alone: the dialogue without its prompt, and its key wait and status as ever."""
    sim = case.simulator_on(3)
    term = case.terminal(["--port", "3"])
    screen = term.wait_for(re.escape(SUCCESS) + "|Blad nr", UPDATE_WAIT)
    lines = screen.splitlines()
    check(lines[:2] == [HEADER_1, HEADER_2] and PROMPT_SHOWN not in screen
          and SUCCESS in screen, "no update without the prompt", "screen:\n" + screen)
    term.finish_with_key()
    check_image_received(case, sim)


def case_device_option(case):
    """--device names the device for one run, whatever the dosdevices directory holds, and
    leaves nothing behind in the temporary folder."""
    sim = case.simulator_on(1)
    empty = os.path.join(case.dir, "no-links")
    temporary = os.path.join(case.dir, "tmp")
    os.mkdir(empty)
    os.mkdir(temporary)
    env = dict(case.env, KESTA_DOSDEVICES=empty, TMPDIR=temporary)
    rows = [
        (["--no-wait", "--device", sim.port], 0, SUCCESS),
        (["--device", os.path.relpath(sim.port), "--port", "7", "--no-wait"], 0, SUCCESS),
        (["--no-wait", "--device", os.path.join(case.dir, "gone")], NO_PORT,
         "W tym komputerze nie ma portu COM1!\n"),
        (["--no-wait", "--port", "9", "--device", os.path.join(case.dir, "gone")], NO_PORT,
         "W tym komputerze nie ma portu COM9!\n"),
    ]
    for args, status, ending in rows:
        got, out, err = run_held_open(case, args, env=env)
        check(got == status and out.endswith(ending) and PROMPT not in out,
              "%s: status %d" % (" ".join(args), got), out + err)
        check(os.listdir(temporary) == [], "%s left %s" % (" ".join(args),
                                                          os.listdir(temporary)))
        if status == NO_PORT:
            # the device as given, never the private link made for it
            com = re.search(r"COM(\d+)!", out).group(1)
            named = "kesta-loader: COM%s: %s (given for this run): " % (com, args[-1])
            check(err.startswith(named) and temporary not in err,
                  "%s: the failure names another device" % " ".join(args), err)
    check_image_received(case, sim)


def case_option_forms(case):
    """The forms users type: -p N, --port=N, --device=PATH and --port PATH each update the
    printer; -h is the help; an option given twice is a bad command line."""
    sim = case.simulator_on(1)
    for args in (["-p", "1"], ["--port=1"], ["--device=" + sim.port], ["--port", sim.port]):
        got, out, err = run_held_open(case, args + ["--no-wait"])
        check(got == 0 and out.endswith(SUCCESS) and PROMPT not in out and err == "",
              "%s: status %d" % (" ".join(args), got), out + err)
    check_image_received(case, sim)
    status, out, err = run_program(case.loader, ["-h"])
    check(status == 0 and out.startswith("usage: kesta-loader") and err == "", "-h", out + err)
    for args in (["-p", "1", "--port", "2"], ["--device", sim.port, "--port", sim.port],
                 ["--no-wait", "--no-wait"], ["--trace=a", "--trace", "b"]):
        status, out, err = run_program(case.loader, args)
        lines = err.splitlines()
        check(status == NO_PORT and out == "" and len(lines) == 2 and "twice" in lines[0]
              and lines[1].startswith("usage: kesta-loader"), "%s: status %d"
              % (" ".join(args), status), out + err)


def case_trace_option(case):
    """--trace FILE writes the trace that KESTA_TRACE=FILE writes: the resolution, the opening
    and the bytes of the update, from the loader's process."""
    sim = case.simulator_on(1)
    trace = os.path.join(case.dir, "trace.log")
    env = dict(case.env)
    env.pop("KESTA_TRACE", None)
    process = subprocess.Popen([case.loader, "--trace", trace, "--port", "1", "--no-wait"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env)
    out, err = process.communicate(timeout=UPDATE_WAIT)
    check(process.returncode == 0 and err == b"", "status %d" % process.returncode, err)
    with open(trace) as f:
        lines = f.read().splitlines()
    pid = " %d COM1 " % process.pid
    mine = [line for line in lines if pid in line]
    check(mine and len(mine) == len(lines), "trace lines of another process", "\n".join(lines))
    for what in (" COM1 resolve ", " COM1 open ", " COM1 tx 1B 01"):
        check(any(what in line for line in mine), "no %r in the trace" % what.strip(),
              "\n".join(lines[:20]))
    check_image_received(case, sim)


def case_list_ports(case):
    """--list: every COM number that resolves here, its link and target as they stand and
    its device's state, with no port opened (the simulator's port stays unused)."""
    sim = case.simulator_on(2)
    os.symlink(os.path.join(case.dir, "unplugged"), os.path.join(case.dosdevices, "com3"))
    os.symlink("rfc2217://printer.example:2217", os.path.join(case.dosdevices, "com5"))
    case.link_to_plain_file(4)
    status, out, err = run_program_env(case.loader, ["--list"], case.env)
    dos = case.dosdevices
    expected = [
        "COM2: %s/com2 -> %s: present, this user may open it" % (dos, sim.port),
        "COM3: %s/com3 -> %s/unplugged: missing, No such file or directory (errno 2)"
        % (dos, case.dir),
        "COM4: %s/com4 -> %s/not-a-port4: not a serial device" % (dos, case.dir),
        "COM5: %s/com5 -> rfc2217://printer.example:2217: a network port, not checked here"
        % dos,
    ]
    check(status == 0 and out.splitlines() == expected and err == "", "the listing",
          "expected:\n%s\ngot:\n%s%s" % ("\n".join(expected), out, err))
    # the simulator's port was never opened: its wire log has no line yet
    check(not os.path.exists(sim.log) or os.path.getsize(sim.log) == 0 or
          " rx " not in open(sim.log).read(), "the listing sent bytes to the port")
    empty = os.path.join(case.dir, "empty")
    status, out, err = run_program_env(case.loader, ["--list"],
                                       dict(case.env, KESTA_DOSDEVICES=empty))
    check(status == 0 and out == "no COM number resolves here: no link comN in %s (No such "
          "file or directory (errno 2))\n" % empty, "the empty listing", out + err)


def run_program_env(path, args, env):
    result = subprocess.run([path] + list(args), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            timeout=SHORT_WAIT, env=env)
    return result.returncode, result.stdout, result.stderr


def run_program(path, args):
    result = subprocess.run([path] + list(args), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            timeout=SHORT_WAIT)
    return result.returncode, result.stdout, result.stderr


def case_programs_help_version_usage(case):
    """Every program answers --help and --version; a bad command line gets a one-line usage
    (after the reason) and the program's usage status."""
    programs = [(case.loader, "kesta-loader", NO_PORT, ["--bogus", "--port", "--port x",
                                                        "--port 08", "--device"]),
                (case.simulator, "kesta-printer-sim", 2, ["--bogus", "--com", "--com 0"]),
                (case.device_server_sim, "kesta-device-server-sim", 2,
                 ["", "--bogus", "127.0.0.1 --port x", "127.0.0.1 --refuse R"])]
    versions = set()
    for path, name, usage_status, bad in programs:
        status, out, err = run_program(path, ["--help"])
        check(status == 0 and out.startswith("usage: " + name) and err == "",
              "%s --help: status %d" % (name, status), out + err)
        status, out, err = run_program(path, ["--version"])
        first = out.split("\n")[0]
        check(status == 0 and first.startswith(name + " ") and err == "",
              "%s --version: status %d" % (name, status), out + err)
        versions.add(first.split()[1])
        for args in bad:
            status, out, err = run_program(path, args.split())
            lines = err.splitlines()
            check(status == usage_status and out == "" and len(lines) == 2
                  and lines[0].startswith(name + ": ") and lines[1].startswith("usage: " + name),
                  "%s %s: status %d" % (name, args, status), out + err)
    check(len(versions) == 1, "the programs tell different versions: %s" % versions)
    status, out, _ = run_program(case.loader, ["--version"])
    check("firmware 1.09 of 08.08.2008" in out, "the loader's --version", out)


CASES = {
    "complete_update": case_complete_update,
    "hex_selects_com3": update_on(3, "0x3"),
    "octal_selects_com8": update_on(8, "010"),
    "low_bits_257_select_com1": update_on(1, "257"),
    "zero_ends": ends_at_once("0"),
    "low_bits_256_end": ends_at_once("256"),
    "octal_08_ends": ends_at_once("08"),
    "letters_repeat_prompt": case_letters_repeat_prompt,
    "interrupt_restores_terminal": case_interrupt_restores_terminal,
    "absent_port": case_absent_port,
    "held_port": case_held_port,
    "checksum_errors": case_checksum_errors,
    "verification_retried": case_verification_retried,
    "retry_counter_per_block": case_retry_counter_per_block,
    "silent_printer": case_silent_printer,
    "nak_to_command": case_nak,
    "first_half_status_2": case_first_half_status,
    "line_hung_up": case_hangup,
    "cannot_initialise": case_cannot_initialise,
    "input_closed_at_prompt": case_input_closed_at_prompt,
    "input_closed_after_update": case_input_closed_after_update,
    "input_closed_after_failed_opening": case_input_closed_after_failed_opening,
    "plain_transcripts": case_plain_transcripts,
    "no_wait_exit_statuses": case_no_wait_exit_statuses,
    "port_option_in_terminal": case_port_option_in_terminal,
    "device_option": case_device_option,
    "programs_help_version_usage": case_programs_help_version_usage,
    "option_forms": case_option_forms,
    "trace_option": case_trace_option,
    "list_ports": case_list_ports,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES) + ["list"])
    parser.add_argument("--loader")
    parser.add_argument("--simulator")
    parser.add_argument("--device-server-sim")
    parser.add_argument("--image")
    parser.add_argument("--keep", action="store_true", help="keep the case's files")
    args = parser.parse_args()
    if args.case == "list":
        print("\n".join(CASES))
        return 0
    # A test run that is ended still ends what its case started.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda number, _: sys.exit(128 + number))
    case = Case(args.case, args)
    failed = False
    try:
        CASES[args.case](case)
    except (CaseFailed, subprocess.TimeoutExpired) as failure:
        print("FAILED %s: %s" % (args.case, failure))
        failed = True
    finally:
        case.close(keep=failed or args.keep)
    if not failed:
        print("passed", args.case)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
