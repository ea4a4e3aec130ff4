/*
 * Runs a Python development API server from the source tree as a child process and drives it over
 * HTTP with libcurl. Start builds the argument list, spawns the child with stdin from /dev/null,
 * stdout into a pipe and stderr into a log file in a private temporary directory. It then waits,
 * up to a deadline, for a line naming the server's URL, from which the port is taken. stop, which
 * the destructor also runs, sends SIGTERM, waits a grace period, and then kills and reaps the
 * child. Script, Reset, Requests and Posts all go through control, which makes one curl request
 * per call and accepts only status 200. MakeTestCertificates runs a shell script and blocks until
 * it exits.
 */
#include "tests/support/dev_api_process.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>

// Passed to posix_spawnp so each child inherits this process's environment.
extern char** environ; // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace vorlan::test {

namespace {

// Start of the server's first stdout line; everything after it is taken as the base URL.
constexpr std::string_view kListeningPrefix = "VORLAN-API LISTENING ";
// Total time limit for each control request, in milliseconds, as CURLOPT_TIMEOUT_MS expects.
constexpr long kControlTimeoutMs = 10000;
constexpr auto kStopGrace = std::chrono::seconds(5);
// Upper bound on the bytes buffered while no line feed has arrived.
constexpr std::size_t kMaxListeningLine = 4096;
constexpr const char* kDebianPython = "/usr/bin/python3";

std::string systemError(std::string_view what, int error) {
    return std::string(what) + ": " + std::error_code(error, std::generic_category()).message();
}

// Reads the file as bytes. A file that cannot be opened gives an empty string, not an error.
std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl write callback. Returning size * count tells curl that every byte was taken; any other
// value would abort the transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Closes the file descriptors it holds when it goes, unless released.
class FdGuard {
public:
    // A negative descriptor means there is nothing to close. Release hands a descriptor out and
    // marks its slot -1, so the destructor leaves it open.
    FdGuard(int a, int b) : fds_{a, b} {}
    ~FdGuard() {
        for (int fd : fds_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int Release(int index) { return std::exchange(fds_[index], -1); }

private:
    int fds_[2];
};

// Owns a posix_spawn_file_actions_t, initialising it on construction and destroying it on every
// path out of Start.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

// Reads from `fd` until a line feed arrives, the deadline passes, or the writer goes.
base::Result<std::string> readLine(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    for (;;) {
        // The remaining time is recomputed on every pass, so retries after EINTR or a quiet poll
        // never stretch the overall deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return base::Fail("no listening line in time");
        }
        pollfd pfd{fd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return base::Fail(systemError("poll", errno));
        }
        // A poll that timed out loops back, and the deadline check above then fails the read.
        if (ready == 0) {
            continue;
        }
        char buffer[256];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 means every write end is closed, that is, the child exited or closed stdout
        // before writing a full line.
        if (got <= 0) {
            return base::Fail("the server exited before listening");
        }
        line.append(buffer, static_cast<std::size_t>(got));
        if (auto end = line.find('\n'); end != std::string::npos) {
            // Only the text before the first line feed is returned; bytes after it are dropped.
            return line.substr(0, end);
        }
        if (line.size() > kMaxListeningLine) {
            return base::Fail("listening line too long");
        }
    }
}

} // namespace

base::Result<std::unique_ptr<DevApiProcess>> DevApiProcess::Start(const DevApiOptions& options) {
    static std::once_flag curl_once;
    // curl_global_init runs once per process however many servers are started, before any easy
    // handle is created.
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<DevApiProcess> process(new DevApiProcess());
    // The temporary directory holds the stderr log and belongs to the process object, so the log
    // stays readable until the object goes.
    auto work_dir = TempDir::Create("vorlan-devapi-");
    if (!work_dir) {
        return base::Fail(work_dir.error().message);
    }
    process->work_dir_ = std::make_unique<TempDir>(std::move(*work_dir));
    process->stderr_path_ = *process->work_dir_ / "stderr.log";

    const std::string script = std::string(VORLAN_SOURCE_DIR) + "/tools/vorlan_api_dev.py";
    // Port 0 lets the server choose a free port, which it then reports in its listening line.
    std::vector<std::string> args = {"python3", script, "--host", options.host, "--port", "0"};
    if (!options.data_file.empty()) {
        args.insert(args.end(), {"--data", options.data_file.string()});
    }
    if (!options.posts_file.empty()) {
        args.insert(args.end(), {"--posts", options.posts_file.string()});
    }
    // TLS arguments are passed only when both a certificate and a key are given; one alone is
    // ignored.
    if (!options.tls_cert.empty() && !options.tls_key.empty()) {
        args.insert(args.end(), {"--tls-cert", options.tls_cert.string(), "--tls-key",
                                 options.tls_key.string()});
    }
    // argv points into the strings of args, so args must stay alive and unchanged until
    // posix_spawnp has returned.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int pipe_fds[2];
    // O_CLOEXEC keeps both raw pipe ends out of the child. The dup2 below is what gives the child
    // the write end, and only as its stdout.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return base::Fail(systemError("pipe2", errno));
    }
    // Closes both pipe ends on every early return before their ownership is handed out.
    FdGuard pipe_guard(pipe_fds[0], pipe_fds[1]);
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.Get(), pipe_fds[1], 1);
    // The child's stderr goes to a log file created or truncated with mode 0600, so a failed start
    // can quote it.
    posix_spawn_file_actions_addopen(actions.Get(), 2, process->stderr_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // Debian's interpreter when there is one: the server needs the standard library only, and
    // a user's own python3 earlier on PATH may be set up differently.
    const char* python = ::access(kDebianPython, X_OK) == 0 ? kDebianPython : "python3";
    // posix_spawnp returns an error number instead of setting errno, which is why rc is passed to
    // systemError.
    int rc = ::posix_spawnp(&pid, python, actions.Get(), nullptr, argv.data(), environ);
    if (rc != 0) {
        return base::Fail(systemError("posix_spawnp python3", rc));
    }
    process->pid_ = pid;
    ::close(pipe_guard.Release(1));
    process->stdout_fd_ = pipe_guard.Release(0);

    auto line =
        readLine(process->stdout_fd_, std::chrono::steady_clock::now() + options.start_deadline);
    // On a failed or unexpected first line the child is stopped, and its stderr is included in the
    // error message.
    if (!line || !line->starts_with(kListeningPrefix)) {
        std::string why = line ? "unexpected line: " + *line : line.error().message;
        process->stop();
        return base::Fail("development API did not start (" + why + "); stderr:\n" +
                          process->StderrText());
    }
    process->url_ = line->substr(kListeningPrefix.size());
    auto colon = process->url_.rfind(':');
    std::string_view port_text = std::string_view(process->url_).substr(colon + 1);
    std::from_chars(port_text.data(), port_text.data() + port_text.size(), process->port_);
    return process;
}

DevApiProcess::~DevApiProcess() {
    stop();
}

// Can be called more than once: pid_ and stdout_fd_ are reset to -1, so a second call, such as the
// destructor after a failed Start, does nothing.
void DevApiProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + kStopGrace;
        bool reaped = false;
        while (std::chrono::steady_clock::now() < deadline) {
            pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
            // A waitpid error other than EINTR, such as no child left to reap, also ends the wait,
            // since there is nothing more to wait for.
            if (done == pid_ || (done < 0 && errno != EINTR)) {
                reaped = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A child still running after the grace period gets SIGKILL and a blocking waitpid, so no
        // zombie is left behind.
        if (!reaped) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    if (stdout_fd_ >= 0) {
        ::close(stdout_fd_);
        stdout_fd_ = -1;
    }
}

// Reads the log as it stands at the time of the call.
std::string DevApiProcess::StderrText() const {
    return readWholeFile(stderr_path_);
}

base::Result<std::string> DevApiProcess::control(const std::string& method, const std::string& path,
                                                 std::string_view body) {
    // Each call uses a fresh easy handle, freed by the unique_ptr on every return path.
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        return base::Fail("curl_easy_init failed");
    }
    const std::string url = url_ + path;
    std::string answer;
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"));
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Stops libcurl from using signals for its time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kControlTimeoutMs);
    // A test may point the proxy variables at this very server; control calls go direct.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    // Our own child on loopback: its certificate is what the code under test must check, not
    // what the control channel needs to trust.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // For POST the body is given with an explicit size, so it need not end in a NUL. libcurl does
    // not copy it, so body must stay valid until curl_easy_perform returns. GET is libcurl's
    // default; any other verb is sent as a custom request.
    if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        return base::Fail(method + " " + url + ": " + curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Any status other than 200 is a failure, and the answer body is included in the message.
    if (status != 200) {
        return base::Fail(method + " " + url + ": status " + std::to_string(status) + ": " +
                          answer);
    }
    return answer;
}

// Posts a rule to the server and returns the integer "id" from its JSON answer. An answer that is
// not JSON or lacks an integer id becomes an error that quotes the answer.
base::Result<int> DevApiProcess::Script(std::string_view rule_json) {
    auto answer = control("POST", "/_dev/script", rule_json);
    if (!answer) {
        return base::Fail(answer.error().message);
    }
    auto parsed = nlohmann::json::parse(*answer, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("id") || !parsed["id"].is_number_integer()) {
        return base::Fail("unexpected answer to /_dev/script: " + *answer);
    }
    return parsed["id"].get<int>();
}

// The answer body is discarded; only transport or status failures are reported.
base::Result<void> DevApiProcess::Reset() {
    auto answer = control("POST", "/_dev/reset", "");
    if (!answer) {
        return base::Fail(answer.error().message);
    }
    return {};
}

base::Result<std::string> DevApiProcess::RequestsText() {
    return control("GET", "/_dev/requests", "");
}

namespace {

// Passes a failed request through unchanged, and rejects an answer whose top level is not a JSON
// array.
base::Result<nlohmann::json> parseArray(const base::Result<std::string>& text) {
    if (!text) {
        return base::Fail(text.error().message);
    }
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) {
        return base::Fail("not a JSON array: " + *text);
    }
    return parsed;
}

} // namespace

base::Result<nlohmann::json> DevApiProcess::Requests() {
    return parseArray(RequestsText());
}

base::Result<nlohmann::json> DevApiProcess::Posts() {
    return parseArray(control("GET", "/_dev/posts", ""));
}

// Runs the certificate script on dir and blocks until it exits, retrying waitpid after EINTR. A
// non-zero exit or a death by signal fails with the raw wait status. On success it returns the
// three fixed file names inside dir.
base::Result<TestCertificates> MakeTestCertificates(const std::filesystem::path& dir) {
    const std::string script = std::string(VORLAN_SOURCE_DIR) + "/tools/make-test-ca.sh";
    std::vector<std::string> args = {"bash", script, dir.string()};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, "bash", nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        return base::Fail(systemError("posix_spawnp bash", rc));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return base::Fail(systemError("waitpid", errno));
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return base::Fail("make-test-ca.sh failed with status " + std::to_string(status));
    }
    return TestCertificates{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

} // namespace vorlan::test
