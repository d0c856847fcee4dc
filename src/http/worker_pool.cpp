#include "http/worker_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "base/log.h"

namespace tui::http {

WorkerPool::WorkerPool(std::size_t threads, std::size_t maxQueued) : maxQueued_(maxQueued) {
    try {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    } catch (...) {
        stop();  // the threads already started must not outlive the pool
        throw;
    }
}

WorkerPool::~WorkerPool() {
    stop();
}

bool WorkerPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        if (stopping_ || queue_.size() >= maxQueued_) return false;
        queue_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
}

void WorkerPool::stop() {
    {
        std::lock_guard lock(mu_);
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

void WorkerPool::run() {
    // Handlers' work (child processes, key derivation) yields the CPU to the
    // I/O thread, so the page stays quick while the pool is busy. Best
    // effort: a failure leaves the thread at the process's priority.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5);
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // The last barrier: an escaped exception costs this job, never the
        // process.
        try {
            job();
        } catch (const std::exception& e) {
            logLine(std::string("worker: job failed: ") + e.what());
        } catch (...) {
            logLine("worker: job failed: unknown exception");
        }
    }
}

}  // namespace tui::http
