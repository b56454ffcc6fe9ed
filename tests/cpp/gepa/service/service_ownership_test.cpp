/*
 * Exercises how a process takes, keeps and gives up ownership of a service identity and of the
 * database behind it, using real files, file locks and child processes in scratch directories. The
 * early tests check the building blocks: reading start times and pids, quarantine names, identity
 * hashing and heartbeat parsing. The Acquisition tests then plant a heartbeat, a held lock or
 * both, attempt to take ownership, and check the error or the crash record as well as the files
 * left behind. Clock, signals, boot id and file system come in through doors, so that timeouts
 * pass on a manual clock and dangerous signals are recorded instead of sent. The Beats tests skip
 * acquisition and run single heartbeats on state built by hand.
 */
#include "gepa/service/service_ownership.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gepa/engine/helpers.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/system.hpp"
#include "platform/base/text.hpp"
#include "support/outcome.hpp"
#include "support/proc_state.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace service = quarn_gepa::service;
namespace ownership = quarn_gepa::service::service_ownership;
namespace fs = std::filesystem;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::system::ManualClock;
using quarn_optimizer_platform::system::MapEnvironment;
using quarn_test::ScratchDir;

// Records signals instead of sending them. It answers 0 to everything, so any pid looks alive and
// seems to survive whatever it is sent. Recording happens inside a const method, hence the mutable
// members, and the mutex covers use from another thread.
class RecordingSignals final : public ownership::ProcessSignals {
 public:
  int send(pid_t pid, int signal_number) const override {
    std::lock_guard lock(mutex_);
    sent_.emplace_back(pid, signal_number);
    return 0;
  }
  std::vector<std::pair<pid_t, int>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<pid_t, int>> sent_;
};

service::GepaServiceConfig config_for(const ScratchDir& scratch) {
  // The empty environment keeps variables set on the test machine, such as an instance id, out of
  // the configuration. The database sits directly in the scratch directory, so two configs made
  // from one scratch name the same database.
  auto config = service::GepaServiceConfig::make(scratch.file("service.sqlite"), "127.0.0.1:8879",
                                                 MapEnvironment());
  return config;
}

Json read_json(const fs::path& path) {
  return Json::parse(quarn_test::read_file(path));
}

// A heartbeat as a live owner of this build would write it, for `pid`.
Json heartbeat_for(std::uint32_t pid, const std::string& last_seen) {
  // The start time belongs to the given pid, but the digest and boot id are those of this test
  // program. A forked child therefore gets a fully matching record. A pid without a start time to
  // read gets an empty start_identity instead of a missing key.
  return Json{{"pid", pid},
              {"start_identity", ownership::process_start_identity(pid).value_or("")},
              {"exe_digest", ownership::current_exe_digest().value_or("")},
              {"boot_id", ownership::current_boot_id().value_or("")},
              {"ownership_protocol", 2},
              {"service_url", "http://127.0.0.1:9999"},
              {"bind", "127.0.0.1:9999"},
              {"last_seen", last_seen}};
}

TEST(ProcessIdentity, StartIdentityFromStatLines) {
  // The tail begins at the state, the third field of a stat line, so the number n stands in field
  // n + 3: 18 is field 21 and 4242 is field 22, the start time.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 20 21";
  EXPECT_EQ(ownership::start_identity_from_stat("77 (python3)" + tail), "4242");
  // A process name may itself hold spaces and parentheses, so fields can be counted only from the
  // last closing parenthesis. Counting from the first one here would shift the fields and give a
  // wrong start time.
  EXPECT_EQ(ownership::start_identity_from_stat("77 (a) b (c) d)" + tail), "4242");
  // A line that ends before the start time gives no identity, rather than the last field it has.
  EXPECT_EQ(ownership::start_identity_from_stat("77 (short) S 1 2"), std::nullopt);
  EXPECT_EQ(ownership::start_identity_from_stat("no parenthesis"), std::nullopt);
  EXPECT_TRUE(ownership::process_start_identity(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(ownership::process_start_identity(0));
}

TEST(ProcessIdentity, PidFromHeartbeat) {
  struct Case { const char* json; std::uint32_t pid; };
  // Only a whole, non-negative number counts as a pid; fractions, strings, negatives and a missing
  // key give 0, which names no process. A number too large is clamped: 99999999999 exceeds
  // 4294967295 and becomes UINT32_MAX, which is refused later, whereas a wrapped value could name
  // some unrelated process.
  const Case kCases[] = {{R"({"pid":12})", 12},          {R"({"pid":12.5})", 0},
                         {R"({"pid":"123"})", 0},        {R"({"pid":-5})", 0},
                         {R"({"pid":99999999999})", UINT32_MAX}, {R"([1])", 0},
                         {R"({})", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ownership::heartbeat_pid(Json::parse(c.json)), c.pid);
  }
}

TEST(ProcessIdentity, LiveMatch) {
  const auto own = ownership::ProcessIdentity::current();
  // Without both values the comparisons below would prove nothing, so the test stops here if
  // either cannot be read.
  ASSERT_TRUE(own.start_identity && own.exe_digest);
  EXPECT_TRUE(own.matches_live_process());
  // Each copy below changes one field of a matching identity, so a failed expectation points at
  // the field that was not compared.
  auto other_exe = own;
  other_exe.exe_digest = "sha256:" + std::string(64, '0');
  EXPECT_FALSE(other_exe.matches_live_process());
  auto reused = own;
  // The same pid with another start time is a pid handed out again to a new process.
  reused.start_identity = "1";
  EXPECT_FALSE(reused.matches_live_process());
  // Pids and start times repeat after a reboot; a record without a boot
  // (an older build's) names no process of this one either.
  auto before_reboot = own;
  before_reboot.boot_id = "00000000-0000-0000-0000-000000000000";
  EXPECT_FALSE(before_reboot.matches_live_process());
  auto without_boot = own;
  without_boot.boot_id.reset();
  EXPECT_FALSE(without_boot.matches_live_process());
  // Above INT_MAX there is no /proc entry, and the pid is never signalled.
  RecordingSignals signals;
  // 3000000000 does not fit a signed 32-bit pid_t; converted, it would be negative, and kill takes
  // a negative pid below -1 as a process group.
  ownership::ProcessIdentity huge{3'000'000'000u, own.start_identity, own.exe_digest, own.boot_id};
  EXPECT_FALSE(huge.matches_live_process(signals));
  EXPECT_TRUE(signals.sent().empty());
}

TEST(ProcessIdentity, PayloadKeys) {
  ScratchDir scratch;
  auto config = config_for(scratch);
  EXPECT_EQ(ownership::process_identity_payload(config).size(), 4u);
  // The payload keeps an empty instance id as an empty string, although service_id_for treats the
  // same value as absent.
  config.instance_id = "";
  EXPECT_EQ(ownership::process_identity_payload(config)["instance_id"], "");
}

TEST(ProcessIdentity, KillPidLeavesForbiddenPidsAlone) {
  RecordingSignals signals;
  ManualClock clock;
  // For kill, 0 means the caller's own process group, and UINT32_MAX converts to -1, which means
  // every process the caller may signal. 2147483648 is one above INT_MAX and turns negative as
  // well. Pid 1 and the test itself are ordinary numbers, so they need a check of their own.
  for (const std::uint32_t pid : {0u, 1u, static_cast<std::uint32_t>(::getpid()), 2'147'483'648u,
                                  UINT32_MAX}) {
    ownership::kill_pid(pid, signals, clock);
  }
  EXPECT_TRUE(signals.sent().empty());
  ownership::kill_pid(4242, signals, clock);
  // Polite request, probe, then force: the recorder answers the probe with 0, so the process seems
  // to have outlived SIGTERM and SIGKILL follows. The grace period is spent on the manual clock.
  EXPECT_EQ(signals.sent(), (std::vector<std::pair<pid_t, int>>{{4242, SIGTERM}, {4242, 0},
                                                                {4242, SIGKILL}}));
}

TEST(Quarantine, PathCountsUpPastTakenNames) {
  ScratchDir scratch;
  const fs::path file = scratch.path() / "x.json";
  // The file to be moved and the first two candidate names all exist, so the search has to go past
  // the plain suffix and past -1.
  for (const char* name : {"x.json", "x.json.stale-7", "x.json.stale-7-1"}) {
    std::ofstream(scratch.path() / name) << "{}";
  }
  // The 7 is the peer's pid, used in the suffix. With stale-7 and stale-7-1 taken, the next free
  // name is stale-7-2, so earlier quarantined files are not overwritten.
  EXPECT_EQ(ownership::quarantine_path(file, 7), scratch.path() / "x.json.stale-7-2");
  EXPECT_FALSE(fs::exists(file));
  // The first call moved the file, so a second one finds no source and reports that with an empty
  // result instead of a path that holds nothing.
  EXPECT_EQ(ownership::quarantine_path(file, 7), std::nullopt) << "nothing left to move";
}

TEST(Quarantine, PeerWithoutLockLeavesLockNull) {
  ScratchDir scratch;
  const fs::path heartbeat = scratch.path() / "id.json";
  std::ofstream(heartbeat) << "{}";
  std::FILE* events = std::tmpfile();
  // No lock path is passed, so only the heartbeat is moved. The lock key still appears, as null,
  // both in the result and in the event.
  const Json result = ownership::quarantine_peer("id", heartbeat, std::nullopt,
                                                 Json{{"pid", 4242}}, "lock_free", events);
  EXPECT_EQ(result, (Json{{"heartbeat", (scratch.path() / "id.json.stale-4242").string()},
                          {"lock", nullptr}}));
  // The event was written through this same stream, so the position has to go back to the start
  // before the line can be read.
  std::rewind(events);
  char line[2048] = {};
  ASSERT_NE(std::fgets(line, sizeof(line), events), nullptr);
  std::fclose(events);
  const Json event = Json::parse(line);
  EXPECT_EQ(event["event"], "gepa_service.ownership.quarantined");
  EXPECT_EQ(event["lock_state"], "lock_free");
  EXPECT_EQ(event["peer_pid"], 4242);
  // The peer record holds nothing but a pid, and what it lacks is reported as null.
  EXPECT_EQ(event["peer_exe_digest"], nullptr);
  EXPECT_EQ(event["quarantined"]["lock"], nullptr);
  EXPECT_EQ(event["adopted_by_pid"], ::getpid());
  // fgets keeps the line end, so this shows that the event is a complete line and was not cut off
  // by the buffer.
  EXPECT_EQ(std::string(line).back(), '\n');
}

TEST(Heartbeat, InstanceIdFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    std::optional<std::string> id;
  };
  // A variable that is set to text decides the result even when it is blank: three spaces trim to
  // nothing and give no id, and the second variable is not consulted. The second one counts only
  // when the first is unset or is not valid text, such as the lone byte 0xff.
  const Case kCases[] = {
      {"trimmed", {{"QUARN_WRENLOCK_INSTANCE_ID", "  word \t"}}, "word"},
      {"blank first hides second",
       {{"QUARN_WRENLOCK_INSTANCE_ID", "   "}, {"WRENLOCK_INSTANCE_ID", "other"}}, std::nullopt},
      {"second when first unset", {{"WRENLOCK_INSTANCE_ID", "other"}}, "other"},
      {"second when first not text",
       {{"QUARN_WRENLOCK_INSTANCE_ID", "\xff"}, {"WRENLOCK_INSTANCE_ID", "other"}}, "other"},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service::wrenlock_instance_id_from_env(MapEnvironment(c.variables)), c.id);
  }
}

TEST(Heartbeat, ServiceIdentity) {
  ScratchDir scratch;
  auto config = config_for(scratch);
  const std::string absolute = ownership::service_id_for(config);
  EXPECT_EQ(absolute.size(), 64u);
  config.instance_id = "";
  EXPECT_EQ(ownership::service_id_for(config), absolute) << "empty id counts as absent";
  config.instance_id = "inst";
  EXPECT_NE(ownership::service_id_for(config), absolute);
  // Address and worker id stay changed through the rest of the test. The relative path below is
  // hashed with both in place and still gives the first id, which shows that neither is part of
  // the identity.
  config.bind_addr = "0.0.0.0:1";
  config.worker_id = "other";
  const std::string with_instance = ownership::service_id_for(config);
  config.instance_id.reset();
  // Joined onto the working directory without normalization, a path below
  // it gives the same text as its absolute form.
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process. It is put back before the result is
  // checked, so later tests and the removal of the scratch directory do not run from inside it.
  fs::current_path(scratch.path());
  config.db_path = "service.sqlite";
  const std::string relative = ownership::service_id_for(config);
  fs::current_path(before);
  EXPECT_EQ(relative, absolute) << "relative and absolute agree";
  EXPECT_NE(with_instance, absolute);
}

TEST(Heartbeat, ServiceAddress) {
  EXPECT_EQ(ownership::service_address_for("127.0.0.1:8879"), "http://127.0.0.1:8879");
  EXPECT_EQ(ownership::service_address_for("https://x:1"), "https://x:1");
}

TEST(Heartbeat, ReadHeartbeatForms) {
  ScratchDir scratch;
  const fs::path path = scratch.path() / "h.json";
  // A missing file is a successful read with no value, not an error. Acquisition relies on this
  // difference, since a first start finds no heartbeat.
  ASSERT_OK_AND_ASSIGN(auto missing, ownership::read_heartbeat(path));
  EXPECT_FALSE(missing);
  // Empty or unparsable text counts as no heartbeat too, so a damaged file does not make the read
  // fail.
  for (const char* content : {"", "not json"}) {
    std::ofstream(path) << content;
    ASSERT_OK_AND_ASSIGN(auto read, ownership::read_heartbeat(path));
    EXPECT_FALSE(read) << content;
  }
  std::ofstream(path) << "[1]";
  ASSERT_OK_AND_ASSIGN(auto array, ownership::read_heartbeat(path));
  // Any valid JSON is returned as it stands, even when it is not an object. heartbeat_pid then
  // gives 0 for such a value.
  EXPECT_EQ(array, Json::parse("[1]"));
}

// Home, config and event stream for one identity. scratch_ has to be declared first because the
// members after it are built from it. The guards are locals of the test bodies, so they are
// released before the destructor closes the event stream that their doors point to.
class Acquisition : public ::testing::Test {
 protected:
  ScratchDir scratch_{"quarn-own"};
  fs::path home_ = scratch_.path() / "home";
  service::GepaServiceConfig config_ = config_for(scratch_);
  std::FILE* events_ = std::tmpfile();
  ~Acquisition() override { std::fclose(events_); }

  // Without a clock the default door stays in place, so only tests that pass a manual clock have
  // their waiting time under control.
  ownership::OwnershipDoors doors(const quarn_optimizer_platform::system::Clock* clock = nullptr) {
    ownership::OwnershipDoors out;
    if (clock) out.clock = clock;
    out.event_out = events_;
    return out;
  }
  fs::path services() const { return home_ / "services"; }
  // Worked out from config_ at each call, so the path follows the identity. It holds for the home
  // in home_ only; tests that use another home build their own path.
  fs::path heartbeat_path() const {
    return services() / (ownership::service_id_for(config_) + ".json");
  }
  fs::path lock_path() const { return services() / (ownership::service_id_for(config_) + ".lock"); }
};

TEST_F(Acquisition, FirstOwnerWritesTheHeartbeatAndASecondIsRefused) {
  // The guard has to live to the end of the test, since the second attempt below must meet a held
  // lock.
  ASSERT_OK_AND_ASSIGN(auto guard, ownership::acquire_service_ownership_in(home_, config_, doors()));
  EXPECT_FALSE(guard.crash());
  const Json heartbeat = read_json(heartbeat_path());
  EXPECT_EQ(heartbeat["kind"], "gepa-service");
  EXPECT_EQ(heartbeat["schema"], "quarn.gepa_service.whoami.v2");
  EXPECT_EQ(heartbeat["pid"], ::getpid());
  EXPECT_EQ(heartbeat["service_url"], "http://127.0.0.1:8879");
  // An unset wrenlock id is written as an empty string, while an unset instance id is left out
  // altogether. The peer report further down shows the latter as null.
  EXPECT_EQ(heartbeat["wrenlock_instance_id"], "");
  EXPECT_FALSE(heartbeat.contains("instance_id"));
  // The exact count makes the test fail when a field is added to or dropped from the record, even
  // if none of the checks above names that field.
  EXPECT_EQ(heartbeat.size(), 19u);
  EXPECT_EQ(heartbeat["boot_id"], ownership::current_boot_id().value());
  EXPECT_TRUE(quarn_optimizer_platform::text::parse_rfc3339(heartbeat["last_seen"].get<std::string>()));
  EXPECT_EQ(quarn_test::read_file(heartbeat_path()).back(), '}');

  // The refusal works within one process because flock belongs to the open file: a second open of
  // the lock file conflicts with the first.
  const auto second = ownership::acquire_service_ownership_in(home_, config_, doors());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().error_code(), "already_running");
  EXPECT_EQ(second.error().to_string(),
            fmt::format("already running pid={} service_url=http://127.0.0.1:8879", ::getpid()));
  const auto* running = second.error().get_if<quarn_optimizer_platform::error::AlreadyRunningKind>();
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->peer.size(), 10u);
  EXPECT_EQ(running->peer["code"], "already_running");
  // The refusal describes the running owner with the values from its heartbeat, not with those of
  // the process that asked.
  EXPECT_EQ(running->peer["last_seen"], heartbeat["last_seen"]);
  EXPECT_EQ(running->peer["bind"], "127.0.0.1:8879");
  EXPECT_EQ(running->peer["instance_id"], nullptr);
  EXPECT_EQ(running->peer["wrenlock_instance_id"], "");
}

TEST_F(Acquisition, ReleaseDeletesOwnHeartbeatAndFreesTheIdentity) {
  {
    ASSERT_OK_AND_ASSIGN(auto guard,
                         ownership::acquire_service_ownership_in(home_, config_, doors()));
  }
  EXPECT_FALSE(fs::exists(heartbeat_path()));
  // Release gives up the lock but leaves the lock file. Deleting it could let one process hold a
  // lock on the removed file while another locks a new file of the same name.
  EXPECT_TRUE(fs::exists(lock_path()));
  ASSERT_OK_AND_ASSIGN(auto again, ownership::acquire_service_ownership_in(home_, config_, doors()));
  EXPECT_FALSE(again.crash());
}

TEST_F(Acquisition, ReleaseLeavesAHeartbeatThatNamesAnotherProcess) {
  {
    ASSERT_OK_AND_ASSIGN(auto guard,
                         ownership::acquire_service_ownership_in(home_, config_, doors()));
    // Another process rewrites the heartbeat with its own pid (the thread's
    // first periodic write is 2 s away).
    std::ofstream(heartbeat_path()) << R"({"pid": 4242})";
    // The refresh compares the pid in the file with its own before writing. Finding 4242, it
    // succeeds without touching the file.
    ASSERT_OK(ownership::refresh_owned_heartbeat(guard, config_, "http://x:1", "t"));
    EXPECT_EQ(read_json(heartbeat_path()), Json::parse(R"({"pid": 4242})"))
        << "a refresh writes nothing for another owner";
  }
  // Release took the heartbeat mutex: no later write can have landed.
  const Json after = read_json(heartbeat_path());
  EXPECT_TRUE(after == Json::parse(R"({"pid": 4242})") || after["pid"] == ::getpid());
}

TEST_F(Acquisition, StaleHeartbeatOfADeadOwnerIsQuarantined) {
  ASSERT_OK(quarn_optimizer_platform::files::real_file_system().create_directories(services()));
  // The pid of a child that has ended and been waited for: a number the system really handed out
  // and that no longer names a process.
  const int dead = quarn_test::reaped_child_pid();
  ASSERT_GT(dead, 0) << "no child to stand for the dead owner";
  std::ofstream(heartbeat_path()) << Json{{"pid", dead}, {"start_identity", "1"},
                                          {"exe_digest", "sha256:x"}}.dump();
  // Nobody holds the lock, so the dead owner's heartbeat is moved aside and ownership succeeds,
  // with the takeover described in the crash record.
  ASSERT_OK_AND_ASSIGN(auto guard, ownership::acquire_service_ownership_in(home_, config_, doors()));
  ASSERT_TRUE(guard.crash());
  EXPECT_EQ((*guard.crash())["reason"], "stale_heartbeat");
  EXPECT_EQ((*guard.crash())["schema_version"], "quarn.gepa_service.crash.v1");
  // Nothing was running, so no signal was sent and the field is null. A stopped orphan has 15
  // here.
  EXPECT_EQ((*guard.crash())["signal"], nullptr);
  EXPECT_EQ((*guard.crash())["pid"], dead);
  const fs::path moved = heartbeat_path().string() + ".stale-" + std::to_string(dead);
  EXPECT_EQ((*guard.crash())["quarantined"]["heartbeat"], moved.string());
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_EQ(read_json(heartbeat_path())["pid"], ::getpid()) << "a new heartbeat is written";
}

TEST_F(Acquisition, HeldLockWithoutHeartbeatTimesOut) {
  ASSERT_OK(quarn_optimizer_platform::files::real_file_system().create_directories(services()));
  // Another open file of the lock holds it (as another process would).
  quarn_optimizer_platform::files::UniqueFd holder(::open(lock_path().c_str(), O_RDWR | O_CREAT, 0666));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  // Unparsable text reads as no heartbeat, which leads to the error about a lock held without one.
  // The attempt first waits, since an owner that has just started may hold the lock before its
  // heartbeat is written.
  std::ofstream(heartbeat_path()) << "not json";
  ManualClock clock;
  const auto acquired = ownership::acquire_service_ownership_in(home_, config_, doors(&clock));
  ASSERT_FALSE(acquired.ok());
  EXPECT_EQ(acquired.error().to_string(),
            "optimizer invariant violated: GEPA service lock held without heartbeat: " +
                lock_path().string());
  // A new manual clock gives the starting time, so the difference is what the attempt waited: at
  // least 2 seconds of clock time, without the test itself having to take that long.
  EXPECT_GE(clock.now() - ManualClock().now(), std::chrono::seconds(2));
}

TEST_F(Acquisition, HeldLockAndStaleHeartbeatOfADeadOwnerIsNotMovedAside) {
  // Whoever holds the lock is alive, whatever the heartbeat names: moving
  // its files aside would give the identity two owners.
  ASSERT_OK(quarn_optimizer_platform::files::real_file_system().create_directories(services()));
  quarn_optimizer_platform::files::UniqueFd holder(::open(lock_path().c_str(), O_RDWR | O_CREAT, 0666));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  const int dead = quarn_test::reaped_child_pid();
  ASSERT_GT(dead, 0) << "no child to stand for the dead owner";
  std::ofstream(heartbeat_path()) << Json{{"pid", dead}}.dump();
  ManualClock clock;
  const auto acquired = ownership::acquire_service_ownership_in(home_, config_, doors(&clock));
  ASSERT_FALSE(acquired.ok());
  EXPECT_EQ(acquired.error().to_string(),
            "optimizer invariant violated: timed out breaking stale GEPA service lock " +
                lock_path().string());
  // The name a quarantined lock would have had: with pid 4242 it would end in .lock.stale-4242.
  EXPECT_FALSE(fs::exists(lock_path().string() + ".stale-" + std::to_string(dead)));
  EXPECT_EQ(read_json(heartbeat_path()), (Json{{"pid", dead}}));
}

TEST_F(Acquisition, FreshnessBoundaryOfALiveOwner) {
  // The live owner is this process, holding the lock through another file.
  ASSERT_OK(quarn_optimizer_platform::files::real_file_system().create_directories(services()));
  quarn_optimizer_platform::files::UniqueFd holder(::open(lock_path().c_str(), O_RDWR | O_CREAT, 0666));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  ManualClock clock;
  const auto now = clock.now();
  const auto pid = static_cast<std::uint32_t>(::getpid());
  struct Case { const char* name; std::chrono::milliseconds age; const char* code; };
  // A heartbeat is fresh while its age is below 10 seconds: 9900 ms still counts and exactly 10000
  // ms does not. A last_seen 5 seconds ahead gives an age of -5000 ms and is fresh as well. The
  // stale case ends in the invariant error because the pid is the test's own, which is not
  // signalled, and the lock stays held.
  const Case kCases[] = {
      {"9.9 s is fresh", std::chrono::milliseconds(9900), "already_running"},
      {"future is fresh", std::chrono::milliseconds(-5000), "already_running"},
      {"10 s is stale", std::chrono::milliseconds(10000), "quarn_optimizer_invariant_error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ofstream(heartbeat_path())
        << heartbeat_for(pid, quarn_optimizer_platform::text::format_rfc3339(clock.now() - c.age)).dump();
    // The stale attempt runs its clock forward while waiting. A clock of its own for each case
    // keeps the base time, and with it the ages, exact.
    ManualClock attempt_clock(clock.now());
    const auto acquired = ownership::acquire_service_ownership_in(home_, config_, doors(&attempt_clock));
    ASSERT_FALSE(acquired.ok());
    EXPECT_EQ(acquired.error().error_code(), c.code) << acquired.error().to_string();
  }
  (void)now;
}

TEST_F(Acquisition, LiveOrphanHoldingNoLockIsStopped) {
  // A child of this process: the same executable, alive, with a start time
  // of its own — an orphaned owner left behind by a crashed service.
  const pid_t child = ::fork();
  // The child waits here for the signal and leaves through _exit, so it cannot run the rest of the
  // tests or flush the parent's buffered output a second time.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ASSERT_OK(quarn_optimizer_platform::files::real_file_system().create_directories(services()));
  std::ofstream(heartbeat_path())
      << heartbeat_for(static_cast<std::uint32_t>(child), "2000-01-01T00:00:00Z").dump();
  // The default signals door is in use, so this really signals the child. The lock is free, the
  // heartbeat is long out of date and the identity matches a live process, which together make it
  // an orphan.
  auto acquired = ownership::acquire_service_ownership_in(home_, config_, doors());
  int status = 0;
  // Reaped before the result is checked, so that a failed acquisition does not leave an ended
  // child behind. If the child had not been stopped, this call would block.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_OK(acquired);
  EXPECT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(acquired->crash());
  EXPECT_EQ((*acquired->crash())["reason"], "orphan_sidecar");
  EXPECT_EQ((*acquired->crash())["signal"], 15);
  // The orphan was stopped, not found dead, so the record carries a signal and no quarantined
  // files.
  EXPECT_FALSE(acquired->crash()->contains("quarantined"));
}

TEST_F(Acquisition, AKilledOwnerNotYetReapedIsTakenOverAtOnce) {
  // A child of this process that has ended and that this process has not
  // reaped: it still answers signal 0 and keeps its stat line and start
  // time, as a service killed under a shell that started it with "&".
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Its identity and a heartbeat it wrote a moment ago.
  const Json heartbeat = heartbeat_for(static_cast<std::uint32_t>(child),
                                       quarn_optimizer_platform::text::format_rfc3339(
                                           quarn_optimizer_platform::system::real_clock().now()));
  siginfo_t info{};
  // WNOWAIT waits for the child to end but leaves it unreaped. Without it the pid would vanish and
  // the test would repeat the plain dead owner case.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  ASSERT_OK(quarn_optimizer_platform::files::real_file_system().create_directories(services()));
  std::ofstream(heartbeat_path()) << heartbeat.dump();
  auto acquired = ownership::acquire_service_ownership_in(home_, config_, doors());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_OK(acquired);
  ASSERT_TRUE(acquired->crash());
  // The heartbeat is only moments old, yet the owner counts as gone: freshness does not protect a
  // process that has ended when its lock is free.
  EXPECT_EQ((*acquired->crash())["reason"], "stale_heartbeat");
  EXPECT_EQ((*acquired->crash())["pid"], child);
}

TEST(ProcessIdentity, RunningStartIdentityLeavesOutEndedProcesses) {
  const std::string tail = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 20 21";
  struct Case {
    const char* state;
    std::optional<std::string> start;
  };
  // Sleeping, running, blocked and stopped processes still exist as owners and keep their start
  // time. Z has ended but is not yet reaped and X is dead, so both give nothing although 4242 is
  // present in the line.
  const Case kCases[] = {{"S", "4242"}, {"R", "4242"}, {"D", "4242"}, {"T", "4242"},
                         {"Z", std::nullopt}, {"X", std::nullopt}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.state);
    // The name contains ") Z" on purpose: a parser that stopped at the first closing parenthesis
    // would read Z as the state in every case.
    EXPECT_EQ(ownership::running_start_identity_from_stat(std::string("77 (a) Z) ") + c.state +
                                                          tail),
              c.start);
  }
}

TEST_F(Acquisition, RefreshWritesTheBoundAddress) {
  ASSERT_OK_AND_ASSIGN(auto guard, ownership::acquire_service_ownership_in(home_, config_, doors()));
  // The address is not part of the identity, so the changed copy still belongs to the same
  // heartbeat file and heartbeat_path() finds it.
  auto bound = config_;
  bound.bind_addr = "127.0.0.1:40000";
  ASSERT_OK(ownership::refresh_owned_heartbeat(guard, bound, "http://127.0.0.1:40000", "start"));
  const Json heartbeat = read_json(heartbeat_path());
  EXPECT_EQ(heartbeat["service_url"], "http://127.0.0.1:40000");
  EXPECT_EQ(heartbeat["bind"], "127.0.0.1:40000");
  EXPECT_EQ(heartbeat["started_at"], "start");
}

// As the system answers for a process of another user: it exists, and no
// signal reaches it.
class ForeignSignals final : public ownership::ProcessSignals {
 public:
  int send(pid_t pid, int signal_number) const override {
    std::lock_guard lock(mutex_);
    sent_.emplace_back(pid, signal_number);
    // kill reports a refusal as -1 with errno set. EPERM means that the process exists, unlike
    // ESRCH, so it must not be read as a dead owner.
    errno = EPERM;
    return -1;
  }
  std::vector<std::pair<pid_t, int>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<pid_t, int>> sent_;
};

// Signal 0 delivers nothing and only asks whether a process exists, so probes are allowed where
// real signals are not. An empty list passes too.
bool only_probes(const std::vector<std::pair<pid_t, int>>& sent) {
  for (const auto& [pid, signal_number] : sent) {
    if (signal_number != 0) return false;
  }
  return true;
}

// The boot as the door reports it: a machine booted again since the
// heartbeat was written.
class FixedBoot final : public ownership::BootIdentity {
 public:
  explicit FixedBoot(std::string boot) : boot_(std::move(boot)) {}
  std::optional<std::string> boot_id() const override { return boot_; }

 private:
  std::string boot_;
};

TEST_F(Acquisition, ALiveProcessNamedByTheHeartbeatOfAFreeLock) {
  // A child of this process runs the same executable: it passes for the
  // service the heartbeat names. The signals door records instead of
  // sending, so the child lives through every case.
  struct PausedChild {
    // The fork happens while the member is initialized, so both processes enter the constructor
    // body. The child pauses there and never gets back to the test.
    pid_t pid = ::fork();
    PausedChild() {
      if (pid == 0) {
        ::pause();
        ::_exit(0);
      }
    }
    // Ended however the test ends: a child left paused would hold the test
    // program's output open.
    ~PausedChild() {
      // A failed fork leaves -1 here, and kill with -1 would reach every process this user may
      // signal.
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } child;
  ASSERT_GT(child.pid, 0);
  ManualClock clock;
  const std::string fresh = quarn_optimizer_platform::text::format_rfc3339(clock.now());
  const std::string stale = "2000-01-01T00:00:00Z";
  // Differs from the boot id that heartbeat_for writes, so the record seems to come from before a
  // restart although pid and start time still match.
  const FixedBoot rebooted("00000000-0000-0000-0000-000000000000");
  struct Case {
    const char* name;
    const std::string* last_seen;
    const ownership::BootIdentity* boot;
    const char* outcome;  // the error code, or the crash record's reason
    bool signalled;
  };
  const Case kCases[] = {
      // A working service whose lock file was replaced under it: it still
      // holds the database and stops itself at its next beat.
      {"fresh, this boot", &fresh, &ownership::real_boot_identity(), "already_running", false},
      {"stale, this boot", &stale, &ownership::real_boot_identity(), "orphan_sidecar", true},
      // Pids and start times begin again at every boot.
      {"stale, booted since", &stale, &rebooted, "stale_heartbeat", false},
      {"fresh, booted since", &fresh, &rebooted, "stale_heartbeat", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A home of its own for each case, so that files left or moved by one do not affect the next.
    // The database is shared, which works because the guard of each pass is released at the end of
    // the loop body.
    const fs::path home = scratch_.path() / c.name;
    const fs::path services = home / "services";
    ASSERT_OK(quarn_optimizer_platform::files::real_file_system().create_directories(services));
    std::ofstream(services / (ownership::service_id_for(config_) + ".json"))
        << heartbeat_for(static_cast<std::uint32_t>(child.pid), *c.last_seen).dump();
    // Declared before the acquisition result, as is attempt, so both outlive the guard that may
    // still use them.
    RecordingSignals signals;
    auto attempt = doors(&clock);
    attempt.signals = &signals;
    attempt.boot = c.boot;
    auto acquired = ownership::acquire_service_ownership_in(home, config_, attempt);
    // Probes do not count as signalling; at least one real signal must have been recorded for the
    // stale orphan and none in the other cases.
    EXPECT_EQ(!only_probes(signals.sent()), c.signalled);
    // Folds the three possible results into one string: the error code when refused, the reason
    // when something was taken over, and a fixed text for a clean start, which no case expects.
    const std::string outcome =
        !acquired.ok()        ? std::string(acquired.error().error_code())
        : acquired->crash()   ? (*acquired->crash())["reason"].get<std::string>()
                              : "owned without a crash record";
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(Heartbeat, OneIdentityHoweverTheDatabaseIsNamed) {
  ScratchDir scratch;
  fs::create_directories(scratch.path() / "sub");
  // The file has to exist, because the canonical form can be worked out only for a real file. The
  // directory sub is needed too, for sub/.. to lead anywhere.
  std::ofstream(scratch.path() / "w.db") << "";
  fs::create_symlink(scratch.path() / "w.db", scratch.path() / "link.db");
  auto config = config_for(scratch);
  config.db_path = (scratch.path() / "w.db").string();
  const std::string expected = ownership::service_id_for(config);
  const fs::path before = fs::current_path();
  fs::current_path(scratch.path());
  for (const char* spelling : {"w.db", "./w.db", "sub/../w.db", "link.db", ".//w.db"}) {
    SCOPED_TRACE(spelling);
    config.db_path = spelling;
    EXPECT_EQ(ownership::service_id_for(config), expected);
    // The expected path is canonical as well, since the scratch directory may itself lie behind a
    // symbolic link.
    EXPECT_EQ(ownership::resolved_db_path(config), fs::canonical(scratch.path() / "w.db").string());
  }
  fs::current_path(before);
}

TEST_F(Acquisition, ASecondServiceOnTheDatabaseUnderAnotherIdentityIsAlreadyRunning) {
  ASSERT_OK_AND_ASSIGN(auto first, ownership::acquire_service_ownership_in(home_, config_, doors()));
  struct Case { const char* name; const char* home; const char* instance; const char* db; };
  // Another home or instance id leads to a different identity lock, which is free, so the lock on
  // the database has to refuse these two. The other spelling resolves to the same database and
  // thus to the same identity. A null member keeps the first owner's value.
  const Case kCases[] = {
      {"another GEPA home", "other-home", nullptr, nullptr},
      {"another instance id", nullptr, "second", nullptr},
      {"the database spelled otherwise", nullptr, nullptr, "/./service.sqlite"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto config = config_;
    if (c.instance) config.instance_id = c.instance;
    if (c.db) config.db_path = scratch_.path().string() + c.db;
    const fs::path home = c.home ? scratch_.path() / c.home : home_;
    const auto second = ownership::acquire_service_ownership_in(home, config, doors());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().error_code(), "already_running");
    // The pid and address are those of the first owner, also where the second attempt found no
    // heartbeat in its own home.
    EXPECT_EQ(second.error().to_string(),
              fmt::format("already running pid={} service_url=http://127.0.0.1:8879", ::getpid()));
  }
  // The first owner's record beside the database is what they report.
  const std::string database = ownership::resolved_db_path(config_);
  EXPECT_EQ(read_json(ownership::database_owner_path(database))["pid"], ::getpid());
}

TEST_F(Acquisition, ReleaseFreesTheDatabaseForAnotherIdentity) {
  const std::string database = ownership::resolved_db_path(config_);
  {
    ASSERT_OK_AND_ASSIGN(auto first,
                         ownership::acquire_service_ownership_in(home_, config_, doors()));
    EXPECT_TRUE(fs::exists(ownership::database_owner_path(database)));
  }
  // The owner record beside the database goes with the guard. If it stayed, the next start from
  // another home would meet a leftover record.
  EXPECT_FALSE(fs::exists(ownership::database_owner_path(database)));
  ASSERT_OK_AND_ASSIGN(auto other,
                       ownership::acquire_service_ownership_in(scratch_.path() / "other-home",
                                                               config_, doors()));
  // Neither the new home nor the database holds anything of the earlier owner, so this is a plain
  // start without a crash record.
  EXPECT_FALSE(other.crash());
}

TEST_F(Acquisition, HeldLockWithAFreshHeartbeatIsAlreadyRunningWhateverItsIdentity) {
  ASSERT_OK(quarn_optimizer_platform::files::real_file_system().create_directories(services()));
  quarn_optimizer_platform::files::UniqueFd holder(::open(lock_path().c_str(), O_RDWR | O_CREAT, 0666));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  ManualClock clock;
  const std::string fresh = quarn_optimizer_platform::text::format_rfc3339(clock.now());
  struct Case { const char* name; std::function<Json()> heartbeat; bool foreign; };
  // With the lock held, a fresh heartbeat is enough to refuse, whether or not the named process
  // can be verified. Pid 2000000000 still fits pid_t but is above the highest pid Linux hands out,
  // so its start identity is empty. The parent's pid serves as a live process that is neither this
  // one nor its child.
  const Case kCases[] = {
      {"a container's first process", [&] { return heartbeat_for(1, fresh); }, false},
      {"another build",
       [&] {
         Json heartbeat = heartbeat_for(static_cast<std::uint32_t>(::getppid()), fresh);
         heartbeat["exe_digest"] = "sha256:" + std::string(64, '0');
         return heartbeat;
       },
       false},
      {"another user's process (EPERM)",
       [&] { return heartbeat_for(static_cast<std::uint32_t>(::getppid()), fresh); }, true},
      {"no /proc entry to read", [&] { return heartbeat_for(2'000'000'000u, fresh); }, false},
      {"an older build without a boot id",
       [&] {
         Json heartbeat = heartbeat_for(static_cast<std::uint32_t>(::getppid()), fresh);
         heartbeat.erase("boot_id");
         return heartbeat;
       },
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Json heartbeat = c.heartbeat();
    std::ofstream(heartbeat_path()) << heartbeat.dump();
    RecordingSignals recording;
    ForeignSignals foreign;
    auto attempt = doors(&clock);
    // The casts give both branches a common pointer type. The door that is not chosen records
    // nothing and so passes the probe check below.
    attempt.signals = c.foreign ? static_cast<const ownership::ProcessSignals*>(&foreign)
                                : static_cast<const ownership::ProcessSignals*>(&recording);
    const auto acquired = ownership::acquire_service_ownership_in(home_, config_, attempt);
    ASSERT_FALSE(acquired.ok());
    EXPECT_EQ(acquired.error().error_code(), "already_running") << acquired.error().to_string();
    EXPECT_TRUE(only_probes(recording.sent()));
    EXPECT_TRUE(only_probes(foreign.sent()));
    // Compared with the very value written above, so any rewriting of the record would show as
    // well as a move.
    EXPECT_EQ(read_json(heartbeat_path()), heartbeat) << "nothing moved aside";
    EXPECT_TRUE(fs::exists(lock_path()));
  }
}

TEST_F(Acquisition, HeldLockWithAStaleHeartbeatIsSignalledOnlyWhenItsIdentityMatches) {
  ASSERT_OK(quarn_optimizer_platform::files::real_file_system().create_directories(services()));
  quarn_optimizer_platform::files::UniqueFd holder(::open(lock_path().c_str(), O_RDWR | O_CREAT, 0666));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  const std::string stale = "2000-01-01T00:00:00Z";
  const int dead = quarn_test::reaped_child_pid();
  ASSERT_GT(dead, 0) << "no child to stand for the dead process";
  struct Case { const char* name; std::function<Json()> heartbeat; };
  // Each record fails a condition for signalling: a protected pid, another boot, another
  // executable or no living process. Since the lock stays held, the attempt can neither take over
  // nor report a fresh owner, and so it times out.
  const Case kCases[] = {
      // It matches (pid 1 runs this very executable in a container), but
      // pid 1 is never signalled.
      {"pid 1",
       [&] { return heartbeat_for(1, stale); }},
      {"a record from before a reboot",
       [&] {
         Json heartbeat = heartbeat_for(static_cast<std::uint32_t>(::getppid()), stale);
         heartbeat["boot_id"] = "00000000-0000-0000-0000-000000000000";
         return heartbeat;
       }},
      {"another build",
       [&] {
         Json heartbeat = heartbeat_for(static_cast<std::uint32_t>(::getppid()), stale);
         heartbeat["exe_digest"] = "sha256:" + std::string(64, '0');
         return heartbeat;
       }},
      {"a dead pid", [&] { return heartbeat_for(static_cast<std::uint32_t>(dead), stale); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Json heartbeat = c.heartbeat();
    std::ofstream(heartbeat_path()) << heartbeat.dump();
    RecordingSignals signals;
    // A new clock for each case, because each attempt runs its clock forward until it gives up.
    ManualClock clock;
    auto attempt = doors(&clock);
    attempt.signals = &signals;
    const auto acquired = ownership::acquire_service_ownership_in(home_, config_, attempt);
    ASSERT_FALSE(acquired.ok());
    EXPECT_EQ(acquired.error().to_string(),
              "optimizer invariant violated: timed out breaking stale GEPA service lock " +
                  lock_path().string());
    EXPECT_TRUE(only_probes(signals.sent()));
    EXPECT_EQ(read_json(heartbeat_path()), heartbeat) << "nothing moved aside";
  }
}

// A guard's shared state built by hand around locks of the test's own, so
// that one beat runs on the test's thread.
class Beats : public ::testing::Test {
 protected:
  ScratchDir scratch_{"quarn-beats"};
  quarn_optimizer_platform::files::FaultyFileSystem files_;
  ManualClock clock_;
  std::vector<std::string> log_;
  std::vector<std::string> lost_;
  ownership::HeartbeatShared shared_;

  // The doors lead to the members of the fixture: the clock is manual, the file system can be told
  // to fail, and log lines and lost ownership are collected for the tests to count.
  void SetUp() override {
    shared_.config = config_for(scratch_);
    shared_.service_url = "http://127.0.0.1:1";
    shared_.doors.clock = &clock_;
    shared_.doors.files = &files_;
    shared_.doors.log_line = [this](std::string_view line) { log_.emplace_back(line); };
    shared_.doors.on_lost = [this](std::string_view reason) { lost_.emplace_back(reason); };
    auto& held = shared_.held;
    held.lock_path = scratch_.path() / "id.lock";
    held.heartbeat_path = scratch_.path() / "id.json";
    held.database_lock_path = scratch_.path() / "service.sqlite.gepa-service.lock";
    held.owner_path = scratch_.path() / "service.sqlite.gepa-service.json";
    hold_locks();
  }
  void hold_locks() {
    auto& held = shared_.held;
    // The old locks are dropped first. Where the path still names the same file, the held lock
    // would conflict with a new open of it, even within this process, and the try below would come
    // back empty.
    held.lock.reset();
    held.database_lock.reset();
    auto lock = files_.try_lock_exclusive(held.lock_path);
    auto database_lock = files_.try_lock_exclusive(held.database_lock_path);
    // Covers both ways to fail, an error and a lock held elsewhere. In a helper, ASSERT ends only
    // the helper and not the test that called it.
    ASSERT_TRUE(lock.ok() && *lock && database_lock.ok() && *database_lock);
    held.lock = std::move(**lock);
    held.database_lock = std::move(**database_lock);
    // A lost lock leaves this flag set, so it has to be cleared before beats can run again on the
    // new locks.
    shared_.stop = false;
  }
  bool beat() {
    // heartbeat_beat runs with the shared mutex already held. It returns true while the beats
    // should go on and false once they must stop.
    std::lock_guard lock(shared_.mutex);
    return ownership::heartbeat_beat(shared_);
  }
};

TEST_F(Beats, WriteFailuresAreLoggedOncePerOutage) {
  ASSERT_TRUE(beat());
  EXPECT_TRUE(fs::exists(shared_.held.heartbeat_path));
  // The heartbeat is put in place by a rename, so failing that step stands for a write that could
  // not be finished.
  files_.fail_rename(ENOSPC);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(beat()) << "a failed write does not end the beats";
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("heartbeat write failed"), std::string::npos) << log_[0];
  files_.clear_faults();
  // A successful write ends the outage and lets the next failure be logged again. Three failures,
  // a success and two more failures give two lines, not five.
  EXPECT_TRUE(beat());
  files_.fail_rename(EIO);
  EXPECT_TRUE(beat());
  EXPECT_TRUE(beat());
  EXPECT_EQ(log_.size(), 2u) << "a second outage, a second line";
  // A failed write is not a loss of ownership, as the locks are still held.
  EXPECT_TRUE(lost_.empty());
}

TEST_F(Beats, ALockFileNoLongerTheOneLockedStopsTheBeats) {
  for (const bool database : {false, true}) {
    SCOPED_TRACE(database ? "database lock" : "identity lock");
    // The first pass leaves the identity lock moved aside and the beats stopped. New locks at both
    // paths let the second pass lose only the database lock.
    hold_locks();
    lost_.clear();
    const fs::path& moved = database ? shared_.held.database_lock_path : shared_.held.lock_path;
    // Moved aside, and another start's heartbeat now in place.
    fs::rename(moved, moved.string() + ".stale-1");
    // The lock itself is still held, because it follows the file and not its name. The beat has to
    // notice that the path no longer leads to the locked file, and it must do so before writing
    // over this heartbeat.
    std::ofstream(shared_.held.heartbeat_path) << R"({"pid": 4242})";
    EXPECT_FALSE(beat());
    EXPECT_EQ(read_json(shared_.held.heartbeat_path), Json::parse(R"({"pid": 4242})"))
        << "another owner's heartbeat is not rewritten";
    ASSERT_EQ(lost_.size(), 1u);
    // The reason names the path of the lock that was lost, which tells the two passes apart.
    EXPECT_NE(lost_[0].find(moved.string()), std::string::npos) << lost_[0];
    EXPECT_FALSE(beat()) << "the beats stay stopped";
    // The loss is reported once; later beats return false without calling on_lost again.
    EXPECT_EQ(lost_.size(), 1u);
  }
}

}  // namespace
