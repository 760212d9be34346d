// Where the install steps report progress (the runtime's verification-progress emitter: operation
// id, target id, bytes or steps done, total) and whether they are asked to stop.
//
// The stop request is a CancelMark: the launcher raises it when its window closes, so that a
// client update still preparing its files ends at its next chunk with its "cancelled" error,
// removing its stage as every failure does. The long loops before the install journal ask the sink
// after each chunk; once the install marker is written nothing asks any more, so an installation
// that began runs to its end (or is recovered from its marker).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qelvo::install {

// A request to stop, raised from any thread. Copies share one mark.
class CancelMark {
 public:
  CancelMark() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void request() const { flag_->store(true, std::memory_order_relaxed); }
  bool requested() const { return flag_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

class ProgressSink {
 public:
  using Report = std::function<void(std::string_view operation, std::string_view target,
                                    std::uint64_t completed, std::uint64_t total)>;

  // Reports nothing; never asked to stop.
  ProgressSink() = default;
  // Reports to `report`; never asked to stop.
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, ProgressSink> &&
             std::is_constructible_v<Report, F>)
  ProgressSink(F&& report) : report_(std::forward<F>(report)) {}
  ProgressSink(Report report, CancelMark cancel)
      : report_(std::move(report)), cancel_(std::move(cancel)) {}

  void operator()(std::string_view operation, std::string_view target, std::uint64_t completed,
                  std::uint64_t total) const {
    if (report_) report_(operation, target, completed, total);
  }
  // Whether anything is reported.
  explicit operator bool() const { return static_cast<bool>(report_); }

  bool cancel_requested() const { return cancel_.requested(); }
  // The same reports, answering to `cancel`.
  ProgressSink with_cancel(CancelMark cancel) const { return ProgressSink(report_, std::move(cancel)); }

 private:
  Report report_;
  CancelMark cancel_;
};

inline void report(const ProgressSink& sink, std::string_view operation, std::string_view target,
                   std::uint64_t completed, std::uint64_t total) {
  sink(operation, target, completed, total);
}

}  // namespace qelvo::install
