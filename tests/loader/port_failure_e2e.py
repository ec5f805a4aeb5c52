#!/usr/bin/env python3
"""End-to-end tests of why a port failed, told by the built kesta-loader: the one English line
on a standard error that is not the dialogue's terminal (a pipe here), none on the terminal the
dialogue is shown on (tmux), and the KESTA_TRACE file of a whole update against the printer
simulator program, whose bytes must be the bytes the simulator's own wire log saw.

Run one case:  port_failure_e2e.py --case NAME --loader PATH --simulator PATH --image PATH
"""
import fcntl
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import main_e2e  # noqa: E402
from main_e2e import (BANNER, BLOCKS, EXIT_STATUS, PROMPT_SHOWN, PROMPT_WRITTEN,  # noqa: E402
                      SUCCESS, UPDATE_WAIT, check, plain_progress)

NO_SUCH_PORT = "\nW tym komputerze nie ma portu COM%d!\n"
CANNOT_OPEN = "\nNie mozna zainicjowac portu COM%d!\n"
NOBODY = 65534
# "<UTC time> <monotonic seconds> <pid> <source> <text>"
TRACE_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z \d+\.\d{6} (\d+) (\S+) (.*)$")


def run_loader(case, data, env=None, prefix=()):
    result = subprocess.run(list(prefix) + [case.loader], input=data, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env or case.env, timeout=UPDATE_WAIT)
    return result.returncode, result.stdout.decode("latin-1"), result.stderr.decode("latin-1")


def pseudo_terminal(case):
    """A pseudo-terminal's subordinate device that the case holds open (nobody reads it)."""
    master, subordinate = os.openpty()
    case.cleanups.append(lambda: (os.close(master), os.close(subordinate)))
    return os.ttyname(subordinate)


def link(case, com, target):
    os.symlink(target, os.path.join(case.dosdevices, "com%d" % com))


# ---- the arrangements of the failure table: each returns what the loader is run under


def no_link(case, com):
    return {}


def no_directory(case, com):
    case.env["KESTA_DOSDEVICES"] = os.path.join(case.dir, "no-such-dir")
    return {}


def dangling_link(case, com):
    link(case, com, os.path.join(case.dir, "unplugged"))
    return {}


def held_device(case, com):
    device = pseudo_terminal(case)
    holder = os.open(device, os.O_RDWR | os.O_NOCTTY)
    case.cleanups.append(lambda: os.close(holder))
    fcntl.flock(holder, fcntl.LOCK_EX)  # as the COM layer of another program holds it
    link(case, com, device)
    return {}


def forbidden_device(case, com):
    """A device the user may not open: as root the loader runs as nobody (root passes any
    permission), otherwise the device loses its permissions."""
    device = pseudo_terminal(case)
    link(case, com, device)
    if os.geteuid() != 0:
        os.chmod(device, 0)
        return {}
    for path in (case.dir, case.dosdevices):
        os.chmod(path, 0o755)  # nobody must reach the link
    return {"prefix": ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                       "--clear-groups"]}


def plain_file(case, com):
    case.link_to_plain_file(com)
    return {}


# (name, arrangement, the dialogue's failure text, the line on standard error; "<dos>" is the
# dosdevices directory, "<dir>" the case's directory)
FAILURES = [
    ("no_link", no_link, NO_SUCH_PORT,
     "kesta-loader: COM3: no link <dos>/com3 (No such file or directory (errno 2)); add one that "
     "names the printer's serial device, for example: ln -s /dev/ttyUSB0 <dos>/com3"),
    ("no_directory", no_directory, NO_SUCH_PORT,
     "kesta-loader: COM3: no link <dir>/no-such-dir/com3 (the directory <dir>/no-such-dir: No "
     "such file or directory (errno 2)); create the directory and add a link that names the "
     "printer's serial device, for example: mkdir -p <dir>/no-such-dir && ln -s /dev/ttyUSB0 "
     "<dir>/no-such-dir/com3"),
    ("dangling_link", dangling_link, NO_SUCH_PORT,
     "kesta-loader: COM3: <dir>/unplugged (link <dos>/com3): No such file or directory (errno "
     "2); the link names a device that is not there: plug it in or correct the link (ln -sf "
     "DEVICE <dos>/com3)"),
    ("held_device", held_device, NO_SUCH_PORT,
     r"kesta-loader: COM3: /dev/pts/\d+ \(link <dos>/com3\): Resource temporarily unavailable "
     r"\(errno 11\); another program holds the port \(flock or TIOCEXCL\): end it first"),
    ("forbidden_device", forbidden_device, NO_SUCH_PORT,
     r"kesta-loader: COM3: /dev/pts/\d+ \(link <dos>/com3\): Permission denied \(errno 13\); "
     r"the user needs read and write access to the device: add the user to the dialout group "
     r"\(sudo usermod -aG dialout \$USER, then log in again\)"),
    ("plain_file", plain_file, CANNOT_OPEN,
     "kesta-loader: COM3: <dir>/not-a-port3 (link <dos>/com3): not a serial device but a regular "
     "file; link COM3 to a serial device"),
]
REGEX_ROWS = ("held_device", "forbidden_device")


def failure_case(name, arrange, dialogue_text, line):
    def run(case):
        how = arrange(case, 3)
        status, out, err = run_loader(case, b"3\n", prefix=how.get("prefix", ()))
        expected_out = BANNER + PROMPT_WRITTEN + dialogue_text % 3
        if dialogue_text == NO_SUCH_PORT:
            expected_out += PROMPT_WRITTEN  # the prompt again, then the end of input
        check(status == EXIT_STATUS, "exit status %d" % status, err)
        check(out == expected_out, "the dialogue changed",
              "expected:\n%r\ngot:\n%r" % (expected_out, out))
        dos, base = case.env["KESTA_DOSDEVICES"], case.dir
        if name in REGEX_ROWS:
            wanted = line.replace("<dos>", re.escape(dos)).replace("<dir>", re.escape(base))
            ok = re.fullmatch(wanted + "\n", err) is not None
        else:
            wanted = line.replace("<dos>", dos).replace("<dir>", base)
            ok = err == wanted + "\n"
        check(ok, "standard error differs", "expected:\n%r\ngot:\n%r" % (wanted, err))
    return run


def case_no_line_on_the_dialogues_terminal(case):
    """Standard error on the dialogue's own terminal: the screen is the dialogue alone."""
    term = case.terminal()
    term.wait_for(re.escape(PROMPT_SHOWN))
    term.type("3")
    term.wait_for(re.escape(NO_SUCH_PORT.strip() % 3) + r"\s+" + re.escape(PROMPT_SHOWN))
    term.type("0")
    check(term.wait_exit() == EXIT_STATUS, "exit status %s" % term.exit_status())
    screen = term.screen()
    check("kesta-loader" not in screen and "COM3:" not in screen,
          "an English line reached the dialogue's terminal", "screen:\n" + screen)


def trace_lines(path, pid):
    """(source, text) of each line of the loader's process, every line checked for its form."""
    lines = []
    with open(path) as f:
        for line in f:
            match = TRACE_LINE.match(line.rstrip("\n"))
            check(match is not None, "a trace line of another form: %r" % line)
            if int(match.group(1)) == pid:
                lines.append((match.group(2), match.group(3)))
    return lines


def hex_bytes(lines, direction):
    return " ".join(text[len(direction) + 1:] for text in lines if text.startswith(direction + " "))


def case_trace_of_an_update(case):
    """The whole update with KESTA_TRACE: the dialogue is unchanged, standard error stays empty,
    and the trace shows the resolution, the opening, the line settings and every byte, the
    very bytes the simulator's wire log shows in the other direction."""
    sim = case.simulator_on(1)
    link_path = os.path.join(case.dosdevices, "com1")
    device = os.readlink(link_path)  # the simulator takes its link away when it ends
    trace = os.path.join(case.dir, "trace.log")
    env = dict(case.env, KESTA_TRACE=trace)
    process = subprocess.Popen([case.loader], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env)
    out, err = process.communicate(b"1\n", timeout=UPDATE_WAIT)
    sim.stop()
    expected = BANNER + PROMPT_WRITTEN + plain_progress(BLOCKS - 1) + "\n\n" + SUCCESS
    check(process.returncode == EXIT_STATUS and out.decode("latin-1") == expected,
          "the dialogue changed under the trace", repr(out[-200:]))
    check(err == b"", "standard error is not empty: %r" % err)
    lines = trace_lines(trace, process.pid)
    com1 = [text for source, text in lines if source == "COM1"]
    check(("resolve %s -> %s" % (link_path, device)) in com1, "no resolution line",
          "\n".join(com1[:10]))
    check(("open %s: ok" % link_path) in com1, "no open line", "\n".join(com1[:10]))
    check(any(re.match(r"line 38400 8E1 cts-flow .*: ok$", text) for text in com1),
          "no line settings of 38400 8E1 with CTS flow control", "\n".join(com1[:20]))
    with open(sim.log) as f:
        wire = [line.rstrip("\n").split(" ", 1)[1] for line in f]
    check(hex_bytes(com1, "tx") == hex_bytes(wire, "rx"),
          "the bytes sent differ from those the printer received")
    check(hex_bytes(com1, "rx") == hex_bytes(wire, "tx"),
          "the bytes received differ from those the printer sent")
    check(len(hex_bytes(com1, "tx").split()) > 16384, "the image's bytes are not all traced")


CASES = dict([(name, failure_case(name, arrange, text, line))
              for name, arrange, text, line in FAILURES])
CASES["no_line_on_the_dialogues_terminal"] = case_no_line_on_the_dialogues_terminal
CASES["trace_of_an_update"] = case_trace_of_an_update


if __name__ == "__main__":
    # The loader tests' runner, with these cases in place of its own.
    main_e2e.CASES = CASES
    sys.exit(main_e2e.main())
