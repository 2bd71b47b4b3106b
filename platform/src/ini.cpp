/*
 * Reads and writes Windows-style ini text: classify sorts each line into a section header, a
 * key=value pair or other, profileLookup finds a key in a section, and withValue rebuilds the text
 * with one key set. Names match without regard to case. Readers parse the whole file on each call;
 * writers go through updateFile, which locks the file, writes the new text to a temporary file and
 * renames it over the old one, so a reader sees either the old text or the new.
 */
#include "orvel/platform/ini.h"
#include "orvel/platform/unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace orvel::platform {
namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Empty or all-blank input gives an empty view; the result points into s.
std::string_view trim(std::string_view s) {
  const char* blanks = " \t\r\n";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// One line of an ini file, classified.
struct Line {
  enum Kind { Other, Section, Key } kind = Other;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key value, trimmed
};

// Blank lines and those starting with ';' or '#' are Other. A header needs a ']' but text after it
// is ignored, so "[A] x" names section A. The first '=' splits key from value, so "k=a=b" gives
// value "a=b".
Line classify(std::string_view raw) {
  std::string_view s = trim(raw);
  Line line;
  if (s.empty() || s.front() == ';' || s.front() == '#') return line;
  if (s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return line;
    line.kind = Line::Section;
    line.name = trim(s.substr(1, close - 1));
    return line;
  }
  auto eq = s.find('=');
  if (eq == std::string_view::npos) return line;
  line.kind = Line::Key;
  line.name = trim(s.substr(0, eq));
  line.value = trim(s.substr(eq + 1));
  return line;
}

// Splits on '\n' only; a final newline makes no empty last line, so "a\nb\n" gives two lines while
// "a\n\nb" gives three. The views point into text, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// Reads to end of file, retrying reads a signal interrupted; any other error returns false.
bool readAll(int fd, std::string& out) {
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool readFile(const std::filesystem::path& file, std::string& out) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && readAll(fd.get(), out);
}

// write may take fewer bytes than asked, so the loop sends the rest.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The new text of the file with key=value set in section.
std::string withValue(std::string_view text, std::string_view section, std::string_view key,
                      std::string_view value) {
  std::vector<std::string_view> lines = splitLines(text);
  const std::string entry = std::string(key) + "=" + std::string(value);
  bool inSection = false;
  size_t sectionEnd = SIZE_MAX;  // index after the last key line of the section
  size_t replace = SIZE_MAX;
  // A later header ends the section, so only the first matching section is searched; a duplicate
  // further down is neither read nor changed here.
  for (size_t i = 0; i < lines.size(); ++i) {
    Line l = classify(lines[i]);
    if (l.kind == Line::Section) {
      if (inSection) break;
      inSection = equalNoCase(l.name, section);
      // Setting the end right after the header lets a key go into a section with no keys yet.
      if (inSection) sectionEnd = i + 1;
    } else if (inSection && l.kind == Line::Key) {
      sectionEnd = i + 1;
      if (equalNoCase(l.name, key)) {
        replace = i;
        break;
      }
    }
  }
  std::string out;
  out.reserve(text.size() + entry.size() + section.size() + 8);
  // A CR of a file with CR-LF line ends stays part of its line, so those lines keep theirs.
  auto emit = [&out](std::string_view l) {
    out.append(l);
    out.push_back('\n');
  };
  // The key is replaced in place, or inserted after the section's last key line, so blank and
  // comment lines after it stay below: setting b=2 in "[s]\na=1\n\n[t]" puts b=2 at index 2,
  // before the blank line.
  if (replace != SIZE_MAX || sectionEnd != SIZE_MAX) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i == replace) {
        emit(entry);
        continue;
      }
      emit(lines[i]);
      if (replace == SIZE_MAX && i + 1 == sectionEnd) emit(entry);
    }
    return out;
  }
  // No such section: the text is kept and a new section holding the entry is appended; every line,
  // the last included, now ends in '\n'.
  for (auto l : lines) emit(l);
  out.append("[").append(section).append("]\n");
  emit(entry);
  return out;
}

}  // namespace

// Quotes of one kind enclosing the whole value are stripped, so "\"a b\"" gives a b. Each header
// resets the match, so a section appearing twice is searched in both places.
bool profileLookup(std::string_view text, std::string_view section, std::string_view key,
                   std::string& value) {
  bool inSection = false;
  for (auto raw : splitLines(text)) {
    Line l = classify(raw);
    if (l.kind == Line::Section) {
      inSection = equalNoCase(l.name, section);
    } else if (inSection && l.kind == Line::Key && equalNoCase(l.name, key)) {
      std::string_view v = l.value;
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      value.assign(v);
      return true;
    }
  }
  return false;
}

// Digits after an optional sign are read up to the first non-digit, so "12ab" gives 12 and "abc"
// gives 0 and still succeeds; only blank text fails. "4294967295" wraps to -1.
bool profileParseInt(std::string_view text, int32_t& value) {
  text = trim(text);
  if (text.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  // Wraps like the 32-bit conversion the settings files were written for.
  uint32_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    v = v * 10u + static_cast<uint32_t>(text[i] - '0');
  if (negative) v = 0u - v;
  value = static_cast<int32_t>(v);
  return true;
}

// A missing file, a missing key and a blank value all give def.
int32_t profileGetInt(std::string_view section, std::string_view key, int32_t def,
                      const std::filesystem::path& file) {
  std::string text, v;
  if (!readFile(file, text) || !profileLookup(text, section, key, v)) return def;
  int32_t out = def;
  return profileParseInt(v, out) ? out : def;
}

std::string profileGetString(std::string_view section, std::string_view key, std::string_view def,
                             const std::filesystem::path& file) {
  std::string text, v;
  if (readFile(file, text) && profileLookup(text, section, key, v)) return v;
  return std::string(def);
}

// Copies at most size-1 bytes and always terminates; a return of size-1 may mean the value was
// cut.
std::size_t profileGetString(std::string_view section, std::string_view key, std::string_view def,
                             char* buffer, std::size_t size, const std::filesystem::path& file) {
  if (buffer == nullptr || size == 0) return 0;
  std::string v = profileGetString(section, key, def, file);
  std::size_t n = std::min(v.size(), size - 1);
  std::copy_n(v.data(), n, buffer);
  buffer[n] = '\0';
  return n;
}

namespace {

// Replaces the file's text with `update(text)`. Writers serialise on an exclusive lock of the
// file itself. The file is replaced by a rename, so a writer that waited on the old inode must
// start again on the new one; each such retry means another writer completed, so the loop always
// progresses.
template <typename Update>
bool updateFile(const std::filesystem::path& file, Update&& update) {
  for (;;) {
    // O_CREAT lets the first write make the file; the umask cuts the 0666 mode.
    const UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return false;
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return false;
    }
    // If another writer renamed a new file in while this one waited, the locked inode is no longer
    // at the path and the loop reopens; a failed stat also retries.
    struct stat held {
    }, current{};
    if (::fstat(fd.get(), &held) != 0 || ::stat(file.c_str(), &current) != 0 ||
        held.st_ino != current.st_ino || held.st_dev != current.st_dev)
      continue;
    std::string text;
    bool ok = readAll(fd.get(), text);
    if (ok) {
      std::string updated = update(text);
      std::filesystem::path temp = file;
      // The pid suffix keeps the temp files of concurrent processes apart; writers of one process
      // share the name but take turns on the lock.
      temp += ".tmp" + std::to_string(::getpid());
      UniqueFd tfd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          held.st_mode & 07777));
      ok = tfd.valid();
      if (ok) {
        // fsync before the rename, so the name never points at text not yet on disk.
        ok = writeAll(tfd.get(), updated) && ::fsync(tfd.get()) == 0;
        ok = tfd.close() && ok;
        // The permissions of the file being replaced stay (the umask would otherwise cut them).
        ok = ok && ::chmod(temp.c_str(), held.st_mode & 07777) == 0;
        ok = ok && ::rename(temp.c_str(), file.c_str()) == 0;
        // On any failure the original file is left as it was; only the temp file is removed.
        if (!ok) ::unlink(temp.c_str());
      }
    }
    // The lock goes when fd closes, after the rename.
    return ok;
  }
}

}  // namespace

bool profileWriteString(std::string_view section, std::string_view key, std::string_view value,
                        const std::filesystem::path& file) {
  return updateFile(file,
                    [&](const std::string& text) { return withValue(text, section, key, value); });
}

bool profileRemoveSections(const std::function<bool(std::string_view)>& match,
                           const std::filesystem::path& file) {
  std::error_code ec;
  // A missing file has no sections to remove: success unless the check itself failed; this also
  // keeps updateFile from creating an empty file.
  if (!std::filesystem::exists(file, ec)) return !ec;
  return updateFile(file, [&](const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool dropping = false;
    for (auto raw : splitLines(text)) {
      Line l = classify(raw);
      // A header decides whether lines up to the next header are dropped; lines before the first
      // header always stay.
      if (l.kind == Line::Section) dropping = match(l.name);
      if (dropping) continue;
      out.append(raw);
      out.push_back('\n');
    }
    return out;
  });
}

// to_string keeps the full 64-bit value; profileGetInt reads it back with 32-bit wrapping.
bool profileWriteInt(std::string_view section, std::string_view key, int64_t value,
                     const std::filesystem::path& file) {
  return profileWriteString(section, key, std::to_string(value), file);
}

}  // namespace orvel::platform
