#pragma once

#include <string_view>

namespace l10n {

// Keys that code names directly rather than writing them out. Each is written
// once, in text_table.jsonl (the row whose "constant" is the name), and the
// table's generator defines the constant from it, so a screen and the table
// cannot drift apart.

// The package tool's "uv-missing" status: uv was not found, and how to install it.
extern const std::string_view uvMissingKey;

// The two texts of the agents pane that name the community site. Its domain is
// the build option ZUNOR_COMMUNITY_DOMAIN, filled in by the generator, so these
// keys and their table rows always carry the same domain.
extern const std::string_view communitySearchKey;  // the permission toggle's label
extern const std::string_view communityNoticeKey;  // the sentence added to the confirmation

struct CommunityKeys {
  std::string_view search;
  std::string_view notice;
};

// The keys under which the agents pane looks up its community texts.
inline CommunityKeys communityKeys() { return {communitySearchKey, communityNoticeKey}; }

}  // namespace l10n
