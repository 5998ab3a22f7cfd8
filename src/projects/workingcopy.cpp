/*
 * Gives a project a working folder on this device, either by cloning its Git origin or by renaming
 * its present folder into another parent. Both change the disk first, then enter the new path and
 * the repository state found there in the record, and last hand it to the caller's write function.
 * The caller's record is changed in place and keeps the new values when that write fails.
 */
#include "projects/workingcopy.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/strings.hpp"
#include "projects/git.hpp"
#include "projects/origin.hpp"

namespace velmorane::projects {

namespace {

// Follows links, so a link to a directory counts as one.
bool folderExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Result<std::string> absoluteFolder(std::string_view folder) {
  std::string_view trimmed = base::TrimSpace(folder);
  // Stays empty instead of turning into the current directory; callers have to test for it.
  if (trimmed.empty()) return std::string();
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(trimmed), ec);
  if (ec) return base::Fail(ec.message());
  return cleanPath(abs.string());
}

base::Result<std::string> prepareWorkingCopy(StoredProject& record, const std::string& deviceID,
                                             const std::string& parent, const WriteRecord& write) {
  std::string origin(base::TrimSpace(record.Remote));
  // The record's origin was written by some device of the vault and is
  // checked as such; one found in a folder on this machine is this user's.
  OriginSource source = OriginSource::Shared;
  if (origin.empty()) {
    origin = discoverProjectRemote(record.Paths);
    source = OriginSource::LocalUser;
  }
  if (origin.empty()) return base::Fail("project: no Git origin is stored; open the project once on an existing device first");
  // Runs for a stored and a discovered origin alike, before the text reaches Git or the record.
  if (!validateProjectGitRepo(origin, source)) return base::Fail("project: stored Git origin is invalid");
  // Stores a discovered origin too, so that the next device can clone without an existing folder
  // to look in.
  record.Remote = origin;
  auto made = cloneProject(origin, record.Branch, uniqueRestorePath(parent, record.Name));
  if (!made) return base::Fail(made.error());
  record.Paths[deviceID] = cleanPath(*made);
  // Read from the clone itself, so an empty branch in the record is replaced by the one actually
  // checked out.
  RepositoryState repo = inspectRepository(*made);
  record.Repository = repo.Repository;
  record.Branch = repo.Branch;
  record.LastSyncAt = nowText();
  if (auto st = write(record); !st) return base::Fail(st.error());
  return *made;
}

base::Result<std::string> moveWorkingCopy(StoredProject& record, const std::string& deviceID,
                                          const std::string& current, const std::string& destinationParent,
                                          const WriteRecord& write) {
  auto parent = absoluteFolder(destinationParent);
  if (!parent) return base::Fail(parent.error());
  // A blank destination passes absoluteFolder without an error, hence the separate test for empty.
  if (parent->empty() || !folderExists(*parent)) return base::Fail("project: destination directory does not exist");
  // The cleaning matters for the name: "/w/web/" has an empty filename, and the target would be
  // the parent itself.
  std::string from = cleanPath(current);
  std::string target = cleanPath((std::filesystem::path(*parent) / std::filesystem::path(from).filename()).string());
  // Already in place: nothing is renamed and the record is not written.
  if (target == from) return from;
  // One rename that never replaces what is there: a folder of that name
  // that appears between a check and the rename is left alone too.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved at once, since later calls may overwrite errno.
    int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) {
      return base::Fail("project: destination already contains a directory with this name");
    }
    // A rename cannot cross file systems, which is why the message asks for the same drive.
    return base::Fail(base::Wrap("project: move working directory (choose a location on the same drive): ",
                                 base::Error(std::strerror(err))));
  }
  record.Paths[deviceID] = target;
  RepositoryState repo = inspectRepository(target);
  record.Repository = repo.Repository;
  record.Branch = repo.Branch;
  // If the record cannot be stored, the folder goes back so that the stored path still fits. The
  // result of the way back is ignored, and the caller gets the write error.
  if (auto st = write(record); !st) {
    (void)::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, from.c_str(), RENAME_NOREPLACE);
    return base::Fail(st.error());
  }
  return target;
}

}  // namespace velmorane::projects
