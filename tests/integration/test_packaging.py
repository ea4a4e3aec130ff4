"""The installation as an administrator gets it: `cmake --install` into a staging folder, the
.deb that CPack builds from the same rules, and the installed tree put to work.

The installed tree is checked on a stand-in machine: a private mount namespace (and a private
network namespace) in which a copy of /etc, the staged /opt and fresh /var/cache, /var/lib,
/var/log and /run replace the real ones. The package's postinst creates its accounts there,
and every program then starts from its sample configuration under the account it is meant
to run as. Nothing outside the test's own folders is changed.

Environment: VORLAN_BUILD_DIR (the configured and built tree), else the parent of
VORLAN_BIN_DIR, else <source tree>/build.
"""

import os
import re
import shutil
import signal
import stat
import subprocess
from pathlib import Path

import pytest

from vorlan_testlib import (LOG_PREFIX, PrivateSyslog, bin_dir, can_use_mount_namespaces,
                            parse_syslog_datagram, source_dir, wait_until)

PROGRAMS = ("vorlan-ssh", "vorlan-proxy", "vorlan-client-logging-proxy", "vorlan-tail")
SAMPLES = ("vorlan-proxy.yaml", "vorlan-client-logging-proxy.yaml", "vorlan.yaml")
UNITS = ("vorlan-proxy.service", "vorlan-client-logging-proxy.service", "vorlan-tail.service")
UNIT_DIR = "lib/systemd/system"
DROP_IN = "etc/ssh/sshd_config.d/vorlan.conf.example"
ACCOUNTS = ("vorlan-proxy", "vorlan-logproxy", "vorlan-keys", "vorlan-tail")
COMMAND_SECONDS = 60


def build_dir():
    env = os.environ.get("VORLAN_BUILD_DIR")
    if env:
        return Path(env)
    if os.environ.get("VORLAN_BIN_DIR"):
        return bin_dir().parent
    return source_dir() / "build"


def cache_value(name):
    cache = build_dir() / "CMakeCache.txt"
    if not cache.exists():
        pytest.skip(f"{build_dir()} is not a configured build tree")
    for line in cache.read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    return None


def run(command, **kwargs):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True,
                          timeout=COMMAND_SECONDS, check=False, **kwargs)


def install(destdir):
    """`cmake --install` of the build tree into `destdir`; returns its output."""
    if shutil.which("cmake") is None:
        pytest.skip("cmake is not installed")
    completed = run(["cmake", "--install", build_dir()], env={**os.environ, "DESTDIR": destdir})
    assert completed.returncode == 0, completed.stdout + completed.stderr
    return completed.stdout


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def read_yaml_sections(path):
    """{section: {key: value}} of a two-level YAML file such as the samples: enough for
    checking which values they hold (python3-yaml is not a dependency)."""
    sections = {}
    current = None
    for line in Path(path).read_text().splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        key, _, value = line.strip().partition(":")
        if not line.startswith(" "):
            current = sections.setdefault(key, {})
        elif current is not None and not line.lstrip().startswith("-"):
            current[key] = value.strip().strip('"')
    return sections


def read_unit(path):
    """{key: [values...]} of a unit's lines (sections merged)."""
    settings = {}
    for line in Path(path).read_text().splitlines():
        if "=" in line and not line.startswith(("#", "[")):
            key, _, value = line.partition("=")
            settings.setdefault(key, []).append(value)
    return settings


@pytest.fixture(name="prefix", scope="module")
def fixture_prefix():
    prefix = cache_value("CMAKE_INSTALL_PREFIX")
    if not (build_dir() / "packaging" / "cmake_install.cmake").exists():
        pytest.skip(f"{build_dir()} was configured without the packaging rules")
    return prefix


@pytest.fixture(name="stage", scope="module")
def fixture_stage(tmp_path_factory, prefix):
    """The build tree installed once under a DESTDIR: (destdir, destdir/prefix)."""
    destdir = tmp_path_factory.mktemp("stage")
    install(destdir)
    return destdir, destdir / prefix.lstrip("/")


def test_install_lays_out_programs_samples_units_and_drop_in(stage, prefix):
    destdir, root = stage
    for program in PROGRAMS:
        assert mode(root / "bin" / program) == 0o755, program
        assert (root / "share/man/man1" / f"{program}.1").is_file(), program
    for sample in SAMPLES:
        want = 0o640 if sample == "vorlan.yaml" else 0o644
        assert mode(root / "etc" / sample) == want, sample
        assert (root / "etc" / sample).read_bytes() == (
            source_dir() / "packaging/config" / sample).read_bytes(), sample
        assert (root / "share/vorlan/examples" / sample).is_file(), sample
    # sshd refuses a key command below a directory that anyone but root may write to.
    for directory in (root, root / "bin"):
        assert mode(directory) == 0o755, directory

    for unit in UNITS:
        settings = read_unit(destdir / UNIT_DIR / unit)
        executable = settings["ExecStart"][0].split()[0]
        assert executable.startswith(prefix + "/bin/"), unit
        assert mode(destdir / executable.lstrip("/")) == 0o755, unit
        for hardening in ("NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes",
                          "PrivateTmp=yes", "Restart=on-failure"):
            key, value = hardening.split("=")
            assert settings.get(key) == [value], (unit, hardening)

    drop_in = (destdir / DROP_IN).read_text()
    command = re.search(r"^AuthorizedKeysCommand (\S+) ", drop_in, re.M).group(1)
    assert command == f"{prefix}/bin/vorlan-ssh"
    assert not (destdir / DROP_IN).with_suffix("").exists()  # inactive until the admin acts


def test_units_and_drop_in_agree_with_the_samples(stage):
    """The paths and accounts that the samples name are the ones the units and the drop-in
    make usable; an edit to one side alone breaks the service at run time."""
    destdir, root = stage
    proxy = read_yaml_sections(root / "etc/vorlan-proxy.yaml")
    shared = read_yaml_sections(root / "etc/vorlan.yaml")
    proxy_unit = read_unit(destdir / UNIT_DIR / "vorlan-proxy.service")
    tail_unit = read_unit(destdir / UNIT_DIR / "vorlan-tail.service")

    assert proxy["proxy"]["cache_dir"] in proxy_unit["ReadWritePaths"]
    assert Path(shared["tail"]["waldo_file"]).parent == Path(
        "/var/lib", tail_unit["StateDirectory"][0])
    assert tail_unit["User"] == ["vorlan-tail"]
    assert {"adm", "vorlan"} <= set(tail_unit["SupplementaryGroups"][0].split())
    assert shared["tail"]["client_logging_url"].startswith("https://")
    drop_in = (destdir / DROP_IN).read_text()
    assert re.search(r"^AuthorizedKeysCommandUser (\S+)$", drop_in, re.M).group(1) == (
        shared["system"]["run_as"])


def test_reinstall_keeps_edited_configuration(tmp_path, prefix):
    destdir = tmp_path / "stage"
    install(destdir)
    etc = destdir / prefix.lstrip("/") / "etc"
    examples = destdir / prefix.lstrip("/") / "share/vorlan/examples"
    edited = b"core:\n  address: http://api.internal\n"
    (etc / "vorlan-proxy.yaml").write_bytes(edited)
    os.chmod(etc / "vorlan-proxy.yaml", 0o600)
    (etc / "vorlan.yaml").unlink()
    (examples / "vorlan.yaml").write_text("stale sample\n")

    output = install(destdir)

    assert (etc / "vorlan-proxy.yaml").read_bytes() == edited
    assert mode(etc / "vorlan-proxy.yaml") == 0o600
    assert "Keeping: " + str(etc / "vorlan-proxy.yaml") in output
    sample = (source_dir() / "packaging/config/vorlan.yaml").read_bytes()
    assert (etc / "vorlan.yaml").read_bytes() == sample  # a removed file comes back
    assert mode(etc / "vorlan.yaml") == 0o640
    assert (examples / "vorlan.yaml").read_bytes() == sample  # examples are always current


def test_units_pass_systemd_analyze_verify(stage):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    if not can_use_mount_namespaces():
        pytest.skip("needs root and unshare(1) to show the staged /opt at /opt")
    destdir, _ = stage
    units = [destdir / UNIT_DIR / unit for unit in UNITS]
    # The units name /opt/vorlan/bin/...; verify checks that those programs exist.
    completed = run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                     'mount --bind "$1" /opt && shift && exec "$@"', "verify",
                     destdir / "opt", "systemd-analyze", "verify", "--man=no", *units])
    assert completed.returncode == 0, completed.stdout + completed.stderr
    assert completed.stderr == ""


def test_deb_package(tmp_path, prefix):
    for tool in ("cpack", "dpkg-deb"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    config = build_dir() / "CPackConfig.cmake"
    completed = run(["cpack", "-G", "DEB", "--config", config, "-B", tmp_path])
    assert completed.returncode == 0, completed.stdout + completed.stderr
    (deb,) = tmp_path.glob("vorlan-server-tools_*.deb")

    listing = run(["dpkg-deb", "-c", deb]).stdout
    paths = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
    want = {f"{prefix}/bin/{program}" for program in PROGRAMS}
    want |= {f"{prefix}/etc/{sample}" for sample in SAMPLES}
    want |= {f"{prefix}/share/vorlan/examples/{sample}" for sample in SAMPLES}
    want |= {f"/{UNIT_DIR}/{unit}" for unit in UNITS}
    want |= {"/" + DROP_IN}
    assert want <= paths, want - paths

    def field(name):
        return run(["dpkg-deb", "-f", deb, name]).stdout.strip()

    assert field("Package") == "vorlan-server-tools"
    recommends = {item.strip() for item in field("Recommends").split(",")}
    assert {"rsyslog", "openssh-server"} <= recommends
    depends = {item.split()[0] for item in field("Depends").split(",")}
    # libyaml and the C++ runtime are linked statically; libcurl stays shared.
    assert {"adduser", "libcurl4"} <= depends, depends

    control = tmp_path / "control"
    completed = run(["dpkg-deb", "-e", deb, control])
    assert completed.returncode == 0, completed.stderr
    conffiles = set((control / "conffiles").read_text().split())
    assert conffiles == {f"{prefix}/etc/{sample}" for sample in SAMPLES} | {"/" + DROP_IN}
    for script in ("postinst", "prerm", "postrm"):
        assert mode(control / script) == 0o755, script
        assert run(["sh", "-n", control / script]).returncode == 0, script
        if shutil.which("shellcheck"):
            checked = run(["shellcheck", "-s", "sh", control / script])
            assert checked.returncode == 0, checked.stdout


# ---- The installed tree at work, on a stand-in machine ----

_MACHINE_SCRIPT = r'''
set -e
root=$1
shift
for place in etc opt var/cache var/lib var/log run; do
    mount --bind "$root/$place" "/$place"
done
if [ -e /dev/log ]; then mount --bind /run/syslog /dev/log; fi
exec "$@"
'''


def copy_etc(target):
    """Copies /etc; retried when a file vanishes under the copy (an account being added by
    another test, for instance)."""
    for attempt in range(3):
        try:
            shutil.copytree("/etc", target, symlinks=True)
            return
        except shutil.Error:
            shutil.rmtree(target, ignore_errors=True)
            if attempt == 2:
                raise


class Machine:
    """This host with a copy of its /etc, the staged /opt, empty /var/cache, /var/lib and
    /var/log, and a /run that holds a syslog socket of the test's own. Commands run there
    as root, or under one of the machine's accounts, and without network access."""

    def __init__(self, directory, destdir):
        self.root = Path(directory)
        copy_etc(self.root / "etc")
        # Another test may be adding an account on the host right now; its lock files would
        # make the copy look busy to adduser.
        for lock in (self.root / "etc").glob("*.lock"):
            lock.unlink()
        # The programs are linked, not copied (they are large in sanitizer builds); etc is
        # copied, since postinst changes its owners and modes.
        shutil.copytree(destdir / "opt", self.root / "opt", symlinks=True,
                        copy_function=os.link, ignore=shutil.ignore_patterns("etc"))
        shutil.copytree(destdir / "opt/vorlan/etc", self.root / "opt/vorlan/etc")
        for place in ("var/cache", "var/lib", "var/log"):
            (self.root / place).mkdir(parents=True)
        self.syslog = PrivateSyslog(self.root / "syslog")
        (self.root / "run").symlink_to(self.syslog.run_dir)

    def command(self, argv, user=None):
        if user is not None:
            argv = ["setpriv", "--reuid", user, "--regid", user, "--init-groups", "--", *argv]
        return ["unshare", "--mount", "--net", "--propagation", "private", "sh", "-c",
                _MACHINE_SCRIPT, "machine", self.root, *[str(arg) for arg in argv]]

    def run(self, argv, user=None):
        return run(self.command(argv, user))

    def start(self, argv, user=None):
        """Starts a program (exec'd: the process's pid is the program's)."""
        return subprocess.Popen([str(arg) for arg in self.command(argv, user)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def path(self, absolute):
        """Where the machine's `absolute` path lies on the host."""
        return self.root / str(absolute).lstrip("/")

    def uid(self, account):
        return int(self.run(["id", "-u", account]).stdout)

    def postinst(self, *args):
        completed = self.run(["sh", build_dir() / "packaging/deb/postinst", *args])
        assert completed.returncode == 0, completed.stdout + completed.stderr

    def syslog_messages(self):
        """The system-log messages so far, without their date-and-time prefix."""
        texts = []
        for datagram in self.syslog.datagrams():
            parsed = parse_syslog_datagram(datagram)
            assert parsed, datagram
            texts.append(LOG_PREFIX.sub("", parsed[4].rstrip("\n"), count=1))
        return texts

    def close(self):
        self.syslog.close()
        # The copy of /etc holds the host's password hashes.
        shutil.rmtree(self.root / "etc", ignore_errors=True)


def make_machine(directory, destdir, prefix):
    if not can_use_mount_namespaces():
        pytest.skip("needs root and unshare(1) for a stand-in machine")
    for tool in ("adduser", "setpriv"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    if prefix != "/opt/vorlan":
        pytest.skip(f"the programs' fixed paths are under /opt/vorlan, not under {prefix}")
    return Machine(directory, destdir)


@pytest.fixture(name="machine", scope="module")
def fixture_machine(tmp_path_factory, stage, prefix):
    """A stand-in machine on which the package's postinst has run once."""
    machine = make_machine(tmp_path_factory.mktemp("machine"), stage[0], prefix)
    machine.postinst("configure", "")
    yield machine
    machine.close()


def messages(text):
    """Log lines without their date-and-time prefix."""
    return [LOG_PREFIX.sub("", line, count=1) for line in text.splitlines() if line]


def test_postinst_is_idempotent_and_sets_accounts_and_modes(machine):
    account_files = [machine.path(name) for name in
                     ("/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow")]
    after_first = [path.read_bytes() for path in account_files]

    machine.postinst("configure", "0.1.0")  # an upgrade

    assert [path.read_bytes() for path in account_files] == after_first
    for account in ACCOUNTS:
        entry = machine.run(["getent", "passwd", account]).stdout.rstrip()
        assert entry.endswith(":/nonexistent:/usr/sbin/nologin"), (account, entry)
    groups = {account: set(machine.run(["id", "-nG", account]).stdout.split())
              for account in ACCOUNTS}
    assert groups == {"vorlan-proxy": {"vorlan-proxy"},
                      "vorlan-logproxy": {"vorlan-logproxy"},
                      "vorlan-keys": {"vorlan-keys", "vorlan"},
                      "vorlan-tail": {"vorlan-tail", "vorlan", "adm"}}
    for path, want in (("/opt/vorlan/etc/vorlan.yaml", "root:vorlan 640"),
                       ("/opt/vorlan/etc/vorlan-proxy.yaml", "root:root 644"),
                       ("/var/cache/vorlan-proxy", "vorlan-proxy:vorlan-proxy 700"),
                       ("/var/lib/vorlan-tail", "vorlan-tail:vorlan-tail 700")):
        assert machine.run(["stat", "-c", "%U:%G %a", path]).stdout.strip() == want, path


def test_purge_removes_state_but_keeps_accounts(tmp_path, stage, prefix):
    machine = make_machine(tmp_path / "machine", stage[0], prefix)
    try:
        machine.postinst("configure", "")
        (machine.path("/var/lib/vorlan-tail") / "waldo").write_text("{12 0}")
        for script, argument in (("prerm", "remove"), ("postrm", "remove"),
                                 ("postrm", "purge")):
            completed = machine.run(["sh", build_dir() / "packaging/deb" / script, argument])
            assert completed.returncode == 0, (script, completed.stderr)
        assert not machine.path("/var/cache/vorlan-proxy").exists()
        assert not machine.path("/var/lib/vorlan-tail").exists()
        assert machine.run(["getent", "passwd", "vorlan-tail"]).returncode == 0
    finally:
        machine.close()


# Each program started from its untouched sample, as its service (or sshd) would start it: it
# must get past its configuration and account checks and stop only where a placeholder or
# the missing network stops it.

def key_lookup_as_key_account(machine):
    completed = machine.run(["/opt/vorlan/bin/vorlan-ssh", "-user", "alice",
                             "-remote", "ssh-ed25519 SHA256:abc"], user="vorlan-keys")
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout == ""
    logged = machine.syslog_messages()
    assert logged[0] == "Sending user 'alice' remote string: ssh-ed25519 SHA256:abc", logged
    assert logged[1].startswith("Unable to parse keys from "), logged


def key_lookup_as_root(machine):
    completed = machine.run(["/opt/vorlan/bin/vorlan-ssh", "-user", "alice"])
    assert completed.returncode == 1
    assert machine.syslog_messages() == ["User root does not match expected user vorlan-keys"]


def relay_without_certificate(machine):
    completed = machine.run(["/opt/vorlan/bin/vorlan-client-logging-proxy"])
    assert completed.returncode == 1, completed.stderr
    assert messages(completed.stderr)[-2:] == [
        "Listening for TLS traffic on :8443.",
        "Cannot bind it :8443 or cannot open "
        "/opt/vorlan/etc/tls/vorlan-client-logging-proxy.crt or "
        "/opt/vorlan/etc/tls/vorlan-client-logging-proxy.key."]


def real_uid(pid):
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return None
    return int(re.search(r"^Uid:\s+(\d+)", status, re.M).group(1))


def listening_on(pid, port):
    """Whether the process's network namespace has a TCP socket listening on `port`."""
    try:
        table = Path(f"/proc/{pid}/net/tcp").read_text()
    except OSError:
        return False
    # Columns: sl local_address rem_address st ...; state 0A is LISTEN.
    return any(fields[1].endswith(f":{port:04X}") and fields[3] == "0A"
               for fields in (line.split() for line in table.splitlines()[1:]))


def proxy_listening_as_runas(machine):
    proxy = machine.start(["/opt/vorlan/bin/vorlan-proxy"])
    try:
        uid = machine.uid("vorlan-proxy")
        # The listening line comes just before the socket opens, after the switch of user.
        wait_until(lambda: (real_uid(proxy.pid) == uid and listening_on(proxy.pid, 8089))
                   or proxy.poll() is not None, timeout=10,
                   message="vorlan-proxy to listen as vorlan-proxy")
        assert proxy.poll() is None, "vorlan-proxy ended"
    finally:
        proxy.kill()
        _, stderr = proxy.communicate(timeout=COMMAND_SECONDS)
    assert "Listening for unencrypted traffic on 127.0.0.1:8089." in messages(stderr), stderr


def shipper_waiting_for_auth_log(machine):
    waldo = machine.path("/var/lib/vorlan-tail/waldo")
    tail = machine.start(["/opt/vorlan/bin/vorlan-tail"], user="vorlan-tail")
    try:
        wait_until(lambda: waldo.exists() or tail.poll() is not None, timeout=10,
                   message="vorlan-tail to write its waldo file")
        tail.send_signal(signal.SIGTERM)
        _, stderr = tail.communicate(timeout=COMMAND_SECONDS)
    finally:
        tail.kill()
    assert tail.returncode == 0, stderr
    assert "Waiting for /var/log/auth.log to appear..." in messages(stderr), stderr
    assert waldo.read_text() == "{0 0}"
    assert mode(waldo) == 0o600
    assert waldo.stat().st_uid == machine.uid("vorlan-tail")


@pytest.mark.parametrize("check", [key_lookup_as_key_account, key_lookup_as_root,
                                   relay_without_certificate, proxy_listening_as_runas,
                                   shipper_waiting_for_auth_log],
                         ids=lambda check: check.__name__)
def test_sample_configuration_starts_the_program(machine, check):
    machine.syslog.clear()
    check(machine)


def test_sshd_reads_the_drop_in(machine, stage, tmp_path):
    if not Path("/usr/sbin/sshd").exists() or shutil.which("ssh-keygen") is None:
        pytest.skip("openssh-server is not installed")
    host_key = tmp_path / "host_key"
    assert run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key]).returncode == 0
    privsep = machine.path("/run/sshd")
    privsep.mkdir(mode=0o755, exist_ok=True)
    drop_in = machine.path("/etc/ssh/sshd_config.d/vorlan.conf")
    drop_in.parent.mkdir(parents=True, exist_ok=True)
    # Activated the way the administrator is told to: a copy named *.conf.
    shutil.copy(stage[0] / DROP_IN, drop_in)
    config = tmp_path / "sshd_config"
    config.write_text(f"HostKey {host_key}\nInclude /etc/ssh/sshd_config.d/*.conf\n")

    completed = machine.run(["/usr/sbin/sshd", "-T", "-f", config])

    assert completed.returncode == 0, completed.stderr
    effective = completed.stdout.splitlines()
    assert ("authorizedkeyscommand /opt/vorlan/bin/vorlan-ssh -config "
            '/opt/vorlan/etc/vorlan.yaml -user %u -remote "%t %f"') in effective
    assert "authorizedkeyscommanduser vorlan-keys" in effective
