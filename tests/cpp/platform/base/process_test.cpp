/*
 * Runs real programs through the launcher and checks what a caller can rely on: line reads, time
 * limits, exit statuses, environment, working directory, signals and start failures. Most tests
 * build their options with `piped`, spawn, talk to the child over its pipes, and then wait for it
 * or drop the handle. Where a process must be gone, its pid is taken first and /proc is polled up
 * to a bound. The last tests cover the run-to-end helper and the opening of private output files.
 */
#include "platform/base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/proc_state.hpp"

namespace {

namespace process = quarn_optimizer_platform::process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process::OutputStream;
using process::ReadState;
using process::SpawnOptions;
using process::StreamSetup;
using quarn_optimizer_platform::ErrorKind;

// Standard input is null, so a program that reads it gets end of input at once; a test that writes
// to its child replaces that setup with a pipe.
SpawnOptions piped(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.stdin_setup = StreamSetup::null();
  options.stdout_setup = StreamSetup::pipe();
  options.stderr_setup = StreamSetup::pipe();
  return options;
}

// Ends at end of input, at an error or after 10 s without data, and returns what came until then
// in each case, so the caller's comparison has to catch output that was cut short. The limit
// applies to each read, not to the whole.
std::string read_all_stdout(process::ChildProcess& child) {
  std::string out;
  for (;;) {
    auto chunk = child.read(OutputStream::Stdout, 4096, 10s);
    if (!chunk.ok() || chunk->state != ReadState::Data) return out;
    out += chunk->bytes;
  }
}

// Single-letter state from /proc, or 0 when the process no longer exists.
using quarn_test::proc_state;

// A process that is neither running nor a zombie: fully gone. A grandchild
// is reaped by whoever adopts it, which may take its time: for one of those,
// being a zombie (dead) is enough.
bool ends_within_bound(int pid, bool zombie_is_gone = false) {
  const auto deadline = std::chrono::steady_clock::now() + quarn_test::kEventBound;
  while (std::chrono::steady_clock::now() < deadline) {
    const char state = proc_state(pid);
    // By default a zombie does not count as gone: for a direct child it means that nobody
    // collected its exit status.
    if (state == 0 || state == 'X' || (zombie_is_gone && state == 'Z')) return true;
    ::usleep(10'000);
  }
  return false;
}

TEST(ChildProcess, ReadsLinesUntilEndOfInputAndReportsTheExitStatus) {
  // The output has a line feed after "a" but none after "b", so the second read shows that an
  // unfinished last line is still delivered before Eof.
  auto child = process::real_launcher().spawn(piped({"sh", "-c", "printf 'a\\nb'; exit 3"}));
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  auto& running = **child;
  auto first = running.read_line(OutputStream::Stdout, 10s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->state, ReadState::Data);
  EXPECT_EQ(first->bytes, "a");
  auto last = running.read_line(OutputStream::Stdout, 10s);
  EXPECT_EQ(last->bytes, "b");
  EXPECT_EQ(running.read_line(OutputStream::Stdout, 10s)->state, ReadState::Eof);
  const auto status = running.wait_for(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 3);
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->describe(), "exit status 3");
}

// A child reaped behind the object's back ends with no exit status, and
// the wait's failure is kept for the caller's message.
TEST(ChildProcess, AWaitThatFailsKeepsTheSystemsError) {
  auto child = process::real_launcher().spawn(piped({"true"}));
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  int raw = 0;
  // Collecting the status here leaves nothing for the object's own wait, which then fails with
  // ECHILD, number 10 on Linux.
  ASSERT_EQ(::waitpid((*child)->pid(), &raw, 0), (*child)->pid());
  const auto status = (*child)->try_wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->code.has_value());
  EXPECT_FALSE(status->signal.has_value());
  EXPECT_EQ(status->wait_error, std::optional<std::string>("No child processes (os error 10)"));
}

TEST(ChildProcess, ReadLineGivesUpAfterItsTimeOut) {
  auto child = process::real_launcher().spawn(piped({"sleep", "30"}));
  ASSERT_TRUE(child.ok());
  auto line = (*child)->read_line(OutputStream::Stdout, 20ms);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->state, ReadState::TimedOut);
  // The pid must be read before `reset` destroys the handle. The sleep has most of its 30 s left,
  // so it is the destruction that has to end and reap it.
  const int pid = (*child)->pid();
  child->reset();
  EXPECT_TRUE(ends_within_bound(pid));
}

TEST(ChildProcess, EchoesStandardInputAndRefusesWritesAfterTheReaderIsGone) {
  SpawnOptions options = piped({"cat"});
  options.stdin_setup = StreamSetup::pipe();
  auto cat = process::real_launcher().spawn(options);
  ASSERT_TRUE(cat.ok());
  ASSERT_TRUE((*cat)->write_stdin("hello\n", 5s).ok());
  EXPECT_EQ((*cat)->read_line(OutputStream::Stdout, 10s)->bytes, "hello");
  (*cat)->close_stdin();
  // `cat` ends only when its input does, so this Eof depends on the `close_stdin` above.
  EXPECT_EQ((*cat)->read_line(OutputStream::Stdout, 10s)->state, ReadState::Eof);
  EXPECT_TRUE((*cat)->wait_for(10s)->success());

  // Writing into a pipe nobody reads must be an error value, not SIGPIPE.
  SpawnOptions closing = piped({"true"});
  closing.stdin_setup = StreamSetup::pipe();
  auto gone = process::real_launcher().spawn(closing);
  ASSERT_TRUE(gone.ok());
  // Once the child has exited, its read end of the pipe is closed. Without this wait the single
  // byte could still fit in the pipe's buffer and the write would succeed.
  ASSERT_TRUE((*gone)->wait_for(10s).has_value());
  const auto written = (*gone)->write_stdin("x", 1s);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind(), ErrorKind::Io);
}

TEST(ChildProcess, EnvironmentIsInheritedWithEditsOrGivenExactly) {
  ::setenv("QUARN_PROCESS_TEST_DROP", "1", 1);
  ::setenv("QUARN_PROCESS_TEST_KEEP", "kept", 1);
  // `${NAME-unset}` prints "unset" only for a variable that does not exist, so a removed variable
  // is told apart from an empty one.
  SpawnOptions edited = piped(
      {"sh", "-c", "echo ${QUARN_PROCESS_TEST_DROP-unset}:${QUARN_PROCESS_TEST_KEEP-unset}:"
                   "${QUARN_PROCESS_TEST_ADDED-unset}"});
  edited.environment.remove = {"QUARN_PROCESS_TEST_DROP"};
  edited.environment.set = {{"QUARN_PROCESS_TEST_ADDED", "new"}};
  auto child = process::real_launcher().spawn(edited);
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(read_all_stdout(**child), "unset:kept:new\n");

  // `env` prints its whole environment, so the exact comparison also fails if anything besides
  // ONLY gets in.
  SpawnOptions exact = piped({"/usr/bin/env"});
  exact.environment.inherit = false;
  exact.environment.set = {{"ONLY", "this"}};
  auto env = process::real_launcher().spawn(exact);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(read_all_stdout(**env), "ONLY=this\n");
  ::unsetenv("QUARN_PROCESS_TEST_DROP");
  ::unsetenv("QUARN_PROCESS_TEST_KEEP");
}

TEST(ChildProcess, RunsInItsWorkingDirectoryAndLeadsItsOwnGroup) {
  // The temporary directory may be reached through a symbolic link; the canonical path is the one
  // that can be compared with what `pwd` prints.
  const fs::path directory = fs::canonical(fs::temp_directory_path());
  // The sleep keeps the shell alive while its process group is looked up.
  SpawnOptions options = piped({"sh", "-c", "pwd; sleep 30"});
  options.working_directory = directory.string();
  auto child = process::real_launcher().spawn(options);
  ASSERT_TRUE(child.ok());
  EXPECT_EQ((*child)->read_line(OutputStream::Stdout, 10s)->bytes, directory.string());
  EXPECT_EQ(::getpgid((*child)->pid()), (*child)->pid());
}

TEST(ChildProcess, DoesNotInheritIgnoredSignalsOrStrayDescriptors) {
  // The host interpreter ignores SIGPIPE, and a library may open a descriptor
  // without close-on-exec; neither may reach the child.
  struct sigaction previous {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  // F_DUPFD takes the lowest free descriptor from 77 up and leaves close-on-exec off, so a plain
  // fork and exec would pass it on.
  const int stray = ::fcntl(STDERR_FILENO, F_DUPFD, 77);
  ASSERT_GE(stray, 77);

  // `$$` is the shell's own pid, so both commands inspect the spawned process and not themselves.
  // The ignored signal and the stray descriptor must stay in place until the spawn is done.
  auto child = process::real_launcher().spawn(
      piped({"sh", "-c", "grep SigIgn /proc/$$/status; ls /proc/$$/fd"}));
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(stray);
  ASSERT_TRUE(child.ok());
  std::istringstream output(read_all_stdout(**child));
  std::string line;
  std::getline(output, line);
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
  // The mask is hexadecimal with signal n at bit n - 1: SIGPIPE is 13 on Linux, so its bit is
  // 0x1000. `stoull` skips the blank after the colon.
  const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
  std::vector<std::string> descriptors;
  while (std::getline(output, line)) descriptors.push_back(line);
  EXPECT_EQ(std::count(descriptors.begin(), descriptors.end(), std::to_string(stray)), 0);
}

TEST(ChildProcess, StartFailuresAreIoErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    const char* path;
  };
  // With a missing working directory the error still names the program, "true", and not the
  // directory; the code is ENOENT in all three cases.
  const Case cases[] = {
      {"program not on PATH", {"quarn-no-such-program"}, std::nullopt, "quarn-no-such-program"},
      {"program path missing", {"/nonexistent/prog"}, std::nullopt, "/nonexistent/prog"},
      {"working directory missing", {"true"}, "/nonexistent/dir", "true"},
  };
  for (const auto& item : cases) {
    SpawnOptions options = piped(item.argv);
    options.working_directory = item.cwd;
    auto child = process::real_launcher().spawn(options);
    ASSERT_FALSE(child.ok()) << item.name;
    EXPECT_EQ(child.error().kind(), ErrorKind::Io) << item.name;
    const auto* io = child.error().get_if<quarn_optimizer_platform::error::IoKind>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->path, item.path) << item.name;
    EXPECT_EQ(io->source.os_code, ENOENT) << item.name;
  }
}

TEST(ChildProcess, TerminateKillsTheGroupAlsoWhenSigtermIsIgnored) {
  // The shell ignores SIGTERM (and so does its sleeping child); a manual clock
  // lets the grace period pass at once.
  quarn_optimizer_platform::system::ManualClock clock;
  process::PosixProcessLauncher launcher(clock);
  auto child = launcher.spawn(piped({"sh", "-c", "trap '' TERM; sleep 30 & echo $!; wait"}));
  ASSERT_TRUE(child.ok());
  // The shell prints the pid of its background sleep. As the trap is set before the echo, having
  // read this line also proves that SIGTERM is already ignored when `terminate` is called.
  const int grandchild = std::stoi((*child)->read_line(OutputStream::Stdout, 10s)->bytes);
  const auto status = (*child)->terminate(2s, 3s);
  const int pid = (*child)->pid();
  child->reset();
  EXPECT_TRUE(ends_within_bound(pid));
  EXPECT_TRUE(ends_within_bound(grandchild, /*zombie_is_gone=*/true));
  // The status is optional here, so the signal is checked only when there is one; the two checks
  // above hold either way.
  if (status) {
    EXPECT_EQ(status->signal, SIGKILL);
  }

  // A child that honours SIGTERM ends by it within the grace period.
  auto polite = process::real_launcher().spawn(piped({"sleep", "30"}));
  ASSERT_TRUE(polite.ok());
  // The 30 s are a limit and not a delay: had the grace period run out, the signal would be
  // SIGKILL.
  const auto ended = (*polite)->terminate(30s, 3s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGTERM);
}

TEST(ChildProcess, DroppingAStoppedChildLeavesNoZombie) {
  auto child = process::real_launcher().spawn(piped({"sleep", "30"}));
  ASSERT_TRUE(child.ok());
  const int pid = (*child)->pid();
  ::kill(pid, SIGSTOP);
  // A stopped process does not act on SIGTERM until it is continued, but SIGKILL ends it even so.
  // Dropping the handle must therefore not depend on a polite end.
  child->reset();
  EXPECT_TRUE(ends_within_bound(pid));
}

TEST(RunToEnd, CapturesBothStreamsAndKillsAtTheTimeOut) {
  // A program that exits with 2 is still a successful run: the result is ok and the code is in its
  // status.
  auto run = process::run_to_end(process::real_launcher(),
                                 piped({"sh", "-c", "echo out; echo err >&2; exit 2"}), 10s);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->stdout_bytes, "out\n");
  EXPECT_EQ(run->stderr_bytes, "err\n");
  EXPECT_EQ(run->status.code, 2);
  EXPECT_FALSE(run->timed_out);

  auto stuck = process::run_to_end(process::real_launcher(), piped({"sleep", "30"}), 50ms);
  ASSERT_TRUE(stuck.ok());
  // Running out of time is likewise a flag in an ok result, not an error.
  EXPECT_TRUE(stuck->timed_out);
}

TEST(PrivateOutputFile, RefusesLinksAndTightensAnExistingFile) {
  // The pid in the name keeps test processes running at the same time apart, and leftovers under
  // the same name are removed first.
  const fs::path directory = fs::temp_directory_path() /
                             ("quarn-private-file-test-" + std::to_string(::getpid()));
  fs::remove_all(directory);
  fs::create_directories(directory);
  const fs::path victim = directory / "victim";
  { std::ofstream(victim) << "keep"; }
  const fs::path link = directory / "link.stderr";
  fs::create_symlink(victim, link);
  auto refused = process::open_private_output_file(link);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
  // Refusing is not enough: the link's target must not have been truncated on the way, so its
  // content is read back.
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");

  const fs::path existing = directory / "old.stderr";
  { std::ofstream(existing) << "old content"; }
  // The mode is set explicitly so that it does not depend on the umask. A mode passed to open
  // applies only to a file it creates, so an existing 0644 file reaches 0600 only if its
  // permissions are changed.
  fs::permissions(existing, fs::perms(0644));
  auto opened = process::open_private_output_file(existing);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_EQ(fs::file_size(existing), 0u);
  EXPECT_EQ(static_cast<unsigned>(fs::status(existing).permissions()), 0600u);
  fs::remove_all(directory);
}

}  // namespace
