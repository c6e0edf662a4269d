// The one start report between a server's thread and the starter waiting for it.
//
// A launch whose starter gave up waiting is marked abandoned; the server thread checks that
// mark under the same lock as it publishes its stop signal, so a server that comes up too late
// stops itself instead of running unseen behind a "Server start timed out".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/hand_off.h"

namespace torvane::http {

inline constexpr std::string_view kStartTimedOutText = "Server start timed out";

class StartReport {
 public:
  // Runs `publish` and records success under the report's lock, unless the starter has given
  // up; false (and `publish` not run) in that case.
  bool publish_success(const std::function<void()>& publish);
  void publish_failure(std::string text);
  // The server thread ended without a report.
  void close();
  // The starter's wait: success, the failure text, or "Server start timed out" (which marks
  // the launch abandoned).
  Result<void> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct Outcome {
    enum class Kind { Success, Failure, Closed } kind;
    std::string failure;
  };
  HandOff<Outcome> outcome_;
};

// The sending end: closes the report when dropped unsent.
class StartReportSender {
 public:
  explicit StartReportSender(std::shared_ptr<StartReport> report) : report_(std::move(report)) {}
  StartReportSender(StartReportSender&&) noexcept = default;
  StartReportSender& operator=(StartReportSender&&) noexcept = default;
  ~StartReportSender() {
    if (report_) report_->close();
  }
  StartReport& operator*() const { return *report_; }
  StartReport* operator->() const { return report_.get(); }

 private:
  std::shared_ptr<StartReport> report_;
};

}  // namespace torvane::http
