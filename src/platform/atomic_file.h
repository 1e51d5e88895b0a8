// The one way the system rewrites a file whole: the new content goes to a temporary file in the
// same folder, is flushed to disk, and is renamed over the old file, so a reader (or a crash)
// sees either the old content or the new, never a half-written file. Callers serialise writers
// of one file with their own lock.
//
// Beside it, the owner-only files and folders: what the system makes that holds messages,
// settings or credentials (the data folder and its sub-folders, the database and its companions,
// the files of file destinations) is made for the account that runs it alone, whatever the umask.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace tavrin::platform {

// The longest file or folder name the system creates from a name a person gave: file systems
// stop at 255 bytes, and the temporary file beside a rewritten file adds a prefix and a suffix.
inline constexpr size_t kMaxStoredNameBytes = 200;

inline constexpr std::filesystem::perms kOwnerOnlyFile =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Throws std::system_error when the folder is missing or the file cannot be written; the old
// file is then left as it was and no temporary file stays behind.
// With `mode`, the file gets exactly those permissions, also when it replaces a file that had
// others: for files that hold credentials and must stay the owner's alone whatever stood there.
// Without it a rewrite keeps the permissions of the file it replaces and a new file is 0600.
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       std::optional<std::filesystem::perms> mode = std::nullopt);

// The same write with the content read from `content` to its end, in pieces, so a large upload
// is never held twice; a stream that fails to read fails the write (EIO) as a full disk does.
void write_file_atomic(const std::filesystem::path& path, std::istream& content,
                       std::optional<std::filesystem::perms> mode = std::nullopt);

// Whether the write may take the place of a file of the same name.
enum class Replace { allowed, never };

// The same write into a folder the caller has open as `folder_fd` (reached, say, without
// following links): only the last name of `path` is written there, and `path` names the file in
// failures. The temporary file is a hidden name in that folder, which a consumer polling it
// skips. With `Replace::never` a file already standing under the name is kept and the write
// fails with std::errc::file_exists, leaving nothing of its own behind.
void write_file_atomic_at(int folder_fd, const std::filesystem::path& path,
                          std::string_view content,
                          std::optional<std::filesystem::perms> mode = std::nullopt,
                          Replace replace = Replace::allowed);

// Creates the folder with every missing parent, each new one 0700; folders already there are left
// as they are. Throws std::system_error when one cannot be made or a file stands in the way.
void create_private_directories(const std::filesystem::path& folder);

// Creates a new, empty file 0600; false when something of that name is there already. Throws
// std::system_error on any other failure.
bool create_private_file(const std::filesystem::path& path);

// Takes the group's and others' permissions off an existing file or folder that this account
// owns; true when it changed them. One that is missing, owned by another account or cannot be
// changed is left as it is.
bool restrict_to_owner(const std::filesystem::path& path);

}  // namespace tavrin::platform
