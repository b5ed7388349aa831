"""One node of the fleet, run inside its network namespace: it holds the
listening socket and runs marvolet-render --serve on it (socket
activation's LISTEN_FDS), so that a server is replaced with no connection
refused. Commands on standard input, one a line:
  restart   a new server on the same socket; once it serves, the old one is
            stopped (SIGTERM: it finishes its requests)
  stop      SIGSTOP the server        cont   SIGCONT it
Each server's start is said on standard output: "serving PID"."""
import os
import signal
import socket
import subprocess
import sys
import threading

RENDER, ADDRESS, PORT = sys.argv[1], sys.argv[2], int(sys.argv[3])
listening = socket.create_server((ADDRESS, PORT), backlog=1024)
os.set_inheritable(listening.fileno(), True)


def start():
    fd = listening.fileno()
    child = subprocess.Popen(
        ["sh", "-c", f'exec 3<&{fd}; LISTEN_PID=$$ LISTEN_FDS=1 exec "$0" --serve {PORT} --jobs 1',
         RENDER], pass_fds=(fd,), stderr=subprocess.PIPE, text=True)
    ready = threading.Event()

    def read():
        for line in child.stderr:
            if "serving on" in line:
                ready.set()
    threading.Thread(target=read, daemon=True).start()
    if not ready.wait(20):
        child.kill()
        raise SystemExit("the server did not start")
    print("serving", child.pid, flush=True)
    return child


server = start()
for command in sys.stdin:
    command = command.strip()
    if command == "restart":
        old, server = server, start()
        old.send_signal(signal.SIGTERM)
        old.wait(60)
        print("restarted", flush=True)
    elif command == "stop":
        server.send_signal(signal.SIGSTOP)
        print("stopped", flush=True)
    elif command == "cont":
        server.send_signal(signal.SIGCONT)
        print("continued", flush=True)
server.send_signal(signal.SIGTERM)
server.wait(60)
