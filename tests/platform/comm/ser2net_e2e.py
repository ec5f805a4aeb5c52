#!/usr/bin/env python3
"""COM ports over the network against Debian's ser2net: ser2net serves the printer
simulator's pseudo-terminal over RFC 2217 on a loopback port, and a dosdevices link comN names
rfc2217://127.0.0.1:PORT. A whole firmware update with kesta-loader (the image byte for byte,
the line the server set), a batch job of kesta-driver in plain mode, a server killed in the
middle of an update, and a connection refused.

Every case has its own temporary directory and its own ports.
Run one case:  ser2net_e2e.py --case NAME --loader PATH --driver PATH --simulator PATH --image PATH
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SUCCESS = "Aktualizacja firmware zakonczona sukcesem!"
SIM_COM = 2
NET_COM = 5
NO_PORT = 255
# Generous bounds: a broken server must end a program within its time-outs, far below these.
START_WAIT = 10
UPDATE_WAIT = 120
VERDICT_WAIT = 30
LOOK_INTERVAL = 0.05


class CaseFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CaseFailed(message)


def wait_for(condition, limit, what):
    deadline = time.monotonic() + limit
    while not condition():
        check(time.monotonic() < deadline, "timed out waiting for " + what)
        time.sleep(LOOK_INTERVAL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class Case:
    def __init__(self, args):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="kesta-ser2net-")
        self.dosdevices = os.path.join(self.dir, "dosdevices")
        os.mkdir(self.dosdevices)
        self.trace = os.path.join(self.dir, "trace.log")
        self.env = dict(os.environ, KESTA_DOSDEVICES=self.dosdevices, KESTA_TRACE=self.trace)
        self.processes = []

    def start(self, command, **options):
        options.setdefault("stderr", subprocess.STDOUT)
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   env=self.env, text=True, **options)
        self.processes.append(process)
        return process

    def simulator(self, *options):
        ready = os.path.join(self.dir, "ready")
        self.start([self.args.simulator, "--dosdevices", self.dosdevices, "--com", str(SIM_COM),
                    "--ready-file", ready, *options])
        wait_for(lambda: os.path.exists(ready), START_WAIT, "the simulator's pseudo-terminal")
        return os.readlink(os.path.join(self.dosdevices, "com%d" % SIM_COM))

    def ser2net(self, device):
        """ser2net with RFC 2217 on a loopback port in front of `device`; its URL."""
        port = free_port()
        config = os.path.join(self.dir, "ser2net.yaml")
        with open(config, "w") as f:
            f.write("connection: &printer\n"
                    "  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                    "  connector: serialdev,%s,9600n81,local\n" % (port, device))
        self.server = self.start(["ser2net", "-n", "-c", config,
                                  "-P", os.path.join(self.dir, "ser2net.pid")])
        wait_for(lambda: accepts(port), START_WAIT, "ser2net to accept")
        return "rfc2217://127.0.0.1:%d" % port

    def link(self, url):
        os.symlink(url, os.path.join(self.dosdevices, "com%d" % NET_COM))

    def loader(self):
        return self.start([self.args.loader, "--no-wait", "--port", str(NET_COM)])

    def trace_text(self):
        if not os.path.exists(self.trace):
            return ""
        with open(self.trace, errors="replace") as f:
            return f.read()

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()
            for stream in (process.stdout, process.stderr):
                if stream:
                    stream.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def finish(process, limit):
    try:
        output, _ = process.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        process.kill()
        raise CaseFailed("the program did not end within %d s" % limit)
    return output, process.returncode


def case_firmware_update(case):
    """A whole update through ser2net: the image byte for byte, and the line the server set."""
    received = os.path.join(case.dir, "received.bin")
    device = case.simulator("--image", received, "--expect", case.args.image)
    case.link(case.ser2net(device))
    output, status = finish(case.loader(), UPDATE_WAIT)
    check(status == 0 and SUCCESS in output, "the update failed (%d):\n%s" % (status, output))
    with open(received, "rb") as got, open(case.args.image, "rb") as expected:
        check(got.read() == expected.read(), "the image did not arrive byte for byte")
    # The speed is the pseudo-terminal's own; parity and flow control a pseudo-terminal does
    # not keep, so they are the server's confirmations of what the loader asked.
    stty = subprocess.run(["stty", "-F", device, "speed"], capture_output=True, text=True)
    check(stty.stdout.strip() == "38400", "the line's speed: " + stty.stdout + stty.stderr)
    trace = case.trace_text()
    for confirmed in ["SET-BAUDRATE 38400: confirmed", "SET-PARITY 3: confirmed",
                      "SET-CONTROL 3: confirmed"]:
        check(confirmed in trace, "the trace lacks '%s'" % confirmed)


def case_batch_job(case):
    """kesta-driver's batch job in plain mode, its printer behind ser2net."""
    device = case.simulator("--profile", "wendal")
    case.link(case.ser2net(device))
    run = os.path.join(case.dir, "run")
    os.mkdir(run)
    os.mkdir(os.path.join(run, "$$$"))
    files = {"JOB.IN": "#1\r\n#\r\n#\r\n",
             "KONFIG.TXT": "$1\tCOM%d:9600:MUX0:1\t1\tKASA\r\n" % NET_COM,
             "KOMENT.TXT": "".join("%d\tkomunikat %d\r\n" % (n, n) for n in range(1, 7))}
    for name, content in files.items():
        with open(os.path.join(run, name), "w", newline="") as f:
            f.write(content)
    output, status = finish(case.start([case.args.driver, "job", "JOB.IN"], cwd=run),
                            UPDATE_WAIT)
    check(status == 0, "the job failed (%d):\n%s" % (status, output))
    with open(os.path.join(run, "RAPORT.TXT"), newline="") as f:
        report = f.read()
    check("\r\n#0\t; program zakonczony bezblednie\r\n#Wendal II gen. ver. 03" in report,
          "the report:\n" + report)


def case_server_killed(case):
    """ser2net killed in the middle of an update: a clear verdict within the time-outs."""
    device = case.simulator("--pace", "38400:8E1")
    case.link(case.ser2net(device))
    loader = case.loader()
    wait_for(lambda: "Trwa aktualizacja" in case.trace_text() or " tx 01 00" in case.trace_text(),
             UPDATE_WAIT, "the update to begin")
    case.server.send_signal(signal.SIGKILL)
    killed = time.monotonic()
    output, status = finish(loader, VERDICT_WAIT)
    check(status not in (0, NO_PORT) and SUCCESS not in output,
          "the loader's verdict (%d):\n%s" % (status, output))
    check(re.search(r"Blad nr \d+", output), "no error named:\n" + output)
    took = time.monotonic() - killed
    check(took < VERDICT_WAIT, "the verdict came late")
    check("rfc2217 connection lost" in case.trace_text(),
          "the trace does not say the connection ended")
    print("the verdict %.1f s after the kill: %s" % (took, output.strip().splitlines()[-1]))


def case_refused_connection(case):
    """No server at the URL, named by a link or by --device: the open fails at once and says
    why."""
    url = "rfc2217://127.0.0.1:%d" % free_port()
    case.link(url)
    for options in (["--port", str(NET_COM)], ["--device", url]):
        loader = case.start([case.args.loader, "--no-wait", *options], stderr=subprocess.PIPE)
        output, errors = loader.communicate(timeout=VERDICT_WAIT)
        check(loader.returncode == NO_PORT, "status %d:\n%s" % (loader.returncode, output))
        check("Connection refused" in errors and url in errors, "the loader's line:\n" + errors)
    check("Connection refused" in case.trace_text(), "the trace does not name the reason")


CASES = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    for option in ["--loader", "--driver", "--simulator", "--image"]:
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    for option in ["loader", "driver", "simulator", "image"]:
        setattr(args, option, os.path.abspath(getattr(args, option)))
    if shutil.which("ser2net") is None:
        print("ser2net is not installed (scripts/setup-machine installs it)")
        return 1
    case = Case(args)
    try:
        CASES[args.case](case)
    except CaseFailed as failure:
        print("FAILED %s: %s" % (args.case, failure))
        if os.path.exists(case.trace):
            print("---- trace\n" + case.trace_text()[-6000:])
        return 1
    finally:
        case.close()
    print("passed " + args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
