#!/usr/bin/env python3
"""A developer's edit-build loop in a scratch build of the project with its own kernel.

  setup SOURCE SCRATCH KERNEL TARBALL GENERATOR MAKE C CXX
      configures SCRATCH with a copy of KERNEL as ZEMRI_KERNEL and builds `image`.
  reconfigure SCRATCH
      re-running cmake must rewrite no file and leave the build with nothing to do.
  replace-kernel SCRATCH NEW_KERNEL
      after the kernel file is replaced, the next build must pack the new one.
"""
import os
import re
import shutil
import subprocess
import sys
import time

# CMake's own bookkeeping, rewritten by every configure by design.
BOOKKEEPING = re.compile(r"(^|/)(CMakeFiles/|Testing/|\.ninja_|CMakeCache\.txt$|build\.ninja$|"
                         r"cmake_install\.cmake$|CTestTestfile\.cmake$|.*_tests\.cmake$|"
                         r".*_include\.cmake$)")


def run(args, cwd=None):
    result = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        sys.exit(f"{' '.join(args)} failed:\n{result.stdout[-4000:]}")
    return result.stdout


def ninja(scratch, *targets):
    return run(["cmake", "--build", scratch, "--target", *targets])


def time_stamps(scratch):
    stamps = {}
    for root, _, files in os.walk(scratch):
        for name in files:
            path = os.path.relpath(os.path.join(root, name), scratch)
            if not BOOKKEEPING.search(path):
                stamps[path] = os.stat(os.path.join(root, name)).st_mtime_ns
    return stamps


def read(path):
    with open(path, "rb") as f:
        return f.read()


def setup(source, scratch, kernel, tarball, generator, make, c, cxx):
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    shutil.copyfile(kernel, os.path.join(scratch, "kernel.elf"))
    env_tarball = os.environ.copy()
    env_tarball["ZSTD_TARBALL"] = tarball  # no network: the tarball the main build fetched
    result = subprocess.run(
        ["cmake", "-S", source, "-B", scratch, "-G", generator, f"-DCMAKE_MAKE_PROGRAM={make}",
         f"-DCMAKE_C_COMPILER={c}", f"-DCMAKE_CXX_COMPILER={cxx}",
         f"-DZEMRI_KERNEL={os.path.join(scratch, 'kernel.elf')}"],
        env=env_tarball, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        sys.exit(f"configure failed:\n{result.stdout[-4000:]}")
    ninja(scratch, "image")
    print("scratch build with its own kernel ready")


def reconfigure(scratch):
    before = time_stamps(scratch)
    time.sleep(1.1)  # a rewrite within the same second could keep a coarse time stamp
    run(["cmake", scratch])
    after = time_stamps(scratch)
    rewritten = sorted(p for p in before if p in after and after[p] != before[p])
    created = sorted(set(after) - set(before))
    if rewritten or created:
        sys.exit(f"a configure with nothing changed rewrote {rewritten} and created {created}")
    # A dry run always lists the check of globbed directories, so the real build
    # is run: it must find nothing to do.
    output = run(["cmake", "--build", scratch, "--target", "image", "--", "-d", "explain"])
    steps = [line for line in output.splitlines()
             if re.match(r"\[\d+/\d+\]", line) and "Re-checking globbed directories" not in line]
    if steps or "no work to do" not in output:
        sys.exit(f"the build after a configure did work:\n{output}")
    print(f"configure left {len(after)} files alone; the build had nothing to do")


def replace_kernel(scratch, new_kernel):
    payload = os.path.join(scratch, "payload", "payload.bin")
    image = os.path.join(scratch, "zemri.img")
    old_payload = read(payload)
    if read(image).find(old_payload) < 0:
        sys.exit("the image does not carry the first kernel's payload")
    time.sleep(1.1)
    shutil.copyfile(new_kernel, os.path.join(scratch, "kernel.elf"))  # the path stays the same
    output = ninja(scratch, "image")
    new_payload = read(payload)
    if new_payload == old_payload:
        sys.exit(f"the payload still holds the replaced kernel:\n{output}")
    new_image = read(image)
    if new_image.find(new_payload) < 0 or new_image.find(old_payload) >= 0:
        sys.exit(f"the image does not carry the new kernel:\n{output}")
    print("the replaced kernel was repacked and the image carries it")


def main():
    command, args = sys.argv[1], sys.argv[2:]
    {"setup": setup, "reconfigure": reconfigure, "replace-kernel": replace_kernel}[command](*args)


if __name__ == "__main__":
    main()
