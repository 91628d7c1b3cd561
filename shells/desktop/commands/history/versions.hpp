#pragma once

// Live file version commands of an open disk: list, restore, export, open in
// the associated program, and the text forms for the comparison.

#include <string>
#include <string_view>

#include "shells/desktop/state/app_state.hpp"
#include "types/bytes.hpp"

namespace velmora::commands {

// Content longer than this is not compared as text.
inline constexpr std::size_t kTextPreviewLimit = 2097152;
inline constexpr std::string_view kExportTitle = "Salva la versione del file";
inline constexpr std::string_view kVersionNotFound = "versione del file non trovata";
inline constexpr std::string_view kBadVersionPath = "Percorso del file non valido.";

// {text, reason}: the content as text, or why not ("too_large", "binary").
Json text_preview(ByteView content);
// Exactly 64 lower-case hexadecimal digits.
bool valid_version_node(std::string_view node);
// The part of `path` after its last '/', or "file" when that is empty.
std::string default_file_name(std::string_view path);

// The disk mounted on a drive whose mount point holds `path` (whole path
// components, after "." and ".." are resolved), with the path inside the
// disk ("/"-separated, from its root). Views are not disks of their own.
struct MountedFile {
  std::string space;
  std::string name;
  std::string path;
};
std::optional<MountedFile> resolve_mounted_path(ShellState& state, const std::string& path);

CmdResult live_file_versions(ShellState& state, const std::string& name, const std::string& space,
                             const std::string& path);
CmdResult live_file_version_restore(ShellState& state, const std::string& name, const std::string& space,
                                    const std::string& path, const std::string& node);
CmdResult live_file_version_export(ShellState& state, const std::string& name, const std::string& space,
                                   const std::string& path, const std::string& node);
CmdResult live_file_version_view(ShellState& state, const std::string& name, const std::string& space,
                                 const std::string& path, const std::string& node);
CmdResult live_file_version_text(ShellState& state, const std::string& name, const std::string& space,
                                 const std::string& path, const std::string& node);
CmdResult live_file_current_text(ShellState& state, const std::string& name, const std::string& space,
                                 const std::string& path);

}  // namespace velmora::commands
