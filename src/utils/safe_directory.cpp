/*
 * Walks a path from the root one name at a time, as the kernel resolves it, and stops at the first
 * folder or link whose owner or mode breaks the rules. The names still to visit wait in a queue; a
 * symbolic link puts its target's names at the front of it, so the folders behind the link are
 * checked too. The message function wraps the reason found in a sentence for the user.
 */
#include "utils/safe_directory.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string_view>
#include <vector>

namespace qls::utils {

namespace fs = std::filesystem;

namespace {

// Links followed on the way before giving up, as the kernel's limit.
constexpr int MAX_LINKS = 40;

std::string owner_text(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(4096);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return fmt::format("{}({})", uid, found->pw_name);
  return std::to_string(uid);
}

// The mask 07777 keeps the permission, set-id and sticky bits and drops the file type, so a folder
// with st_mode 040775 is shown as mode=0775.
std::string unsafe(const fs::path& path, const struct stat& st, std::string_view reason) {
  return fmt::format("unsafe_path={} owner={} mode={:04o}: {}", path.string(),
                     owner_text(st.st_uid), st.st_mode & 07777, reason);
}

// The names of `path` in order, without the empty and "." ones.
void prepend_parts(const fs::path& path, std::deque<std::string>& parts) {
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    if (!name.empty() && name != ".") names.push_back(name);
  }
  // Goes in front of what is left: with "x" still waiting, a link to "../c" leaves "..", "c", "x".
  parts.insert(parts.begin(), names.begin(), names.end());
}

}  // namespace

std::optional<std::string> unsafe_directory_reason(const fs::path& dir) {
  const uid_t me = ::geteuid();
  const std::string untrusted_owner =
      fmt::format("it belongs to neither root nor the program's user (uid {})", me);
  // The rules for one folder on the way; `last` for `dir` itself.
  const auto check = [&](const fs::path& path, const struct stat& st,
                         bool last) -> std::optional<std::string> {
    if (st.st_uid != 0 && st.st_uid != me) return unsafe(path, st, untrusted_owner);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
    // Others may add names to a sticky folder but never move or remove ours;
    // the folder that holds the state must be ours alone.
    if (last) return unsafe(path, st, "group or others can write to it");
    if ((st.st_mode & S_ISVTX) == 0)
      return unsafe(path, st, "group or others can write to it and it is not sticky");
    return std::nullopt;
  };

  std::error_code ec;
  const fs::path absolute = fs::absolute(dir, ec);
  if (ec) return std::nullopt;
  std::deque<std::string> rest;
  prepend_parts(absolute, rest);
  fs::path done = "/";
  struct stat st {};
  int links = 0;
  for (;;) {
    if (::lstat(done.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    // Checked at the top of the loop because a link can empty the queue without moving on: a
    // target of "." makes the current folder the last one, held to the stricter rule.
    if (auto reason = check(done, st, rest.empty())) return reason;
    if (rest.empty()) return std::nullopt;
    std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == "..") {
      // No link is ever part of `done`, so its textual parent is the real one; the parent of "/"
      // is "/" again.
      done = done.parent_path();
      continue;
    }
    fs::path next = done / name;
    // When this lstat fails, the name is still appended, and the lstat at the top of the loop ends
    // the walk.
    if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0 && st.st_uid != me)
        return unsafe(next, st,
                      fmt::format("it is a symbolic link that belongs to neither root nor the "
                                  "program's user (uid {})",
                                  me));
      const fs::path target = fs::read_symlink(next, ec);
      // The count also ends a loop of links that point at each other.
      if (ec || ++links > MAX_LINKS) return std::nullopt;
      if (target.is_absolute()) done = "/";
      prepend_parts(target, rest);
      continue;
    }
    done = std::move(next);
  }
}

std::optional<std::string> unsafe_directory_message(std::string_view what, const fs::path& dir) {
  auto reason = unsafe_directory_reason(dir);
  if (!reason) return std::nullopt;
  return fmt::format("{} is not safe to use: path={} {}.", what, dir.string(), *reason);
}

}  // namespace qls::utils
