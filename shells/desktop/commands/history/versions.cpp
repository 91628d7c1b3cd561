/*
 * Serves the earlier versions of a file on a mounted disk: it lists them, restores or exports one,
 * opens one through the drive, and returns text for a comparison. Most commands get the disk's
 * share, check the version's node and then let MountHandle do the work through run_blocking, off
 * the command's thread. Opening a version instead builds a path under the drive's mount point.
 * Both text commands end in text_preview, so they answer in the same form. resolve_mounted_path
 * goes the other way, from a system path to a disk and a path inside it.
 */
#include "shells/desktop/commands/history/versions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shells/desktop/commands/disks/drives.hpp"
#include "shells/desktop/commands/history/history_common.hpp"
#include "types/result.hpp"

namespace velmora::commands {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool valid_utf8(ByteView b) {
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Gathers the code point so that the check after the loop can judge its value. The bytes C3 A8
    // give 3, then (3 << 6) | 0x28 = 0xE8, which is "è"; E0 80 AF would give 0x2F and is refused
    // as overlong.
    std::uint32_t cp = 0;
    // C0 and C1 are left out because they could only start overlong forms, which is why the later
    // check needs no case for length 2. Bytes from F5 up would pass U+10FFFF, and 80 to BF cannot
    // start a character.
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return false;
    // Refuses a character cut off by the end of the content, and keeps the reads of b[i + k]
    // within bounds.
    if (i + len > b.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

Json preview_json(const Json& text, const Json& reason) {
  Json j = Json::object();
  j["text"] = text;
  j["reason"] = reason;
  return j;
}

// Writes the whole content to `path`, created or replaced; the system's text
// on failure.
Result<void, std::string> write_file(const std::string& path, ByteView content) {
  // The mode applies only to a file created here, which its owner alone can read and write; a file
  // that already exists keeps its own mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t off = 0;
  // A write may take only part of the data: if 4 of 10 bytes go out, the next turn sends the other
  // 6 from offset 4. Empty content skips the loop and leaves an empty file.
  while (off < content.size()) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is saved before close, which may change errno. A write that returns 0 sets no
      // errno, so EIO stands in for it.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    off += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// Reads a version of the file off the command's thread: the drive host holds
// the disk's mutex while it fetches the chunks.
Result<Bytes, std::string> read_version(const MountShare& share, const std::string& path,
                                               const std::string& node) {
  Result<Bytes, std::string> content;
  if (auto ran = run_blocking([&] { content = MountHandle::read_file_version(share, path, node); }); !ran)
    return std::unexpected(ran.error());
  return content;
}

}  // namespace

Json text_preview(ByteView content) {
  // The size is tested first, so longer content is never scanned. Content of exactly
  // kTextPreviewLimit bytes is still accepted.
  if (content.size() > kTextPreviewLimit) return preview_json(nullptr, "too_large");
  // A zero byte is valid UTF-8, so valid_utf8 would let it through and it needs its own test.
  // Empty content skips memchr and ends as an empty text with a null reason.
  if (!content.empty() && std::memchr(content.data(), 0, content.size()) != nullptr) return preview_json(nullptr, "binary");
  if (!valid_utf8(content)) return preview_json(nullptr, "binary");
  return preview_json(std::string(reinterpret_cast<const char*>(content.data()), content.size()), nullptr);
}

// An accepted node holds no '/' or '.', so live_file_version_view can use it as a single folder
// name.
bool valid_version_node(std::string_view node) {
  if (node.size() != 64) return false;
  for (char c : node)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// "/a/b.txt" gives "b.txt" and "/a/" gives "file". "/a/.." gives "..", so a caller that builds a
// path from the result must check for that.
std::string default_file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.empty() ? std::string("file") : std::string(last);
}

std::optional<MountedFile> resolve_mounted_path(ShellState& state, const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  // The path is normalised as text only: "." and ".." are resolved, symbolic links are not
  // followed. A relative path is taken from the process's current directory.
  const std::filesystem::path target = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return std::nullopt;
  // Keys and drives are copied out under the lock, so the mount points are worked out without
  // holding disks_mutex.
  std::vector<std::pair<DiskKey, std::string>> drives;
  {
    std::lock_guard lock(state.disks_mutex);
    // Read-only views are entries too: a path on a view's drive names the view.
    for (const auto& [key, disk] : state.open_disks)
      if (disk->holds_drive() && valid_drive(disk->drive())) drives.emplace_back(key, disk->drive());
  }
  for (const auto& [key, drive] : drives) {
    const std::filesystem::path root = mount_point(state, drive);
    if (root.empty()) continue;
    // Compares whole components: with the root /m/a, /m/a/x gives "x", while /m/ab gives "../ab"
    // and is skipped.
    const std::filesystem::path rel = target.lexically_relative(root.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") continue;
    std::string inside = "/";
    // The mount point itself gives "." and stays "/". A trailing slash is dropped next, so "dir/"
    // becomes "/dir".
    if (rel != ".") inside += rel.generic_string();
    if (inside.size() > 1 && inside.back() == '/') inside.pop_back();
    return MountedFile{key.first, key.second, inside};
  }
  return std::nullopt;
}

CmdResult live_file_versions(ShellState& state, const std::string& name, const std::string& space,
                             const std::string& path) {
  auto share = mounted_disk_share(state, space, name);
  if (!share) return fail(share.error());
  auto versions = MountHandle::file_versions(*share, path);
  if (!versions) return fail(versions.error());
  Json out = Json::array();
  for (const FileVersionInfo& v : *versions) {
    Json j = Json::object();
    j["node"] = v.node_hex;
    j["at"] = v.at;
    j["size"] = v.size;
    out.push_back(std::move(j));
  }
  return out;
}

CmdResult live_file_version_restore(ShellState& state, const std::string& name, const std::string& space,
                                    const std::string& path, const std::string& node) {
  auto share = mounted_disk_share(state, space, name);
  if (!share) return fail(share.error());
  // A malformed node is refused before the disk is asked to do anything, with the text for a
  // version that was not found.
  if (!valid_version_node(node)) return fail(kVersionNotFound);
  std::optional<std::string> failed;
  if (auto ran = run_blocking([&] { failed = MountHandle::restore_file_version(*share, path, node); }); !ran)
    return fail(ran.error());
  if (failed) return fail(*failed);
  return Json(nullptr);
}

CmdResult live_file_version_export(ShellState& state, const std::string& name, const std::string& space,
                                   const std::string& path, const std::string& node) {
  auto share = mounted_disk_share(state, space, name);
  if (!share) return fail(share.error());
  if (!valid_version_node(node)) return fail(kVersionNotFound);
  // No lock is held while the user chooses.
  std::optional<std::string> chosen;
  if (state.save_dialog)
    chosen = state.save_dialog({std::string(kExportTitle), default_file_name(path)});
  // Null means that nothing was exported, either because the user cancelled or because no save
  // dialog is set. The version is read only after a choice has been made.
  if (!chosen) return Json(nullptr);
  auto content = read_version(*share, path, node);
  if (!content) return fail(content.error());
  // The content is complete before the chosen file is opened and truncated, so a failed read
  // leaves an existing file untouched.
  if (auto written = write_file(*chosen, *content); !written) return fail(written.error());
  return Json(*chosen);
}

CmdResult live_file_version_view(ShellState& state, const std::string& name, const std::string& space,
                                 const std::string& path, const std::string& node) {
  // The file's path is built from page input: the node and the name are
  // checked first, so the path cannot leave the drive's versions folder.
  const std::string file = default_file_name(path);
  if (!valid_version_node(node)) return fail(kVersionNotFound);
  // default_file_name removes the slashes but can still return "." or "..", which would change the
  // folder the path points to.
  if (file == "." || file == ".." || file.find('\0') != std::string::npos) return fail(kBadVersionPath);
  std::string drive;
  {
    // The drive is copied under the lock, because the entry behind `it` may change once the mutex
    // is released.
    std::lock_guard lock(state.disks_mutex);
    auto it = state.open_disks.find({space, name});
    if (it == state.open_disks.end()) return fail(kMountForVersions);
    drive = it->second->drive();
  }
  if (!valid_drive(drive)) return fail(kMountForVersions);
  const std::filesystem::path root = mount_point(state, drive);
  if (root.empty()) return fail(kMountForVersions);
  const std::filesystem::path target = root / ".velmora-versioni" / node / file;
  // The target lies exactly three components below the root, so three parents must lead back to
  // it. Under /m/a, a ".." in place of the node would normalise to /m/a/x.txt, whose third parent
  // is "/", and be refused.
  if (target.lexically_normal().parent_path().parent_path().parent_path() != root.lexically_normal())
    return fail(kBadVersionPath);
  // The opener's result is dropped, so null does not tell whether a program was started.
  if (state.opener) (void)state.opener(target);
  return Json(nullptr);
}

CmdResult live_file_version_text(ShellState& state, const std::string& name, const std::string& space,
                                 const std::string& path, const std::string& node) {
  auto share = mounted_disk_share(state, space, name);
  if (!share) return fail(share.error());
  if (!valid_version_node(node)) return fail(kVersionNotFound);
  auto content = read_version(*share, path, node);
  if (!content) return fail(content.error());
  // Content that is binary or too large is not an error: the command succeeds, with a null text
  // and the reason.
  return text_preview(*content);
}

// Takes no node, since it reads the file as it is now. The answer has the same form as that of
// live_file_version_text, so the two can be compared.
CmdResult live_file_current_text(ShellState& state, const std::string& name, const std::string& space,
                                 const std::string& path) {
  auto share = mounted_disk_share(state, space, name);
  if (!share) return fail(share.error());
  Result<Bytes, std::string> content;
  if (auto ran = run_blocking([&] { content = MountHandle::read_current_file(*share, path); }); !ran)
    return fail(ran.error());
  if (!content) return fail(content.error());
  return text_preview(*content);
}

}  // namespace velmora::commands
