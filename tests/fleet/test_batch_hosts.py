"""A batch split across four hosts by GNU parallel's --sshlogin, as the
README shows it: each host a network namespace of its own with its own
sshd (keys made here), all of them drawing into one shared folder. One
host is killed mid-run; the same command again with --resume finishes the
batch, and every card is byte-identical to one machine's run of the same
records. Root, ip netns, sshd and parallel are needed (skipped, exit 77,
without them)."""
import filecmp
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import namespaces

RENDER = os.path.abspath(os.environ.get("MARVOLET_RENDER", "marvolet-render"))
HOSTS = 4
BRIDGE, NET = "mvlbatch0", "10.78.0"
RECORDS = 600


def sh(*args, check=True, **kw):
    return subprocess.run(args, check=check, capture_output=True, text=True, **kw)


def skip(reason):
    print("skipped:", reason)
    sys.exit(77)


def kill_host(ns, sshd):
    """Kills every process of the namespace: first its sshd, so that no login
    starts, then the rest at a moment when no shell is running its startup
    files. The hosts share this machine's files: a login script killed while
    it holds a lock there (pyenv's rehash does) stalls every later login."""
    sshd.kill()
    deadline = time.monotonic() + 10
    while True:
        pids = sh("ip", "netns", "pids", ns).stdout.split()
        if settled(pids) or time.monotonic() > deadline:
            break
        time.sleep(0.005)
    for pid in pids:
        subprocess.run(["kill", "-9", pid], capture_output=True)


def settled(pids):
    """Whether each shell among pids waits on the work it was asked for."""
    names, parents = {}, set()
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/comm") as f:
                names[pid] = f.read().strip()
            parents.add(fields[1])
        except OSError:
            pass
    work = {"sshd", "perl", "marvolet-render"}
    return all(n in work or (n == "bash" and p in parents) for p, n in names.items())


def main():
    if os.geteuid() != 0:
        skip("needs root for network namespaces")
    for tool in ("sshd", "parallel", "ssh"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            skip(f"needs {tool}")
    if not namespaces.probe("mvlbatchprobe"):
        skip("ip netns is not available")
    work = tempfile.mkdtemp()
    os.chmod(work, 0o755)
    sshds = []
    try:
        sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{work}/id")
        sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{work}/host")
        shutil.copy(f"{work}/id.pub", f"{work}/authorized_keys")
        namespaces.add_bridge(BRIDGE, NET)
        hosts = []
        os.makedirs("/run/sshd", exist_ok=True)  # sshd's privilege separation
        for i in range(1, HOSTS + 1):
            address = f"{NET}.{10 + i}"
            ns = namespaces.add_host(BRIDGE, "mvlbatch", i, address)
            with open(f"{work}/sshd{i}.conf", "w") as f:
                f.write(f"ListenAddress {address}\nPort 22\nHostKey {work}/host\n"
                        f"AuthorizedKeysFile {work}/authorized_keys\nPidFile {work}/sshd{i}.pid\n"
                        "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                        "UsePAM no\nStrictModes no\nAcceptEnv LC_* LANG QT_QPA_PLATFORM\n")
            sshds.append(subprocess.Popen(["ip", "netns", "exec", ns, "/usr/sbin/sshd", "-D", "-e",
                                           "-f", f"{work}/sshd{i}.conf"],
                                          stderr=subprocess.DEVNULL))
            hosts.append(address)
        time.sleep(0.5)
        with open(f"{work}/ssh", "w") as f:
            f.write(f"#!/bin/sh\nexec ssh -i {work}/id -o StrictHostKeyChecking=no "
                    f"-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o BatchMode=yes \"$@\"\n")
        os.chmod(f"{work}/ssh", 0o755)

        # The records name their outputs, as the README asks of a split batch.
        with open(f"{work}/members.jsonl", "w") as f:
            for n in range(RECORDS):
                f.write(json.dumps({"nick": f"member {n}", "message": "周末一起去爬山吧！" * (1 + n % 7),
                                    "output": f"card-{n:04d}.png"}, ensure_ascii=False) + "\n")
        moment = "2026-12-18T09:00:00"
        sh(RENDER, "--batch", f"{work}/members.jsonl", "--quiet", "--time", moment, "--out-dir",
           f"{work}/one", env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))

        logins = ",".join(f"2/root@{h}" for h in hosts)
        command = [
            "parallel", "--ssh", f"{work}/ssh", "--pipe", "--block", "8k", "--sshlogin", logins,
            f"QT_QPA_PLATFORM=offscreen {RENDER} --batch - --quiet --resume --time {moment} "
            f"--out-dir {work}/fleet"]
        os.makedirs(f"{work}/fleet")
        started = time.monotonic()
        with open(f"{work}/members.jsonl") as records:
            run = subprocess.Popen(command, stdin=records, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
            # Host 2 dies once some cards are drawn: its sshd and all it runs.
            while len(os.listdir(f"{work}/fleet")) < RECORDS // 5 and run.poll() is None:
                time.sleep(0.02)
            kill_host("mvlbatch2", sshds[1])
            run.communicate(timeout=600)
        first = len(os.listdir(f"{work}/fleet"))
        print(f"first run, host 2 killed mid-run: {first} of {RECORDS} cards, "
              f"{time.monotonic() - started:.1f} s")
        # Again, with the killed host left out: what is whole is passed over.
        command[command.index("--sshlogin") + 1] = ",".join(
            f"2/root@{h}" for h in hosts if h != f"{NET}.12")
        with open(f"{work}/members.jsonl") as records:
            again = subprocess.run(command, stdin=records, capture_output=True, text=True,
                                   timeout=600)
        skipped = sum(int(w.split()[0]) for w in again.stderr.splitlines()
                      if "whole already" in w for w in [w.split(", ")[1]])
        names = sorted(os.listdir(f"{work}/one"))
        same = [n for n in names if os.path.exists(f"{work}/fleet/{n}") and
                filecmp.cmp(f"{work}/one/{n}", f"{work}/fleet/{n}", shallow=False)]
        print(f"--resume: {skipped} passed over as whole; {len(same)} of {len(names)} cards "
              f"byte-identical to one machine's run")
        ok = len(names) == RECORDS and len(same) == RECORDS and 0 < first < RECORDS + 1
        if not ok:
            print(again.stderr[-2000:])
        return 0 if ok else 1
    finally:
        for p in sshds:
            p.kill()
        namespaces.remove(BRIDGE, "mvlbatch", HOSTS)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
