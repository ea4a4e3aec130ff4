#include "common/upstream.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vorlan::frame {

namespace {

// The longest the worker sleeps in curl_multi_poll; libcurl shortens it to its next timer and a
// wakeup (new request, cancellation, shutdown) ends it at once.
constexpr int kPollCapMs = 1000;

constexpr const char* kShuttingDown = "shutting down";

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

base::HttpOutcome noResponse(std::string error) {
    base::HttpOutcome outcome;
    outcome.kind = base::HttpOutcomeKind::kNoResponse;
    outcome.error = std::move(error);
    return outcome;
}

} // namespace

struct UpstreamClient::State {
    // One request, from Send until its outcome is handed over. Members are declared so that
    // the subscription goes before the transfer, and the transfer before the token it watches.
    struct Job {
        std::unique_ptr<detail::UpstreamCompletion> completion;
        base::HttpRequest request; // moved into `transfer` when the worker starts the job
        std::shared_ptr<const base::CancelToken> cancel;
        std::unique_ptr<base::HttpTransfer> transfer;
        base::CancelToken::Subscription cancel_subscription;
        CURL* easy = nullptr; // the current hop, while it is in the multi handle
    };
    using JobPtr = std::unique_ptr<Job>;

    explicit State(base::HttpClientSettings s) : settings(std::move(s)) {}

    const base::HttpClientSettings settings;
    MultiPtr multi;
    std::string unavailable; // why requests cannot run, when set-up failed

    std::mutex mutex;
    std::vector<JobPtr> incoming; // guarded by mutex
    bool stopping = false;        // guarded by mutex
    std::atomic<bool> cancel_pending{false};

    std::atomic<std::size_t> in_flight{0};
    std::atomic<std::uint64_t> completed{0};
    std::atomic<std::uint64_t> connections_opened{0};

    std::thread worker;

    // Worker thread only: the jobs whose transfer has started, by their transfer (the value of
    // CURLINFO_PRIVATE on every hop's handle).
    std::unordered_map<const base::HttpTransfer*, JobPtr> active;

    void finish(Job& job, base::HttpOutcome outcome) {
        // A later Cancel has nothing left to end.
        job.cancel_subscription = {};
        job.completion->Complete(std::move(outcome));
        in_flight.fetch_sub(1);
        completed.fetch_add(1);
    }

    // Adds the transfer's next hop to the multi handle; false when the transfer is over.
    bool startNextHop(Job& job) {
        job.easy = job.transfer->NextHop();
        if (job.easy == nullptr) {
            return false;
        }
        if (curl_multi_add_handle(multi.get(), job.easy) != CURLM_OK) {
            job.easy = nullptr;
            job.transfer->Abandon("cannot start the transfer");
            return false;
        }
        return true;
    }

    void start(JobPtr job) {
        job->transfer = std::make_unique<base::HttpTransfer>(settings, std::move(job->request),
                                                             job->cancel.get());
        if (job->cancel) {
            // Runs on the cancelling thread: only flag and wake; the worker does the rest.
            job->cancel_subscription = job->cancel->OnCancel([this] {
                cancel_pending.store(true);
                curl_multi_wakeup(multi.get());
            });
        }
        if (!startNextHop(*job)) {
            finish(*job, job->transfer->TakeOutcome());
            return;
        }
        const base::HttpTransfer* key = job->transfer.get();
        active.emplace(key, std::move(job));
    }

    // Removes the job's hop from the multi handle and ends the transfer with `reason`.
    void abandon(Job& job, std::string reason) {
        if (job.easy != nullptr) {
            curl_multi_remove_handle(multi.get(), job.easy);
            job.easy = nullptr;
        }
        job.transfer->Abandon(std::move(reason));
        finish(job, job.transfer->TakeOutcome());
    }

    void abandonAll(const std::string& reason) {
        for (auto& [key, job] : active) {
            abandon(*job, reason);
        }
        active.clear();
    }

    void abandonCancelled() {
        for (auto it = active.begin(); it != active.end();) {
            if (it->second->transfer->CancelRequested()) {
                abandon(*it->second, "request cancelled");
                it = active.erase(it);
            } else {
                ++it;
            }
        }
    }

    void hopDone(CURL* easy, CURLcode result) {
        void* owner = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
        auto it = active.find(static_cast<const base::HttpTransfer*>(owner));
        if (it == active.end()) {
            curl_multi_remove_handle(multi.get(), easy);
            return;
        }
        Job& job = *it->second;
        long connects = 0;
        if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
            connections_opened.fetch_add(static_cast<std::uint64_t>(connects));
        }
        curl_multi_remove_handle(multi.get(), easy);
        job.easy = nullptr;
        job.transfer->HopDone(result);
        if (!startNextHop(job)) {
            finish(job, job.transfer->TakeOutcome());
            active.erase(it);
        }
    }

    void readFinishedHops() {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            // The message dies with the handle's removal; copy what is needed first.
            CURL* easy = message->easy_handle;
            CURLcode result = message->data.result;
            hopDone(easy, result);
        }
    }

    void run() {
        for (;;) {
            std::vector<JobPtr> arrived;
            bool stop = false;
            {
                std::lock_guard lock(mutex);
                arrived.swap(incoming);
                stop = stopping;
            }
            if (stop) {
                for (auto& job : arrived) {
                    finish(*job, noResponse(kShuttingDown));
                }
                abandonAll(kShuttingDown);
                return;
            }
            for (auto& job : arrived) {
                start(std::move(job));
            }
            if (cancel_pending.exchange(false)) {
                abandonCancelled();
            }
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi.get(), &running);
            if (mc == CURLM_OK) {
                readFinishedHops();
                mc = curl_multi_poll(multi.get(), nullptr, 0, kPollCapMs, nullptr);
            }
            if (mc != CURLM_OK) {
                // The multi handle is unusable for these transfers; later ones try again.
                abandonAll(curl_multi_strerror(mc));
            }
        }
    }
};

UpstreamClient::UpstreamClient(base::HttpClientSettings settings)
    : state_(std::make_unique<State>(std::move(settings))) {
    base::EnsureCurlInitialized();
    State& s = *state_;
    s.multi.reset(curl_multi_init());
    if (!s.multi) {
        s.unavailable = "cannot create a libcurl multi handle";
        return;
    }
    curl_multi_setopt(s.multi.get(), CURLMOPT_MAXCONNECTS, kUpstreamMaxIdleConnections);
    curl_multi_setopt(s.multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    try {
        s.worker = std::thread([&s] { s.run(); });
    } catch (const std::system_error& error) {
        s.unavailable = std::string("cannot start the upstream thread: ") + error.what();
    }
}

UpstreamClient::~UpstreamClient() {
    State& s = *state_;
    if (!s.worker.joinable()) {
        return;
    }
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
    }
    curl_multi_wakeup(s.multi.get());
    s.worker.join();
}

void UpstreamClient::submit(std::unique_ptr<detail::UpstreamCompletion> completion,
                            base::HttpRequest request,
                            std::shared_ptr<const base::CancelToken> cancel) {
    State& s = *state_;
    s.in_flight.fetch_add(1);
    auto job = std::make_unique<State::Job>();
    job->completion = std::move(completion);
    job->request = std::move(request);
    job->cancel = std::move(cancel);
    if (!s.unavailable.empty()) {
        s.finish(*job, noResponse(s.unavailable));
        return;
    }
    {
        std::unique_lock lock(s.mutex);
        if (s.stopping) {
            lock.unlock();
            s.finish(*job, noResponse(kShuttingDown));
            return;
        }
        s.incoming.push_back(std::move(job));
    }
    curl_multi_wakeup(s.multi.get());
}

UpstreamStats UpstreamClient::Stats() const {
    const State& s = *state_;
    UpstreamStats stats;
    stats.in_flight = s.in_flight.load();
    stats.completed = s.completed.load();
    stats.connections_opened = s.connections_opened.load();
    return stats;
}

} // namespace vorlan::frame
