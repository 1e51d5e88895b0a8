// The one way the system rewrites a file whole: the new content goes to a temporary file in the
// same folder, is flushed to disk, and is renamed over the old file, so a reader (or a crash)
// sees either the old content or the new, never a half-written file. Callers serialise writers
// of one file with their own lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tavrin::platform {

// The longest file or folder name the system creates from a name a person gave: file systems
// stop at 255 bytes, and the temporary file beside a rewritten file adds a prefix and a suffix.
inline constexpr size_t kMaxStoredNameBytes = 200;

// Throws std::system_error when the folder is missing or the file cannot be written; the old
// file is then left as it was and no temporary file stays behind.
// With `mode`, the file gets exactly those permissions, also when it replaces a file that had
// others: for files that hold credentials and must stay the owner's alone whatever stood there.
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       std::optional<std::filesystem::perms> mode = std::nullopt);

}  // namespace tavrin::platform
