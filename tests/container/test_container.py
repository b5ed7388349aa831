"""The Containerfile's image, built here with Debian's podman from a base
made offline (mmdebstrap, podman import: no registry is reached) and this
tree's build: it answers a card within a second of its start, its health
check passes, --cpus 1 gives one drawing thread, and SIGTERM lets a request
in flight finish. Root, podman and mmdebstrap are needed (skipped, exit 77,
without them)."""
import http.client
import json
import os
import shutil
import subprocess
import sys
import threading
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
BASE = "localhost/marvolet-debian:12"
IMAGE = f"localhost/marvolet:test-{os.getpid()}"
PORT = 8210
# What this machine's podman needs: runc (crun refuses the host's cgroups)
# and limits no higher than its own.
RUN = ["podman", "--runtime", "runc", "run", "--ulimit", "nofile=1024:1024",
       "--ulimit", "nproc=1000:1000"]


def skip(reason):
    print("skipped:", reason)
    sys.exit(77)


def podman(*args, check=True):
    return subprocess.run(["podman", *args], capture_output=True, text=True, check=check)


def post_card(port, message="box", timeout=30):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    c.request("POST", "/cards", json.dumps({"nick": "box", "message": message}),
              {"Content-Type": "application/json"})
    answer = c.getresponse()
    return answer.status, answer.read()


def main():
    if os.geteuid() != 0:
        skip("needs root")
    if not shutil.which("podman") or not shutil.which("mmdebstrap"):
        skip("needs podman and mmdebstrap")
    if podman("image", "exists", BASE, check=False).returncode != 0:
        made = subprocess.run(
            f"mmdebstrap --variant=minbase --mode=root bookworm - | podman import - {BASE}",
            shell=True, capture_output=True, text=True)
        if made.returncode != 0:
            skip("no base image could be made: " + made.stderr[-300:])
    if subprocess.run([*RUN, "--rm", BASE, "true"], capture_output=True).returncode != 0:
        skip("podman cannot run a container here")
    built = subprocess.run(
        ["podman", "build", "--format", "docker", "--network", "host", "--runtime", "runc",
         "--ulimit", "nofile=1024:1024", "--ulimit", "nproc=1000:1000", "--build-arg",
         f"BASE={BASE}", "-t", IMAGE, "-f", "Containerfile", "."],
        cwd=ROOT, capture_output=True, text=True)
    if built.returncode != 0:
        print(built.stdout[-2000:], built.stderr[-2000:])
        return 1
    failures = []
    names = []
    try:
        size = int(podman("image", "inspect", IMAGE, "--format", "{{.Size}}").stdout)
        print(f"image: {size / 1e6:.0f} MB")
        # Read-only, as it is meant to run; the card answered within a second.
        names.append(f"marvolet-test-{os.getpid()}")
        subprocess.run([*RUN, "-d", "--name", names[-1], "--read-only", "-p",
                        f"127.0.0.1:{PORT}:8000", IMAGE], check=True, capture_output=True)
        started = time.monotonic()
        status = None
        while time.monotonic() - started < 10:
            try:
                status, body = post_card(PORT, timeout=2)
                break
            except (OSError, http.client.HTTPException):
                time.sleep(0.02)
        took = time.monotonic() - started
        print(f"first card {status} {took * 1000:.0f} ms after the container started")
        if status != 200 or not body.startswith(b"\x89PNG") or took > 1:
            failures.append("no card within a second")
        if podman("healthcheck", "run", names[-1], check=False).returncode != 0:
            failures.append("the health check failed")
        # SIGTERM while a long card is drawn: it is answered, the exit clean.
        result = {}
        long_text = "周末一起去爬山吧！" * 6000
        drawing = threading.Thread(target=lambda: result.update(answer=post_card(PORT, long_text)))
        drawing.start()
        time.sleep(0.05)
        podman("stop", "-t", "30", names[-1])
        drawing.join(60)
        code = podman("inspect", names[-1], "--format", "{{.State.ExitCode}}").stdout.strip()
        print(f"stopped while drawing: answer {result.get('answer', (None,))[0]}, exit {code}")
        if result.get("answer", (None,))[0] != 200 or code != "0":
            failures.append("SIGTERM did not drain")
        # One core's quota: one drawing thread.
        names.append(f"marvolet-test-cpus-{os.getpid()}")
        quota = subprocess.run([*RUN, "-d", "--name", names[-1], "--cpus", "1", "--read-only",
                                "-p", f"127.0.0.1:{PORT + 1}:8000", IMAGE],
                               capture_output=True, text=True)
        if quota.returncode != 0:
            print("--cpus is refused here:", quota.stderr.strip()[-300:])
        else:
            for _ in range(100):
                log = podman("logs", names[-1]).stderr
                if "serving on" in log:
                    break
                time.sleep(0.05)
            threads = log.split("with ")[-1].split(" drawing")[0] if "serving on" in log else "?"
            print(f"--cpus 1: {threads} drawing thread(s)")
            if threads != "1":
                failures.append(f"--cpus 1 gave {threads} drawing threads")
    finally:
        for name in names:
            podman("rm", "-f", name, check=False)
        podman("rmi", "-f", IMAGE, check=False)
    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
