#!/usr/bin/env python3
"""The Debian package, as a machine that installs it meets it: cpack builds the .deb from the
built tree's install rules; its control fields name the package's Depends (computed from the
binaries) and shlibs; unpacked with dpkg-deb -x into a temporary root it holds the programs in
/usr/bin, the libraries with their SONAMEs and without a RUNPATH, the headers, the pkg-config
files, compressed man pages, the examples, the copyright file and changelog; the unpacked
loader tells its version and a C client built against the unpacked headers runs on the
unpacked libraries through LD_LIBRARY_PATH; and lintian, where it is installed, reports no
error."""
import argparse
import glob
import os
import subprocess
import sys

import install_test
from install_test import CLIENT_OUTPUT, check, dynamic_section, in_work_folder, run

PACKAGE = "kesta"


def build_package(args, work):
    """The .deb that `cpack -G DEB` makes of the build tree."""
    out = os.path.join(work, "package")
    run(["cpack", "-G", "DEB", "--config", os.path.join(args.build, "CPackConfig.cmake"), "-B",
         out])
    debs = glob.glob(os.path.join(out, "*.deb"))
    check(len(debs) == 1, "cpack made %s" % debs)
    return debs[0]


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).strip()


def check_control(deb):
    check(field(deb, "Package") == PACKAGE, "the package is not named " + PACKAGE)
    depends = field(deb, "Depends")
    check("libc6" in depends and "libstdc++6" in depends,
          "Depends is not computed from the binaries: %r" % depends)
    control = os.path.join(os.path.dirname(deb), "control")
    run(["dpkg-deb", "-e", deb, control])
    for library, soname in install_test.LIBRARIES.items():
        check("lib%s 0 %s" % (library, PACKAGE) in open(os.path.join(control, "shlibs")).read(),
              "no shlibs line for " + soname)
    check("ldconfig" in open(os.path.join(control, "triggers")).read(), "no ldconfig trigger")


def libdir_of(root):
    """The library folder the package chose (the multiarch one for a tree made for /usr)."""
    found = [d for d, _, files in os.walk(os.path.join(root, "usr"))
             if "libvarnodrv.so.0" in files]
    check(len(found) == 1, "libvarnodrv.so.0 is not unpacked once: %s" % found)
    return found[0]


def check_contents(root):
    for program in install_test.PROGRAMS:
        check(os.access(os.path.join(root, "usr/bin", program), os.X_OK), "no /usr/bin/" + program)
        check(os.path.isfile(os.path.join(root, "usr/share/man/man1", program + ".1.gz")),
              "no compressed man page for " + program)
    libdir = libdir_of(root)
    for name, soname in install_test.LIBRARIES.items():
        library = os.path.realpath(os.path.join(libdir, soname))
        section = dynamic_section(library)
        check("[%s]" % soname in section, "%s has not the SONAME %s" % (library, soname))
        check("RUNPATH" not in section and "RPATH" not in section,
              "%s keeps a search path:\n%s" % (library, section))
    for header in install_test.HEADERS:
        check(os.path.isfile(os.path.join(root, "usr/include/kesta", header)), "no " + header)
    doc = os.path.join(root, "usr/share/doc", PACKAGE)
    for name in install_test.EXAMPLES + ["copyright", "changelog.Debian.gz"]:
        check(os.path.lexists(os.path.join(doc, name)), "no %s in %s" % (name, doc))
    return libdir


def check_programs(args, root, libdir, work):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LD_LIBRARY_PATH": libdir}
    loader = os.path.join(root, "usr/bin/kesta-loader")
    check("firmware" in run([loader, "--version"], env=env), "the unpacked loader's --version")
    pc_dir = os.path.join(libdir, "pkgconfig")
    flags = install_test.pkg_config(args, pc_dir, "--cflags", "--libs", "varnodrv",
                                    "winseria").split()
    client = os.path.join(work, "client")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "client.c")
    run([args.cc, "-std=c11", "-Wall", "-Werror"] + args.client_flags.split() +
        [source, "-o", client] + flags)
    dosdevices = os.path.join(work, "dosdevices")
    os.mkdir(dosdevices)
    env.update(KESTA_DOSDEVICES=dosdevices, KESTA_REGISTRY=os.path.join(work, "system.reg"))
    out = run([client], env=env)
    check(out == CLIENT_OUTPUT, "the client printed:\n%s" % out)


def check_lintian(args, deb):
    if not args.lintian:
        print("lintian is not installed (scripts/setup-machine installs it): not checked")
        return
    result = subprocess.run([args.lintian, "--fail-on", "error", deb], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=240)
    check(result.returncode == 0, "lintian reports errors:\n" + result.stdout)


def check_package(args, work):
    deb = build_package(args, work)
    check_control(deb)
    root = os.path.join(work, "root")
    run(["dpkg-deb", "-x", deb, root])
    libdir = check_contents(root)
    check_programs(args, root, libdir, work)
    check_lintian(args, deb)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--cc", required=True)
    parser.add_argument("--pkg-config", required=True)
    parser.add_argument("--lintian", default="")
    parser.add_argument("--client-flags", default="")
    args = parser.parse_args()
    return in_work_folder("kesta-package-", lambda work: check_package(args, work),
                          "packaged, unpacked, and used by the loader and a C client")


if __name__ == "__main__":
    sys.exit(main())
