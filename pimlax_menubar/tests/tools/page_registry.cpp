/*
 * Keeps two tables keyed by name, one of pages and one of fixture members, which static
 * registration objects in other files fill during start-up and lookups then read. Each table lives
 * inside a function, and all access goes through it. A name can be taken once: a second
 * registration prints the name and aborts.
 */
#include "page_registry.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

namespace page_harness {

StoreParts::StoreParts(store::DailyModel& store, Record record)
    : store::RecordingParts(store, std::move(record)), model(store) {}
namespace {

// Built on first use: registering objects of other files may run first.
std::map<QString, Page>& pageTable() {
  static std::map<QString, Page> table;
  return table;
}

std::map<std::string, FixtureMember>& memberTable() {
  static std::map<std::string, FixtureMember> table;
  return table;
}

// Two files registering one name is a mistake of the harness itself.
[[noreturn]] void registeredTwice(const std::string& what) {
  std::fprintf(stderr, "pimlax_pages: %s registered twice\n", what.c_str());
  std::abort();
}

}  // namespace

PageRegistration::PageRegistration(Page page) {
  // Copied out before the next line moves page away, so the key is never read from a moved-from
  // object.
  QString name = page.name;
  if (!pageTable().emplace(name, std::move(page)).second) registeredTwice("page " + name.toStdString());
}

std::vector<Page> registeredPages() {
  std::vector<Page> out;
  for (const auto& [name, page] : pageTable()) out.push_back(page);
  return out;
}

const Page* findPage(const QString& name) {
  auto it = pageTable().find(name);
  // The pointer stays good as later pages are added, since map entries do not move; null means no
  // such name.
  return it == pageTable().end() ? nullptr : &it->second;
}

FixtureMemberRegistration::FixtureMemberRegistration(
    std::initializer_list<std::pair<const char*, FixtureMember>> members) {
  for (const auto& [name, read] : members) {
    if (!memberTable().emplace(name, read).second) registeredTwice(std::string("fixture member ") + name);
  }
}

const FixtureMember* findFixtureMember(const std::string& name) {
  auto it = memberTable().find(name);
  return it == memberTable().end() ? nullptr : &it->second;
}

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace page_harness
