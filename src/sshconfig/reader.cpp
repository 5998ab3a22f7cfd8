/*
 * Reads an SSH folder's config and its config.d files into one flat list of directives, then works
 * out the options of each plain alias from that list. ReadDirectory() runs both halves; readInto()
 * parses a file and comes back to itself through includeInto(), with a shared ReaderState that
 * limits openings and stops cycles. The list keeps markers for includes and resets, because
 * resolveHost() replays it from the start for each alias and must know which section is in force.
 * It is passed on in Reading so that a jump host's name can be resolved the same way later.
 */
#include "sshconfig/reader.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

#include "base/strings.hpp"

namespace velmorane::sshconfig {

namespace fs = std::filesystem;

namespace {

// "<what> <path>: <reason>" keeping the system's reason as the cause.
base::Error systemError(std::string_view what, const std::string& path, int err) {
  return base::Wrapf(base::Error(std::strerror(err)), "ssh config: {} {}: {}", what, path, std::strerror(err));
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

// The whole file, at most one byte past the limit; the file is closed on
// every way out. A FIFO must not block the read, hence O_NONBLOCK.
base::Result<std::string> readBounded(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(systemError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor and not the path, so the file that is checked is the one that
  // is read, even if the path is replaced in between.
  if (::fstat(fd, &st) != 0) {
    return base::Fail(systemError("inspect", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("ssh config: {} is not a regular file", path));
  auto tooLarge = [&] { return base::Errorf("ssh config: {} exceeds {} bytes", path, kMaxFileBytes); };
  if (st.st_size > kMaxFileBytes) return base::Fail(tooLarge());
  std::string out;
  char buf[64 * 1024];
  // The bound is repeated here because the size seen above may be out of date; a file that keeps
  // growing cannot fill the memory.
  while (out.size() <= static_cast<std::size_t>(kMaxFileBytes)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data did. Nothing was lost, so the same read is tried again.
      if (errno == EINTR) continue;
      return base::Fail(systemError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // The file grew after it was inspected.
  if (out.size() > static_cast<std::size_t>(kMaxFileBytes)) return base::Fail(tooLarge());
  return out;
}

base::Status readInto(const std::string& path, ReaderState& state, int depth, std::vector<Directive>& out);

base::Status includeInto(const Line& line, ReaderState& state, int depth, std::vector<Directive>& out) {
  for (const auto& pattern : line.args) {
    auto matches = includeMatches(pattern, state.folder);
    if (!matches) return base::Fail(matches.error());
    for (const auto& file : *matches) {
      // The pair of markers lets resolveHost() return to the section that holds the Include line.
      // Without them a Host line in the included file would also govern the lines after the
      // Include.
      out.push_back({Directive::Kind::IncludeBegin, "", {}, canonicalPath(file)});
      if (auto st = readInto(file, state, depth + 1, out); !st) return st;
      out.push_back({Directive::Kind::IncludeEnd, "", {}, canonicalPath(file)});
    }
  }
  return base::Ok();
}

base::Status readInto(const std::string& path, ReaderState& state, int depth, std::vector<Directive>& out) {
  if (depth > kMaxIncludeDepth) return base::Fail(base::Errorf("ssh config: include depth exceeds {}", kMaxIncludeDepth));
  std::string canonical = canonicalPath(path);
  // openNow holds the files on the present include path only. A file may therefore be included
  // twice one after the other, but not from within itself.
  if (state.openNow.count(canonical) != 0) return base::Fail(base::Errorf("ssh config: include cycle at {}", path));
  // Counts openings and not distinct files: a file included three times uses up three.
  if (++state.opened > kMaxFiles) return base::Fail(base::Errorf("ssh config: more than {} files included", kMaxFiles));

  auto text = readBounded(path);
  if (!text) return base::Fail(text.error());
  // Entered only once the text is there, so the returns above have nothing to undo.
  state.openNow.insert(canonical);
  state.read.insert(canonical);

  std::string_view rest = *text;
  // Editors on some systems start a UTF-8 file with a byte-order mark. Read
  // as part of the first keyword it would hide the first Host line, and the
  // options of that section would apply to every alias.
  if (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
  base::Status result = base::Ok();
  while (!rest.empty() && result) {
    // A last line without a line break gives npos: substr then takes all that is left, and rest
    // becomes empty, which ends the loop.
    std::size_t end = rest.find('\n');
    std::string_view raw = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    auto line = parseLine(raw);
    // Blank lines, comments and lines that parseLine() cannot read are passed over; they do not
    // end the reading.
    if (!line) continue;
    if (line->key == "include") {
      // The included directives land in the list exactly where the Include stood. The place
      // matters, because resolveHost() keeps the first value it meets for an option.
      result = includeInto(*line, state, depth, out);
    } else {
      out.push_back({Directive::Kind::Option, std::move(line->key), std::move(line->args), canonical});
    }
  }
  // Reached after a failed include as well, so the file never stays marked as open.
  state.openNow.erase(canonical);
  return result;
}

// A decimal port, an optional sign allowed; service names are not looked up.
std::optional<int> parsePort(std::string_view text) {
  // from_chars takes a minus sign but no plus, so the plus is removed by hand. "+22" gives 22; "+"
  // alone, "22x" and "0" give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

std::string resolveIdentityFile(const std::string& value, const Tokens& tokens, const std::string& folder) {
  // An empty result means that no key file is named; "none" in any case is ssh's word for that.
  if (value.empty() || base::EqualFold(base::TrimSpace(value), "none")) return "";
  // In OpenSSH's order: the home folder, then environment references, then
  // tokens. A path ssh could not expand names no key.
  auto withEnvironment = expandEnvironment(expandHome(value, folder));
  if (!withEnvironment) return "";
  bool unknown = false;
  std::string expanded = expandTokens(*withEnvironment, tokens, &unknown);
  if (unknown) return "";
  return cleanPath(expanded);
}

}  // namespace

std::optional<std::string> expandEnvironment(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A dollar sign without a brace after it is ordinary text and is copied.
    if (value[i] != '$' || i + 1 >= value.size() || value[i + 1] != '{') {
      out += value[i];
      continue;
    }
    std::size_t close = value.find('}', i + 2);
    if (close == std::string_view::npos) return std::nullopt;
    std::string name(value.substr(i + 2, close - i - 2));
    // An empty name, a name with other characters and an unset variable all make the whole value
    // unusable, instead of leaving a half-expanded path. A variable that is set but empty is
    // accepted.
    bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    const char* found = valid ? std::getenv(name.c_str()) : nullptr;
    if (found == nullptr) return std::nullopt;
    out += found;
    // The loop's own step then moves past the closing brace.
    i = close;
  }
  return out;
}

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  // Works on the text alone and does not follow links: /a/x/../b/ becomes /a/b/, and the loop
  // below takes off the final slash. The root keeps its slash.
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string canonicalPath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // If no absolute path can be formed, the path is cleaned as given, so the caller still gets a
  // usable key.
  return cleanPath(ec ? path : abs.string());
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts as a file, and a link to nothing does
  // not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Result<std::vector<Directive>> readFile(const std::string& path, ReaderState& state, int depth) {
  std::vector<Directive> out;
  if (auto st = readInto(path, state, depth, out); !st) return base::Fail(st.error());
  return out;
}

std::optional<std::vector<std::string>> splitFields(std::string_view text) {
  std::vector<std::string> args;
  std::string current;
  bool escaped = false;
  char quote = 0;
  // One pass with two pieces of state: the open quote, if any, and whether the last character was
  // a backslash. Quotes do not end a word, so a"b c"d is the single word "ab cd". Backslashes are
  // ordinary characters between single quotes.
  for (char c : text) {
    if (escaped) {
      if (!(isBlank(c) || c == '"' || c == '#' || c == '\'' || c == '\\')) current += '\\';
      current += c;
      escaped = false;
    } else if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        current += c;
      }
    } else if (quote == '"') {
      if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quote = 0;
      } else {
        current += c;
      }
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      break;
    } else if (isBlank(c)) {
      // Only words with content are stored, so a pair of quotes with nothing between them gives no
      // argument.
      if (!current.empty()) args.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (escaped) current += '\\';
  // A quote left open makes the whole line unreadable; parseLine() then drops it.
  if (quote != 0) return std::nullopt;
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

std::optional<Line> parseLine(std::string_view raw) {
  std::string_view line = base::TrimSpace(raw);
  if (line.empty() || line.front() == '#') return std::nullopt;
  std::size_t end = line.find_first_of(" \t=");
  // Refuses a line that starts with '=' and a keyword with nothing after it.
  if (end == 0 || end == std::string_view::npos) return std::nullopt;
  Line out;
  out.key = base::ToLower(base::TrimSpace(line.substr(0, end)));
  std::string_view rest = line.substr(end);
  auto skipBlanks = [&] {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  };
  skipBlanks();
  // One equals sign may separate keyword and value, so "Port 22", "Port=22" and "Port = 22" read
  // alike.
  if (!rest.empty() && rest.front() == '=') {
    rest.remove_prefix(1);
    skipBlanks();
  }
  auto args = splitFields(rest);
  // A Line that is returned has at least one argument. resolveHost() depends on this when it takes
  // the front of args.
  if (!args || args->empty()) return std::nullopt;
  out.args = std::move(*args);
  return out;
}

std::string expandHome(const std::string& path, const std::string& folder) {
  // Home is the parent of the SSH folder and not the HOME variable: with /home/u/.ssh, "~" is
  // /home/u.
  std::string home = fs::path(folder).parent_path().string();
  if (path == "~") return home;
  if (path.rfind("~/", 0) != 0) return path;
  // The extra slashes have to go: joining with a path that begins with a slash would throw the
  // home folder away. "~//keys" thus becomes keys inside home. A form such as "~name" was returned
  // unchanged above.
  std::size_t start = path.find_first_not_of('/', 1);
  return start == std::string::npos ? home : (fs::path(home) / path.substr(start)).string();
}

base::Result<std::vector<std::string>> includeMatches(const std::string& pattern, const std::string& folder) {
  std::string expanded = expandHome(pattern, folder);
  // Relative patterns start at the SSH folder, whichever file holds the Include line.
  if (!fs::path(expanded).is_absolute()) expanded = (fs::path(folder) / expanded).string();
  expanded = cleanPath(expanded);

  // Sorted here, not by glob(3): its order follows the locale's collation,
  // and OpenSSH's client reads includes in byte order.
  glob_t g{};
  int rc = ::glob(expanded.c_str(), GLOB_NOSORT, nullptr, &g);
  std::vector<std::string> matches;
  if (rc == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) matches.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  // A pattern without a match is no error; the Include simply adds nothing.
  if (rc != 0 && rc != GLOB_NOMATCH) {
    return base::Fail(base::Errorf("ssh config: invalid include pattern {}: glob failed", base::Quote(pattern)));
  }
  std::sort(matches.begin(), matches.end());
  // Matching folders and broken links are left out here, since readBounded() would fail on them
  // and stop the whole reading.
  std::erase_if(matches, [](const std::string& m) { return !fileExists(m); });
  return matches;
}

std::vector<std::pair<std::string, std::string>> concreteAliases(const std::vector<Directive>& directives) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> seen;
  for (const auto& d : directives) {
    if (d.kind != Directive::Kind::Option || d.key != "host") continue;
    for (const auto& arg : d.args) {
      // A negated pattern or one with wildcards names no single host to save. Its options still
      // reach the aliases, through resolveHost().
      if (arg.empty() || arg.front() == '!' || arg.find_first_of("*?[") != std::string::npos) continue;
      // Spellings that differ only in case count as one alias, and the first one sets both its
      // spelling and its source file.
      if (!seen.insert(base::ToLower(arg)).second) continue;
      out.emplace_back(arg, d.source);
    }
  }
  return out;
}

bool hostPatternsMatch(const std::vector<std::string>& patterns, std::string_view alias) {
  bool matched = false;
  for (std::string_view pattern : patterns) {
    bool negated = !pattern.empty() && pattern.front() == '!';
    if (negated) pattern.remove_prefix(1);
    if (!base::WildcardMatch(alias, pattern)) continue;
    // A negated match decides at once, wherever it stands: for "* !db" the alias db has already
    // matched the star and is still turned down. A list of negated patterns alone matches nothing.
    if (negated) return false;
    matched = true;
  }
  return matched;
}

std::string expandTokens(std::string_view value, const Tokens& tokens, bool* unknown) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    // A percent sign at the very end has no character after it; the NUL sends it to the default
    // branch.
    char token = i + 1 < value.size() ? value[i + 1] : '\0';
    switch (token) {
      case 'n': out += tokens.alias; break;
      case 'h': out += tokens.host; break;
      case 'r': out += tokens.user; break;
      case 'p': out += std::to_string(tokens.port); break;
      case '%': out += '%'; break;
      default:
        if (unknown != nullptr) *unknown = true;
        out += '%';
        // Continues the outer loop without the extra step below, so the next character is copied
        // as ordinary text and "%x" stays "%x".
        continue;
    }
    ++i;
  }
  return out;
}

std::optional<Host> resolveHost(const std::string& alias, const std::string& defaultUser, const std::string& folder,
                                const std::vector<Directive>& directives, const Overrides& overrides) {
  struct Section {
    bool active;
    bool neverMatch;  // inside an Include whose section did not apply
  };
  // Lines before the first Host line apply to every alias, so the walk begins in an active
  // section.
  Section now{true, false};
  std::vector<Section> includes;

  std::optional<std::string> hostName, identityFile, proxy;
  // The caller's user and port take their slots before any line is read. As lines fill only empty
  // slots, these two win.
  std::optional<std::string> user = overrides.user;
  std::optional<int> port = overrides.port;
  // Kept apart from port, which an override may already have filled: the first applicable Port
  // line has to be checked in that case too.
  bool portSeen = false;
  std::optional<bool> forwardAgent;
  std::string proxyCommand;

  for (const auto& d : directives) {
    switch (d.kind) {
      case Directive::Kind::Reset:
        now = {true, false};
        includes.clear();
        continue;
      case Directive::Kind::IncludeBegin:
        includes.push_back(now);
        // An Include inside a section that does not apply must bring in nothing, even if a Host
        // line in that file would match. The flag passes on to nested includes.
        now.neverMatch = now.neverMatch || !now.active;
        continue;
      case Directive::Kind::IncludeEnd:
        if (!includes.empty()) {
          // Puts back the section around the Include line, together with its own neverMatch.
          now = includes.back();
          includes.pop_back();
        }
        continue;
      case Directive::Kind::Option:
        break;
    }
    if (d.key == "host") {
      now.active = !now.neverMatch && hostPatternsMatch(d.args, alias);
      continue;
    }
    if (d.key == "match") {
      // The conditions of a Match line are not evaluated. Its options are passed over until a Host
      // line, a reset or the end of the included file changes the section.
      now.active = false;
      continue;
    }
    if (!now.active) continue;
    const std::string& value = d.args.front();
    if (d.key == "port") {
      if (portSeen) continue;
      portSeen = true;
      // Checked even when the command line set the port: ssh refuses it too.
      auto parsed = parsePort(value);
      if (!parsed) return std::nullopt;
      if (!port) port = parsed;
    } else if (d.key == "user") {
      if (!user) user = value;
    } else if (d.key == "hostname") {
      if (!hostName) hostName = value;
    } else if (d.key == "identityfile") {
      if (!identityFile) identityFile = value;
    } else if (d.key == "proxyjump" || d.key == "proxycommand") {
      // One slot for both, as in OpenSSH: whichever applies first wins, and
      // "none" takes the slot too, so no later line adds a jump host.
      if (proxy) continue;
      // The slot has three states: unset, set but empty for "no jump host", and set to a ProxyJump
      // value. A ProxyCommand keeps its text in proxyCommand and leaves the slot empty, so at most
      // one of the two results is filled.
      proxy = base::EqualFold(value, "none") ? "" : value;
      if (d.key == "proxycommand" && !proxy->empty()) {
        proxyCommand = fmt::format("{}", fmt::join(d.args, " "));
        proxy = "";
      }
    } else if (d.key == "forwardagent") {
      // Only "yes" turns forwarding on; other values, such as the path of a socket, count as off.
      // Either way the slot is taken.
      if (!forwardAgent) forwardAgent = base::EqualFold(value, "yes");
    }
  }

  Host h;
  h.Alias = alias;
  h.User = user ? *user : std::string(base::TrimSpace(defaultUser));
  h.Port = port.value_or(22);
  // OpenSSH's %h in a HostName is the alias typed.
  h.HostName = hostName ? expandTokens(*hostName, {alias, alias, h.User, h.Port}) : alias;
  // Comes after HostName because %h means the finished name here. With "HostName %h.internal",
  // alias web becomes web.internal, and that is what %h gives in its key path.
  h.IdentityFile = resolveIdentityFile(identityFile.value_or(""), {alias, h.HostName, h.User, h.Port}, folder);
  h.ProxyJump = proxy.value_or("");
  h.ProxyCommand = std::move(proxyCommand);
  h.ForwardAgent = forwardAgent.value_or(false);
  // Without a name or a user there is nothing to connect to, so the alias gives none, as it does
  // for a bad port.
  if (base::TrimSpace(h.HostName).empty() || base::TrimSpace(h.User).empty()) return std::nullopt;
  return h;
}

base::Result<Reading> ReadDirectory(const std::string& folder, const std::string& defaultUser) {
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  if (ec) return base::Fail(base::Errorf("ssh config: resolve directory: {}", ec.message()));
  ReaderState state(cleanPath(abs.string()));

  std::vector<Directive> directives;
  std::string main = (fs::path(state.folder) / "config").string();
  // A folder without a config file is no failure; the files in config.d may still name hosts.
  if (fileExists(main)) {
    if (auto st = readInto(main, state, 0, directives); !st) return base::Fail(st.error());
  }

  std::string dropIns = (fs::path(state.folder) / "config.d").string();
  std::vector<std::string> names;
  fs::directory_iterator it(dropIns, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(base::Errorf("ssh config: read {}: {}", dropIns, ec.message()));
  }
  // On an error increment() moves to the end and sets ec, so the loop stops and the check below
  // reports it. A missing config.d leaves ec set from the start, and the loop does not run.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(base::Errorf("ssh config: read {}: {}", dropIns, ec.message()));
  }
  // Byte order, the order OpenSSH reads an "Include config.d/*" in.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = (fs::path(dropIns) / name).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // An Include has already put this file in its place. Read again on its own, its leading
    // options would apply to every alias, even where the Include stood inside a Host section.
    if (state.read.count(canonicalPath(path)) != 0) continue;
    if (::stat(path.c_str(), &st) != 0) {
      return base::Fail(systemError("inspect", path, errno));
    }
    if (!S_ISREG(st.st_mode)) continue;
    // Each of these files starts afresh. Without the reset the last Host section of the file
    // before would run on into this one.
    directives.push_back({Directive::Kind::Reset, "", {}, ""});
    if (auto read = readInto(path, state, 0, directives); !read) return base::Fail(read.error());
  }

  Reading out;
  out.folder = state.folder;
  out.defaultUser = defaultUser;
  for (const auto& [alias, source] : concreteAliases(directives)) {
    auto host = resolveHost(alias, defaultUser, state.folder, directives);
    if (!host) {
      // The alias is only counted; one unusable host does not keep the others from being read.
      ++out.unsupported;
      continue;
    }
    host->Source = source;
    out.hosts.push_back(std::move(*host));
  }
  // Distinct files, each counted once however often it was included.
  out.files = static_cast<int>(state.read.size());
  // Moved last, because the loop above replays the list for each alias.
  out.directives = std::move(directives);
  return out;
}

}  // namespace velmorane::sshconfig
