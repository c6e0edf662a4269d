/*
 * Carries a launch's result through one hand-off: the server thread puts an outcome, and the
 * waiting starter turns it into a Result.
 */
#include "lib/http/start_report.h"

namespace torvane::http {

bool StartReport::publish_success(const std::function<void()>& publish) {
  return outcome_.put(Outcome{Outcome::Kind::Success, {}}, publish);
}

void StartReport::publish_failure(std::string text) { outcome_.put(Outcome{Outcome::Kind::Failure, std::move(text)}); }

void StartReport::close() { outcome_.put(Outcome{Outcome::Kind::Closed, {}}); }

Result<void> StartReport::wait_until(std::chrono::steady_clock::time_point deadline) {
  auto outcome = outcome_.take_until(deadline);
  if (outcome && outcome->kind == Outcome::Kind::Success) return {};
  if (outcome && outcome->kind == Outcome::Kind::Failure) return fail(std::move(outcome->failure));
  // Reached when no outcome was taken, and also for Closed: a server thread that ended unreported
  // reads as a timeout.
  return fail(std::string(kStartTimedOutText));
}

}  // namespace torvane::http
