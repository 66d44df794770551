#pragma once

#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "recording_parts.h"

namespace store {
class DailyModel;
}  // namespace store

class QWidget;

namespace kit {
class Ports;
}

// The pages pimlax_pages can render, and the fixture members pages add. Each
// screen family registers its own from a file of its own in this folder
// with static objects of these types, so no central list grows.
namespace page_harness {

// What a page is made over: the store's parts, whose actions are printed and not carried out, and
// the store itself for what the harness reads of it beyond them.
struct StoreParts : store::RecordingParts {
  StoreParts(store::DailyModel& store, Record record);
  store::DailyModel& model;
};

// An option, a fixture member or a step that cannot be carried out as
// written: pimlax_pages reports it and exits with code 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Makes a page over the store and the ports; `arg` is what followed the
// page's name and a colon ("placement" of "load-settings:placement"), or
// empty. The harness owns the widget it returns.
using PageFactory =
    std::function<QWidget*(page_harness::StoreParts& store, kit::Ports& ports, const QString& arg)>;

struct Page {
  QString name;
  PageFactory make;
  // The arguments `--all-pages` renders the page with.
  QStringList samples{QString()};
  // The argument is a selection token: the harness sets it as the store's
  // selection (quietly, as part of the fixture) before making the page.
  bool argIsSelection = false;
  // A part that its window shows in a column scrolling vertically (a settings pane, a part of the
  // load settings): the layout check lays it out in such a column.
  bool hostScrolls = false;
};

class PageRegistration {
 public:
  explicit PageRegistration(Page page);
};

// All pages, in name order.
std::vector<Page> registeredPages();
const Page* findPage(const QString& name);

// A fixture member a page adds beside the store's own: it reads the value
// (throwing UsageError when it cannot) after the store's members are applied.
using FixtureMember = std::function<void(const nlohmann::json& value, store::DailyModel& store)>;

class FixtureMemberRegistration {
 public:
  FixtureMemberRegistration(std::initializer_list<std::pair<const char*, FixtureMember>> members);
};

const FixtureMember* findFixtureMember(const std::string& name);

// One line of the harness's output on standard output, at once.
void printLine(const std::string& line);

}  // namespace page_harness
