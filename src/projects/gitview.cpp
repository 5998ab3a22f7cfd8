/*
 * Collects the state of a project folder from short git commands and two small files, encodes it
 * as JSON, and reads or replaces the folder's .gitignore. projectGitView fails only on its folder
 * checks; a later command or file that fails leaves its fields as they were. projectFiles supplies
 * the file list, from git inside a repository and from a walk of the disk elsewhere. Nothing is
 * kept between calls, so each result describes the disk at that moment.
 */
#include "projects/gitview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "projects/git.hpp"
#include "projects/origin.hpp"

namespace velmorane::projects {

namespace {

namespace fs = std::filesystem;

enum class ReadFailure { Missing, Inspect, NotRegular, TooLarge, Read };
struct ReadError {
  ReadFailure kind;
  // The strerror text for Inspect and Read; empty for the other kinds.
  std::string cause;
};

// A regular file of the working folder, never through a link and never
// more than `limit` bytes, however the file changes while it is read.
tl::expected<std::string, ReadError> readRegularFile(const std::string& path, std::size_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return tl::unexpected(ReadError{ReadFailure::Missing, ""});
    return tl::unexpected(ReadError{ReadFailure::Inspect, std::strerror(errno)});
  }
  if (!S_ISREG(st.st_mode)) return tl::unexpected(ReadError{ReadFailure::NotRegular, ""});
  if (static_cast<std::size_t>(st.st_size) > limit) return tl::unexpected(ReadError{ReadFailure::TooLarge, ""});
  // The path may have changed since lstat. O_NOFOLLOW makes open fail with ELOOP on a link, and
  // O_NONBLOCK keeps it from waiting for a writer on a pipe.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return tl::unexpected(ReadError{ReadFailure::NotRegular, ""});
    return tl::unexpected(ReadError{ReadFailure::Read, std::strerror(errno)});
  }
  std::string out;
  // Checks the opened file itself, since the earlier checks only knew the path.
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[16384];
  // May pass the limit by at most one buffer, which is how a growing file is noticed. With a limit
  // of 262144, sixteen full reads reach it exactly, and the next one either finds the end or makes
  // the text too large.
  while (regular && out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return tl::unexpected(ReadError{ReadFailure::Read, std::strerror(err)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!regular) return tl::unexpected(ReadError{ReadFailure::NotRegular, ""});
  if (out.size() > limit) return tl::unexpected(ReadError{ReadFailure::TooLarge, ""});
  return out;
}

std::string gitignorePath(const std::string& folder) { return (fs::path(folder) / ".gitignore").string(); }

// Missing would get the default text, so readProjectGitignore handles it before calling this. The
// 256 KiB wording has to follow kGitignoreLimit, here and in saveProjectGitignore.
base::Error gitignoreError(const ReadError& e) {
  switch (e.kind) {
    case ReadFailure::Inspect:
      return base::Wrap("project: inspect .gitignore: ", base::Error(e.cause));
    case ReadFailure::NotRegular:
      return base::Error("project: .gitignore must be a regular file inside the project");
    case ReadFailure::TooLarge:
      return base::Error("project: .gitignore exceeds 256 KiB");
    default:
      return base::Wrap("project: read .gitignore: ", base::Error(e.cause));
  }
}

// The number must use up the whole text: "12x" stores 12 but returns false. A caller must
// therefore reset `out` after a failure.
bool parseCount(std::string_view text, std::int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Compared with lower-cased names, so entries must be lower case; "build" also skips "Build". Git
// listings do not use this table.
const char* const kSkippedFolders[] = {".git", ".ssh", "dist", ".next", "build", ".cache", "target", "vendor",
                                       "node_modules"};

}  // namespace

bool sensitiveProjectPath(std::string_view path) {
  std::size_t cut = path.find_last_of("/\\");
  // Only the last component is judged, in lower case: "sub/.ENV.local" becomes ".env.local" and
  // matches, while ".environment" does not.
  std::string name = base::ToLower(cut == std::string_view::npos ? path : path.substr(cut + 1));
  if (name == ".env" || name.starts_with(".env.") || name == "credentials" || name == "credentials.json") return true;
  for (std::string_view ext : {".pem", ".key", ".p12", ".pfx"}) {
    if (name.ends_with(ext)) return true;
  }
  return false;
}

ProjectFiles projectFiles(const std::string& folder, bool includeUntracked) {
  ProjectFiles out;
  if (inspectRepository(folder).Repository) {
    // With -z each name ends in a NUL and is not quoted, so a newline inside a name cannot split
    // it. The options added below bring in untracked files except ignored ones.
    std::vector<std::string> args{"ls-files", "-z", "--cached"};
    if (includeUntracked) args.insert(args.end(), {"--others", "--exclude-standard"});
    auto listed = runGitWithTimeout(folder, kGitQuick, args);
    // A failed listing does not fall back to the walk, which knows nothing of ignore rules.
    if (!listed) {
      out.Error = listed.error();
      return out;
    }
    for (std::string_view entry : base::Split(*listed, '\0')) {
      std::string path(entry);
      std::replace(path.begin(), path.end(), '\\', '/');
      if (!path.empty() && !sensitiveProjectPath(path)) out.Files.push_back(std::move(path));
    }
  } else {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    std::size_t seen = 0;
    for (; !ec && it != end; it.increment(ec)) {
      // Folders and withheld secrets count too, so Files can hold fewer names than the limit.
      // Exactly 20000 entries are not cut; the 20001st sets Cut.
      if (++seen > kFileWalkLimit) {
        out.Cut = true;
        break;
      }
      std::error_code typeError;
      // symlink_status does not follow links, so a link to a folder is listed like a file and not
      // entered.
      bool isFolder = it->symlink_status(typeError).type() == fs::file_type::directory;
      std::string name = it->path().filename().string();
      if (isFolder) {
        std::string lower = base::ToLower(name);
        if (std::find(std::begin(kSkippedFolders), std::end(kSkippedFolders), lower) != std::end(kSkippedFolders)) {
          it.disable_recursion_pending();
        }
        continue;
      }
      std::string rel = it->path().lexically_relative(folder).generic_string();
      if (!sensitiveProjectPath(rel)) out.Files.push_back(std::move(rel));
    }
    // The files found before the error stay in the list.
    if (ec) out.Error = base::Error(ec.message());
  }
  std::sort(out.Files.begin(), out.Files.end());
  return out;
}

base::Result<ProjectGitView> projectGitView(const std::string& folder, const StoredProject& record) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return base::Fail(base::Wrap("project: local directory is unavailable: ", base::Error(std::strerror(errno))));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail("project: linked path is not a directory");
  RepositoryState repo = inspectRepository(folder);
  ProjectGitView v{.Repository = repo.Repository,
                   .Branch = repo.Branch,
                   .Remote = record.Remote,
                   .CheckedAt = nowText(),
                   .LastSyncAt = record.LastSyncAt};
  // A linked, oversized or unreadable file counts as no .gitignore here and does not fail the
  // view.
  if (auto text = readRegularFile(gitignorePath(folder), kGitignoreLimit)) {
    v.Gitignore = true;
    for (std::string_view line : base::Split(*text, '\n')) {
      line = base::TrimSpace(line);
      if (!line.empty() && !line.starts_with('#')) ++v.GitignoreRules;
    }
  }
  if (repo.Repository) {
    if (auto status = runGitWithTimeout(folder, kGitQuick, {"status", "--short"})) v.Status = nonEmptyLines(*status);
    if (!repo.Branch.empty() && validBranchName(repo.Branch)) {
      // Three dots select the commits found on one side only, HEAD's count first: "1\t2" means
      // Ahead 1 and Behind 2. The command does not fetch, so the counts are as old as the local
      // origin ref. Without that ref it fails and Upstream stays empty.
      auto counts = runGitWithTimeout(folder, kGitQuick,
                                      {"rev-list", "--left-right", "--count", "HEAD...origin/" + repo.Branch, "--"});
      if (counts) {
        auto parts = base::Split(base::TrimSpace(*counts), '\t');
        if (parts.size() == 2 && parseCount(parts[0], v.Ahead) && parseCount(parts[1], v.Behind)) {
          v.Upstream = "origin/" + repo.Branch;
          v.Diverged = v.Ahead > 0 && v.Behind > 0;
        } else {
          // The first count may already be stored when the second fails to parse.
          v.Ahead = v.Behind = 0;
        }
      }
    }
    // The origin found in the working copy replaces the recorded one.
    if (auto origin = inspectProjectRemote(folder)) v.Remote = *origin;
    if (auto attributes = readRegularFile((fs::path(folder) / ".gitattributes").string(), kGitignoreLimit)) {
      v.LfsConfigured = attributes->find("filter=lfs") != std::string::npos ||
                        attributes->find("filter lfs") != std::string::npos;
    }
    v.LfsAvailable = bool(runGitWithTimeout(folder, kGitQuick, {"lfs", "version"}));
    auto log = runGitWithTimeout(folder, kGitQuick,
                                 {"log", "-n", "40", "--date=short", "--pretty=format:%h%x1f%an%x1f%ad%x1f%s", "--"});
    if (log) {
      for (const std::string& line : nonEmptyLines(*log)) {
        std::vector<std::string_view> f;
        std::string_view rest = line;
        // Cuts at the first three separators only. The subject comes last in the format, so a 0x1f
        // inside it stays part of it.
        while (f.size() < 3) {
          std::size_t cut = rest.find('\x1f');
          if (cut == std::string_view::npos) break;
          f.push_back(rest.substr(0, cut));
          rest.remove_prefix(cut + 1);
        }
        if (f.size() != 3) continue;
        v.Commits.push_back({.Hash = std::string(f[0]), .Subject = std::string(rest), .Author = std::string(f[1]),
                             .Date = std::string(f[2])});
      }
    }
    // Compares the working tree with the index, so changes already staged do not appear.
    if (auto diff = runGitWithTimeout(folder, kGitQuick, {"diff", "--stat", "--", "."})) {
      v.Diff = std::string(base::TrimSpace(*diff));
    }
  }
  ProjectFiles files = projectFiles(folder, true);
  // Files stays unset when git could not list a repository; a walk that stopped at an error still
  // gives its partial list.
  if (!(repo.Repository && files.Error)) v.Files = std::move(files.Files);
  v.FilesCut = files.Cut;
  return v;
}

std::string encodeProjectGitView(const ProjectGitView& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Drops the key of an empty string, so readers must treat branch, remote, upstream and
  // lastSyncAt as optional.
  auto text = [&](const char* key, const std::string& s) {
    if (!s.empty()) j[key] = s;
  };
  j["repository"] = v.Repository;
  text("branch", v.Branch);
  text("remote", v.Remote);
  text("upstream", v.Upstream);
  j["checkedAt"] = v.CheckedAt;
  text("lastSyncAt", v.LastSyncAt);
  j["ahead"] = v.Ahead;
  j["behind"] = v.Behind;
  j["diverged"] = v.Diverged;
  j["lfsConfigured"] = v.LfsConfigured;
  j["lfsAvailable"] = v.LfsAvailable;
  j["gitignore"] = v.Gitignore;
  j["gitignoreRules"] = v.GitignoreRules;
  j["status"] = v.Status;
  j["commits"] = nlohmann::ordered_json::array();
  for (const auto& c : v.Commits) {
    j["commits"].push_back({{"hash", c.Hash}, {"subject", c.Subject}, {"author", c.Author}, {"date", c.Date}});
  }
  j["diff"] = v.Diff;
  // null stands for a failed listing, [] for a listing without files.
  j["files"] = v.Files ? nlohmann::ordered_json(*v.Files) : nlohmann::ordered_json(nullptr);
  if (v.FilesCut) j["filesCut"] = true;
  return j.dump();
}

base::Result<std::string> readProjectGitignore(const std::string& folder) {
  auto text = readRegularFile(gitignorePath(folder), kGitignoreLimit);
  if (text) return *text;
  // Other failures are reported, so that a file that could not be read is not taken for an empty
  // one.
  if (text.error().kind == ReadFailure::Missing) return std::string();
  return base::Fail(gitignoreError(text.error()));
}

base::Status saveProjectGitignore(const std::string& folder, std::string_view text) {
  if (text.size() > kGitignoreLimit) return base::Fail("project: .gitignore exceeds 256 KiB");
  if (text.find('\0') != std::string_view::npos) return base::Fail("project: .gitignore contains invalid data");
  if (!inspectRepository(folder).Repository) return base::Fail("project: .gitignore requires a Git repository");
  std::string path = gitignorePath(folder);
  mode_t mode = 0644;
  struct stat st {};
  // ENOENT is the one lstat error that lets the save go on, with mode 0644.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return base::Fail("project: .gitignore must be a regular file inside the project");
    // Keeps the permission bits and drops the file type.
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return base::Fail(base::Wrap("project: inspect .gitignore: ", base::Error(std::strerror(errno))));
  }
  // A new file renamed into place: a link put there meanwhile is replaced
  // itself, never written through.
  if (auto st2 = base::WriteFileAtomic(path, text, mode); !st2) {
    return base::Fail(base::Wrap("project: write .gitignore: ", st2.error()));
  }
  return base::Ok();
}

}  // namespace velmorane::projects
