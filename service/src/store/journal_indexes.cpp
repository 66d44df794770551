#include "store/journal_indexes.h"

#include "store/catalog.h"

#include <sys/stat.h>
#include <cerrno>

namespace journal {

namespace {

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool Indexes::Seen::operator==(const Seen& other) const {
  return present == other.present && dev == other.dev && ino == other.ino && size == other.size &&
         same_time(modified, other.modified) && same_time(changed, other.changed);
}

result::Result<const Journal*> Indexes::at(const std::filesystem::path& path, const Journal& own) {
  // The daemon's own journal counts its records before they reach the file.
  if (catalog::same_path(path, own.path())) return &own;
  struct stat st {};
  Seen seen;
  bool keepable = true;
  if (::stat(path.c_str(), &st) == 0) {
    struct stat mine {};
    if (::stat(own.path().c_str(), &mine) == 0 && mine.st_dev == st.st_dev && mine.st_ino == st.st_ino)
      return &own;
    seen = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    keepable = S_ISREG(st.st_mode);
  } else {
    // Missing is an empty journal, kept as such; any other failure is the
    // open's to report.
    keepable = errno == ENOENT;
  }
  auto it = held_.find(path.native());
  if (keepable && it != held_.end() && it->second.kept && it->second.seen == seen) return &it->second.journal;

  // Changed, new, or nothing an index can be kept for: read afresh.
  auto opened = Journal::open_with(path, false);
  if (!opened) {
    if (it != held_.end()) held_.erase(it);
    return result::fail(opened.error());
  }
  Held& held = held_[path.native()];
  held = Held{seen, keepable, std::move(opened).value()};
  return &held.journal;
}

}  // namespace journal
