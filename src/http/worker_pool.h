// A small fixed pool of threads for handlers, which may block (child
// processes, key derivation, outbound HTTPS, fsync). The queue is bounded:
// when it is full, submit refuses and the caller answers 503 at once.
//
// The service runs one pool per lane, a class of work that must never queue
// behind another class (see RunOn in router.h). The threads start in the
// constructor, at start-up, so no request ever waits on starting one; the
// constructor throws std::system_error when the system has none to give.
//
// A job that throws does not end the process: the exception is logged and
// the thread takes the next job. Jobs that must answer someone catch their
// own exceptions first (the server turns them into a 500 reply).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tui::http {

class WorkerPool {
  public:
    WorkerPool(std::size_t threads, std::size_t maxQueued);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False when the queue is full or the pool is stopping.
    bool submit(std::function<void()> job);
    // Finishes queued jobs and joins the threads.
    void stop();

  private:
    void run();

    std::mutex mu_;  // guards queue_ and stopping_
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::size_t maxQueued_;
    std::vector<std::thread> threads_;
};

}  // namespace tui::http
