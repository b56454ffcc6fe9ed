/*
 * Runs the managed container start against real child processes, scripted launchers and a manual
 * clock. The path under test is maybe_start: it probes the address, takes a lock file derived from
 * that address, probes again under the lock, spawns the command and polls health until a deadline.
 * Ending the returned record stops the child's process group and removes the lock file. The
 * fixture gives a test its own temporary directory, so lock files and stderr files can be checked
 * as present or absent, and it records notices with the clock's time. Later tests call the lock,
 * holder lookup and ps parsing functions directly.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/proc_state.hpp"
#include "support/scratch_dir.hpp"

#include "support/fake_process.hpp"
#include "support/fake_task_container.hpp"
#include "support/local_http.hpp"
#include "test_paths.hpp"

namespace {

namespace process = quarn_optimizer_platform::process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process::LockHolder;
using process::ManagedContainerEnvironment;
using process::ManagedContainerProcess;
using process::ManagedContainerSettings;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::Status;
using quarn_optimizer_platform::system::ManualClock;
using quarn_test::FakeLauncher;
using quarn_test::ScriptedCommand;

std::string container_file(const fs::path& path) { return quarn_test::read_file(path); }

using quarn_test::proc_state;

// Polls until the condition holds, for at most the bound of an event that
// is coming (tens of seconds); no test asserts on the time.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + quarn_test::kEventBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    ::usleep(10'000);
  }
  // One last check after the deadline, so a condition that turned true during the final sleep
  // still counts.
  return condition();
}

ScriptedCommand ran(std::string stdout_bytes, int exit_code = 0) {
  ScriptedCommand command;
  command.stdout_bytes = std::move(stdout_bytes);
  command.exit_code = exit_code;
  return command;
}

// A zombie counts as gone: it has ended and merely waits to be reaped. The grandchild in these
// tests is not a child of the test process, so the test could not reap it itself.
bool process_gone(int pid) {
  return eventually([pid] {
    const char state = proc_state(pid);
    return state == 0 || state == 'X' || state == 'Z';
  });
}

// True when another open file description can take the lock right now.
bool lock_is_free(const fs::path& path) {
  // flock belongs to the open file description, so this fresh open conflicts with a lock held
  // elsewhere in this same process too. That is what lets a test check a lock it holds itself.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // A file that cannot be opened also gives false, so a false result proves a held lock only where
  // the file is known to exist.
  if (fd < 0) return false;
  // LOCK_NB makes a busy lock fail at once instead of blocking. On success the lock is really
  // taken for a moment, and closing the descriptor drops it again.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Counts its calls and answers from a fixed list (the last answer repeats).
struct ScriptedHealth {
  std::vector<bool> answers;
  // Shared, because the factory and the checks it makes hold copies of this pointer: the test
  // reads the same counter that those copies raise.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  process::HealthCheckFactory factory() const {
    // Captures copies rather than this, so a check stays valid whatever happens to the
    // ScriptedHealth it came from.
    return [answers = answers, calls = calls](const std::string&) -> Result<process::HealthCheck> {
      return process::HealthCheck([answers, calls]() -> Status {
        const int index = calls->fetch_add(1);
        // The index is clamped to the last answer. With {false, true}, call 0 gives false, call 1
        // gives true and call 7 still gives true. An empty list means unhealthy on all calls, and
        // testing for it first keeps size() - 1 from wrapping around.
        const bool healthy =
            answers.empty() ? false
                            : answers[std::min<std::size_t>(index, answers.size() - 1)];
        if (healthy) return {};
        return OptimizerError::http("connection refused");
      });
    };
  }
};

// Holds the environment passed to the code under test. Tests replace its clock, launcher or health
// factory with their own before calling, and what they leave alone keeps its default.
class ManagedContainer : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id keeps test processes that run at the same time apart, and the counter
    // separates tests within one process. Removing the directory first clears what an earlier
    // process with the same id may have left.
    temp_ = fs::temp_directory_path() /
            fmt::format("quarn-managed-test-{}-{}", ::getpid(), counter++);
    fs::remove_all(temp_);
    fs::create_directories(temp_);
    environment_.temp_dir = temp_;
    environment_.notice = [this](std::string_view text) {
      notices_.emplace_back(text);
      // Reads the clock from the environment at the time of the call, so a ManualClock installed
      // after SetUp is the one that stamps the notices.
      notice_times_.push_back(environment_.clock->steady_now());
    };
  }
  void TearDown() override { fs::remove_all(temp_); }

  // The port was free when asked for, so nothing is expected to answer there, and the address in
  // turn gives the test a lock file name of its own.
  std::string unique_url() {
    return fmt::format("http://127.0.0.1:{}", quarn_test::free_local_port());
  }
  fs::path lock_dir() const { return process::container_lock_dir(temp_); }
  fs::path lock_path(const std::string& url) const {
    return process::container_lock_path(temp_, url);
  }
  std::vector<std::string> stub_command(int port, std::vector<std::string> extra = {}) const {
    std::vector<std::string> command = {"python3", std::string(QUARN_FAKES_DIR) + "/health_stub.py",
                                        "--port", std::to_string(port)};
    command.insert(command.end(), extra.begin(), extra.end());
    return command;
  }

  fs::path temp_;
  ManagedContainerEnvironment environment_;
  std::vector<std::string> notices_;
  std::vector<std::chrono::steady_clock::time_point> notice_times_;
};

// The result is a success that holds no record, unlike a healthy address, which gives a record
// with nothing in it. The scripted health would answer true, so a call count of zero shows that
// the address was not probed.
TEST_F(ManagedContainer, EmptyCommandGivesNoRecordWithoutLookingAtTheAddress) {
  ScriptedHealth health{{true}};
  environment_.health = health.factory();
  ManagedContainerSettings settings;
  settings.url = "http://127.0.0.1:1";
  auto started = ManagedContainerProcess::maybe_start(settings, environment_);
  ASSERT_TRUE(started.ok());
  EXPECT_FALSE(started->has_value());
  EXPECT_EQ(*health.calls, 0);
  EXPECT_FALSE(fs::exists(lock_dir()));
}

// The first probe succeeds before the lock is tried, so the lock directory is not even created.
// The command would show up as a child pid if it were run.
TEST_F(ManagedContainer, HealthyAddressGivesAnEmptyRecordAndTouchesNothing) {
  ScriptedHealth health{{true}};
  environment_.health = health.factory();
  ManagedContainerSettings settings;
  settings.command = {"false"};
  settings.url = unique_url();
  {
    auto started = ManagedContainerProcess::maybe_start(settings, environment_);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    ASSERT_TRUE(started->has_value());
    const auto& record = **started;
    EXPECT_FALSE(record.lock().has_value());
    EXPECT_FALSE(record.child_pid().has_value());
    EXPECT_FALSE(record.stderr_path().has_value());
  }
  EXPECT_FALSE(fs::exists(lock_dir()));
}

// The answers are false for the probe before the lock and true for the one under it, as when
// another starter brought the container up in between. No child is spawned, but the record keeps
// the lock for as long as it lives.
TEST_F(ManagedContainer, AddressThatTurnsHealthyUnderTheLockKeepsTheLockOnly) {
  ScriptedHealth health{{false, true}};
  environment_.health = health.factory();
  ManagedContainerSettings settings;
  settings.command = {"false"};
  settings.url = unique_url();
  const fs::path path = lock_path(*settings.url);
  {
    auto started = ManagedContainerProcess::maybe_start(settings, environment_);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    const auto& record = **started;
    ASSERT_TRUE(record.lock().has_value());
    EXPECT_EQ(record.lock()->path(), path);
    EXPECT_FALSE(record.child_pid().has_value());
    EXPECT_TRUE(fs::exists(path));
    // Checked while the record is alive, and after the existence check above, since lock_is_free
    // also gives false for a file that is not there.
    EXPECT_FALSE(lock_is_free(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

// The full path with a real child: spawn, health by way of HTTP, lock file content, stderr file,
// then the stop. The stub ignores SIGTERM and starts a grandchild, so ending the record must go
// beyond a polite signal to a single process.
TEST_F(ManagedContainer, StartsTheCommandWaitsForHealthAndStopsItsGroup) {
  const int port = quarn_test::free_local_port();
  const std::string url = fmt::format("http://127.0.0.1:{}", port);
  const fs::path work = temp_ / "work";
  fs::create_directories(work);
  const fs::path grandchild_file = temp_ / "grandchild.pid";
  ManagedContainerSettings settings;
  settings.command = stub_command(
      port, {"--survive-sigterm", "--grandchild-pid-file", grandchild_file.string()});
  settings.url = url;
  settings.cwd = work.string();
  settings.startup_timeout_seconds = 60;
  // No health check plugged in: the container client's own probe is used.
  ::setenv("VIRTUAL_ENV", "/somewhere/venv", 1);

  auto started = ManagedContainerProcess::maybe_start(settings, environment_);
  ::unsetenv("VIRTUAL_ENV");
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  auto record = std::move(**started);
  ASSERT_TRUE(record.child_pid().has_value());
  const int pid = *record.child_pid();
  // The child leads a process group of its own. A signal to that group reaches the grandchild too
  // and leaves the test process, which is in another group, untouched.
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_TRUE(quarn_test::local_http_get(url, "/health").ok());

  const fs::path path = lock_path(url);
  ASSERT_TRUE(record.lock().has_value());
  const std::string content = container_file(path);
  // The lock file names the process that holds the lock, here the test itself, not the container
  // child.
  const std::string expected_head =
      fmt::format("pid={}\npgid={}\nurl={}\nacquired_at_unix_seconds=", ::getpid(), ::getpgrp(), url);
  ASSERT_EQ(content.substr(0, expected_head.size()), expected_head);
  // stoll stops at the newline after the digits. The lower bound rules out zero or a count since
  // boot, either of which would mean that the wrong clock was written.
  EXPECT_GT(std::stoll(content.substr(expected_head.size())), 1'600'000'000);
  EXPECT_EQ(content.substr(content.size() - 2), "\n\n");

  // The stderr file sits beside the lock file and shares its stem, with the child's pid added:
  // stem "abc" and pid 42 give "abc.42.stderr".
  const fs::path stderr_path =
      lock_dir() / fmt::format("{}.{}.stderr", path.stem().string(), pid);
  ASSERT_TRUE(record.stderr_path().has_value());
  EXPECT_EQ(*record.stderr_path(), stderr_path);

  // The address can be healthy before the stub has written this file, so its appearance is awaited
  // on its own.
  ASSERT_TRUE(eventually([&] { return fs::exists(grandchild_file); }));
  const int grandchild = std::stoi(container_file(grandchild_file));

  // The stub survives SIGTERM: ending the record must still kill it, and
  // everything in its group, then drop the lock file.
  { auto ending = std::move(record); }
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(process_gone(grandchild));
  EXPECT_FALSE(fs::exists(path));

  // The stderr file outlives the record, so what the child said while it was being stopped can
  // still be read here.
  ASSERT_TRUE(eventually([&] {
    return container_file(stderr_path).find("sigterm received") != std::string::npos;
  }));
  const std::string diagnostics = container_file(stderr_path);
  // VIRTUAL_ENV was set in the parent around the start, so "<unset>" shows that the start takes it
  // out of the child's environment.
  EXPECT_NE(diagnostics.find("virtual_env=<unset>\n"), std::string::npos) << diagnostics;
  // The child reports its directory with symbolic links resolved, so the expected path is made
  // canonical too. Without that the check would fail where the temporary directory is reached
  // through a link.
  EXPECT_NE(diagnostics.find("cwd=" + fs::canonical(work).string() + "\n"), std::string::npos)
      << diagnostics;
  // Read and write for the owner alone, since a command's diagnostics may hold private output.
  EXPECT_EQ(static_cast<unsigned>(fs::status(stderr_path).permissions()), 0600u);
}

TEST_F(ManagedContainer, WithoutAnAddressTheChildStartsWithoutLockOrHealthProbe) {
  ScriptedHealth health{{false}};
  environment_.health = health.factory();
  ManagedContainerSettings settings;
  // exec replaces the shell with sleep, so the recorded pid is that of the sleeping process and no
  // second process is left to look for.
  settings.command = {"sh", "-c", "echo to-stderr >&2; exec sleep 30"};
  fs::path stderr_path;
  int pid = 0;
  {
    auto started = ManagedContainerProcess::maybe_start(settings, environment_);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    const auto& record = **started;
    ASSERT_TRUE(record.child_pid().has_value());
    pid = *record.child_pid();
    EXPECT_FALSE(record.lock().has_value());
    ASSERT_TRUE(record.stderr_path().has_value());
    stderr_path = *record.stderr_path();
    // Without an address there is no lock file stem to borrow, so the stderr file goes straight
    // into the temporary directory, named after the pid.
    EXPECT_EQ(stderr_path, temp_ / fmt::format("quarn-optimizers-child-{}.stderr", pid));
    // Waits for the text before the record ends. Otherwise the stop could reach the shell before
    // it has run echo.
    ASSERT_TRUE(eventually([&] { return container_file(stderr_path) == "to-stderr\n"; }));
  }
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(*health.calls, 0);
  EXPECT_FALSE(fs::exists(lock_dir()));
  EXPECT_TRUE(fs::exists(stderr_path));
}

// With the manual clock, the waits between probes advance its time instead of passing really. The
// command itself is a real process, so its end is checked through its pid.
TEST_F(ManagedContainer, HealthTimeOutStopsTheChildAndRemovesTheLockFile) {
  ManualClock clock;
  environment_.clock = &clock;
  ScriptedHealth health{{false}};
  environment_.health = health.factory();
  ManagedContainerSettings settings;
  settings.command = {"sleep", "30"};
  settings.url = unique_url();
  settings.startup_timeout_seconds = 0;
  auto started = ManagedContainerProcess::maybe_start(settings, environment_);
  ASSERT_FALSE(started.ok());
  // The message gives the configured 0 s, although the wait itself lasts at least one second.
  EXPECT_EQ(started.error().to_string(),
            fmt::format("container error: container did not become healthy within 0s at {}",
                        *settings.url));
  // Two probes around the lock, then one at once and one every 250 ms until
  // the one-second floor has passed.
  EXPECT_EQ(*health.calls, 2 + 5);
  EXPECT_FALSE(fs::exists(lock_path(*settings.url)));

  std::vector<fs::path> stderr_files;
  for (const auto& entry : fs::directory_iterator(lock_dir())) stderr_files.push_back(entry.path());
  // A single entry is left because the lock file has been removed and the stderr file kept.
  ASSERT_EQ(stderr_files.size(), 1u);
  const std::string name = stderr_files.front().filename().string();
  // The name is a 24-character stem, a dot, the pid and ".stderr" (7 characters). For pid 1234 the
  // size is 36, so substr(25, 4) yields "1234".
  const int pid = std::stoi(name.substr(25, name.size() - 25 - 7));
  EXPECT_TRUE(process_gone(pid));
}

// A command that fails at once is named with how it ended and what it said,
// without waiting out the start-up time: the health probe is held until the
// child has ended (a zombie, not yet reaped), so the start sees it ended.
TEST_F(ManagedContainer, ChildThatEndsBeforeItIsHealthyFailsTheStartAtOnce) {
  ManualClock clock;
  environment_.clock = &clock;
  auto probes = std::make_shared<int>(0);
  const fs::path locks = lock_dir();
  environment_.health = [probes, locks](const std::string&) -> Result<process::HealthCheck> {
    return process::HealthCheck([probes, locks]() -> Status {
      ++*probes;
      // The first probe runs before the lock directory exists. The error_code overload then gives
      // an empty range where the other one would throw.
      std::error_code absent;
      for (const auto& entry : fs::directory_iterator(locks, absent)) {
        const std::string name = entry.path().filename().string();
        // Skips the lock file. In the probe under the lock it is the only kind of entry present,
        // so that probe does not wait for a child.
        if (!name.ends_with(".stderr")) continue;
        const int pid = std::stoi(name.substr(25, name.size() - 25 - 7));
        // Real time, not the manual clock: the child is a real process, and the manual clock does
        // not move while this loop spins. The limit keeps a child that never ends from hanging the
        // test.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (quarn_test::proc_state(pid) != 'Z' && std::chrono::steady_clock::now() < limit) {
          std::this_thread::yield();
        }
      }
      return OptimizerError::http("connection refused");
    });
  };
  ManagedContainerSettings settings;
  settings.command = {"sh", "-c", "echo 'reading scenario.json' >&2; "
                                  "echo 'No such file: scenario.json' >&2; exit 3"};
  settings.url = unique_url();
  settings.startup_timeout_seconds = 30;
  const auto began = clock.steady_now();
  auto started = ManagedContainerProcess::maybe_start(settings, environment_);
  ASSERT_FALSE(started.ok());
  const std::string message = started.error().to_string();
  // rfind with position 0 matches only at the start of the string, so this is a prefix test. The
  // stderr path that follows in the message is left unchecked, as it holds the child's pid.
  EXPECT_EQ(message.rfind(fmt::format("container error: container command exited before it was "
                                      "healthy at {} (exit status 3); its standard error (",
                                      *settings.url),
                          0),
            0u)
      << message;
  // The quoted output comes without its last newline, although echo wrote one.
  EXPECT_TRUE(message.ends_with(") ends:\nreading scenario.json\nNo such file: scenario.json"))
      << message;
  // Measured on the manual clock, which the start's own waits advance: less than 30 s means that
  // the start-up time was not waited out.
  EXPECT_LT(clock.steady_now() - began, std::chrono::seconds(30));
  EXPECT_FALSE(fs::exists(lock_path(*settings.url)));
}

TEST_F(ManagedContainer, DefaultHealthProbeRetriesOnTheStartsClock) {
  // A refused address: each probe is one client call of four attempts, whose
  // pauses (250 ms, 500 ms, 1 s) pass on the start's clock.
  ManualClock clock;
  environment_.clock = &clock;
  // A child that has ended at once, so that stopping it adds no waits.
  FakeLauncher launcher;
  launcher.script("container", ran(""));
  environment_.launcher = &launcher;
  ManagedContainerSettings settings;
  settings.command = {"container"};
  settings.url = unique_url();
  settings.startup_timeout_seconds = 0;
  const auto before = clock.steady_now();
  auto started = ManagedContainerProcess::maybe_start(settings, environment_);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().to_string(),
            fmt::format("container error: container did not become healthy within 0s at {}",
                        *settings.url));
  // Before the lock, under it, then once after the start: the first probe
  // after the start already outlasts the one-second floor.
  EXPECT_EQ(clock.steady_now() - before, 3 * 1750ms);
  EXPECT_FALSE(fs::exists(lock_path(*settings.url)));
}

TEST_F(ManagedContainer, DefaultHealthProbeFindsARunningContainer) {
  auto fake = quarn_optimizer_platform::testing::FakeTaskContainer::start();
  ASSERT_TRUE(fake.ok()) << fake.error().to_string();
  ManagedContainerSettings settings;
  settings.command = {"false"};
  settings.url = (*fake)->url();
  auto started = ManagedContainerProcess::maybe_start(settings, environment_);
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  ASSERT_TRUE(started->has_value());
  EXPECT_FALSE((*started)->lock().has_value());
  EXPECT_FALSE((*started)->child_pid().has_value());
  EXPECT_FALSE(fs::exists(lock_dir()));

  auto log = (*fake)->requests();
  ASSERT_TRUE(log.ok());
  // One request, because the probe before the lock already succeeded and nothing after it was
  // needed.
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ(log->front()["method"], "GET");
  EXPECT_EQ(log->front()["raw_path"], "/health");
  EXPECT_EQ(log->front()["headers"].count("authorization"), 0u);

  // An error status is an answer: unhealthy at once, without a retry.
  ASSERT_TRUE((*fake)->clear_requests().ok());
  ASSERT_TRUE(
      (*fake)->script("GET /health", Json::array({{{"status", 503}, {"sticky", true}}})).ok());
  // The slash added to the address must not matter here: the call still makes one request and
  // reports the 503 as unhealthy.
  EXPECT_FALSE(process::is_healthy((*fake)->url() + "/"));
  log = (*fake)->requests();
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->size(), 1u);
}

// An address of slashes alone is refused like a missing one, and the factory itself fails before
// there is a check to run. is_healthy turns such a failure into plain false.
TEST(ContainerHealthCheck, AnAddressTheClientRefusesIsUnhealthy) {
  auto check = process::container_health_check()("///");
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error().to_string(), "configuration error: container url is required");
  EXPECT_FALSE(process::is_healthy(""));
}

// The failed exec comes back from maybe_start itself as an IoKind error, not as a child that ended
// early. Its path is the working directory, or "." where none was set, and not the program that
// could not be found.
TEST_F(ManagedContainer, CommandThatCannotStartIsAnIoErrorAtTheWorkingDirectory) {
  // Needed for the case with an address: both probes must fail for the start to get as far as
  // spawning the command.
  ScriptedHealth health{{false}};
  environment_.health = health.factory();
  struct Case {
    const char* name;
    std::optional<std::string> cwd;
    bool with_url;
    std::string path;
  };
  const Case cases[] = {
      {"no cwd, no address", std::nullopt, false, "."},
      {"cwd, no address", temp_.string(), false, temp_.string()},
      {"no cwd, under the lock", std::nullopt, true, "."},
  };
  for (const auto& item : cases) {
    ManagedContainerSettings settings;
    settings.command = {"/nonexistent/container-program"};
    settings.cwd = item.cwd;
    if (item.with_url) settings.url = unique_url();
    auto started = ManagedContainerProcess::maybe_start(settings, environment_);
    ASSERT_FALSE(started.ok()) << item.name;
    const auto* io = started.error().get_if<quarn_optimizer_platform::error::IoKind>();
    ASSERT_NE(io, nullptr) << item.name;
    EXPECT_EQ(io->path, item.path) << item.name;
    EXPECT_EQ(io->source.os_code, ENOENT) << item.name;
    if (item.with_url) {
      // Released by closing, but left on disk.
      const fs::path path = lock_path(*settings.url);
      EXPECT_TRUE(fs::exists(path)) << item.name;
      EXPECT_TRUE(lock_is_free(path)) << item.name;
    }
  }
}

// The holder is a real process and the launcher is the real one, so the stopped state goes through
// the actual lsof and ps output.
TEST_F(ManagedContainer, StoppedHolderFailsTheStartAtOnce) {
  ManualClock clock;
  environment_.clock = &clock;
  ScriptedHealth health{{false}};
  environment_.health = health.factory();
  const std::string url = unique_url();
  const fs::path path = lock_path(url);
  // No start has run yet to create the lock directory, and the holder needs it there to put its
  // lock file in.
  fs::create_directories(lock_dir());

  process::SpawnOptions options;
  options.argv = {"python3", std::string(QUARN_FAKES_DIR) + "/lock_holder.py", path.string()};
  options.stdout_setup = process::StreamSetup::pipe();
  auto holder = process::real_launcher().spawn(options);
  ASSERT_TRUE(holder.ok()) << holder.error().to_string();
  // The order matters: the holder prints "locked" once it has the lock, and it must not be stopped
  // before that, or the start would find the lock free.
  auto locked = (*holder)->read_line(process::OutputStream::Stdout, 30s);
  ASSERT_TRUE(locked.ok());
  ASSERT_EQ(locked->bytes, "locked");
  const int holder_pid = (*holder)->pid();
  ASSERT_EQ(::kill(holder_pid, SIGSTOP), 0);
  // The signal takes effect some time after kill returns, so the start waits until the state
  // really reads as stopped.
  ASSERT_TRUE(eventually([&] { return proc_state(holder_pid) == 'T'; }));

  ManagedContainerSettings settings;
  settings.command = {"sleep", "30"};
  settings.url = url;
  settings.startup_timeout_seconds = 30;
  const auto before = clock.steady_now();
  auto started = ManagedContainerProcess::maybe_start(settings, environment_);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().kind(), ErrorKind::Container);
  const std::string message(started.error().message());
  // The state column is ps's own: "T", or "TN" when the tests run niced.
  const std::string head = fmt::format(
      "container run lock is held by stopped process(es); refusing to wait silently. url={} "
      "lock={} holders=pid={} stat=T",
      url, path.string(), holder_pid);
  // The interpreter's spelling in the ps command column can differ between systems, so the message
  // is checked up to the state and again from the script name on, with the part between left open.
  const std::string tail = fmt::format(
      "lock_holder.py {}. Resume or terminate the stale optimizer job and retry.", path.string());
  EXPECT_EQ(message.substr(0, head.size()), head) << message;
  EXPECT_NE(message.find(" command=", head.size()), std::string::npos) << message;
  ASSERT_GE(message.size(), tail.size());
  EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
  // Refused on the first busy attempt: no sleep, no notice.
  EXPECT_EQ(clock.steady_now(), before);
  EXPECT_TRUE(notices_.empty());
}

// A timeout of 0 is raised to one second, and unlike the health timeout this message shows the
// raised value. The holder named is the test process itself.
TEST_F(ManagedContainer, BusyLockTimesOutNamingItsHoldersAfterOneSecondAtLeast) {
  ManualClock clock;
  environment_.clock = &clock;
  ScriptedHealth health{{false}};
  environment_.health = health.factory();
  const std::string url = unique_url();
  // Held by this very process through another handle, as two records would.
  auto first = process::acquire_container_lock(environment_, url, 30);
  ASSERT_TRUE(first.ok()) << first.error().to_string();

  ManagedContainerSettings settings;
  settings.command = {"sleep", "30"};
  settings.url = url;
  settings.startup_timeout_seconds = 0;
  auto started = ManagedContainerProcess::maybe_start(settings, environment_);
  ASSERT_FALSE(started.ok());
  const std::string message(started.error().message());
  const std::string head =
      fmt::format("timed out after 1s waiting for container run lock. url={} lock={} holders=pid={} stat=",
                  url, lock_path(url).string(), ::getpid());
  EXPECT_EQ(message.substr(0, head.size()), head) << message;
  // The first notice comes at once and the next would be due after five seconds, well past the
  // one-second limit.
  ASSERT_EQ(notices_.size(), 1u);
  const std::string notice_head = fmt::format("waiting for container run lock url={} lock={} holders=pid={} stat=",
                                              url, lock_path(url).string(), ::getpid());
  EXPECT_EQ(notices_[0].substr(0, notice_head.size()), notice_head) << notices_[0];
  EXPECT_EQ(notices_[0].back(), '\n');
  // The waiter that gave up must leave the file alone, since the first handle still holds it.
  EXPECT_TRUE(fs::exists(lock_path(url)));
}

TEST_F(ManagedContainer, WaitingNoticesComeAtOnceThenEveryFiveSeconds) {
  ManualClock clock;
  environment_.clock = &clock;
  FakeLauncher launcher;
  // The ids come with stray spaces and a blank line on purpose. They are trimmed and the blank
  // dropped, which gives the "111,222" passed to ps below.
  launcher.script("lsof", ran("111\n 222 \n\n"));
  launcher.script("ps", ran("111 S holder one\n222 Ss+ holder two\n"));
  environment_.launcher = &launcher;
  const std::string url = unique_url();
  auto first = process::acquire_container_lock(environment_, url, 30);
  ASSERT_TRUE(first.ok());

  const auto start = clock.steady_now();
  auto second = process::acquire_container_lock(environment_, url, 12);
  ASSERT_FALSE(second.ok());
  const std::string holders = "pid=111 stat=S command=holder one; pid=222 stat=Ss+ command=holder two";
  EXPECT_EQ(second.error().message(),
            fmt::format("timed out after 12s waiting for container run lock. url={} lock={} holders={}",
                        url, lock_path(url).string(), holders));
  // Notices are due at 0, 5 and 10 s; the next would fall at 15 s, after the 12 s limit.
  ASSERT_EQ(notice_times_.size(), 3u);
  EXPECT_EQ(notice_times_[0] - start, 0s);
  EXPECT_EQ(notice_times_[1] - start, 5s);
  EXPECT_EQ(notice_times_[2] - start, 10s);
  EXPECT_EQ(notices_[0], fmt::format("waiting for container run lock url={} lock={} holders={}\n",
                                     url, lock_path(url).string(), holders));

  const auto spawned = launcher.spawned();
  ASSERT_GE(spawned.size(), 2u);
  // The holder lookup runs lsof on the lock file first and then ps on the ids it printed. Later
  // lookups may add more commands, so only the first two are compared.
  EXPECT_EQ(spawned[0], (std::vector<std::string>{"lsof", "-t", lock_path(url).string()}));
  EXPECT_EQ(spawned[1], (std::vector<std::string>{"ps", "-o", "pid=", "-o", "stat=", "-o",
                                                  "command=", "-p", "111,222"}));
}

// Without ids from lsof the result is "unknown", even where ps has an answer ready. With ids, a ps
// that is missing leaves them listed with "?", while a ps that runs and fails gives "unknown".
TEST_F(ManagedContainer, HoldersShownDependOnWhatLsofAndPsGive) {
  ManualClock clock;
  environment_.clock = &clock;
  struct Case {
    const char* name;
    std::optional<ScriptedCommand> lsof;  // absent: not installed
    std::optional<ScriptedCommand> ps;
    bool refused_as_stopped;
    const char* holders;
  };
  const Case cases[] = {
      {"ps missing", ran("7\n8\n"), std::nullopt, false,
       "pid=7 stat=? command=?; pid=8 stat=? command=?"},
      {"lsof missing", std::nullopt, ran("7 S a\n"), false, "unknown"},
      {"lsof fails", ran("7\n", 1), ran("7 S a\n"), false, "unknown"},
      {"lsof prints nothing", ran(" \n"), ran("7 S a\n"), false, "unknown"},
      {"ps fails", ran("7\n"), ran("", 1), false, "unknown"},
      {"lower-case t is not stopped", ran("7\n"), ran("7 t a\n"), false,
       "pid=7 stat=t command=a"},
      {"stopped holders only are named", ran("1\n2\n3\n"),
       ran("1 S a\n2 T b\n3 Tl+ c\n"), true,
       "pid=2 stat=T command=b; pid=3 stat=Tl+ command=c"},
      {"id-only ps lines are skipped", ran("1\n2\n"),
       ran("1\n2 S b\n"), false, "pid=2 stat=S command=b"},
  };
  for (const auto& item : cases) {
    FakeLauncher launcher;
    if (item.lsof) launcher.script("lsof", *item.lsof);
    if (item.ps) launcher.script("ps", *item.ps);
    environment_.launcher = &launcher;
    const std::string url = unique_url();
    auto first = process::acquire_container_lock(environment_, url, 30);
    ASSERT_TRUE(first.ok()) << item.name;
    // The first lock is held until the end of the round, so this attempt can only fail. The
    // timeout of 0 becomes the 1 s in the expected text.
    auto second = process::acquire_container_lock(environment_, url, 0);
    ASSERT_FALSE(second.ok()) << item.name;
    const std::string lock = lock_path(url).string();
    const std::string expected =
        item.refused_as_stopped
            ? fmt::format("container run lock is held by stopped process(es); refusing to wait "
                          "silently. url={} lock={} holders={}. Resume or terminate the stale "
                          "optimizer job and retry.",
                          url, lock, item.holders)
            : fmt::format("timed out after 1s waiting for container run lock. url={} lock={} "
                          "holders={}",
                          url, lock, item.holders);
    EXPECT_EQ(second.error().message(), expected) << item.name;
  }
}

TEST_F(ManagedContainer, WaiterThatWinsARemovedLockFileStartsOverOnTheNewOne) {
  // The holder removes the file and then unlocks; a waiter blocked on the old
  // file must not keep a lock on a name that no longer exists.
  FakeLauncher launcher;
  environment_.launcher = &launcher;
  const std::string url = unique_url();
  const fs::path path = lock_path(url);
  auto first = process::acquire_container_lock(environment_, url, 30);
  ASSERT_TRUE(first.ok());

  std::atomic<bool> waiting{false};
  // The notice is the sign that the waiter has already met the busy lock. Releasing before that
  // could let it open the new file straight away and miss the case under test.
  environment_.notice = [&](std::string_view) { waiting = true; };
  std::optional<Result<process::ContainerLock>> second;
  std::thread waiter([&] { second.emplace(process::acquire_container_lock(environment_, url, 30)); });
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  first->release_and_remove();
  waiter.join();

  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->ok()) << second->error().to_string();
  struct stat held {};
  struct stat named {};
  ASSERT_EQ(::fstat((*second)->fd(), &held), 0);
  ASSERT_EQ(::stat(path.c_str(), &named), 0);
  // Equal inodes show that the descriptor holding the lock and the name on disk are the same file.
  // A lock won on the removed file would have a different inode, or stat would find no file at
  // all.
  EXPECT_EQ(held.st_ino, named.st_ino);
  EXPECT_FALSE(lock_is_free(path));
  (*second)->release_and_remove();
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ManagedContainer, PlantedLinksAreRefused) {
  const fs::path elsewhere = temp_ / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string url = unique_url();
  {
    // A link in place of the lock directory is an error at the directory's path, even though it
    // leads to a real, usable directory.
    fs::create_directory_symlink(elsewhere, lock_dir());
    auto lock = process::acquire_container_lock(environment_, url, 0);
    ASSERT_FALSE(lock.ok());
    const auto* io = lock.error().get_if<quarn_optimizer_platform::error::IoKind>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->path, lock_dir().string());
    // Removes the link and not the directory behind it, so the next block can create a real lock
    // directory.
    fs::remove(lock_dir());
  }
  {
    fs::create_directories(lock_dir());
    // The link's target does not exist, so an open that followed the link while creating would
    // make a file there. The last check shows that none appeared.
    fs::create_symlink(elsewhere / "target", lock_path(url));
    auto lock = process::acquire_container_lock(environment_, url, 0);
    ASSERT_FALSE(lock.ok());
    const auto* io = lock.error().get_if<quarn_optimizer_platform::error::IoKind>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->path, lock_path(url).string());
    EXPECT_FALSE(fs::exists(elsewhere / "target"));
  }
}

// The name depends on the exact text of the address: a trailing slash gives a different file, so
// the two spellings do not exclude each other.
TEST(ContainerLockPath, IsTheAddressHashInTheFixedDirectory) {
  const fs::path temp = "/var/tmp";
  EXPECT_EQ(process::container_lock_path(temp, "http://127.0.0.1:8000"),
            fs::path("/var/tmp/quarn-optimizers-container-locks/63767aa5615dabadd32b93fd.lock"));
  EXPECT_EQ(process::container_lock_path(temp, "http://127.0.0.1:8000/"),
            fs::path("/var/tmp/quarn-optimizers-container-locks/628be10f84fdf733cf9a89f2.lock"));
}

// Leading blanks are dropped, the pid and the state end at a single space or tab, and the rest is
// the command with its leading blanks removed. In "1234  S" the second space therefore ends an
// empty state, and "S" becomes the command. A line with nothing after the pid gives no holder.
TEST(LockHolders, PsLinesParseIntoAtMostThreePieces) {
  struct Case {
    const char* line;
    std::optional<LockHolder> holder;
  };
  const Case cases[] = {
      {"  1234 Ss   python3 -m fake --port 1", LockHolder{"1234", "Ss", "python3 -m fake --port 1"}},
      {"1234 T", LockHolder{"1234", "T", ""}},
      {"1234  S", LockHolder{"1234", "", "S"}},
      {"1234\tR+\tcmd\targ", LockHolder{"1234", "R+", "cmd\targ"}},
      {"1234", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& item : cases) {
    const auto parsed = process::parse_lock_holder_ps_line(item.line);
    ASSERT_EQ(parsed.has_value(), item.holder.has_value()) << item.line;
    if (!parsed) continue;
    EXPECT_EQ(parsed->pid, item.holder->pid) << item.line;
    EXPECT_EQ(parsed->stat, item.holder->stat) << item.line;
    EXPECT_EQ(parsed->command, item.holder->command) << item.line;
  }
}

// A holder is stopped if its state has an upper-case T at any position, as "sT" shows; a
// lower-case t does not count.
TEST(LockHolders, FormatAndStoppedRule) {
  EXPECT_EQ(process::format_lock_holders({}), "unknown");
  EXPECT_EQ(process::format_lock_holders({{"1", "S", "a"}, {"2", "T", "b"}}),
            "pid=1 stat=S command=a; pid=2 stat=T command=b");
  struct Case {
    const char* stat;
    bool stopped;
  };
  const Case cases[] = {{"T", true}, {"Tl", true}, {"T+", true}, {"sT", true},
                        {"t", false}, {"S", false}, {"?", false}, {"", false}};
  for (const auto& item : cases) {
    EXPECT_EQ((LockHolder{"1", item.stat, ""}.stopped()), item.stopped) << item.stat;
  }
}

}  // namespace
