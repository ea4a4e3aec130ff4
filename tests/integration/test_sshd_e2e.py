"""A real sshd that asks vorlan-ssh for the keys of each login, with the development API as the
key service: a served key logs in, anything else is refused.

sshd runs in a private mount namespace in which a fresh folder is bound over /run. That folder
holds the system-log socket that vorlan-ssh writes to, sshd's privilege-separation folder, and a
copy of vorlan-ssh with its configuration: sshd runs an AuthorizedKeysCommand only when every
folder on its path is root-owned and writable by nobody else, which no folder under /tmp is.
The accounts the test needs are created with unique names and removed at the end.
"""

import os
import secrets
import shutil
import signal
import socket
import subprocess
from pathlib import Path

import pytest

from vorlan_testlib import (PrivateSyslog, binary, can_use_mount_namespaces, free_port,
                            parse_syslog_datagram, wait_until)

SSHD = Path("/usr/sbin/sshd")
CREDENTIAL = "c0ffee00-0000-4000-8000-0000000000e2:e2e-secret"
COMMAND_DIR = "/run/vorlan-e2e"  # as sshd and vorlan-ssh see it, inside the namespace
SSH_TIMEOUT_SECONDS = 30
SSHD_START_SECONDS = 10
STOP_SECONDS = 5


def _missing_prerequisite():
    if os.geteuid() != 0:
        return "needs root to create accounts and run sshd"
    if not SSHD.exists():
        return f"{SSHD} is not installed (openssh-server)"
    for tool in ("ssh", "ssh-keygen", "useradd", "userdel", "usermod"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    if not can_use_mount_namespaces():
        return "needs unshare(1) for a private mount namespace"
    return None


pytestmark = pytest.mark.skipif(_missing_prerequisite() is not None,
                                reason=_missing_prerequisite() or "")


def run(command, **kwargs):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True,
                          timeout=SSH_TIMEOUT_SECONDS, check=False, **kwargs)


def keygen(path):
    completed = run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", path.name, "-f", path])
    assert completed.returncode == 0, completed.stderr
    return path.with_suffix(".pub").read_text().strip()


class Accounts:
    """The login user and the account the key command runs as, both made for this run."""

    def __init__(self):
        suffix = secrets.token_hex(3)
        self.login = f"ve2e-user-{suffix}"
        self.keys = f"ve2e-keys-{suffix}"
        self.created = []

    def create(self):
        completed = run(["useradd", "--system", "--no-create-home", "--shell",
                         "/usr/sbin/nologin", self.keys])
        assert completed.returncode == 0, completed.stderr
        self.created.append(self.keys)
        completed = run(["useradd", "-m", "-s", "/bin/sh", self.login])
        assert completed.returncode == 0, completed.stderr
        self.created.append(self.login)
        # "!" marks a locked account, which sshd refuses without PAM; "*" is no password.
        completed = run(["usermod", "-p", "*", self.login])
        assert completed.returncode == 0, completed.stderr

    def remove(self):
        for name in reversed(self.created):
            completed = run(["userdel", "-r", name] if name == self.login else ["userdel", name])
            if completed.returncode not in (0, 12):  # 12: home folder could not be removed
                run(["userdel", "-f", "-r", name])
        self.created.clear()


class Sshd:
    """sshd -D -e on a free loopback port inside the private namespace of `syslog`."""

    def __init__(self, directory, syslog, accounts):
        self.dir = directory
        self.syslog = syslog
        self.port = free_port()
        self.stderr_path = directory / "sshd.stderr"
        self.process = None
        host_key = directory / "host_ed25519"
        keygen(host_key)
        command_dir = syslog.run_dir / Path(COMMAND_DIR).name
        command_dir.mkdir(mode=0o755)
        os.chmod(command_dir, 0o755)
        shutil.copy2(binary("vorlan-ssh"), command_dir / "vorlan-ssh")
        os.chmod(command_dir / "vorlan-ssh", 0o755)
        self.config_path = command_dir / "vorlan.yaml"
        privsep = syslog.run_dir / "sshd"
        privsep.mkdir(mode=0o755)
        self.sshd_config = directory / "sshd_config"
        self.sshd_config.write_text(
            f"Port {self.port}\n"
            "ListenAddress 127.0.0.1\n"
            f"HostKey {host_key}\n"
            f"PidFile {directory / 'sshd.pid'}\n"
            "AuthorizedKeysFile none\n"
            f"AuthorizedKeysCommand {COMMAND_DIR}/vorlan-ssh -config {COMMAND_DIR}/vorlan.yaml"
            " -user %u\n"
            f"AuthorizedKeysCommandUser {accounts.keys}\n"
            "PubkeyAuthentication yes\n"
            "PasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\n"
            "PermitRootLogin no\n"
            "UsePAM no\n"
            "StrictModes no\n"
            "LogLevel VERBOSE\n")
        self.accounts = accounts

    def write_vorlan_config(self, api_url):
        uuid, key = CREDENTIAL.split(":")
        self.config_path.write_text(
            f"system:\n  machine_group: web\n  run_as: {self.accounts.keys}\n"
            "  connection_timeout: 3\n"
            f"authentication:\n  api_key: {key}\n  company_uuid: {uuid}\n"
            f"urls:\n  query_ssh_keys: {api_url}/api/v1/ssh/query/\n")
        os.chmod(self.config_path, 0o644)

    def start(self):
        checked = run(self.syslog.command([SSHD, "-t", "-f", self.sshd_config]))
        assert checked.returncode == 0, checked.stderr
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(
                self.syslog.command([SSHD, "-D", "-e", "-f", self.sshd_config]),
                stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr, start_new_session=True)

        def listening():
            if self.process.poll() is not None:
                raise AssertionError(f"sshd exited:\n{self.log()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                return False

        wait_until(listening, SSHD_START_SECONDS, message="sshd to listen")

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        # The session started for sshd holds it and every child it made, and nothing else.
        os.killpg(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()

    def log(self):
        return self.stderr_path.read_text(errors="replace")


@pytest.fixture(name="accounts", scope="module")
def fixture_accounts():
    accounts = Accounts()
    try:
        accounts.create()
        yield accounts
    finally:
        accounts.remove()


@pytest.fixture(name="syslog", scope="module")
def fixture_syslog(tmp_path_factory):
    with PrivateSyslog(tmp_path_factory.mktemp("e2e-syslog")) as capture:
        yield capture


@pytest.fixture(name="sshd", scope="module")
def fixture_sshd(tmp_path_factory, syslog, accounts):
    server = Sshd(tmp_path_factory.mktemp("e2e-sshd"), syslog, accounts)
    try:
        server.start()
        yield server
    finally:
        server.stop()


@pytest.fixture(name="client_keys", scope="module")
def fixture_client_keys(tmp_path_factory):
    directory = tmp_path_factory.mktemp("e2e-client")
    served = directory / "served"
    other = directory / "other"
    return {"served": (served, keygen(served)), "other": (other, keygen(other))}


@pytest.fixture(name="api")
def fixture_api(dev_api_factory, sshd, accounts, client_keys):
    """A development API serving the login user's one key, and vorlan-ssh pointed at it."""
    data = {"credentials": [CREDENTIAL],
            "users": {accounts.login: {"uid": 50000, "machine_groups": ["web"],
                                       "keys": [client_keys["served"][1]]}}}
    api = dev_api_factory(data=data)
    sshd.write_vorlan_config(api.url)
    sshd.syslog.clear()
    return api


def ssh(sshd, accounts, key_path):
    env = {k: v for k, v in os.environ.items() if k != "SSH_AUTH_SOCK"}
    return run(["ssh", "-F", "/dev/null", "-i", key_path, "-p", sshd.port,
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "ConnectTimeout=10",
                "-o", "LogLevel=ERROR", f"{accounts.login}@127.0.0.1", "echo", "hello"], env=env)


def key_command_log(syslog):
    """The messages of vorlan-ssh in the private system log (frame checked, prefix removed)."""
    messages = []
    for datagram in syslog.datagrams():
        parsed = parse_syslog_datagram(datagram)
        assert parsed and parsed[0] == 38 and parsed[2] == "vorlan-ssh", datagram
        messages.append(parsed[4][20:].rstrip("\n"))
    return messages


def refused(completed):
    return completed.returncode == 255 and "Permission denied (publickey)" in completed.stderr


def test_served_key_logs_in(sshd, accounts, client_keys, api):
    completed = ssh(sshd, accounts, client_keys["served"][0])
    assert (completed.returncode, completed.stdout) == (0, "hello\n"), \
        completed.stderr + sshd.log()
    user = accounts.login
    assert key_command_log(sshd.syslog)[:2] == [
        f"No 'remote' string for user '{user}.", f"Got good API response for {user}. Parsing keys"]
    requests = api.requests()
    assert requests and all(r["path"] == f"/api/v1/ssh/query/{user}/web" for r in requests)
    assert dict(requests[0]["headers"])["API_KEY"] == CREDENTIAL


def test_key_the_api_does_not_serve_is_refused(sshd, accounts, client_keys, api):
    completed = ssh(sshd, accounts, client_keys["other"][0])
    assert refused(completed), completed.stderr + sshd.log()
    # The command ran and answered with the one served key, which did not match.
    assert len(api.requests()) >= 1
    assert f"Got good API response for {accounts.login}. Parsing keys" in \
        key_command_log(sshd.syslog)


def test_error_line_refuses_the_login(sshd, accounts, client_keys, api):
    api.script(path=f"/api/v1/ssh/query/{accounts.login}/web",
               body='{"error":"account suspended"}\n')
    completed = ssh(sshd, accounts, client_keys["served"][0])
    assert refused(completed), completed.stderr + sshd.log()
    assert f"API returned error for {accounts.login}: account suspended" in \
        key_command_log(sshd.syslog)


def test_api_down_refuses_the_login(sshd, accounts, client_keys, api):
    api.stop()
    completed = ssh(sshd, accounts, client_keys["served"][0])
    assert refused(completed), completed.stderr + sshd.log()
    assert "Unable to parse keys from HttpClient::Send()" in key_command_log(sshd.syslog)
