// Private-profile (ini) files with the semantics the package's settings files have always had:
// sections and keys compare without regard to case, a missing file, section or key yields the
// caller's default, and a write keeps every other line of the file as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace orvel::platform {

// Integer read: an optional sign and the leading decimal digits of the value ("12abc" is 12,
// "-12" is -12, "abc" is 0). A missing file, section or key, or an empty value, gives `def`.
int32_t profileGetInt(std::string_view section, std::string_view key, int32_t def,
                      const std::filesystem::path& file);

// String read: the value with surrounding blanks removed (and one pair of enclosing quotes),
// or `def` when the file, section or key is missing.
std::string profileGetString(std::string_view section, std::string_view key, std::string_view def,
                             const std::filesystem::path& file);

// String read into a caller buffer of `size` bytes: copies at most size-1 characters, always
// terminates (when size > 0) and returns the number of characters copied.
std::size_t profileGetString(std::string_view section, std::string_view key, std::string_view def,
                             char* buffer, std::size_t size, const std::filesystem::path& file);

// Writes `key=value` in `section`: replaces the key in place, or appends it to the section, or
// appends the section to the file, creating the file (not its folder) when missing. Concurrent
// writers in other processes lose no update: each write holds an exclusive lock on the file and
// replaces it with a completed temporary file. Returns false when the file cannot be written.
bool profileWriteString(std::string_view section, std::string_view key, std::string_view value,
                        const std::filesystem::path& file);
bool profileWriteInt(std::string_view section, std::string_view key, int64_t value,
                     const std::filesystem::path& file);
// Removes every section whose name `match` accepts, with its keys, under the same lock and
// replacement as a write. A missing file has nothing to remove (true).
bool profileRemoveSections(const std::function<bool(std::string_view)>& match,
                           const std::filesystem::path& file);

// Parsing core, exposed for the fuzz target and tests: looks a key up in ini text.
bool profileLookup(std::string_view text, std::string_view section, std::string_view key,
                   std::string& value);
// Integer conversion with the read rules above; false for an empty text.
bool profileParseInt(std::string_view text, int32_t& value);

}  // namespace orvel::platform
