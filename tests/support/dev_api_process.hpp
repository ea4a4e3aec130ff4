// Runs the development Vorlan API (tools/vorlan_api_dev.py) as a child process for one test,
// and talks to its /_dev/ control routes. The control calls use plain libcurl, never the
// client under test, and ignore the proxy variables that a test may have set.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorlan::test {

struct DevApiOptions {
    std::string host = "127.0.0.1";
    std::filesystem::path data_file;  // --data, when not empty
    std::filesystem::path posts_file; // --posts, when not empty
    std::filesystem::path tls_cert;   // --tls-cert and --tls-key, when both are set
    std::filesystem::path tls_key;
    // How long to wait for the "VORLAN-API LISTENING" line.
    std::chrono::milliseconds start_deadline{15000};
};

class DevApiProcess {
public:
    // Starts the server on a free port and waits for its listening line. Fails when it does
    // not start in time or exits; the message then carries its standard error.
    static base::Result<std::unique_ptr<DevApiProcess>> Start(const DevApiOptions& options = {});

    // Stops the server (SIGTERM, then SIGKILL after a grace period) and reaps it.
    ~DevApiProcess();
    DevApiProcess(const DevApiProcess&) = delete;
    DevApiProcess& operator=(const DevApiProcess&) = delete;

    // "http://127.0.0.1:<port>" or "https://...", without a trailing slash.
    const std::string& Url() const { return url_; }
    int Port() const { return port_; }
    pid_t Pid() const { return pid_; }

    // Adds a rule (its JSON text, e.g. R"({"path":"/x","status":201})"); returns its id.
    base::Result<int> Script(std::string_view rule_json);
    // Clears the rules, the recorded requests and the posts.
    base::Result<void> Reset();
    // The recorded requests: the raw JSON text, or parsed.
    base::Result<std::string> RequestsText();
    base::Result<nlohmann::json> Requests();
    // The log-post bodies received.
    base::Result<nlohmann::json> Posts();

    // What the server wrote to standard error so far (its request log).
    std::string StderrText() const;

private:
    DevApiProcess() = default;
    base::Result<std::string> control(const std::string& method, const std::string& path,
                                      std::string_view body);
    void stop();

    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::string url_;
    int port_ = 0;
    std::unique_ptr<TempDir> work_dir_;
    std::filesystem::path stderr_path_;
};

struct TestCertificates {
    std::filesystem::path ca;   // ca.pem: trust this one
    std::filesystem::path cert; // server.pem: CN localhost, SAN localhost, 127.0.0.1, ::1
    std::filesystem::path key;  // server.key
};

// Runs tools/make-test-ca.sh into `dir`.
base::Result<TestCertificates> MakeTestCertificates(const std::filesystem::path& dir);

} // namespace vorlan::test
