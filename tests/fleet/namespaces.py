"""Network namespaces on a bridge for the fleet's tests: made, and removed."""
import subprocess


def sh(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True)


def probe(name):
    """Whether ip netns works here."""
    if sh("ip", "netns", "add", name, check=False).returncode != 0:
        return False
    sh("ip", "netns", "del", name, check=False)
    return True


def add_bridge(bridge, net):
    sh("ip", "link", "add", bridge, "type", "bridge")
    sh("ip", "addr", "add", f"{net}.1/24", "dev", bridge)
    sh("ip", "link", "set", bridge, "up")


def add_host(bridge, prefix, i, address):
    """Namespace prefix+i, its end of a veth pair holding address."""
    ns, outer, inner = f"{prefix}{i}", f"{prefix}v{i}", f"{prefix}p{i}"
    sh("ip", "netns", "add", ns)
    sh("ip", "link", "add", outer, "type", "veth", "peer", "name", inner)
    sh("ip", "link", "set", outer, "master", bridge, "up")
    sh("ip", "link", "set", inner, "netns", ns)
    sh("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
    sh("ip", "netns", "exec", ns, "ip", "addr", "add", f"{address}/24", "dev", inner)
    sh("ip", "netns", "exec", ns, "ip", "link", "set", inner, "up")
    return ns


def remove(bridge, prefix, count):
    for i in range(1, count + 1):
        sh("ip", "netns", "del", f"{prefix}{i}", check=False)
        sh("ip", "link", "del", f"{prefix}v{i}", check=False)
    sh("ip", "link", "del", bridge, check=False)
