"""The whole system on one machine, with the real programs it meets in production.

A real OpenSSH sshd runs the installed vorlan-ssh as its AuthorizedKeysCommand (the shipped
sshd drop-in, included as it is), which asks vorlan-proxy, which relays to the development
Vorlan API. A real rsyslog writes sshd's and vorlan-ssh's lines to an auth log; vorlan-tail
follows it and posts the sshd lines over HTTPS through vorlan-client-logging-proxy to the API;
a real logrotate rotates the log in between.

The programs come from a staged installation (DESTDIR=... cmake --install of the build tree).
Everything that needs a fixed path runs in one private mount namespace, the "machine", in which
  /opt  is the staged /opt, so /opt/vorlan/bin/vorlan-ssh and /opt/vorlan/etc/vorlan.yaml are
        the installed ones, owned by root along their whole path as sshd demands;
  /run  is a fresh folder holding sshd's privilege-separation folder;
  /dev  is a fresh tmpfs holding the host's device nodes, bound one by one, and the log
        socket /dev/log of the test's own rsyslogd, to which sshd (through syslog(3)) and
        vorlan-ssh log.
The namespace is held by a sleeping process; every program in it is started with nsenter.
Accounts get random suffixes; processes, accounts and the test folder are removed at the end,
also after a failure. Nothing outside the test folder and its accounts changes.

Environment: VORLAN_BUILD_DIR (the build tree to install; default: the parent of
VORLAN_BIN_DIR, which defaults to <source>/build/bin).
"""

import ctypes
import http.client
import json
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
from pathlib import Path

import pytest

from vorlan_testlib import DevApi, bin_dir, free_port, make_test_ca, wait_until

PROGRAMS = ("vorlan-ssh", "vorlan-proxy", "vorlan-client-logging-proxy", "vorlan-tail")
TOOLS = ("cmake", "ssh", "ssh-keygen", "logrotate", "logger", "nsenter", "unshare", "useradd",
         "userdel", "usermod")
SSHD = Path("/usr/sbin/sshd")
RSYSLOGD = Path("/usr/sbin/rsyslogd")
INSTALLED_BIN = Path("/opt/vorlan/bin")  # as seen in the machine namespace
INSTALLED_ETC = Path("/opt/vorlan/etc")
DROP_IN = Path("etc/ssh/sshd_config.d/vorlan.conf.example")  # under the staging folder

CREDENTIAL = "6d1c3a4e-2b7f-4c0e-9a11-e2e0e2e0e2e0:e2e-api-key"
OTHER_CREDENTIAL = "0badc0de-0000-4000-8000-000000000000:someone-elses-key"
MACHINE_GROUP = "e2e"

COMMAND_SECONDS = 60
START_SECONDS = 15
STOP_SECONDS = 5
ARRIVE_SECONDS = 30
PR_SET_PDEATHSIG = 1


def build_dir():
    env = os.environ.get("VORLAN_BUILD_DIR")
    return Path(env) if env else bin_dir().parent


def _missing_prerequisite():
    if os.geteuid() != 0:
        return "needs root: it creates accounts, runs sshd and uses mount namespaces"
    for path in (SSHD, RSYSLOGD):
        if not path.exists():
            return f"{path} is not installed"
    for tool in TOOLS:
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    if not os.path.isdir("/opt"):
        return "needs an /opt folder to stand in for"
    if not (build_dir() / "cmake_install.cmake").exists():
        return f"{build_dir()} is not a configured build tree (set VORLAN_BUILD_DIR)"
    for program in PROGRAMS:
        if not os.access(build_dir() / "bin" / program, os.X_OK):
            return f"{build_dir() / 'bin' / program} has not been built"
    return None


pytestmark = pytest.mark.skipif(_missing_prerequisite() is not None,
                                reason=_missing_prerequisite() or "")


def run(command, check=True, **kwargs):
    completed = subprocess.run([str(part) for part in command], capture_output=True, text=True,
                               timeout=COMMAND_SECONDS, check=False, **kwargs)
    if check:
        assert completed.returncode == 0, \
            f"{command} failed ({completed.returncode}):\n{completed.stdout}{completed.stderr}"
    return completed


def keygen(path):
    run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", path.name, "-f", path])
    public = path.with_suffix(".pub")
    fingerprint = run(["ssh-keygen", "-l", "-f", public]).stdout.split()[1]
    return public.read_text().strip(), fingerprint


def sshd_filter(line):
    """The lines vorlan-tail posts."""
    return "sshd" in line and " audit[" not in line and " audit:" not in line


class Accounts:
    """The login user, the account vorlan-ssh runs as and the proxies' service account."""

    def __init__(self):
        suffix = secrets.token_hex(3)
        self.login = f"vsys-user-{suffix}"
        self.keys = f"vsys-keys-{suffix}"
        self.service = f"vsys-svc-{suffix}"
        self.created = []

    def create(self):
        for name in (self.keys, self.service):
            run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name])
            self.created.append(name)
        run(["useradd", "-m", "-s", "/bin/sh", self.login])
        self.created.append(self.login)
        # "!" marks a locked account, which sshd refuses without PAM; "*" is no password.
        run(["usermod", "-p", "*", self.login])

    def remove(self):
        for name in reversed(self.created):
            command = ["userdel", "-r", name] if name == self.login else ["userdel", name]
            if run(command, check=False).returncode not in (0, 12):  # 12: home not removed
                run(["userdel", "-f", "-r", name], check=False)
        self.created.clear()


def _die_with_the_test():
    # Should the test itself be killed, its services do not outlive it (a program that changes
    # its user ID loses this, so the proxies are not covered).
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Service:
    """A process in a session of its own, with its output in a log file."""

    def __init__(self, name, command, log_path, env=None):
        self.name = name
        self.log_path = log_path
        with open(log_path, "ab") as log:
            self.process = subprocess.Popen([str(part) for part in command],
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                            env=env, start_new_session=True,
                                            preexec_fn=_die_with_the_test)

    @property
    def pid(self):
        return self.process.pid

    def running(self):
        return self.process.poll() is None

    def log(self):
        return self.log_path.read_text(errors="replace")

    def stop(self):
        """SIGTERM to the whole session (sshd's children included), SIGKILL after a while."""
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
                self.process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
            except ProcessLookupError:
                self.process.wait()
        return self.process.returncode


_MACHINE_SETUP = r'''
set -e
dir=$1
mount --bind "$dir/run" /run
mount --bind "$dir/stage/opt" /opt
mount --rbind /dev "$dir/host-dev"
mount -t tmpfs -o mode=0755,nosuid vorlan-e2e-dev /dev
for source in "$dir"/host-dev/*; do
    name=${source##*/}
    if [ "$name" = log ] || [ -S "$source" ]; then
        continue
    elif [ -L "$source" ]; then
        cp -P "$source" "/dev/$name"
    elif [ -d "$source" ]; then
        mkdir "/dev/$name"
        mount --rbind "$source" "/dev/$name"
    else
        : >"/dev/$name"
        mount --bind "$source" "/dev/$name"
    fi
done
echo ready
exec sleep infinity
'''


class Machine:
    """The private mount namespace (see the module text) and the services started in it."""

    def __init__(self, directory):
        self.dir = directory
        (directory / "run" / "sshd").mkdir(parents=True)
        (directory / "host-dev").mkdir()
        for path in (directory / "run", directory / "run" / "sshd"):
            os.chmod(path, 0o755)
        self.holder = Service("namespace", ["unshare", "--mount", "--propagation", "private",
                                            "sh", "-c", _MACHINE_SETUP, "machine", directory],
                              directory / "logs" / "namespace.log")

    def wait_ready(self):
        def ready():
            assert self.holder.running(), f"namespace set-up failed:\n{self.holder.log()}"
            return "ready" in self.holder.log()

        wait_until(ready, START_SECONDS, message="the private namespace")

    def path(self, inside):
        """The host's view of a path inside the namespace."""
        return Path(f"/proc/{self.holder.pid}/root") / Path(inside).relative_to("/")

    def command(self, argv):
        return ["nsenter", f"--target={self.holder.pid}", "--mount", "--", *argv]

    def run(self, argv, **kwargs):
        return run(self.command(argv), **kwargs)

    def stop(self):
        self.holder.stop()


class System:
    """Every piece of the test; each start_* method registers what it starts for stop()."""

    def __init__(self, directory, accounts):
        self.dir = directory
        self.accounts = accounts
        self.services = []
        self.machine = None
        self.api = None
        self.api_port = free_port()
        self.hostname = socket.gethostname()
        self.logs = directory / "logs"
        self.logs.mkdir()
        self.stage = directory / "stage"
        self.log_dir = directory / "log"
        self.log_dir.mkdir(mode=0o755)
        self.auth_log = self.log_dir / "auth.log"
        self.rsyslog_pid_file = directory / "rsyslogd.pid"
        self.cache_dir = directory / "proxy-cache"
        self.tail = None
        self.ca = None
        self.client_key = None
        self.public_key = self.fingerprint = None
        self.proxy_port = self.relay_port = None
        self.sshd = {}

    # ---- set-up ----

    def install(self):
        env = dict(os.environ, DESTDIR=str(self.stage))
        run(["cmake", "--install", build_dir()], env=env)
        if not (self.stage / INSTALLED_BIN.relative_to("/") / "vorlan-ssh").exists():
            pytest.skip(f"{build_dir()} installs elsewhere than {INSTALLED_BIN.parent}")

    def installed(self, program):
        """A staged program, as the host sees it."""
        return self.stage / INSTALLED_BIN.relative_to("/") / program

    def write_key_config(self, name, credential):
        """A vorlan.yaml for vorlan-ssh (and vorlan-tail) in the staged /opt/vorlan/etc."""
        uuid, key = credential.split(":")
        path = self.stage / INSTALLED_ETC.relative_to("/") / name
        path.write_text(
            f"system:\n  machine_group: {MACHINE_GROUP}\n  run_as: {self.accounts.keys}\n"
            "  connection_timeout: 5\n"
            f"authentication:\n  company_uuid: {uuid}\n  api_key: {key}\n"
            f"urls:\n  query_ssh_keys: http://127.0.0.1:{self.proxy_port}/api/v1/ssh/query/\n"
            f"tail:\n  tail_file: {self.auth_log}\n  waldo_file: {self.dir / 'vorlan-tail.waldo'}\n"
            f"  client_logging_url: https://127.0.0.1:{self.relay_port}"
            "/client-logging/api/v1/post\n")
        os.chown(path, 0, pwd.getpwnam(self.accounts.keys).pw_gid)
        os.chmod(path, 0o640)
        return INSTALLED_ETC / name

    def start(self, name, command, env=None):
        service = Service(name, command, self.logs / f"{name}.log", env)
        self.services.append(service)
        return service

    def wait_listening(self, service, port):
        def listening():
            assert service.running(), f"{service.name} ended:\n{service.log()}"
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return True
            except OSError:
                return False

        wait_until(listening, START_SECONDS, message=f"{service.name} to listen on {port}")

    def start_all(self):
        self.install()
        self.ca = make_test_ca(self.dir / "ca")
        self.client_key = self.dir / "client_ed25519"
        self.public_key, self.fingerprint = keygen(self.client_key)
        self.proxy_port, self.relay_port = free_port(), free_port()
        self.start_api()
        self.start_proxies()
        self.machine = Machine(self.dir)
        self.machine.wait_ready()
        self.start_rsyslog()
        self.write_key_config("vorlan.yaml", CREDENTIAL)
        other = self.write_key_config("vorlan-other.yaml", OTHER_CREDENTIAL)
        host_key = self.dir / "host_ed25519"
        keygen(host_key)
        self.start_sshd("sshd", host_key)
        # The same drop-in, but with a key command whose lookups use another credential: sshd
        # keeps the first value it reads for a keyword, so this line wins over the drop-in's.
        self.start_sshd("sshd-other", host_key,
                        f"AuthorizedKeysCommand {INSTALLED_BIN}/vorlan-ssh -config {other} "
                        "-user %u\n")

    def start_api(self):
        data = {"credentials": [CREDENTIAL],
                "users": {self.accounts.login: {"uid": 50001, "machine_groups": [MACHINE_GROUP],
                                                "keys": [self.public_key]}}}
        self.api = DevApi.start(self.dir / "api", data=data, port=self.api_port)

    def stop_api(self):
        if self.api is not None:
            self.api.stop()
            self.api = None

    def ensure_api(self):
        if self.api is None:
            self.start_api()
        return self.api

    def start_proxies(self):
        os.mkdir(self.cache_dir, 0o700)
        shutil.chown(self.cache_dir, self.accounts.service)
        api_url = f"http://127.0.0.1:{self.api_port}"
        proxy_config = self.dir / "vorlan-proxy.yaml"
        proxy_config.write_text(
            f"core:\n  address: {api_url}\n  runas: {self.accounts.service}\n"
            "  connection_timeout: 3\n"
            f"proxy:\n  http_listen: 127.0.0.1:{self.proxy_port}\n  http_mode: release\n"
            f"  cache_dir: {self.cache_dir}\n")
        relay_config = self.dir / "vorlan-client-logging-proxy.yaml"
        relay_config.write_text(
            f"core:\n  address: {api_url}\n  runas: {self.accounts.service}\n"
            "  connection_timeout: 3\n"
            f"proxy:\n  http_listen: \"127.0.0.1:{self.relay_port}\"\n  http_mode: release\n"
            f"  http_tls: true\n  http_cert: {self.ca.cert}\n  http_key: {self.ca.key}\n")
        proxy = self.start("vorlan-proxy",
                           [self.installed("vorlan-proxy"), "-config", proxy_config])
        relay = self.start("vorlan-client-logging-proxy",
                           [self.installed("vorlan-client-logging-proxy"), "-config",
                            relay_config])
        self.wait_listening(proxy, self.proxy_port)
        self.wait_listening(relay, self.relay_port)

    def start_rsyslog(self):
        work = self.dir / "rsyslog"
        work.mkdir()
        config = self.dir / "rsyslog.conf"
        config.write_text(
            f'global(workDirectory="{work}")\n'
            'module(load="imuxsock" SysSock.Name="/dev/log")\n'
            f'auth,authpriv.* action(type="omfile" file="{self.auth_log}" '
            'fileCreateMode="0640")\n')
        self.machine.run([RSYSLOGD, "-N1", "-f", config])
        rsyslog = self.start("rsyslogd", self.machine.command(
            [RSYSLOGD, "-n", "-f", config, "-i", self.rsyslog_pid_file]))

        def socket_ready():
            assert rsyslog.running(), f"rsyslogd ended:\n{rsyslog.log()}"
            return self.machine.path("/dev/log").is_socket()

        wait_until(socket_ready, START_SECONDS, message="rsyslogd's /dev/log")

    def start_sshd(self, name, host_key, extra=""):
        port = free_port()
        config = self.dir / f"{name}_config"
        config.write_text(
            f"Port {port}\nListenAddress 127.0.0.1\nHostKey {host_key}\n"
            f"PidFile {self.dir / (name + '.pid')}\n"
            "AuthorizedKeysFile none\n"
            f"{extra}"
            f"AuthorizedKeysCommandUser {self.accounts.keys}\n"
            f"Include {self.stage / DROP_IN}\n"
            "PubkeyAuthentication yes\nPasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\nPermitRootLogin no\nUsePAM no\nStrictModes no\n"
            "SyslogFacility AUTH\nLogLevel INFO\n")
        self.machine.run([SSHD, "-t", "-f", config])
        sshd = self.start(name, self.machine.command([SSHD, "-D", "-f", config]))
        self.wait_listening(sshd, port)
        self.sshd[name] = port

    def start_tail(self):
        if self.tail is not None and self.tail.running():
            return self.tail
        env = {name: value for name, value in os.environ.items()
               if "proxy" not in name.lower() and name != "SSL_CERT_DIR"}
        env["SSL_CERT_FILE"] = str(self.ca.ca)
        self.tail = self.start("vorlan-tail", self.machine.command(
            [INSTALLED_BIN / "vorlan-tail", "-debug"]), env=env)
        return self.tail

    def stop(self):
        for service in reversed(self.services):
            service.stop()
        self.stop_api()
        if self.machine is not None:
            self.machine.stop()

    # ---- use ----

    def ssh(self, sshd="sshd"):
        """ssh <login>@127.0.0.1 echo hello, with the key the API serves."""
        env = {k: v for k, v in os.environ.items() if k != "SSH_AUTH_SOCK"}
        return run(["ssh", "-F", "/dev/null", "-i", self.client_key, "-p", self.sshd[sshd],
                    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                    "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "ConnectTimeout=10",
                    "-o", "LogLevel=ERROR", f"{self.accounts.login}@127.0.0.1", "echo", "hello"],
                   check=False, env=env)

    def assert_logs_in(self, sshd="sshd"):
        completed = self.ssh(sshd)
        assert (completed.returncode, completed.stdout) == (0, "hello\n"), \
            completed.stderr + self.diagnostics()

    def read_log(self, path):
        return path.read_text(errors="replace").splitlines() if path.exists() else []

    def wait_auth_log(self, text, count=1):
        """Waits until `count` lines of the auth log contain `text`; returns the log's lines."""
        def enough():
            lines = self.read_log(self.auth_log)
            return lines if sum(text in line for line in lines) >= count else None

        return wait_until(enough, ARRIVE_SECONDS, message=f"{count} x {text!r} in the auth log")

    def service(self, name):
        return next(s for s in reversed(self.services) if s.name == name)

    def diagnostics(self):
        parts = ["\n---- auth log\n" + "\n".join(self.read_log(self.auth_log)[-40:])]
        for service in self.services:
            parts.append(f"\n---- {service.name}\n" + "\n".join(service.log().splitlines()[-25:]))
        if self.api is not None:
            parts.append("\n---- development API\n" + self.api.stderr_text()[-3000:])
        return "\n".join(parts)


@pytest.fixture(name="system", scope="module")
def fixture_system():
    directory = Path(tempfile.mkdtemp(prefix="vorlan-e2e-"))
    # The proxies read their configuration and certificate and write their cache as the
    # service account, vorlan-ssh reads its configuration as the key account.
    os.chmod(directory, 0o755)
    accounts = Accounts()
    system = System(directory, accounts)
    try:
        accounts.create()
        system.start_all()
        yield system
    finally:
        system.stop()
        accounts.remove()
        shutil.rmtree(directory, ignore_errors=True)


def test_login_with_the_key_the_api_serves_through_the_proxy(system):
    api = system.ensure_api()
    api.reset()

    system.assert_logs_in()

    user = system.accounts.login
    queries = api.requests(f"/api/v1/ssh/query/{user}/{MACHINE_GROUP}")
    assert queries, system.diagnostics()
    for query in queries:
        assert query["method"] == "POST"
        assert dict(query["headers"])["API_KEY"] == CREDENTIAL
        # The installed drop-in passes the offered key's type and fingerprint as remote text.
        assert json.loads(query["body"]) == {"remote": f"ssh-ed25519 {system.fingerprint}"}
    lines = system.wait_auth_log(f"Accepted publickey for {user} from 127.0.0.1")
    assert any("vorlan-ssh[" in line and f"Got good API response for {user}. Parsing keys"
               in line for line in lines), system.diagnostics()


def test_api_down_cache_serves_the_same_credential_and_refuses_another(system):
    user = system.accounts.login
    system.ensure_api()
    system.assert_logs_in()  # fills the proxy's cache, whatever ran before
    system.stop_api()

    system.assert_logs_in()
    assert "Vorlan API unavailable, serving cache" in system.service("vorlan-proxy").log()

    refused = system.ssh("sshd-other")
    assert refused.returncode == 255 and "Permission denied (publickey)" in refused.stderr, \
        refused.stderr + system.diagnostics()
    system.wait_auth_log(f"API returned unexpected status 401 for user {user}")

    conn = http.client.HTTPConnection("127.0.0.1", system.proxy_port, timeout=10)
    try:
        conn.request("POST", f"/api/v1/ssh/query/{user}/{MACHINE_GROUP}",
                     headers={"API_KEY": OTHER_CREDENTIAL})
        answer = conn.getresponse()
        assert (answer.status, answer.read()) == (
            401, b'{"error":"api authentication failure [Vorlan Proxy]"}')
    finally:
        conn.close()


def test_sshd_lines_reach_the_api_with_the_host_name_across_logrotate(system):
    user = system.accounts.login
    accepted = f"Accepted publickey for {user} from 127.0.0.1"
    # The relay answers 200 even when it cannot reach the API, so vorlan-tail would count such
    # posts as delivered: it starts once the API is up. With no waldo file yet it reads the
    # log from its start, so the logins of the earlier tests arrive as well.
    api = system.ensure_api()
    system.assert_logs_in()
    system.wait_auth_log(accepted)
    system.start_tail()

    def expected(paths):
        return [{"log": line, "host": system.hostname}
                for path in paths for line in system.read_log(path) if sshd_filter(line)]

    def posted():
        return [json.loads(post) for post in api.posts()]

    def wait_shipped(paths):
        def caught_up():
            want = expected(paths)
            return want if posted() == want else None

        try:
            return wait_until(caught_up, ARRIVE_SECONDS, message="vorlan-tail to catch up")
        except AssertionError as error:
            raise AssertionError(f"{error}\nposted: {posted()}\nwanted: {expected(paths)}"
                                 + system.diagnostics()) from None

    records = wait_shipped([system.auth_log])
    assert any(accepted in record["log"] for record in records)

    state = system.dir / "logrotate.state"
    config = system.dir / "logrotate.conf"
    config.write_text(
        f"{system.auth_log} {{\n  rotate 2\n  create 0640 root root\n  missingok\n"
        f"  postrotate\n    kill -HUP $(cat {system.rsyslog_pid_file})\n  endscript\n}}\n")
    system.machine.run(["logrotate", "-f", "-s", state, config])
    rotated = system.log_dir / "auth.log.1"
    assert rotated.exists() and system.auth_log.exists()
    assert system.auth_log.stat().st_mode & 0o777 == 0o640
    # rsyslog reopens its file at the HUP, asynchronously: a marker line shows it writes the
    # new file before the next login is made.
    marker = f"rotated {secrets.token_hex(4)}"
    system.machine.run(["logger", "-p", "auth.info", "-t", "vorlan-e2e", marker])
    wait_until(lambda: any(marker in line for line in system.read_log(system.auth_log)),
               ARRIVE_SECONDS, message="rsyslog to write the new auth log")

    system.assert_logs_in()
    system.wait_auth_log(f"Disconnected from user {user}")  # the session's last line
    records = wait_shipped([rotated, system.auth_log])
    assert sum(accepted in record["log"] for record in records) >= 2
    assert any(accepted in line for line in system.read_log(system.auth_log))

    # Stopped in order, the shipper keeps its place in the new file: the end of what it read.
    tail = system.tail
    tail.process.send_signal(signal.SIGTERM)
    assert tail.process.wait(ARRIVE_SECONDS) == 0, tail.log()
    assert "Sanitizer" not in tail.log() and "runtime error" not in tail.log(), tail.log()
    waldo = (system.dir / "vorlan-tail.waldo").read_text()
    assert waldo == f"{{{system.auth_log.stat().st_size} 0}}"
