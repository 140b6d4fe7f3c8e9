#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

namespace kelvaran {

// The jobs the threads of one run share. A thread posts a job of parts and runs them; any other
// thread of the run that calls help() meanwhile takes parts too. So a long job gets the run's
// threads as they come free, without starting threads and without more threads than the run
// has, and the run's other work waits while a job has parts left.
class JobBoard {
 public:
  using Part = std::function<void(std::size_t)>;

  // Runs part(k) once for every k in [0, parts), on the calling thread and on helpers, and
  // returns once every started part has ended. Which thread runs a part varies from run to run.
  // Once a part throws, no further part of the job starts, and the error of the lowest failed
  // part passes on.
  void run(std::size_t parts, const Part& part);
  // Runs parts of the posted jobs until none has a part left to start.
  void help();
  // Whether some job has a part left to start; cheap enough to ask at every step.
  bool wanted() const { return open_.load(std::memory_order_relaxed) > 0; }

  // Called after each post, with no lock of the board held, so that a run can wake its idle
  // threads to help.
  std::function<void()> posted;

 private:
  struct Job {
    const Part* part;
    std::size_t parts;
    std::size_t next = 0;
    std::size_t running = 0;
    std::size_t failed_part = 0;
    std::exception_ptr error;
  };
  // Takes the job's next part and runs it with the lock released.
  void run_next(Job& job, std::unique_lock<std::mutex>& lock);
  void close(Job& job);

  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<Job*> jobs_;  // the jobs with parts left to start
  std::atomic<std::size_t> open_{0};
};

}  // namespace kelvaran
