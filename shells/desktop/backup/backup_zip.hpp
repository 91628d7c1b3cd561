#pragma once

// The backup archive: a ZIP file holding every file and folder of the
// data-space folder, written and read as streams so that memory stays the
// same whatever the size of the space.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "types/result.hpp"

namespace velmora::backup {

// Bytes of file content done so far and in all, called as the work goes on
// (after every block); `done` never passes `total` and never goes back.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Writes the archive of `top` into `out` (created, or emptied when it
// exists). Every entry carries `mtime` (seconds since 1970, UTC) as its
// modification time. Symbolic links and special files are left out: the
// archive holds only what lies in the folder itself. A failure returns the
// system's or the writer's text ("i/o error: ..." and the like). The total
// of `progress` is the size of the files found before writing begins; a file
// that grew meanwhile raises it.
Result<void, std::string> write_backup_zip(const std::filesystem::path& top, const std::filesystem::path& out,
                                           std::int64_t mtime, const Progress& progress = {});

// The archive name as a relative path, "\" read as "/", with "." steps and
// "a/.." pairs resolved; nothing when the name holds a NUL, is absolute (a
// leading "/" or a drive prefix) or climbs above the top. An empty result
// names the top itself.
std::optional<std::string> safe_entry_path(std::string_view name);

// Restores the archive into `target`. Entries with unsafe names are skipped;
// an encrypted entry, a bad checksum, an unreadable method or an archive that
// needs more room than the target's file system has free end the extraction
// with a text ("invalid Zip archive: ...", "unsupported Zip archive: ...",
// the system's text). The total of `progress` is the declared size of the
// files that will be restored.
Result<void, std::string> extract_backup_zip(const std::filesystem::path& archive,
                                             const std::filesystem::path& target, const Progress& progress = {});

// The free bytes for an unprivileged writer on the file system holding
// `folder`, or its nearest existing parent; nothing when it cannot be read.
std::optional<std::uint64_t> free_space(const std::filesystem::path& folder);

}  // namespace velmora::backup
