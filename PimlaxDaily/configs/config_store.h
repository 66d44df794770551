#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "configs/configuration.h"

// A saved configuration as a store holds it: the value itself is never changed, so the reads that
// find an entry written as before hand the last read's value over instead of copying it, and a
// store's copy costs a count per configuration. It reads as the configuration (`->`, `*`, or
// bound to a `const Configuration&`); a change gives the handle another value.
class SharedConfiguration {
 public:
  SharedConfiguration(Configuration value)  // NOLINT: stands for its configuration
      : value_(std::make_shared<const Configuration>(std::move(value))) {}
  explicit SharedConfiguration(std::shared_ptr<const Configuration> value) : value_(std::move(value)) {}

  const Configuration& operator*() const { return *value_; }
  const Configuration* operator->() const { return value_.get(); }
  operator const Configuration&() const { return *value_; }  // NOLINT: reads as its configuration

  // The value to change: this handle's own from then on, whoever shared it.
  Configuration& edit() {
    auto own = std::make_shared<Configuration>(*value_);
    Configuration& out = *own;
    value_ = std::move(own);
    return out;
  }

  friend bool operator==(const SharedConfiguration& a, const SharedConfiguration& b) {
    return a.value_ == b.value_ || *a.value_ == *b.value_;
  }
  friend bool operator==(const SharedConfiguration& a, const Configuration& b) { return *a.value_ == b; }

 private:
  std::shared_ptr<const Configuration> value_;
};

// What the reads of the configurations document parsed, by configuration name and the entry's text
// as written, so that the next read parses only the entries whose text changed: the tool lists
// every configuration at each read, and most reads differ in one entry or none. Reads on several
// threads may share one.
class ConfigReadMemo {
 public:
  // How many entries the last read parsed; the others it took from the memo.
  std::size_t lastParsed() const;

 private:
  friend struct ConfigStore;
  struct Kept {
    std::string text;
    std::optional<SharedConfiguration> configuration;  // none: an entry the read leaves out
    std::size_t digest = 0;
    std::size_t nameDigest = 0;
    std::uint64_t read = 0;  // the last read that listed it
  };
  using KeptEntry = std::pair<const std::string, Kept>;
  // Where an entry of the last read's text lies: its name's opening quote and its value.
  struct Placed {
    std::size_t quote = 0, value = 0, valueSize = 0;
    KeptEntry* kept = nullptr;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Kept> kept_;  // its nodes stay put, so the pointers below hold
  std::size_t lastParsed_ = 0;
  std::uint64_t reads_ = 0;
  // The last read's text and where its one list's entries lie, so that the next read scans only
  // the part that differs: none when the text was not followed, had two lists or a name twice.
  std::shared_ptr<const std::string> text_;
  std::vector<Placed> placed_;                // in text order
  std::size_t listOpen_ = 0, listClose_ = 0;  // the list's braces
  std::vector<KeptEntry*> order_;             // every entry, by name
  std::map<std::string, std::string> defaults_;
  std::shared_ptr<const std::vector<std::string>> names_;  // the last store's
};

// Every named configuration of the daily home and each model's default, as
// the runtime tool lists them (`configs --json`).
struct ConfigStore {
  // The document a store was decoded from, so that two reads compare by their texts rather than
  // configuration by configuration. A copy does not keep it: copies are made to be edited, and the
  // text would then no longer say what the store holds. It takes no part in ==.
  class Source {
   public:
    Source() = default;
    // A configuration's digests: of its name and of its entry as written.
    struct Digest {
      std::size_t name = 0;
      std::size_t entry = 0;
      friend bool operator==(const Digest&, const Digest&) = default;
    };
    // `entries`: each configuration's digests, and `names` its name, in the order of the names.
    Source(std::string text, std::vector<Digest> entries, std::vector<std::string> names);
    Source(std::shared_ptr<const std::string> text, std::vector<Digest> entries,
           std::shared_ptr<const std::vector<std::string>> names);
    Source(const Source&) {}
    Source(Source&&) noexcept = default;
    Source& operator=(const Source&) {
      text_.reset();
      entries_.reset();
      names_.reset();
      digest_ = 0;
      return *this;
    }
    Source& operator=(Source&&) noexcept = default;
    bool known() const { return text_ != nullptr; }
    // Both known: whether the texts differ.
    bool differs(const Source& other) const;
    // The configurations' digests in the order of their names, when known.
    const std::vector<Digest>* entries() const { return entries_.get(); }
    const std::vector<std::string>& names() const { return *names_; }
    friend bool operator==(const Source&, const Source&) { return true; }

   private:
    std::shared_ptr<const std::string> text_;
    std::shared_ptr<const std::vector<Digest>> entries_;
    std::shared_ptr<const std::vector<std::string>> names_;
    std::size_t digest_ = 0;
  };

  std::map<std::string, SharedConfiguration> configurations;  // by name
  std::map<std::string, std::string> defaults;                // model id to configuration name
  Source source;

  ConfigStore() = default;

  // None when the document is rejected (not JSON, schema other than 1, a
  // configuration that is not an object); entries it cannot read are left
  // out silently.
  static std::optional<ConfigStore> make(std::string_view json);
  // The same store, parsing only the entries `memo` does not hold as written, and keeping in it
  // what this read parsed.
  static std::optional<ConfigStore> make(std::string_view json, ConfigReadMemo& memo);

  // The model's configurations, ascending by the scalar values of their
  // names' composed forms.
  std::vector<Configuration> of(std::string_view model) const;

  // `base`, or "base 2", "base 3"… : the first name neither the store nor
  // `taken` holds.
  std::string freeName(const std::string& base, const std::set<std::string>& taken = {}) const;

  // Whether `other` holds anything else. Two stores as read compare by their documents' texts in
  // a time that does not grow with the list when they differ (the tool writes one form, so another
  // text is another content); any other pair member by member.
  bool differs(const ConfigStore& other) const;

  // The names whose entries differ between the two, in name order: a configuration added, removed
  // or changed, and a name that became or stopped being its model's default. Two stores as read
  // compare each configuration by the digest of its text; any other pair member by member.
  std::vector<std::string> changedNames(const ConfigStore& other) const;

  friend bool operator==(const ConfigStore&, const ConfigStore&) = default;
};

// A configuration's fault as the user reads it: what is wrong first (the value and its range), then
// the member of the file it is in, in the user's language. A fault of another shape is shown as
// it is.
std::string configFaultText(const std::string& fault);
