#include "base/log.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace kestrun::base {
namespace {

using Clock = std::chrono::steady_clock;

// Set on a thread while it is inside the logger (and on the writer for its
// whole life), so that std::terminate reached from there does not wait on
// the logger's own lock or on the writer.
thread_local bool inLogger = false;

struct InLogger {
  InLogger() { inLogger = true; }
  ~InLogger() { inLogger = false; }
  InLogger(const InLogger&) = delete;
  InLogger& operator=(const InLogger&) = delete;
};

bool MainThread() {
  thread_local const bool main = ::gettid() == ::getpid();
  return main;
}

void WriteOut(std::FILE* out, const std::string& text) {
  std::FILE* f = out != nullptr ? out : stderr;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

std::atomic<bool> stamped{true};

std::string Stamp() { return stamped.load(std::memory_order_relaxed) ? LogPrefix() : std::string(); }

std::string DroppedText(std::uint64_t n) {
  return Stamp() + std::to_string(n) + (n == 1 ? " log line" : " log lines") +
         " dropped: the log output could not keep up\n";
}

// Queued text bound for one output.
struct Segment {
  std::FILE* out;
  std::string text;
};

class Logger {
 public:
  static Logger& Get() {
    // Never destroyed: threads may log while the process ends.
    static Logger* const logger = new Logger;
    return *logger;
  }

  void Write(std::string line) {
    InLogger in;
    std::unique_lock lk(mu_);
    if (!writer_) {
      WriteOut(out_, line);
      return;
    }
    const bool waits = exiting_ || MainThread();
    const auto deadline = Clock::now() + (exiting_ ? logExitWait : logMainWait);
    auto room = [&] { return queue_.empty() || queuedBytes_ + line.size() <= logQueueLimit; };
    if (!room() && waits && !stalled_ && !changed_.wait_until(lk, deadline, room)) stalled_ = true;
    if (!room()) {
      ++dropped_;
      work_.notify_one();
      return;
    }
    queuedBytes_ += line.size();
    if (!queue_.empty() && queue_.back().out == out_) {
      queue_.back().text += line;
    } else {
      queue_.push_back(Segment{out_, std::move(line)});
    }
    const std::uint64_t seq = ++queued_;
    work_.notify_one();
    if (waits && !stalled_ && !changed_.wait_until(lk, deadline, [&] { return written_ >= seq; })) {
      stalled_ = true;
    }
  }

  void SetOutput(std::FILE* f) {
    InLogger in;
    std::unique_lock lk(mu_);
    out_ = f;
    WaitWritten(lk, logExitWait);
  }

  bool Flush(std::chrono::nanoseconds limit) {
    InLogger in;
    std::unique_lock lk(mu_);
    return WaitWritten(lk, limit);
  }

  // From here on every caller waits for its line.
  void Exiting() {
    InLogger in;
    std::lock_guard lk(mu_);
    exiting_ = true;
  }

 private:
  Logger() {
    // The writer takes no signal: the programs take SIGINT and SIGTERM on
    // one thread each, with the signals blocked everywhere else, and the
    // logger may start before they block them.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { Run(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::atexit([] {
      Get().Exiting();
      Get().Flush(logExitWait);
    });
    previousTerminate_ = std::set_terminate([] {
      if (!inLogger) Get().Flush(logExitWait);
      if (previousTerminate_ != nullptr) previousTerminate_();
      std::abort();
    });
    // A child made by fork has no writer thread: it writes its lines itself.
    // Lines queued in the parent are the parent's to write.
    ::pthread_atfork([] { Get().mu_.lock(); }, [] { Get().mu_.unlock(); },
                     [] {
                       Logger& l = Get();
                       l.writer_ = false;
                       l.queue_.clear();
                       l.queuedBytes_ = 0;
                       l.dropped_ = 0;
                       l.written_ = l.queued_;
                       l.mu_.unlock();
                     });
  }

  // Waits until the lines (and the dropped-lines line) queued so far are
  // written, at most `limit`. The dropped-lines line is counted when the
  // writer queues it, after every line queued before this call.
  bool WaitWritten(std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds limit) {
    if (!writer_) return true;
    const std::uint64_t seq = queued_ + (dropped_ > 0 ? 1 : 0);
    return changed_.wait_for(lk, limit, [&] { return written_ >= seq; });
  }

  void Run() {
    inLogger = true;
    std::unique_lock lk(mu_);
    for (;;) {
      work_.wait(lk, [&] { return !queue_.empty() || dropped_ > 0; });
      std::deque<Segment> batch;
      batch.swap(queue_);
      queuedBytes_ = 0;
      if (dropped_ > 0) {
        batch.push_back(Segment{out_, DroppedText(dropped_)});
        dropped_ = 0;
        ++queued_;
      }
      const std::uint64_t upto = queued_;
      changed_.notify_all();  // room again
      lk.unlock();
      for (const Segment& s : batch) WriteOut(s.out, s.text);
      batch.clear();
      lk.lock();
      written_ = upto;
      stalled_ = false;
      changed_.notify_all();
    }
  }

  static inline std::terminate_handler previousTerminate_ = nullptr;

  std::mutex mu_;
  std::condition_variable work_;     // the writer waits: lines queued
  std::condition_variable changed_;  // callers wait: room, or lines written
  // Guarded by mu_:
  std::FILE* out_ = nullptr;    // nullptr: standard error
  bool writer_ = true;          // a writer thread runs in this process
  bool exiting_ = false;        // the process is ending
  bool stalled_ = false;        // a wait for the output ran out
  std::deque<Segment> queue_;   // consecutive lines for one output share a segment
  std::size_t queuedBytes_ = 0;
  std::uint64_t queued_ = 0;    // lines queued so far, the dropped-lines lines included
  std::uint64_t written_ = 0;   // of those, lines written
  std::uint64_t dropped_ = 0;   // lines dropped since the writer last took the queue
};

}  // namespace

std::string LogPrefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The result goes into a local tm, so threads logging at once share no static buffer.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void SetLogStamp(bool on) { stamped.store(on, std::memory_order_relaxed); }

void Log(std::string_view message) {
  std::string line = Stamp();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  Logger::Get().Write(std::move(line));
}

LogFunc ProcessLogger() {
  return [](std::string_view m) { Log(m); };
}

void SetLogOutput(std::FILE* f) { Logger::Get().SetOutput(f); }

bool FlushLog(std::chrono::nanoseconds limit) { return Logger::Get().Flush(limit); }

}  // namespace kestrun::base
