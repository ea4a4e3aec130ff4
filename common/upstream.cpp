#include "common/upstream.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <sys/epoll.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vorlan::frame {

namespace net = boost::asio;

namespace {

constexpr const char* kShuttingDown = "shutting down";

// Readiness events taken from the lane's epoll set per call, and calls per turn of the event
// loop before the lane lets the loop's other work run.
constexpr int kEventBatch = 64;
constexpr int kRoundsPerTurn = 8;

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

struct Counters {
    std::atomic<std::size_t> in_flight{0};
    std::atomic<std::uint64_t> completed{0};
    std::atomic<std::uint64_t> connections_opened{0};
};

// One request, from Send until its outcome is handed over. Members are declared so that the
// subscription goes before the transfer, and the transfer before the token it watches.
struct Job {
    std::uint64_t id = 0;
    std::unique_ptr<detail::UpstreamCompletion> completion;
    base::HttpRequest request; // moved into `transfer` when the lane starts the job
    std::shared_ptr<const base::CancelToken> cancel;
    std::unique_ptr<base::HttpTransfer> transfer;
    base::CancelToken::Subscription cancel_subscription;
    CURL* easy = nullptr; // the current hop, while it is in the multi handle
};
using JobPtr = std::unique_ptr<Job>;

void finishJob(Counters& counters, Job& job, base::HttpOutcome outcome) {
    // A later Cancel has nothing left to end.
    job.cancel_subscription = {};
    job.completion->Complete(std::move(outcome));
    counters.in_flight.fetch_sub(1);
    counters.completed.fetch_add(1);
}

// A multi handle driven by one event loop, touched only on that loop's thread.
//
// libcurl's sockets go into an epoll set of the lane's own (level-triggered), and that set is
// watched by the loop. Asio's reactor is edge-triggered: a socket that libcurl left readable
// (it reads at most so much per call) would not be reported again. The set is level-triggered
// instead, and Asio registers a descriptor anew (EPOLL_CTL_MOD, which looks at its readiness
// now) every time a wait on it starts; so a socket still readable after a round is reported
// again at once.
class Lane {
public:
    Lane(net::io_context& io, const base::HttpClientSettings& settings, Counters& counters)
        : io_(io), settings_(settings), counters_(counters) {
        watch_.emplace(io);
        timer_.emplace(io);
        multi_.reset(curl_multi_init());
        if (!multi_) {
            unavailable_ = "cannot create a libcurl multi handle";
            return;
        }
        const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_fd < 0) {
            unavailable_ = std::string("cannot create an epoll set: ") + std::strerror(errno);
            return;
        }
        boost::system::error_code ec;
        watch_->assign(epoll_fd, ec);
        if (ec) {
            ::close(epoll_fd);
            unavailable_ = "cannot watch the epoll set: " + ec.message();
            return;
        }
        CURLM* m = multi_.get();
        curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, kUpstreamMaxIdleConnections);
        curl_multi_setopt(m, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
        curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Lane::onSocket);
        curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Lane::onTimer);
        curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
    }

    ~Lane() { Close(kShuttingDown); }

    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    net::io_context& Io() const { return io_; }

    // Starts the job, or finishes it at once when it cannot run. Lane thread only.
    void Start(JobPtr job) {
        if (closed_) {
            finishJob(counters_, *job, noResponse(kShuttingDown));
            return;
        }
        if (!unavailable_.empty()) {
            finishJob(counters_, *job, noResponse(unavailable_));
            return;
        }
        job->transfer = std::make_unique<base::HttpTransfer>(settings_, std::move(job->request),
                                                             job->cancel.get(), &handles_);
        if (job->cancel) {
            // Runs on the cancelling thread (possibly this one, inside a handler): only post.
            job->cancel_subscription =
                job->cancel->OnCancel([this, transfer = job->transfer.get(), id = job->id] {
                    net::post(io_, [this, transfer, id] { cancel(transfer, id); });
                });
        }
        if (!startNextHop(*job)) {
            finishJob(counters_, *job, job->transfer->TakeOutcome());
            return;
        }
        const base::HttpTransfer* key = job->transfer.get();
        active_.emplace(key, std::move(job));
    }

    // Ends every pending job with `reason` and lets go of the loop's objects, so that the
    // io_context may be destroyed. Later jobs end at once. Lane thread only.
    void Close(const char* reason) {
        if (closed_) {
            return;
        }
        closed_ = true;
        abandonAll(reason);
        // Closes the pooled connections (libcurl's calls back find the lane closed).
        multi_.reset();
        // Pending waits end as aborted and find the lane closed (or are destroyed with a
        // stopped loop); the objects themselves must go while the io_context exists.
        watch_.reset();
        timer_.reset();
    }

private:
    // Adds the transfer's next hop to the multi handle; false when the transfer is over.
    bool startNextHop(Job& job) {
        job.easy = job.transfer->NextHop();
        if (job.easy == nullptr) {
            return false;
        }
        if (curl_multi_add_handle(multi_.get(), job.easy) != CURLM_OK) {
            job.easy = nullptr;
            job.transfer->Abandon("cannot start the transfer");
            return false;
        }
        return true;
    }

    // Removes the job's hop from the multi handle and ends the transfer with `reason`.
    void abandon(Job& job, std::string reason) {
        if (job.easy != nullptr) {
            curl_multi_remove_handle(multi_.get(), job.easy);
            job.easy = nullptr;
        }
        job.transfer->Abandon(std::move(reason));
        finishJob(counters_, job, job.transfer->TakeOutcome());
    }

    void abandonAll(const std::string& reason) {
        for (auto& [key, job] : active_) {
            abandon(*job, reason);
        }
        active_.clear();
    }

    void cancel(const base::HttpTransfer* transfer, std::uint64_t id) {
        auto it = active_.find(transfer);
        // The job may be over already, and its address taken by a newer one.
        if (it == active_.end() || it->second->id != id) {
            return;
        }
        abandon(*it->second, "request cancelled");
        active_.erase(it);
    }

    void hopDone(CURL* easy, CURLcode result) {
        void* owner = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
        auto it = active_.find(static_cast<const base::HttpTransfer*>(owner));
        if (it == active_.end()) {
            curl_multi_remove_handle(multi_.get(), easy);
            return;
        }
        Job& job = *it->second;
        long connects = 0;
        if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
            counters_.connections_opened.fetch_add(static_cast<std::uint64_t>(connects));
        }
        curl_multi_remove_handle(multi_.get(), easy);
        job.easy = nullptr;
        job.transfer->HopDone(result);
        if (!startNextHop(job)) {
            finishJob(counters_, job, job.transfer->TakeOutcome());
            active_.erase(it);
        }
    }

    void readFinishedHops() {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            // The message dies with the handle's removal; copy what is needed first.
            CURL* easy = message->easy_handle;
            CURLcode result = message->data.result;
            hopDone(easy, result);
        }
    }

    // Tells libcurl what happened on `socket` (or that its timer ran out), then collects the
    // finished hops. A failing multi handle ends every pending job; later ones try again.
    void act(curl_socket_t socket, int events) {
        int running = 0;
        const CURLMcode mc = curl_multi_socket_action(multi_.get(), socket, events, &running);
        if (mc != CURLM_OK) {
            abandonAll(curl_multi_strerror(mc));
            return;
        }
        readFinishedHops();
    }

    // ---- sockets ----

    static int onSocket(CURL* /*easy*/, curl_socket_t socket, int what, void* user,
                        void* /*socket_data*/) {
        auto* lane = static_cast<Lane*>(user);
        if (lane->closed_) {
            return 0;
        }
        const int epoll_fd = lane->watch_->native_handle();
        if (what == CURL_POLL_REMOVE) {
            if (epoll_ctl(epoll_fd, EPOLL_CTL_DEL, socket, nullptr) == 0 &&
                --lane->watched_sockets_ == 0 && lane->watching_) {
                // Nothing left to watch: a pending wait would keep the loop from running out
                // of work.
                lane->watch_->cancel();
            }
            return 0;
        }
        epoll_event event{};
        event.events = ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0U) |
                       ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0U);
        event.data.fd = socket;
        // libcurl does not say whether the socket is new to us; try the likelier call first.
        if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, socket, &event) != 0 && errno == ENOENT &&
            epoll_ctl(epoll_fd, EPOLL_CTL_ADD, socket, &event) == 0) {
            ++lane->watched_sockets_;
        }
        lane->armWatch();
        return 0;
    }

    void armWatch() {
        if (watching_ || closed_ || watched_sockets_ == 0) {
            return;
        }
        watching_ = true;
        watch_->async_wait(net::posix::stream_descriptor::wait_read,
                           [this](const boost::system::error_code& ec) {
                               watching_ = false;
                               if (closed_) {
                                   return;
                               }
                               if (!ec) {
                                   onReady();
                               } else {
                                   // Cancelled when the last socket went; one may have come
                                   // since.
                                   armWatch();
                               }
                           });
    }

    void onReady() {
        std::array<epoll_event, kEventBatch> events{};
        for (int round = 0; round < kRoundsPerTurn && !closed_; ++round) {
            const int count = epoll_wait(watch_->native_handle(), events.data(), kEventBatch, 0);
            for (int i = 0; i < count && !closed_; ++i) {
                const std::uint32_t ready = events[static_cast<std::size_t>(i)].events;
                int mask = 0;
                if ((ready & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) != 0) {
                    mask |= CURL_CSELECT_IN;
                }
                if ((ready & EPOLLOUT) != 0) {
                    mask |= CURL_CSELECT_OUT;
                }
                if ((ready & EPOLLERR) != 0) {
                    mask |= CURL_CSELECT_ERR;
                }
                act(events[static_cast<std::size_t>(i)].data.fd, mask);
            }
            if (count < kEventBatch) {
                // A socket still ready is still in the set's ready list, and arming the wait
                // re-registers the set with the loop, which reports it at once if so.
                armWatch();
                return;
            }
        }
        if (!closed_) {
            // Still busy: let the loop's other connections have a turn first.
            watching_ = true;
            net::post(io_, [this] {
                watching_ = false;
                if (!closed_) {
                    onReady();
                }
            });
        }
    }

    // ---- the timer ----
    //
    // libcurl moves its single timer often (every request sets and clears it several times).
    // Re-arming Asio's timer each time would reset the loop's timerfd as often, so the lane
    // keeps the wanted deadline itself and re-arms only when it comes earlier than the armed
    // one; a wait that ends before the deadline simply waits again.

    static int onTimer(CURLM* /*multi*/, long timeout_ms, void* user) {
        auto* lane = static_cast<Lane*>(user);
        if (timeout_ms < 0) {
            lane->deadline_.reset();
            if (lane->timer_armed_) {
                // As above: an idle lane must not hold its loop.
                lane->timer_armed_ = false;
                lane->timer_->cancel();
            }
            return 0;
        }
        const auto now = Clock::now();
        lane->deadline_ = now + std::chrono::milliseconds(timeout_ms);
        if (timeout_ms == 0) {
            lane->postRunNow();
        } else {
            lane->armTimer(*lane->deadline_);
        }
        return 0;
    }

    using Clock = std::chrono::steady_clock;

    void postRunNow() {
        if (run_now_posted_ || closed_) {
            return;
        }
        run_now_posted_ = true;
        net::post(io_, [this] {
            run_now_posted_ = false;
            timerDue();
        });
    }

    void armTimer(Clock::time_point when) {
        if (closed_ || (timer_armed_ && armed_at_ <= when)) {
            return;
        }
        timer_armed_ = true;
        armed_at_ = when;
        timer_->expires_at(when); // a wait already pending ends as aborted
        timer_->async_wait([this](const boost::system::error_code& ec) {
            if (ec == net::error::operation_aborted) {
                return; // replaced by an earlier deadline, or the lane closed
            }
            timer_armed_ = false;
            timerDue();
        });
    }

    void timerDue() {
        if (closed_ || !deadline_) {
            return;
        }
        if (Clock::now() < *deadline_) {
            armTimer(*deadline_);
            return;
        }
        deadline_.reset();
        act(CURL_SOCKET_TIMEOUT, 0);
    }

    net::io_context& io_;
    const base::HttpClientSettings& settings_;
    Counters& counters_;
    // Before the multi handle and the jobs: their handles come back here.
    base::EasyHandlePool handles_;
    MultiPtr multi_; // reset in Close, before the loop's objects go
    std::string unavailable_;
    bool closed_ = false;

    std::optional<net::posix::stream_descriptor> watch_; // owns the epoll set
    bool watching_ = false;
    std::size_t watched_sockets_ = 0;

    std::optional<net::steady_timer> timer_;
    std::optional<Clock::time_point> deadline_;
    bool timer_armed_ = false;
    Clock::time_point armed_at_{};
    bool run_now_posted_ = false;

    // The jobs whose transfer has started, by their transfer (the value of CURLINFO_PRIVATE
    // on every hop's handle).
    std::unordered_map<const base::HttpTransfer*, JobPtr> active_;
};

// Which lane serves handlers on which loop, for the loops this thread runs.
struct LaneBinding {
    const void* client;
    const net::execution_context* context;
    Lane* lane;
};
thread_local std::vector<LaneBinding> t_bindings;

} // namespace

struct UpstreamClient::State {
    explicit State(base::HttpClientSettings s) : settings(std::move(s)) {}

    const base::HttpClientSettings settings;
    Counters counters;
    std::atomic<std::uint64_t> next_job_id{1};

    std::mutex mutex;
    // The lanes of attached loops; each is used only on its loop's thread.
    std::vector<std::unique_ptr<Lane>> attached; // guarded by mutex

    // The client's own lane, for handlers on any other executor: started on first use.
    std::once_flag own_started;
    std::unique_ptr<net::io_context> own_io;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> own_work;
    std::unique_ptr<Lane> own_lane; // made and used on own_thread only
    std::thread own_thread;
    std::string own_unavailable; // set when the thread could not start

    void startOwnLane() {
        own_io = std::make_unique<net::io_context>(1);
        own_work.emplace(own_io->get_executor());
        try {
            own_thread = std::thread([this] {
                own_lane = std::make_unique<Lane>(*own_io, settings, counters);
                own_io->run();
            });
        } catch (const std::system_error& error) {
            own_work.reset();
            own_unavailable = std::string("cannot start the upstream thread: ") + error.what();
        }
    }
};

UpstreamClient::UpstreamClient(base::HttpClientSettings settings)
    : state_(std::make_unique<State>(std::move(settings))) {
    base::EnsureCurlInitialized();
}

UpstreamClient::~UpstreamClient() {
    State& s = *state_;
    if (s.own_thread.joinable()) {
        // Runs after every job posted before it; the lane's aborted waits run after it and
        // find the lane closed, so the lane must live until the thread is joined.
        net::post(*s.own_io, [&s] { s.own_lane->Close(kShuttingDown); });
        s.own_work.reset();
        s.own_thread.join();
        s.own_lane.reset();
    }
}

void UpstreamClient::AttachLoop(net::io_context& loop) {
    State& s = *state_;
    auto lane = std::make_unique<Lane>(loop, s.settings, s.counters);
    t_bindings.push_back(LaneBinding{state_.get(), &loop, lane.get()});
    std::lock_guard lock(s.mutex);
    s.attached.push_back(std::move(lane));
}

void UpstreamClient::DetachLoop(net::io_context& loop) {
    auto it = std::find_if(t_bindings.begin(), t_bindings.end(), [&](const LaneBinding& b) {
        return b.client == state_.get() && b.context == &loop;
    });
    if (it == t_bindings.end()) {
        return;
    }
    it->lane->Close(kShuttingDown);
    t_bindings.erase(it);
}

void UpstreamClient::submit(std::unique_ptr<detail::UpstreamCompletion> completion,
                            base::HttpRequest request,
                            std::shared_ptr<const base::CancelToken> cancel,
                            const net::execution_context* handler_context) {
    State& s = *state_;
    s.counters.in_flight.fetch_add(1);
    auto job = std::make_unique<Job>();
    job->id = s.next_job_id.fetch_add(1);
    job->completion = std::move(completion);
    job->request = std::move(request);
    job->cancel = std::move(cancel);

    // The handler's loop is one this thread runs alone: drive the request right here.
    for (const LaneBinding& binding : t_bindings) {
        if (binding.client == state_.get() && binding.context == handler_context) {
            binding.lane->Start(std::move(job));
            return;
        }
    }

    std::call_once(s.own_started, [&s] { s.startOwnLane(); });
    if (!s.own_unavailable.empty()) {
        finishJob(s.counters, *job, noResponse(s.own_unavailable));
        return;
    }
    net::post(*s.own_io,
              [&s, job = std::move(job)]() mutable { s.own_lane->Start(std::move(job)); });
}

UpstreamStats UpstreamClient::Stats() const {
    const State& s = *state_;
    UpstreamStats stats;
    stats.in_flight = s.counters.in_flight.load();
    stats.completed = s.counters.completed.load();
    stats.connections_opened = s.counters.connections_opened.load();
    return stats;
}

} // namespace vorlan::frame
