// One plain-HTTP development API per test suite, reset before each test, plus the recorders
// that stand in for the shipper's sleeps.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "tests/support/dev_api_process.hpp"
#include "vorlan-tail/post.hpp"

namespace vorlan::tail {

inline constexpr std::string_view kPostPath = "/client-logging/api/v1/post";

class DevApiSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = test::DevApiProcess::Start();
        ASSERT_TRUE(started) << started.error().message;
        api_ = std::move(*started).release();
    }
    static void TearDownTestSuite() {
        delete api_;
        api_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(api_, nullptr);
        auto reset = api_->Reset();
        ASSERT_TRUE(reset) << reset.error().message;
    }

    static std::string postUrl() { return api_->Url() + std::string(kPostPath); }

    static void script(std::string_view rule) {
        auto id = api_->Script(rule);
        ASSERT_TRUE(id) << id.error().message;
    }

    static nlohmann::json requests() {
        auto recorded = api_->Requests();
        EXPECT_TRUE(recorded) << recorded.error().message;
        return recorded ? *recorded : nlohmann::json::array();
    }

    // A setup whose sleeps only record their length; the client ignores the environment's
    // proxies, so a developer's settings cannot reroute the test.
    PostSetup setup(std::string url) {
        PostSetup setup;
        setup.client = &client_;
        setup.url = std::move(url);
        setup.sleep = [this](std::chrono::seconds duration) {
            const std::lock_guard lock(sleeps_mutex_);
            sleeps_.push_back(duration.count());
        };
        return setup;
    }

    std::vector<long> sleeps() {
        const std::lock_guard lock(sleeps_mutex_);
        return sleeps_;
    }

    base::HttpClient client_{base::HttpClientSettings{}};
    std::mutex sleeps_mutex_;
    std::vector<long> sleeps_; // seconds
    static test::DevApiProcess* api_;
};

inline test::DevApiProcess* DevApiSuite::api_ = nullptr;

// The value of the first recorded header whose name is exactly `name`.
inline std::optional<std::string> recordedHeader(const nlohmann::json& request,
                                                 std::string_view name) {
    for (const auto& field : request["headers"]) {
        if (field[0].get<std::string>() == name) {
            return field[1].get<std::string>();
        }
    }
    return std::nullopt;
}

} // namespace vorlan::tail
