#!/usr/bin/env python3
"""The relaunch watcher runs from the update's temporary folder: no library may be taken from
there. Read from the built file with objdump:

  relaunch_dll_search.py --objdump TOOL --exe FILE

- every library it imports is a known system library (KnownDLLs), which the loader takes from
  System32 before the program's first line runs, whatever lies beside the file;
- its entry (wWinMain) calls SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) first,
  before any other call, so that nothing loaded later is looked up in its folder either.
"""
import argparse
import re
import subprocess
import sys

# Libraries of HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs (and
# kernel32's own dependencies), always mapped from System32.
KNOWN = {"advapi32.dll", "combase.dll", "comdlg32.dll", "gdi32.dll", "gdiplus.dll", "imagehlp.dll", "imm32.dll",
         "kernel32.dll", "kernelbase.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll", "nsi.dll", "ntdll.dll",
         "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shcore.dll",
         "shell32.dll", "shlwapi.dll", "user32.dll", "wldap32.dll", "wow64.dll", "ws2_32.dll"}
LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--exe", required=True)
    a = ap.parse_args()
    failures = []

    headers = subprocess.run([a.objdump, "-p", a.exe], capture_output=True, text=True, check=True).stdout
    dlls = [d.lower() for d in re.findall(r"DLL Name: (\S+)", headers)]
    if not dlls:
        failures.append("no imported library found in %s" % a.exe)
    for d in dlls:
        if d not in KNOWN:
            failures.append("imports %s, which the loader may take from the watcher's folder" % d)

    code = subprocess.run([a.objdump, "-d", "--disassemble=wWinMain", a.exe], capture_output=True, text=True,
                          check=True).stdout
    lines = [line for line in code.splitlines() if re.match(r"\s+[0-9a-f]+:\t", line)]
    calls = [i for i, line in enumerate(lines) if re.search(r"\tcall", line)]
    if not calls:
        failures.append("no call found in wWinMain (no symbols?)")
    else:
        first = lines[calls[0]]
        if "<__imp_SetDefaultDllDirectories>" not in first:
            failures.append("the first call of wWinMain is not SetDefaultDllDirectories: %s" % first.strip())
        # Its argument, set in ecx before the call.
        arg = None
        for line in reversed(lines[:calls[0]]):
            m = re.search(r"\tmov\s+\$0x([0-9a-f]+),%ecx", line)
            if m:
                arg = int(m.group(1), 16)
                break
        if arg != LOAD_LIBRARY_SEARCH_SYSTEM32:
            failures.append("SetDefaultDllDirectories is called with %r, not LOAD_LIBRARY_SEARCH_SYSTEM32" % arg)

    for f in failures:
        print("FAILED: " + f)
    if not failures:
        print("imports %s; wWinMain calls SetDefaultDllDirectories(0x800) first" % ", ".join(dlls))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
