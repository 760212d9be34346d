// A blocking job run on the calling worker: its result, or the description of why it could not
// deliver one (an exception escaped it), which the callers turn into their worker-failed errors.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "platform/base/result.hpp"

namespace qelvo {

struct JobFailure {
  std::string description;
};

template <typename F>
auto run_job(F&& job) -> Result<decltype(job()), JobFailure> {
  try {
    return std::forward<F>(job)();
  } catch (const std::bad_alloc&) {
    return err(JobFailure{"the job ran out of memory"});
  } catch (const std::exception& e) {
    return err(JobFailure{std::string("the job failed: ") + e.what()});
  }
}

}  // namespace qelvo
