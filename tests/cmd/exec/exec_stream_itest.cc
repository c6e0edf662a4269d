/*
 * Runs real shell commands through start_exec_stream and checks the events that the fixture's
 * shell records for them. A test starts runs under ids of its own choice, and the start answers
 * just whether the run was registered; output and the final result come later as "exec-output" and
 * "exec-done" events. wait_done polls the recorded events until the wanted end is there and groups
 * the output that belongs to it. Runs of one test share the fixture's exec state, so ids and slots
 * taken by one run are felt by the next.
 */
#include "cmd/exec/exec_stream.h"

#include <gtest/gtest.h>

#include <new>
#include <system_error>
#include <thread>

#include "cmd/exec/exec_state.h"
#include "support/app_fixture.h"
#include "util/json.h"
#include "util/unicode.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

struct Done {
  std::vector<json::Value> outputs;  // the run's "exec-output" payloads, in order
  json::Value done;                  // its "exec-done" payload
  bool output_after_done = false;
};

class ExecStreamTest : public ::testing::Test {
 protected:
  // The script goes to sh as a single argument. A success means the run was accepted, not that the
  // command worked.
  Result<void> start(const std::string& id, const std::string& script,
                     std::optional<std::chrono::milliseconds> timeout = 30s) {
    return start_exec_stream(fixture.app.core, fixture.app.exec,
                             ExecStreamStart{id, timeout, local_run(fixture.app.children, ProcessCommand{"sh", {"-c", script}, {}})});
  }

  // Waits for the run's "exec-done" (the n-th with this id) and gathers its events.
  Done wait_done(const std::string& id, int nth = 1) {
    // Up to 3000 looks, 10 ms apart, so about 30 s. Each look rebuilds the run from the whole
    // event list, so nothing is counted twice.
    for (int i = 0; i < 3000; ++i) {
      Done run;
      int seen = 0;
      for (const auto& event : fixture.shell.events()) {
        auto payload = *json::read_value(event.payload);
        if (payload["id"] != id) continue;
        // seen counts the ends met so far for this id. With nth = 2, output of the first run is
        // met while seen is 0 and skipped, and output between the two ends is met while seen is 1
        // and kept.
        if (event.name == "exec-done" && ++seen == nth) {
          run.done = payload;
        } else if (event.name == "exec-output" && seen == nth - 1) {
          run.outputs.push_back(payload);
        } else if (event.name == "exec-output" && seen >= nth) {
          // Output of a later run under the same id would also land here, so the flag tells
          // something just for an id that is not started again.
          run.output_after_done = true;
        }
      }
      if (!run.done.is_null()) return run;
      std::this_thread::sleep_for(10ms);
    }
    // ASSERT macros need a void function, so the failure is added by hand and the caller goes on
    // with a null payload.
    ADD_FAILURE() << "no exec-done for " << id;
    return {};
  }

  // How output is cut into events depends on timing, so tests compare the joined text of one
  // stream.
  static std::string joined(const Done& run, const std::string& stream) {
    std::string out;
    for (const auto& chunk : run.outputs) {
      if (chunk["stream"] == stream) out += chunk["chunk"].get<std::string>();
    }
    return out;
  }

  testing::AppFixture fixture;
};

TEST_F(ExecStreamTest, CapIsExactAndTheNoteComesLast) {
  // The cap is 4 * 1024 * 1024 = 4,194,304 bytes; this run writes one byte more and the next
  // exactly that many. tr turns the zero bytes into a letter, a different one for each run, so
  // mixed-up output would show.
  ASSERT_TRUE(start("over", "head -c 4194305 /dev/zero | tr '\\0' a"));
  ASSERT_TRUE(start("exact", "head -c 4194304 /dev/zero | tr '\\0' b"));
  Done over = wait_done("over");
  const std::string over_out = joined(over, "stdout");
  EXPECT_EQ(over_out.size(), 4'194'304u);
  EXPECT_EQ(over_out.find_first_not_of('a'), std::string::npos);
  ASSERT_FALSE(over.outputs.empty());
  // The note is sent as stderr although stdout passed the cap, and being the last event shows that
  // it follows the kept output.
  EXPECT_EQ(over.outputs.back(), (json::Value{{"id", "over"}, {"stream", "stderr"},
                                              {"chunk", "\n[output truncated: exceeded 4 MB]"}}));
  EXPECT_EQ(over.done["truncated"], true);
  // The pipeline's code is that of tr, so 0 means tr ended normally and was not stopped by the
  // cap.
  EXPECT_EQ(over.done["code"], 0);
  EXPECT_FALSE(over.output_after_done);
  Done exact = wait_done("exact");
  const std::string exact_out = joined(exact, "stdout");
  EXPECT_EQ(exact_out.size(), 4'194'304u);
  EXPECT_EQ(exact_out.find_first_not_of('b'), std::string::npos);
  // Reaching the cap is not passing it, so no note and no truncated flag.
  EXPECT_EQ(exact.done["truncated"], false);
  // Few, large events: neighbouring pieces of one stream are merged.
  EXPECT_LT(exact.outputs.size(), 200u);
}

TEST_F(ExecStreamTest, Utf8IsNeverSplitAndALoneTrailingByteBecomesAReplacement) {
  // The bytes 303 251 (octal) are one two-byte character, written 0.2 s apart so that they arrive
  // in separate reads. The stderr text ends after two bytes of a three-byte character whose last
  // byte does not come.
  ASSERT_TRUE(start("split", "printf 'x\\303'; sleep 0.2; printf '\\251y'; printf 'e\\342\\202' >&2"));
  Done run = wait_done("split");
  EXPECT_EQ(joined(run, "stdout"), "x\u00e9y");
  for (const auto& chunk : run.outputs) {
    auto text = chunk["chunk"].get<std::string>();
    EXPECT_TRUE(is_valid_utf8(text));
  }
  // The two leftover bytes give one replacement character, not two.
  EXPECT_EQ(joined(run, "stderr"), "e\uFFFD");
  // The duration varies, so it is taken from the payload itself; a missing or extra key still
  // breaks the equality.
  EXPECT_EQ(run.done, (json::Value{{"id", "split"}, {"code", 0}, {"timed_out", false}, {"truncated", false},
                                   {"cancelled", false}, {"error", nullptr}, {"duration_ms", run.done["duration_ms"]}}));
}

TEST_F(ExecStreamTest, CancelTimeOutAndStartFailure) {
  ASSERT_TRUE(start("cancel", "echo begun; sleep 30"));
  // Waits up to 5 s for the first event, since a cancel before the echo would leave no "begun" to
  // check.
  for (int i = 0; i < 500 && fixture.shell.events().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fixture.call("exec_cancel", R"({"id":"cancel"})"), "ok: true");
  // The first call uses up the cancel, so a second one is answered false even while the run is
  // still ending.
  EXPECT_EQ(fixture.call("exec_cancel", R"({"id":"cancel"})"), "ok: false");
  Done cancelled = wait_done("cancel");
  EXPECT_EQ(joined(cancelled, "stdout"), "begun\n");
  EXPECT_EQ(cancelled.done["cancelled"], true);
  EXPECT_EQ(cancelled.done["code"], nullptr);
  EXPECT_EQ(fixture.call("exec_cancel", R"({"id":"cancel"})"), "ok: false");

  ASSERT_TRUE(start("slow", "sleep 30", 300ms));
  Done slow = wait_done("slow");
  EXPECT_EQ(slow.done["timed_out"], true);
  EXPECT_EQ(slow.done["code"], nullptr);
  EXPECT_GE(slow.done["duration_ms"].get<std::uint64_t>(), 300u);

  // The start() helper would not do here: sh itself would start, and then report the missing
  // program with an exit code. The failed start arrives in the "exec-done" error, while the
  // registration still succeeds.
  ASSERT_TRUE(start_exec_stream(fixture.app.core, fixture.app.exec,
                                ExecStreamStart{"missing", 30s, local_run(fixture.app.children, ProcessCommand{"torvane-none", {}, {}})}));
  Done missing = wait_done("missing");
  EXPECT_EQ(missing.done["error"], "No such file or directory (os error 2)");
  EXPECT_EQ(missing.done["code"], nullptr);
}

TEST_F(ExecStreamTest, RegistrationLimits) {
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(start("run-" + std::to_string(i), "sleep 30"));
  }
  // All 16 slots are taken and the id is in use, so both refusals apply; the answer shows that the
  // id is checked first.
  auto again = start("run-3", "true");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "execution 'run-3' is already running");
  auto seventeenth = start("run-16", "true");
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error().message, "16 commands are already running; stop one first");
  EXPECT_EQ(fixture.call("exec_cancel", R"({"id":"run-3"})"), "ok: true");
  wait_done("run-3");
  // The entry is gone before "exec-done": the id and the slot are free again.
  ASSERT_TRUE(start("run-3", "echo again"));
  // The second end is wanted, because the first "exec-done" of this id belongs to the cancelled
  // run.
  EXPECT_EQ(joined(wait_done("run-3", 2), "stdout"), "again\n");
  cancel_all_runs(fixture.app.exec);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(wait_done("run-" + std::to_string(i), i == 3 ? 2 : 1).done.is_null(), false);
  }
}

// A run whose body throws still reports its end, gives its id and its slot back, and leaves
// nothing for the exec state's end to wait for.
TEST_F(ExecStreamTest, AThrowingRunFreesItsIdAndItsSlot) {
  struct Case {
    std::string id;
    std::function<void()> raise;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"alloc", [] { throw std::bad_alloc(); }, "the run failed: std::bad_alloc"},
      {"system", [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "spawn"); },
       "the run failed: spawn: Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    // Takes the place of local_run's callable. It holds its own copy of raise, and the return
    // after it just satisfies the return type.
    auto throwing = [raise = c.raise](std::optional<std::chrono::milliseconds>, SignalReceiver,
                                      const OutputHandler&) -> Result<RunOutcome> {
      raise();
      return RunOutcome{};
    };
    // The second round reuses the id, so it can start just because the first throw gave it back.
    for (int round = 1; round <= 2; ++round) {
      ASSERT_TRUE(start_exec_stream(fixture.app.core, fixture.app.exec, ExecStreamStart{c.id, 30s, throwing}))
          << c.id << " round " << round;
      Done done = wait_done(c.id, round);
      EXPECT_EQ(done.done["error"], c.error);
      EXPECT_EQ(done.done["code"], nullptr);
    }
  }
  // The task may still be leaving its group when "exec-done" is seen, so the count is polled for
  // up to 5 s.
  for (int i = 0; i < 500 && fixture.app.exec.tasks.members() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fixture.app.exec.tasks.members(), 0u);
  // The limit is whole: sixteen runs start and a seventeenth is refused.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(start("full-" + std::to_string(i), "sleep 30")) << i;
  auto seventeenth = start("full-16", "true");
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error().message, "16 commands are already running; stop one first");
  cancel_all_runs(fixture.app.exec);
  for (int i = 0; i < 16; ++i) wait_done("full-" + std::to_string(i));
  EXPECT_EQ(fixture.app.exec.tasks.wait_all(), 0u);
}

}  // namespace
}  // namespace torvane
