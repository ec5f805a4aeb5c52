#!/usr/bin/env python3
"""The install layout, as a user meets it: the built tree is installed into a temporary prefix
and, with DESTDIR, under a staging directory; the installed pieces are where the README says,
the shared libraries carry their SONAMEs, no installed RUNPATH names the build or source tree,
and a small C client builds against the installed headers and libraries through pkg-config
and runs."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

PROGRAMS = ["kesta-loader", "kesta-printer-sim", "kesta-device-server-sim", "kesta-link-sim",
            "kesta-supervisor", "kesta-driver", "kesta-probe"]
LIBRARIES = {"winseria": "libwinseria.so.0", "varnodrv": "libvarnodrv.so.0"}
HEADERS = ["winseria.h", "varnodrv.h", "kesta_export.h"]
EXAMPLES = ["examples/README", "examples/system.reg", "examples/dosdevices/com1",
            "examples/KOMENT.TXT"]
# The batch job examples, each a job directory.
EXAMPLES += ["examples/batch/%s/%s" % (mode, name) for mode in ("plain", "framed", "network")
             for name in ("README", "KONFIG.TXT", "ZADANIE.IN", "USTAWIENIA.TXT")]
# What the client prints: a validator's answers and an absent port.
CLIENT_OUTPUT = "200: 1 200\n300: 0\nCOM7 present: 0\n"


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def run(args, env=None, cwd=None):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            env=env, cwd=cwd, timeout=240)
    check(result.returncode == 0, "%s failed (%d):\n%s" % (" ".join(args), result.returncode,
                                                            result.stdout))
    return result.stdout


def install(args, prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    run(["cmake", "--install", args.build, "--prefix", prefix], env=env)


def pkg_config(args, pc_dir, *query):
    env = dict(os.environ, PKG_CONFIG_PATH=pc_dir, PKG_CONFIG_LIBDIR=pc_dir)
    return run([args.pkg_config] + list(query), env=env).strip()


def pc_dir_of(root):
    found = [d for d, _, files in os.walk(root) if "winseria.pc" in files]
    check(len(found) == 1, "winseria.pc is not installed once under %s: %s" % (root, found))
    return found[0]


def dynamic_section(path):
    return run(["readelf", "-d", path])


def check_layout(args, root):
    """Everything the README lists is installed under `root`; returns the library folder."""
    pc_dir = pc_dir_of(root)
    libdir = pkg_config(args, pc_dir, "--variable=libdir", "winseria")
    includedir = pkg_config(args, pc_dir, "--variable=includedir", "varnodrv")
    check(os.path.realpath(libdir) == os.path.realpath(os.path.dirname(pc_dir)),
          "pkg-config's libdir %s is not the folder of its files" % libdir)
    for program in PROGRAMS:
        check(os.access(os.path.join(root, "bin", program), os.X_OK), "no bin/" + program)
        check(os.path.isfile(os.path.join(root, "share/man/man1", program + ".1")),
              "no man page for " + program)
    for name, soname in LIBRARIES.items():
        library = os.path.join(libdir, "lib%s.so" % name)
        check(os.path.isfile(library), "no " + library)
        check("(SONAME)" in dynamic_section(library) and
              "[%s]" % soname in dynamic_section(library), "%s has not the SONAME %s"
              % (library, soname))
        check(os.path.isfile(os.path.join(libdir, soname)), "no " + soname)
    for header in HEADERS:
        check(os.path.isfile(os.path.join(includedir, header)), "no header " + header)
    doc = os.path.join(root, "share/doc/kesta")
    for example in EXAMPLES:
        check(os.path.lexists(os.path.join(doc, example)), "no %s in %s" % (example, doc))
    check(os.readlink(os.path.join(doc, "examples/dosdevices/com1")).startswith("/dev/"),
          "the example link names no device")
    return libdir


def check_runpaths(args, root):
    """No installed program or library keeps a path of the build or the source tree."""
    trees = [os.path.realpath(args.build), os.path.realpath(args.source)]
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            if os.path.islink(path) or not open(path, "rb").read(4) == b"\x7fELF":
                continue
            for kind, value in re.findall(r"\((RUNPATH|RPATH)\)\s+.*\[(.*)\]",
                                          dynamic_section(path)):
                for entry in value.split(":"):
                    check(not any(entry.startswith(t) for t in trees),
                          "%s keeps the %s %s" % (path, kind, entry))


def check_client(args, root, work):
    pc_dir = pc_dir_of(root)
    libdir = pkg_config(args, pc_dir, "--variable=libdir", "varnodrv")
    flags = pkg_config(args, pc_dir, "--cflags", "--libs", "varnodrv", "winseria").split()
    client = os.path.join(work, "client")
    run([args.cc, "-std=c11", "-Wall", "-Werror"] + args.client_flags.split() +
        [os.path.join(os.path.dirname(os.path.abspath(__file__)), "client.c"), "-o", client] +
        flags + ["-Wl,-rpath," + libdir])
    dosdevices = os.path.join(work, "dosdevices")
    os.mkdir(dosdevices)
    env = dict(os.environ, KESTA_DOSDEVICES=dosdevices,
               KESTA_REGISTRY=os.path.join(work, "system.reg"))
    env.pop("LD_LIBRARY_PATH", None)
    out = run([client], env=env)
    check(out == CLIENT_OUTPUT, "the client printed:\n%s" % out)
    needed = dynamic_section(client)
    check("libvarnodrv.so.0" in needed, "the client does not need libvarnodrv.so.0:\n" + needed)


def check_loader_alone(root):
    """The loader is one self-contained program: it needs neither library of the system."""
    loader = os.path.join(root, "bin", "kesta-loader")
    needed = dynamic_section(loader)
    check("libwinseria" not in needed and "libvarnodrv" not in needed,
          "the loader needs a library of the system:\n" + needed)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    check("firmware" in run([loader, "--version"], env=env), "the installed loader's --version")


def in_work_folder(prefix, checks, passed):
    """Runs checks(work) in a new temporary folder named from `prefix`: on success the folder is
    removed and `passed` told; a failure is told and the folder kept, so that it can be looked
    into."""
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        checks(work)
    except Failed as failure:
        print("FAILED:", failure)
        print("files kept in", work)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("passed:", passed)
    return 0


def check_install(args, work):
    prefix = os.path.join(work, "prefix")
    install(args, prefix)
    check_layout(args, prefix)
    check_runpaths(args, prefix)
    check_loader_alone(prefix)
    check_client(args, prefix, work)
    # With DESTDIR the files go under the staging directory, laid out for their prefix.
    stage = os.path.join(work, "stage")
    install(args, "/opt/kesta", destdir=stage)
    staged = os.path.join(stage, "opt/kesta")
    check_layout(args, staged)
    check_runpaths(args, staged)
    check(sorted(os.listdir(stage)) == ["opt"], "DESTDIR holds %s" % os.listdir(stage))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--cc", required=True)
    parser.add_argument("--pkg-config", required=True)
    parser.add_argument("--client-flags", default="")
    args = parser.parse_args()
    return in_work_folder("kesta-install-", lambda work: check_install(args, work),
                          "installed, laid out, and used by a C client through pkg-config")


if __name__ == "__main__":
    sys.exit(main())
