/*
 * Turns the settings of a decoded configuration that depend on their surroundings into concrete
 * ones: relative paths are joined onto the configuration's directory, and a container pool target
 * becomes a URL. Path work is done on text alone. The file system is reached only through
 * ConfigFiles, whose POSIX implementation is here, and the pool address may come from the
 * environment. Both resolving methods change the configuration in place, so they belong after
 * decoding and before validation.
 */
#include "platform/config/run_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::config {
namespace {

class RealConfigFiles final : public ConfigFiles {
 public:
  Result<std::string> read_text(const std::string& path) const override {
    // Blocking on purpose: a configuration handed over through a pipe
    // (process substitution) is read once its writer has written it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return OptimizerError::io_errno(path, errno);
    std::string out;
    char buffer[16384];
    // Keeps the errno of a failed read, because the close below may overwrite errno before the
    // error is built. A directory ends up here too: it opens for reading, but reading it fails.
    int failure = 0;
    for (;;) {
      const ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      if (count == 0) break;
      out.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    if (failure != 0) return OptimizerError::io_errno(path, failure);
    if (!text::is_valid_utf8(out)) {
      return OptimizerError::io(path, error::IoSource::other("stream did not contain valid UTF-8"));
    }
    return out;
  }

  std::optional<std::string> current_dir() const override {
    std::string buffer(PATH_MAX, '\0');
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) return std::nullopt;
    // getcwd leaves a NUL-terminated text in the larger buffer. Without cutting at that NUL, the
    // padding would become part of every path joined onto this one.
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
  }

  // Any failure of stat counts as absence, so a dangling link or an entry behind an unsearchable
  // directory does not exist for the upward search.
  bool exists(const std::string& path) const override {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
  }
};

// The components of a path: the pieces between slashes, without empty ones
// and without "." except as the first piece of a relative path.
struct PathComponents {
  bool absolute = false;
  std::vector<std::string_view> pieces;
};

// "./a//b/." gives ".", "a", "b", and "/./a/" gives an absolute path with the single piece "a";
// ".." is kept like a name. The pieces are views into `path`, so the text behind it must outlive
// the result.
PathComponents components_of(std::string_view path) {
  PathComponents out;
  out.absolute = is_absolute_path(path);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    const bool leading = start == 0;
    if (!piece.empty() && (piece != "." || (leading && !out.absolute))) out.pieces.push_back(piece);
    start = end + 1;
  }
  return out;
}

// The result is absolute only if one of the two arguments is: with "." standing in for an
// unreadable working directory, base "conf" gives "./conf".
std::string absolute_base(std::string_view base, std::string_view working_dir) {
  if (is_absolute_path(base)) return std::string(base);
  return join_path(working_dir, base);
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

bool equals_ignoring_ascii_case(std::string_view left, std::string_view right) {
  return text::ascii_lowercase(left) == text::ascii_lowercase(right);
}

void absolutize_in_place(std::string_view base, std::string& value, const ConfigFiles& files) {
  value = absolutize(base, value, files);
}

// An absent setting stays absent, so later code can still tell "not configured" from a path.
void absolutize_in_place(std::string_view base, std::optional<std::string>& value,
                         const ConfigFiles& files) {
  if (value) absolutize_in_place(base, *value, files);
}

}  // namespace

const ConfigFiles& real_config_files() {
  static const RealConfigFiles files;
  return files;
}

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

// An empty `second` still gets the slash: "/w" and "" give "/w/". That is harmless when the result
// is joined again, since no second slash is added.
std::string join_path(std::string_view first, std::string_view second) {
  if (first.empty() || is_absolute_path(second)) return std::string(second);
  std::string out(first);
  if (out.back() != '/') out.push_back('/');
  out.append(second);
  return out;
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "run.toml" gives the empty text rather than
// nothing. Callers must keep these last two results apart: empty means the working directory,
// absent means there is nowhere further up.
std::optional<std::string> parent_path(std::string_view path) {
  PathComponents parts = components_of(path);
  if (parts.pieces.empty()) {
    // The root has no parent, and nor has the empty path.
    return std::nullopt;
  }
  parts.pieces.pop_back();
  std::string out = parts.absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.pieces.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts.pieces[i]);
  }
  return out;
}

std::string absolutize(std::string_view base, std::string_view value, const ConfigFiles& files) {
  if (is_absolute_path(value)) return std::string(value);
  const std::string working_dir = files.current_dir().value_or(".");
  return join_path(absolute_base(base, working_dir), value);
}

std::string search_upward(std::string_view base, const std::string& entry,
                          const ConfigFiles& files) {
  // A leading "." counts as a component, so "./tool" has two and is searched for, while "tool" has
  // one and is left to be found as a program name.
  if (is_absolute_path(entry) || components_of(entry).pieces.size() < 2) return entry;
  std::string directory;
  if (is_absolute_path(base)) {
    directory = std::string(base);
  } else {
    // Without a working directory there is nothing to search from.
    const auto working_dir = files.current_dir();
    if (!working_dir) return entry;
    directory = join_path(*working_dir, base);
  }
  // For base "/a/b" and entry "bin/tool" this tries "/a/b/bin/tool", "/a/bin/tool" and
  // "/bin/tool". Each parent has one component fewer, so the loop ends at the root, which has no
  // parent.
  for (;;) {
    std::string candidate = join_path(directory, entry);
    if (files.exists(candidate)) return candidate;
    auto parent = parent_path(directory);
    if (!parent) return entry;
    directory = std::move(*parent);
  }
}

Status ContainerConfig::resolve_pool_target(const system::Environment& environment) {
  if (!pool) return ok_status();
  const std::string_view pool_id = text::trim_whitespace(pool->pool_id);
  if (pool_id.empty()) {
    return OptimizerError::config("container.pool.pool_id is required when container.pool is set");
  }
  // The id is pasted into the address unescaped, so an id like "a/b" would add a path segment and
  // address something else.
  QUARN_CHECK(reject_path_segment("container.pool.pool_id", pool_id));
  std::string_view task_id;
  if (pool->task_id) {
    task_id = text::trim_whitespace(*pool->task_id);
    if (!task_id.empty()) QUARN_CHECK(reject_path_segment("container.pool.task_id", task_id));
  }

  std::string base;
  if (pool->backend_base_url) {
    base = *pool->backend_base_url;
  } else {
    const auto variable = environment.get(kBackendUrlVariable);
    // A variable that is blank or not valid UTF-8 is treated like an unset one and gives way to
    // the default address.
    if (variable && text::is_valid_utf8(*variable) && !text::trim_whitespace(*variable).empty()) {
      base = std::string(text::trim_whitespace(*variable));
    } else {
      base = std::string(kDefaultPoolServiceBaseUrl);
    }
  }
  // The view points into `base`, which must stay unchanged until the address is built. Slashes go
  // first, so that "host/v1/" is recognised as ending in "/v1".
  std::string_view normalized = trim_trailing_slashes(text::trim_whitespace(base));
  // The address below adds its own "/v1", so a base already carrying it would repeat it. Only one
  // suffix is removed: "host/v1" and "host/api" both become "host", while "host/api/v1" becomes
  // "host/api".
  if (text::ends_with(normalized, "/v1")) {
    normalized.remove_suffix(3);
  } else if (text::ends_with(normalized, "/api")) {
    normalized.remove_suffix(4);
  }

  // Base "host", pool "p1" and task "t1" give "host/v1/pools/p1/tasks/t1/container"; with an
  // absent or blank task the "/tasks/t1" part is left out.
  std::string address = std::string(normalized) + "/v1/pools/" + std::string(pool_id);
  if (!task_id.empty()) address += "/tasks/" + std::string(task_id);
  address += "/container";

  const bool bearer_configured = auth_bearer_env && !text::trim_whitespace(*auth_bearer_env).empty();
  bool authorization_header = false;
  for (const auto& [name, value] : headers) {
    (void)value;
    if (equals_ignoring_ascii_case(text::trim_whitespace(name), "authorization")) {
      authorization_header = true;
    }
  }
  std::optional<std::string> bearer = auth_bearer_env;
  // The pool's key variable is only a fallback: a named bearer variable or an Authorization
  // header, in any letter case, wins. On a second run the name put here counts as configured and
  // is kept.
  if (!bearer_configured && !authorization_header) bearer = pool->api_key_env;

  // Members are assigned only after the last check that can fail, so an error leaves the
  // configuration as it was. A `url` set beside the pool is replaced.
  url = std::move(address);
  auth_bearer_env = std::move(bearer);
  return ok_status();
}

void QuarnOptimizerConfig::resolve_relative_paths(std::string_view base_dir,
                                                  const ConfigFiles& files) {
  absolutize_in_place(base_dir, run.output_dir, files);
  absolutize_in_place(base_dir, container.cwd, files);
  // A started container runs in the configuration's directory unless told
  // otherwise, so that the relative paths of its command (its script, its
  // data files) are read against the file like every other path in it.
  if (!container.command.empty() && !container.cwd) {
    container.cwd = absolute_base(base_dir, files.current_dir().value_or("."));
  }
  absolutize_in_place(base_dir, proposer.prompt.best_practices_path, files);
  absolutize_in_place(base_dir, proposer.nano_codex.record_dir, files);
  absolutize_in_place(base_dir, proposer.nano_codex.replay_dir, files);
  absolutize_in_place(base_dir, cache.path, files);
  // Commands are searched for instead of joined, because an entry may be a bare program name or a
  // plain argument, which must reach the command line unchanged.
  for (std::string& entry : proposer.command) entry = search_upward(base_dir, entry, files);
  const std::string_view workflow_spec = text::trim_whitespace(tresslin_workflow.spec);
  // A blank spec is left alone, since joining it would turn it into the path of the base directory
  // and hide that nothing was set.
  if (!workflow_spec.empty()) {
    tresslin_workflow.spec = absolutize(base_dir, workflow_spec, files);
  }
}

Status QuarnOptimizerConfig::resolve_runtime_targets(const system::Environment& environment) {
  return container.resolve_pool_target(environment);
}

}  // namespace quarn_optimizer_platform::config
