/*
 * Builds the start parameters of a drive from fixed settings; only the creation time and the
 * read-only flag depend on the caller.
 */
#include "mount/volume.hpp"

namespace velmora {

winfsp::VolumeParams volume_params(bool read_only, std::uint64_t now_secs) {
  winfsp::VolumeParams p;
  // With one sector per allocation unit, the unit is 512 bytes: kVolumeTotalSize (2^40) makes 2^31
  // units.
  p.sector_size = 512;
  p.sectors_per_allocation_unit = 1;
  p.max_component_length = 255;
  p.volume_creation_time = winfsp::filetime_from_unix(static_cast<std::int64_t>(now_secs), 0);
  p.volume_serial_number = kVolumeSerialNumber;
  // Milliseconds, as WinFsp counts it: cached file information may be up to a second old.
  p.file_info_timeout = 1000;
  p.case_preserved_names = true;
  p.unicode_on_disk = true;
  p.persistent_acls = false;
  p.read_only_volume = read_only;
  p.post_cleanup_when_modified_only = true;
  p.always_use_double_buffering = true;
  p.pass_query_directory_file_name = true;
  p.um_file_context_is_user_context2 = true;
  p.file_system_name = "velmora";
  return p;
}

}  // namespace velmora
