"""What the Windows tests share: the Wine prefix (made and kept warm by scripts/windows.sh), COM
ports that are links to pseudo-terminals, and serial devices registered in the prefix's registry
so that the connector's own enumeration finds them."""

import os
import subprocess
import tempfile
from pathlib import Path

PORTS_CLASS = "{4d36e978-e325-11ce-bfc1-08002be10318}"
# A device of another class (modems) that carries a PortName too; it must not be listed.
MODEM_CLASS = "{4d36e96d-e325-11ce-bfc1-08002be10318}"
PORTS_KEY = r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Enum\ROOT\PORTS"


def prefix():
    return Path(os.environ["WINEPREFIX"])


def wine_environment(**extra):
    return dict(os.environ, WINEDEBUG="-all", DISPLAY="", **extra)


def windows_path(path):
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


class ComLinks:
    """COM ports of the prefix as links to Linux devices, removed again by close()."""

    def __init__(self):
        self._made = []

    def add(self, name, target):
        link = prefix() / "dosdevices" / name.lower()
        if link.is_symlink() or link.exists():
            link.unlink()
        link.symlink_to(target)
        self._made.append(link)

    def close(self):
        for link in self._made:
            if link.is_symlink():
                link.unlink()
        self._made.clear()


# The value types a "PortName" may have: a plain string, or one that may hold %variables%.
REG_SZ = "REG_SZ"
REG_EXPAND_SZ = "REG_EXPAND_SZ"


def _reg_value(text, value_type):
    if value_type == REG_SZ:
        return f'"{text}"'
    # hex(2) is REG_EXPAND_SZ; in a REGEDIT4 file its bytes are ANSI text with its final zero.
    return "hex(2):" + ",".join(f"{b:02x}" for b in text.encode("ascii") + b"\0")


def register_devices(devices):
    """Replaces the prefix's registered port devices by `devices`, (port name, class GUID) pairs,
    or triples with the value's type as the third, as keys 0000, 0001, ... in this order."""
    lines = ["REGEDIT4", "", f"[-{PORTS_KEY}]", ""]
    for index, (name, guid, *value_type) in enumerate(devices):
        key = f"{PORTS_KEY}\\{index:04d}"
        value = _reg_value(name, value_type[0] if value_type else REG_SZ)
        lines += [f"[{key}]", f'"ClassGUID"="{guid}"', "",
                  f"[{key}\\Device Parameters]", f'"PortName"={value}', ""]
    with tempfile.TemporaryDirectory(prefix="qc-reg-") as folder:
        path = Path(folder) / "ports.reg"
        path.write_text("\r\n".join(lines), encoding="ascii")
        subprocess.run(["wine", "reg", "import", windows_path(path)], env=wine_environment(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


def register_ports(names):
    register_devices([(name, PORTS_CLASS) for name in names])


def computer_name():
    """The COMPUTERNAME that Wine gives its programs: it sets the variable itself, from the
    machine's host name, whatever the Linux environment holds."""
    result = subprocess.run(["wine", "cmd", "/c", "echo %COMPUTERNAME%"], env=wine_environment(),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True, text=True)
    return result.stdout.strip()


class TextModeStream:
    """A Windows program's standard output as Linux lines: the C runtime writes each line end as
    CR LF (text mode)."""

    def __init__(self, stream):
        self._stream = stream

    def readline(self):
        line = self._stream.readline()
        return line[:-2] + b"\n" if line.endswith(b"\r\n") else line

    def close(self):
        self._stream.close()


def warm_up():
    """Runs one short program first: Wine's background processes, started with the first program
    of a session, inherit its standard error, and a test reading a program's standard error to
    its end would otherwise wait for them."""
    subprocess.run(["wine", "cmd", "/c", "exit"], env=wine_environment(), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
