#pragma once
// The read-only state of this device's working copy for the project
// settings, its file list without secrets, and its ".gitignore". Files in
// the working folder are opened without following links, only when they
// are regular files, and never beyond their size limit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "projects/record.hpp"

namespace velmorane::projects {

// ".gitignore" files above this are neither read nor written.
inline constexpr std::size_t kGitignoreLimit = 262144;
// A folder that is no repository is walked only this far.
inline constexpr std::size_t kFileWalkLimit = 20000;

struct ProjectGitCommit {
  std::string Hash;
  std::string Subject;
  std::string Author;
  std::string Date;
};

struct ProjectGitView {
  bool Repository = false;
  std::string Branch;
  std::string Remote;
  std::string Upstream;
  std::string CheckedAt;
  std::string LastSyncAt;
  std::int64_t Ahead = 0;
  std::int64_t Behind = 0;
  bool Diverged = false;
  bool LfsConfigured = false;
  bool LfsAvailable = false;
  bool Gitignore = false;
  std::int64_t GitignoreRules = 0;
  std::vector<std::string> Status;
  std::vector<ProjectGitCommit> Commits;
  std::string Diff;
  std::optional<std::vector<std::string>> Files;
  bool FilesCut = false;  // the folder walk stopped at its limit
};

// The view of `folder` (this device's stored folder) of a project whose
// record is `record`. Only the folder checks fail it.
[[nodiscard]] base::Result<ProjectGitView> projectGitView(const std::string& folder, const StoredProject& record);
[[nodiscard]] std::string encodeProjectGitView(const ProjectGitView& view);

struct ProjectFiles {
  std::vector<std::string> Files;  // relative, "/"-separated, sorted
  bool Cut = false;
  std::optional<base::Error> Error;  // the listing failed or the walk stopped at an error
};
[[nodiscard]] ProjectFiles projectFiles(const std::string& folder, bool includeUntracked);

// True for names of files that hold secrets (".env", keys, credentials).
[[nodiscard]] bool sensitiveProjectPath(std::string_view path);

// The text of the folder's ".gitignore", "" when there is none.
[[nodiscard]] base::Result<std::string> readProjectGitignore(const std::string& folder);
// Replaces the repository's ".gitignore" through a temporary file and a
// rename; a new file gets mode 0644, an existing one keeps its mode.
[[nodiscard]] base::Status saveProjectGitignore(const std::string& folder, std::string_view text);

}  // namespace velmorane::projects
